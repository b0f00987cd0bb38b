// The camera family's product registry: a product is registered while any
// registered test accepts it, and a removal waits for the calls of its test
// that are running, so that the test's state may go once it returns.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "platform/camera/CameraProducts.h"

namespace bexlon::platform::camera {
namespace {

using namespace std::chrono_literals;

TEST(CameraProducts, AProductIsRegisteredWhileAnyRegisteredTestAcceptsIt) {
  const ProductRegistration a = RegisterProducts(
      [](std::uint16_t vendorId, std::uint16_t productId) { return vendorId == 0x046D && productId == 1; });
  const ProductRegistration b = RegisterProducts(
      [](std::uint16_t vendorId, std::uint16_t productId) { return vendorId == 0x046D && productId <= 2; });
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsRegisteredProduct(0x046D, 1));
  EXPECT_TRUE(IsRegisteredProduct(0x046D, 2));
  EXPECT_FALSE(IsRegisteredProduct(0x046D, 3));
  UnregisterProducts(b);
  EXPECT_TRUE(IsRegisteredProduct(0x046D, 1));
  EXPECT_FALSE(IsRegisteredProduct(0x046D, 2));
  // Removing twice, or nothing, changes nothing.
  UnregisterProducts(b);
  UnregisterProducts(0);
  EXPECT_TRUE(IsRegisteredProduct(0x046D, 1));
  UnregisterProducts(a);
  EXPECT_FALSE(IsRegisteredProduct(0x046D, 1));
}

TEST(CameraProducts, ARemovalWaitsForTheRunningCallsOfItsTest) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;   // guarded by mutex
  bool released = false;  // guarded by mutex
  auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  };
  const ProductRegistration registration = RegisterProducts([&](std::uint16_t, std::uint16_t productId) {
    if (productId != 7) return false;
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return true;
  });
  std::future<bool> query;
  std::future<void> removal;
  // Whatever fails, the test is released and removed before the futures
  // wait for it and before what it uses goes.
  struct ReleaseAtExit {
    std::function<void()> release;
    ProductRegistration registration;
    ~ReleaseAtExit() {
      release();
      UnregisterProducts(registration);
    }
  } releaseAtExit{release, registration};

  query = std::async(std::launch::async, [] { return IsRegisteredProduct(0x1234, 7); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return entered; }));
  }
  removal = std::async(std::launch::async, [&] { UnregisterProducts(registration); });
  // However long the test runs, the removal does not return before it.
  EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout);
  release();
  ASSERT_EQ(query.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(query.get());
  ASSERT_EQ(removal.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(IsRegisteredProduct(0x1234, 7));
}

}  // namespace
}  // namespace bexlon::platform::camera
