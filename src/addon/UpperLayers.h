// What the add-on's device manager gives every device of the upper layers
// (firmware update, file transfer, audio): one place that fills the
// factories as those layers join the add-on.
#pragma once

#include "device/DeviceSupport.h"

namespace bexlon::addon {

device::DeviceSupportFactories MakeDeviceSupport();

}  // namespace bexlon::addon
