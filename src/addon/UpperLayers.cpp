#include "UpperLayers.h"

#include <cstdlib>
#include <string>

#include "device/audio/DeviceAudioSupport.h"
#include "device/file/DeviceFileAccess.h"
#include "device/firmware/DeviceFirmware.h"

namespace bexlon::addon {

device::DeviceSupportFactories MakeDeviceSupport() {
  device::DeviceSupportFactories factories;
  factories.firmware = device::firmware::MakeFirmwareSupportFactory();
  factories.fileTransfer = device::file::MakeFileTransferSupport;
  // Processes that plug simulated devices (tests, the demo) play on the
  // simulated endpoints of the bus; everyone else on the machine's own.
  // Such a process may still send the tone of its devices without USB to
  // the machine's default output (BEXLON_HOSTLINK_DEFAULT_OUTPUT=system:
  // the demo); by default they play on the simulated null output.
  using platform::audio::LibraryBackend;
  const auto flag = [](const char* name, const char* value) {
    const char* text = std::getenv(name);
    return text != nullptr && std::string(text) == value;
  };
  const bool simulated = flag("BEXLON_HOSTLINK_SIMULATION", "1");
  const bool systemOutput = !simulated || flag("BEXLON_HOSTLINK_DEFAULT_OUTPUT", "system");
  factories.audio = device::audio::MakeAudioSupportFactory(
      simulated ? LibraryBackend::Simulated : LibraryBackend::System,
      systemOutput ? LibraryBackend::System : LibraryBackend::Simulated);
  return factories;
}

}  // namespace bexlon::addon
