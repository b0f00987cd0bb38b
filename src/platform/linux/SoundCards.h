// The sound cards of USB devices on a Linux machine, as sysfs and udev list
// them: the card's ALSA number and id, its PCM devices, the USB device and
// interface it hangs from, and the name a sound server (PulseAudio, or
// PipeWire through its PulseAudio interface) gives the card.
//
// A card carries its USB device's container id and instance id
// (platform/linux/Udev.h), the same as the HID and bulk interfaces of that
// device: that is how a bar finds its own speaker.
//
// Threading: any thread (each call makes its own udev context). Lifetime:
// the records are snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/Udev.h"

namespace bexlon::platform::linuxdev {

struct SoundCard {
  // ALSA's card number and id ("1", "KRN120").
  int number = -1;
  std::string id;
  // The card's sysfs path.
  std::string sysPath;
  // PCM device numbers that play and that capture, ascending.
  std::vector<int> playback;
  std::vector<int> capture;
  UsbDevice usb;
  // The USB interface the card's driver is bound to ("1-2:1.0"), its
  // sysfs path and its number.
  std::string interfaceName;
  std::string interfacePath;
  std::uint8_t interfaceNumber = 0;
  // The sound server's name of the card without its "alsa_card." prefix:
  // udev's PULSE_NAME, else ID_ID, else ID_PATH, each with every character
  // other than letters, digits, '.', '-' and '_' made '_'. Empty when udev
  // gives none of them.
  std::string serverName;
};

// The sound cards of USB devices present now, by card number.
std::vector<SoundCard> ListUsbSoundCards();

// The sound server's form of a name (see SoundCard::serverName).
std::string ServerValidName(const std::string& name);

}  // namespace bexlon::platform::linuxdev
