// What one exchange on a mock device file costs in its parts: the lock
// among processes that every exchange takes and lets go of, a bracket that
// reads the document (a get's), a bracket that saves it (a set's), and a
// parse of the whole text for comparison. Sizes: the default KRN160
// document (about 14 KB as saved) and the same padded to 1 MiB with one
// long text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "mock/DefaultStatus.h"
#include "mock/channel/File.h"
#include "mock/channel/MockFileText.h"
#include "network/transport/FileChannel.h"
#include "platform/Files.h"

namespace {

namespace fs = std::filesystem;
using bexlon::network::transport::FileChannel;
using bexlon::protocol::channel::File;

// A directory of its own, removed with the object.
class Directory {
 public:
  Directory() {
    std::string pattern = (fs::temp_directory_path() / "mock-exchange-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~Directory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The default KRN160 document, padded with one text to about `bytes` when
// `bytes` is not 0, written as a save writes it.
std::string DocumentText(std::size_t bytes) {
  nlohmann::json document;
  const nlohmann::json identity = {
      {"type", "krn160"}, {"buildType", "release"}, {"state", {{"firmwareVersion", "1.2.3"}}}};
  bexlon::mock::BuildDefaultStatusForMockFile(identity, document, nullptr);
  document["serialNumber"] = "MK000BENCH00001";
  std::string text = document.dump(2);
  if (bytes > text.size()) {
    document["padding"] = std::string(bytes - text.size(), 'x');
    text = document.dump(2);
  }
  return text;
}

fs::path WriteDocument(const Directory& dir, std::size_t bytes) {
  const fs::path path = dir.path() / "bar.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << DocumentText(bytes);
  return path;
}

void BM_LockAcrossProcesses(benchmark::State& state) {
  Directory dir;
  const FileChannel channel(WriteDocument(dir, 0));
  for (auto _ : state) {
    bexlon::platform::AdvisoryLock lock;
    std::string error;
    if (channel.LockAcrossProcesses(std::chrono::steady_clock::now() + std::chrono::seconds(1), lock,
                                    error) != bexlon::platform::AdvisoryLockResult::kHeld) {
      state.SkipWithError("the lock was not taken");
      break;
    }
    lock.Release();
  }
}
BENCHMARK(BM_LockAcrossProcesses)->Unit(benchmark::kMicrosecond);

void BM_ParseMockDocumentText(benchmark::State& state) {
  const std::string text = DocumentText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json document;
    std::string error;
    benchmark::DoNotOptimize(bexlon::mock::ParseMockDocumentText(text, document, error));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMockDocumentText)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A get's bracket: the document read, one value looked up, closed unsaved.
void BM_ReadingBracket(benchmark::State& state) {
  Directory dir;
  const auto facade = std::make_shared<File>(
      std::make_shared<FileChannel>(WriteDocument(dir, static_cast<std::size_t>(state.range(0)))));
  for (auto _ : state) {
    if (!facade->Open()) {
      state.SkipWithError("not opened");
      break;
    }
    benchmark::DoNotOptimize(facade->GetString({"state", "speakerBassLevel"}));
    facade->Close(false);
    facade->ExchangeEnded();
  }
}
BENCHMARK(BM_ReadingBracket)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A set's bracket: the document read, one value changed, saved.
void BM_SavingBracket(benchmark::State& state) {
  Directory dir;
  const auto facade = std::make_shared<File>(
      std::make_shared<FileChannel>(WriteDocument(dir, static_cast<std::size_t>(state.range(0)))));
  int value = 0;
  for (auto _ : state) {
    if (!facade->Open()) {
      state.SkipWithError("not opened");
      break;
    }
    facade->SetString({"state", "speakerBassLevel"}, std::to_string(value++ % 20));
    if (!facade->Close(true)) {
      state.SkipWithError("not saved");
      break;
    }
    facade->ExchangeEnded();
  }
}
BENCHMARK(BM_SavingBracket)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
