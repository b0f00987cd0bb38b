/*
 * Stresses concurrent generation of mock values: two reader threads each pull four properties from
 * their own JSON document while a third builds default statuses and box addresses. The documents
 * are filled before the threads start, all three wait on one start flag so their work overlaps,
 * and failures are tallied in an atomic counter. The documents are inspected only after the joins,
 * when nothing else touches them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "mock/DefaultStatus.h"
#include "mock/DynamicProperties.h"
#include "mock/MockRandom.h"

namespace bexlon::mock {
namespace {

using nlohmann::json;

// Two mock devices, each with its own document and thread, drawing from the
// one shared engine at the same time; a third thread builds default statuses
// and identities from the same engine.
TEST(MockValuesConcurrencyTest, TwoDocumentsGenerateAtTheSameTime) {
  json first;
  json second;
  // These fatal checks must stay ahead of the thread creation: an ASSERT returns from the test,
  // and destroying a joinable std::thread terminates the process.
  ASSERT_TRUE(MakeDefaultDeviceStatus("krn190", first, "release", ""));
  ASSERT_TRUE(MakeDefaultDeviceStatus("ZEP_SystemHub", second, "manufacturing", ""));

  std::atomic<bool> go{false};
  std::atomic<int> faults{0};
  constexpr int kReads = 400;

  auto reader = [&](json& doc, std::vector<std::string> names) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kReads; ++i) {
      for (const auto& name : names) {
        std::string error;
        const auto bytes = GenerateDynamicValue(name, doc, &error);
        if (!error.empty() || bytes.empty()) faults.fetch_add(1);
      }
    }
  };
  std::thread a(reader, std::ref(first),
                std::vector<std::string>{"rt60", "coreTemperature", "locationInfoext", "voiceAmpRmsLevel"});
  std::thread b(reader, std::ref(second),
                std::vector<std::string>{"poeStatus3", "poeInterrupt", "testEmmc", "coreMaxTemperature"});
  std::thread c([&] {
    const std::regex box("AA[0-9A-F]{10}");
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) {
      json doc;
      if (!MakeDefaultDeviceStatus("dual-krn", doc, "development", "")) faults.fetch_add(1);
      if (!std::regex_match(MakeMockBoxAddress(), box)) faults.fetch_add(1);
      (void)RandomInt(0, -1);
    }
  });
  go.store(true);
  a.join();
  b.join();
  c.join();

  EXPECT_EQ(faults.load(), 0);
  const int rt60 = first["state"]["rt60"];
  EXPECT_GE(rt60, 0);
  EXPECT_LE(rt60, 100);
  // Expects one step per read, wrapping at 20: after 400 reads the value is 400 % 20 = 0.
  EXPECT_EQ(first["state"]["voiceAmpRmsLevel"], kReads % 20);
  EXPECT_EQ(second["state"]["testEmmc"], -1);
}

}  // namespace
}  // namespace bexlon::mock
