/*
 * Walks udev's "sound" subsystem and builds one snapshot record for each card whose udev device
 * leads to a USB device. The outer scan settles a card's number first, because the second scan,
 * for PCM devices, builds its match pattern from it. Both scans use the one udev context made for
 * the call, and no state outlives it. A failed outer scan gives the same empty list as a machine
 * without USB sound cards.
 */
#include "platform/linux/SoundCards.h"

#include <libudev.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace bexlon::platform::linuxdev {

namespace {

// A decimal number made of the whole text; -1 otherwise.
int ParseCount(const std::string& text) {
  // Six digits at most keep the value well inside int, since atoi has no defined result for a
  // number out of range.
  if (text.empty() || text.size() > 6) return -1;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
  }
  return std::atoi(text.c_str());
}

// "pcmC<card>D<device>p" or "...c": the device number and direction.
bool ParsePcmName(const std::string& name, int card, int& device, bool& playback) {
  const std::string head = "pcmC" + std::to_string(card) + "D";
  // The 2 leaves room for at least one device digit and the direction letter: for card 1 the head
  // "pcmC1D" has 6 characters, so the shortest name accepted has 8, such as "pcmC1D0p".
  if (name.size() < head.size() + 2 || name.compare(0, head.size(), head) != 0) return false;
  const char direction = name.back();
  if (direction != 'p' && direction != 'c') return false;
  // What lies between head and direction must be all digits: "pcmC1D10c" gives "10", while other
  // text gives -1 and a false return.
  device = ParseCount(name.substr(head.size(), name.size() - head.size() - 1));
  playback = direction == 'p';
  return device >= 0;
}

// Needs card.number set. When the scan fails the lists stay empty and the card is still listed.
void ReadPcmDevices(udev* context, SoundCard& card) {
  UdevEnumeratePtr enumerate(udev_enumerate_new(context));
  if (!enumerate) return;
  // The "D" right after the number keeps card 1 from matching "pcmC10D0p".
  const std::string pattern = "pcmC" + std::to_string(card.number) + "D*";
  if (udev_enumerate_add_match_subsystem(enumerate.get(), "sound") < 0 ||
      udev_enumerate_add_match_sysname(enumerate.get(), pattern.c_str()) < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0) {
    return;
  }
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    const std::string path = udev_list_entry_get_name(entry);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    int device = 0;
    bool playback = false;
    if (!ParsePcmName(name, card.number, device, playback)) continue;
    (playback ? card.playback : card.capture).push_back(device);
  }
  // Sorting comes first because std::unique drops only neighbouring duplicates.
  for (auto* list : {&card.playback, &card.capture}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
}

}  // namespace

// Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores; "A b/1" becomes
// "A_b_1".
std::string ServerValidName(const std::string& name) {
  std::string valid = name;
  for (char& c : valid) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return valid;
}

std::vector<SoundCard> ListUsbSoundCards() {
  std::vector<SoundCard> cards;
  const UdevPtr context = NewUdev();
  if (!context) return cards;
  UdevEnumeratePtr enumerate(udev_enumerate_new(context.get()));
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "sound") < 0 ||
      udev_enumerate_add_match_sysname(enumerate.get(), "card[0-9]*") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0) {
    return cards;
  }
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    UdevDevicePtr device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;
    std::optional<UsbDevice> usb = UsbDeviceOf(device.get());
    if (!usb) continue;
    SoundCard card;
    const char* sysName = udev_device_get_sysname(device.get());
    card.number = ParseCount(SysAttr(device.get(), "number"));
    // Falls back on the kernel name: "card2" without its first 4 characters gives 2.
    if (card.number < 0 && sysName != nullptr && std::string(sysName).rfind("card", 0) == 0) {
      card.number = ParseCount(std::string(sysName).substr(4));
    }
    if (card.number < 0) continue;
    card.id = SysAttr(device.get(), "id");
    card.sysPath = udev_device_get_syspath(device.get());
    // The parent is owned by `device`.
    if (udev_device* interface =
            udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_interface")) {
      card.interfaceName = udev_device_get_sysname(interface);
      card.interfacePath = udev_device_get_syspath(interface);
      const std::string number = SysAttr(interface, "bInterfaceNumber");
      // sysfs gives this number in hexadecimal, so "0a" is 10; an empty text gives 0.
      card.interfaceNumber = static_cast<std::uint8_t>(std::strtoul(number.c_str(), nullptr, 16) & 0xFFu);
    }
    // The order is the precedence: the first property with a value ends the search.
    for (const char* key : {"PULSE_NAME", "ID_ID", "ID_PATH"}) {
      const std::string name = Property(device.get(), key);
      if (!name.empty()) {
        card.serverName = ServerValidName(name);
        break;
      }
    }
    card.usb = std::move(*usb);
    ReadPcmDevices(context.get(), card);
    cards.push_back(std::move(card));
  }
  std::sort(cards.begin(), cards.end(),
            [](const SoundCard& a, const SoundCard& b) { return a.number < b.number; });
  return cards;
}

}  // namespace bexlon::platform::linuxdev
