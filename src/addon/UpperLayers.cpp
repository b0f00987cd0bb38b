#include "UpperLayers.h"

namespace bexlon::addon {

device::DeviceSupportFactories MakeDeviceSupport() { return {}; }

}  // namespace bexlon::addon
