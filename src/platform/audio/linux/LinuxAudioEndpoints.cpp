/*
 * Turns the USB sound cards into endpoints, one for each PCM device, and maps the audio library's
 * device names back to them. Both directions build their text with EndpointIdOfCard, so a mapped
 * identifier equals the one that enumeration gives for the same card and device. MapLibraryId
 * picks the ALSA or the sound-server parser and works on the card list it is handed. An empty
 * result means that the name stands for no endpoint. Nothing is kept between calls: enumeration
 * and mapping each ask for the card list again.
 */
#include "platform/audio/linux/LinuxAudioEndpoints.h"

#include <cstdlib>
#include <utility>

#include "platform/NoDestructor.h"

namespace bexlon::platform::audio {

namespace {

class CardEndpoint final : public Endpoint {
 public:
  CardEndpoint(std::wstring id, const Guid& container) : id_(std::move(id)), container_(container) {}
  HResult GetId(std::wstring& id) override {
    id = id_;
    return hr::kOk;
  }
  HResult GetContainerId(Guid& container) override {
    container = container_;
    return hr::kOk;
  }

 private:
  const std::wstring id_;
  const Guid container_;
};

const std::vector<int>& Devices(const linuxdev::SoundCard& card, Flow flow) {
  return flow == Flow::Render ? card.playback : card.capture;
}

// Keeps a name from mapping to a device the card lacks in this flow, such as a playback-only
// device looked up for capture.
bool HasDevice(const linuxdev::SoundCard& card, Flow flow, int device) {
  for (const int d : Devices(card, flow)) {
    if (d == device) return true;
  }
  return false;
}

// A whole-text decimal number; -1 otherwise.
int Number(const std::string& text) {
  // Six digits at most keep the value within int, so atoi cannot overflow. Signs and spaces fail
  // the digit test below.
  if (text.empty() || text.size() > 6) return -1;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
  }
  return std::atoi(text.c_str());
}

bool StartsWith(const std::string& text, const std::string& head) {
  // compare clamps the count to the text's length, so a text shorter than `head` is simply
  // unequal.
  return text.compare(0, head.size(), head) == 0;
}

// Splits the name at its first colon and ignores the plugin before it. "hw:CARD=Bar,DEV=1" gives
// card "Bar" and device 1; ":2,0" gives card 2 and device 0. Without a device part the device is
// 0.
std::wstring MapAlsa(const std::vector<linuxdev::SoundCard>& cards, Flow flow, const std::string& id) {
  const std::size_t colon = id.find(':');
  if (colon == std::string::npos) return {};
  const std::string arguments = id.substr(colon + 1);
  std::string cardText;
  std::string deviceText = "0";
  if (StartsWith(arguments, "CARD=")) {
    const std::size_t comma = arguments.find(',');
    cardText = arguments.substr(5, comma == std::string::npos ? std::string::npos : comma - 5);
    if (comma != std::string::npos) {
      const std::string rest = arguments.substr(comma + 1);
      if (!StartsWith(rest, "DEV=")) return {};
      deviceText = rest.substr(4);
    }
  } else {
    const std::size_t comma = arguments.find(',');
    cardText = arguments.substr(0, comma);
    if (comma != std::string::npos) deviceText = arguments.substr(comma + 1);
    // The positional form takes card numbers only; a card id is accepted only after "CARD=".
    if (Number(cardText) < 0) return {};
  }
  const int device = Number(deviceText);
  if (cardText.empty() || device < 0) return {};
  const int cardNumber = Number(cardText);
  for (const auto& card : cards) {
    // Text that parses as a number is compared with card numbers alone, so a card whose id is all
    // digits is not found by that id.
    const bool named = cardNumber >= 0 ? card.number == cardNumber : card.id == cardText;
    if (named) return HasDevice(card, flow, device) ? EndpointIdOfCard(card, device) : std::wstring();
  }
  return {};
}

std::wstring MapServer(const std::vector<linuxdev::SoundCard>& cards, Flow flow, const std::string& id) {
  static const platform::NoDestructor<std::string> kMonitor(".monitor");
  // The size test comes first because the unsigned subtraction would wrap for a shorter name and
  // compare would then throw.
  if (id.size() >= kMonitor->size() &&
      id.compare(id.size() - kMonitor->size(), kMonitor->size(), *kMonitor) == 0)
    return {};
  const std::string head = flow == Flow::Render ? "alsa_output." : "alsa_input.";
  if (!StartsWith(id, head)) return {};
  // The longest server name that prefixes the sink or source name, so that
  // a card whose name extends another's is not taken for it.
  const linuxdev::SoundCard* best = nullptr;
  bool shared = false;
  for (const auto& card : cards) {
    // The dot after the server name makes the match end at a whole name: "usb-A" does not match
    // "alsa_output.usb-AB.stereo".
    if (card.serverName.empty() || !StartsWith(id, head + card.serverName + ".")) continue;
    if (best != nullptr && card.serverName == best->serverName) {
      shared = true;
    } else if (best == nullptr || card.serverName.size() > best->serverName.size()) {
      best = &card;
      // A longer match clears the mark, since a tie between shorter names no longer matters. For
      // "alsa_output.usb-A.B.stereo", two cards named "usb-A" tie, but one named "usb-A.B" still
      // wins.
      shared = false;
    }
  }
  // Two cards of one name (two devices of one model without a serial
  // number, or with the same one): the server tells them apart by a suffix
  // (".2") whose order the name does not show, so the sink stands for
  // neither rather than for a card picked at random.
  if (best == nullptr || shared || Devices(*best, flow).empty()) return {};
  return EndpointIdOfCard(*best, Devices(*best, flow).front());
}

}  // namespace

std::wstring EndpointIdOfCard(const linuxdev::SoundCard& card, int device) {
  return L"hw:CARD=" + Utf8ToWide(card.id) + L",DEV=" + std::to_wstring(device);
}

std::wstring MapLibraryId(const std::vector<linuxdev::SoundCard>& cards, SystemApi api, Flow flow,
                          const std::string& libraryId) {
  return api == SystemApi::Alsa ? MapAlsa(cards, flow, libraryId) : MapServer(cards, flow, libraryId);
}

HResult LinuxAudioEndpoints::EnumerateActiveEndpoints(Flow flow,
                                                      std::vector<std::shared_ptr<Endpoint>>& out) {
  out.clear();
  for (const auto& card : linuxdev::ListUsbSoundCards()) {
    const Guid container = linuxdev::ContainerIdOf(card.usb);
    for (const int device : Devices(card, flow)) {
      // All PCM devices of a card carry the same container, so a look-up by container can match
      // several endpoints.
      out.push_back(std::make_shared<CardEndpoint>(EndpointIdOfCard(card, device), container));
    }
  }
  return hr::kOk;
}

int LinuxAudioEndpoints::ListLibraryDevices(std::vector<LibraryDevice>& playback,
                                            std::vector<LibraryDevice>& capture) {
  playback.clear();
  capture.clear();
  return -1;
}

std::unique_ptr<EndpointWatch> LinuxAudioEndpoints::WatchEndpoint(const std::wstring&,
                                                                  std::function<void()>) {
  return nullptr;
}

std::wstring LinuxAudioEndpoints::EndpointIdOf(SystemApi api, Flow flow, const std::string& libraryId) {
  return MapLibraryId(linuxdev::ListUsbSoundCards(), api, flow, libraryId);
}

}  // namespace bexlon::platform::audio
