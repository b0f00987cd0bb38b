#include "platform/camera/CameraProducts.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/NoDestructor.h"

namespace bexlon::platform::camera {

namespace {

struct Registry {
  // Queries hold it shared while they run the tests; a removal holds it
  // exclusively, and so waits for every query running.
  std::shared_mutex mutex;
  ProductRegistration next = 1;                      // guarded by mutex
  std::map<ProductRegistration, ProductTest> tests;  // guarded by mutex
};

Registry& TheRegistry() {
  // Never destroyed: monitors held by static objects unregister at exit.
  static NoDestructor<Registry> registry;
  return *registry;
}

}  // namespace

ProductRegistration RegisterProducts(ProductTest accepts) {
  Registry& registry = TheRegistry();
  std::unique_lock<std::shared_mutex> lock(registry.mutex);
  const ProductRegistration registration = registry.next++;
  registry.tests.emplace(registration, std::move(accepts));
  return registration;
}

void UnregisterProducts(ProductRegistration registration) {
  if (registration == 0) return;
  Registry& registry = TheRegistry();
  ProductTest removed;
  {
    std::unique_lock<std::shared_mutex> lock(registry.mutex);
    const auto it = registry.tests.find(registration);
    if (it == registry.tests.end()) return;
    removed = std::move(it->second);
    registry.tests.erase(it);
  }
  // `removed` is destroyed here, outside the lock.
}

bool IsRegisteredProduct(std::uint16_t vendorId, std::uint16_t productId) {
  Registry& registry = TheRegistry();
  std::shared_lock<std::shared_mutex> lock(registry.mutex);
  for (const auto& [registration, accepts] : registry.tests) {
    if (accepts(vendorId, productId)) return true;
  }
  return false;
}

}  // namespace bexlon::platform::camera
