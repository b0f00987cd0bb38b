/*
 * Answers what the device core asks of a mock device, from a JSON file or from a socket
 * connection. Both facades fill the channel map at construction, one channel object per key, all
 * of them over the connection's first transport. The file facade keeps no parsed state of its own:
 * each question asks for the document again, so an edit to the file shows in the next answer. The
 * socket facade instead interprets the build and product texts that its connection holds out.
 */
#include "mock/connection/MockConnectionFacades.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "mock/MockProduct.h"
#include "mock/channel/MockFileText.h"
#include "mock/channel/SockChannelFacade.h"
#include "network/transport/FileChannel.h"
#include "network/transport/SocketChannel.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::protocol::connection {

namespace ProductType = device::ProductType;
namespace BuildType = device::firmware::BuildType;
using json = nlohmann::json;

namespace {

const char* const kFileKeys[] = {"fw-load", "fw-version", "fw-file", "config"};
const char* const kServerKeys[] = {"fw-load", "fw-version", "fw-file", "config", "quorlink"};

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The mock file's document; false when it cannot be read or parsed.
bool ReadDocument(const network::physical::FileConnection& connection, mock::SharedMockDocument& document,
                  std::string& error) {
  return mock::ReadMockDocument(connection.FilePath(), document, error);
}

}  // namespace

// The match is exact and case-sensitive: "release" gives Release, while "Release" or an empty text
// gives Unknown.
int BuildTypeFromText(const std::string& text) {
  if (text == "manufacturing") return BuildType::Manufacturing;
  if (text == "release") return BuildType::Release;
  if (text == "development") return BuildType::Development;
  return BuildType::Unknown;
}

// ------------------------------------------------------------------ file

File::File(std::shared_ptr<network::physical::FileConnection> connection, channel::File::Timing timing)
    : Facade(connection), fileConnection_(std::move(connection)), timing_(std::move(timing)) {
  // Runs in the body because CreateChannels reads fileConnection_ and timing_, which the
  // initialisers have set by then.
  CreateChannels();
}

void File::CreateChannels() {
  if (!fileConnection_) return;
  const auto channels = fileConnection_->Channels();
  const auto fileChannel = channels.empty()
                               ? nullptr
                               : std::dynamic_pointer_cast<network::transport::FileChannel>(channels.front());
  // With no connection, no channels or a first channel of another kind, the map gets no entries
  // and construction still succeeds.
  if (!fileChannel) return;
  // The channel objects are separate per key but share one FileChannel, so they all work on the
  // same file.
  for (const char* key : kFileKeys) channels_[key] = std::make_shared<channel::File>(fileChannel, timing_);
}

int File::GetBuildType() const {
  mock::SharedMockDocument read;
  std::string error;
  if (!fileConnection_ || !ReadDocument(*fileConnection_, read, error)) return BuildType::Unknown;
  const json& document = *read;
  // A document that was read but names no build type as text counts as Release; Unknown is left
  // for a file that cannot be read and for a text that BuildTypeFromText does not recognise.
  if (!document.is_object()) return BuildType::Release;
  const auto it = document.find("buildType");
  if (it == document.end() || !it->is_string()) return BuildType::Release;
  return BuildTypeFromText(it->get<std::string>());
}

int File::GetProductType() const {
  mock::SharedMockDocument read;
  std::string error;
  if (!fileConnection_ || !ReadDocument(*fileConnection_, read, error)) return ProductType::Unrecognized;
  return mock::ProductTypeOfMockDocument(*read);
}

// Unlike the two getters above, this raises when the file cannot be read, as a bool has no value
// to spare for "unknown". A missing "state" or "defaultDeviceStatus" counts as default.
bool File::IsDefaultAudioDevice() const {
  mock::SharedMockDocument read;
  std::string error;
  if (!fileConnection_ || !ReadDocument(*fileConnection_, read, error)) {
    throw std::runtime_error("mock file: " + error);
  }
  const json& document = *read;
  if (!document.is_object()) throw std::runtime_error("mock file: the document is not an object");
  const auto state = document.find("state");
  if (state == document.end() || !state->is_object()) return true;
  const auto it = state->find("defaultDeviceStatus");
  if (it == state->end()) return true;
  return it->get<std::string>() == "default";
}

File::Reading File::ReadWhole(DocumentVersion& version) const {
  // The version is taken on both sides of the reading: a text read while the
  // file was written may be the beginning of a version, or two versions.
  DocumentVersion before;
  std::string text;
  std::string error;
  const std::filesystem::path path = fileConnection_ ? fileConnection_->FilePath() : std::filesystem::path();
  // Without a connection VersionNow fails first, so the empty path is never read.
  if (!VersionNow(before) || !mock::ReadMockFileText(path, text, error)) return Reading::Unreadable;
  // Taken before the text is moved into the parser, after which its size can no longer be relied
  // on.
  const std::size_t size = text.size();
  mock::SharedMockDocument document;
  if (!mock::MockDocumentOfText(path, std::move(text), document, error)) return Reading::Unfinished;
  DocumentVersion after;
  if (!VersionNow(after)) return Reading::Unreadable;
  // The size check catches what equal versions miss: if both looks saw 120 bytes but the text read
  // has 80, it is not that version, even though it parsed.
  if (after != before || size != before.size) return Reading::Unfinished;
  // Set only for a whole reading; on the other results the caller's version stays as it was.
  version = before;
  return Reading::Whole;
}

bool File::VersionNow(DocumentVersion& version) const {
  if (!fileConnection_) return false;
  std::error_code timeError;
  std::error_code sizeError;
  version = DocumentVersion::Of(fileConnection_->FilePath(), timeError, sizeError);
  return !timeError && !sizeError;
}

// ------------------------------------------------------------------ server

SockConnectionFacade::SockConnectionFacade(
    std::shared_ptr<network::physical::SocketMockDeviceConnection> connection)
    : Facade(connection), socketConnection_(std::move(connection)) {
  CreateChannels();
}

void SockConnectionFacade::CreateChannels() {
  if (!socketConnection_) return;
  const auto channels = socketConnection_->Channels();
  const auto socketChannel =
      channels.empty() ? nullptr
                       : std::dynamic_pointer_cast<network::transport::SocketChannel>(channels.front());
  if (!socketChannel) return;
  for (const char* key : kServerKeys)
    channels_[key] = std::make_shared<channel::SockChannelFacade>(socketChannel);
}

int SockConnectionFacade::GetBuildType() const {
  return socketConnection_ ? BuildTypeFromText(socketConnection_->BuildTypeText()) : BuildType::Unknown;
}

// An exact product name wins. Otherwise a text containing "ZEP_" is sorted by the part it
// contains, and one with neither known part, such as "ZEP_X", falls back to ZEPSystemHub.
int SockConnectionFacade::GetProductType() const {
  if (!socketConnection_) return ProductType::Unrecognized;
  const std::string type = socketConnection_->ProductTypeText();
  const int exact = mock::ProductTypeFromExactName(type);
  if (exact >= 0) return exact;
  if (!Has(type, "ZEP_")) return ProductType::Unrecognized;
  if (Has(type, "ZEP_AudioBar")) return ProductType::ZEPAudioBar;
  if (Has(type, "ZEP_MicPod")) return ProductType::ZEPMicPod;
  return ProductType::ZEPSystemHub;
}

}  // namespace bexlon::protocol::connection
