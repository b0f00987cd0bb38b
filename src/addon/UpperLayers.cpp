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
  const char* simulation = std::getenv("BEXLON_HOSTLINK_SIMULATION");
  const bool simulated = simulation != nullptr && std::string(simulation) == "1";
  factories.audio = device::audio::MakeAudioSupportFactory(
      simulated ? platform::audio::LibraryBackend::Simulated : platform::audio::LibraryBackend::System);
  return factories;
}

}  // namespace bexlon::addon
