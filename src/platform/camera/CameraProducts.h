// The other makers' cameras this process manages: the USB products whose
// camera a real camera backend may open and ask, besides the maker's own.
//
// Each USB connection monitor registers its product filter (the vendor and
// product pairs the application manages) for its lifetime, as a test that
// answers whether it accepts a pair; the tests follow the filters as they
// change. A product is registered while any registered test accepts it, so
// several monitors (several device managers) add up.
//
// Threading: every function may be called from any thread. Tests run under
// the registry's lock, which queries share: a test must be quick and must
// not call the registry. Lifetime: the registry lives for the whole process
// (it is never destroyed, so a monitor may unregister during the process's
// exit).
#pragma once

#include <cstdint>
#include <functional>

namespace bexlon::platform::camera {

// Whether a monitor accepts the USB product {vendorId, productId}.
using ProductTest = std::function<bool(std::uint16_t vendorId, std::uint16_t productId)>;

// A test's place in the registry; 0 stands for none.
using ProductRegistration = std::uint64_t;

// Adds `accepts` (which must not be empty) and returns its registration.
ProductRegistration RegisterProducts(ProductTest accepts);

// Removes a registration (0 and a registration removed before change
// nothing). When it returns, no call of its test is running and none will
// start, so the test's state may be destroyed.
void UnregisterProducts(ProductRegistration registration);

// True when a registered test accepts {vendorId, productId}.
bool IsRegisteredProduct(std::uint16_t vendorId, std::uint16_t productId);

}  // namespace bexlon::platform::camera
