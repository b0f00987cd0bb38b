#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FixedChannel.h"
#include "Utilities/event/Subscription.h"
#include "network/physical/ConnectionMonitor.h"
#include "platform/camera/CameraProducts.h"

namespace bexlon::network::physical {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDebounce = 40ms;

using testing::FixedChannel;

class FakeConnection : public Connection {
 public:
  FakeConnection(std::wstring name, std::size_t channels, bool noDevice = false)
      : count_(channels), noDevice_(noDevice) {
    name_ = std::move(name);
    type_ = 0;
    RefreshChannels();
  }
  std::vector<std::shared_ptr<transport::Channel>> GetChannels() override {
    std::vector<std::shared_ptr<transport::Channel>> list;
    for (std::size_t i = 0; i < count_; ++i) list.push_back(std::make_shared<FixedChannel>());
    return list;
  }
  bool DescribesNoDevice() const override { return noDevice_; }

 private:
  std::size_t count_;
  bool noDevice_;
};

// Enumerates a scripted set of names (name -> channel count); an optional
// gate holds the next enumeration until the test opens it, and each
// enumeration may take a set time (a walk of the bus).
class ScriptedMonitor : public BaseUsbConnectionMonitor {
 public:
  explicit ScriptedMonitor(std::vector<ProductFilter> filters = {},
                           std::chrono::milliseconds debounce = kDebounce)
      : BaseUsbConnectionMonitor(std::move(filters), debounce) {}
  ~ScriptedMonitor() override { Shutdown(); }

  void Run() override {
    SignalListening();
    while (!WaitForStop(1s)) {
    }
  }

  std::vector<std::shared_ptr<Connection>> EnumerateConnections() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++enumerations_;
    enumerated_.notify_all();
    gateChanged_.wait_for(lock, 5s, [this] { return !gateClosed_; });
    noticesBeforeLastWalk_ = notices_.load();
    if (walk_ > 0ms) {
      lock.unlock();
      std::this_thread::sleep_for(walk_);
      lock.lock();
    }
    std::vector<std::shared_ptr<Connection>> list;
    for (const auto& [name, channels] : present_)
      list.push_back(std::make_shared<FakeConnection>(name, channels));
    return list;
  }

  void SetPresent(std::map<std::wstring, std::size_t> present) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = std::move(present);
  }
  int Enumerations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return enumerations_;
  }
  bool WaitForEnumerations(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return enumerated_.wait_for(lock, 5s, [&] { return enumerations_ >= n; });
  }
  void SetWalkTime(std::chrono::milliseconds walk) {
    std::lock_guard<std::mutex> lock(mutex_);
    walk_ = walk;
  }
  // A change notice, counted before it is scheduled.
  void Notice() {
    ++notices_;
    ScheduleRefresh();
  }
  int Notices() const { return notices_.load(); }
  // The notices counted when the last enumeration started.
  int NoticesBeforeLastWalk() {
    std::lock_guard<std::mutex> lock(mutex_);
    return noticesBeforeLastWalk_;
  }
  void CloseGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gateClosed_ = true;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gateClosed_ = false;
    }
    gateChanged_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable enumerated_;
  std::condition_variable gateChanged_;
  bool gateClosed_ = false;
  int enumerations_ = 0;
  std::chrono::milliseconds walk_{0};
  std::atomic<int> notices_{0};
  int noticesBeforeLastWalk_ = 0;
  std::map<std::wstring, std::size_t> present_;
};

struct Event {
  std::wstring name;
  bool added;
  bool removed;
  std::shared_ptr<Connection> connection;
};

class Recorder : public utilities::event::Subscriber<ConnectionState> {
 public:
  void OnEvent(void*, const utilities::event::EventArgs<ConnectionState>& args) override {
    const ConnectionState& state = args.Payload();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({state.connection->name_, state.added, state.removed, state.connection});
    changed_.notify_all();
  }
  std::vector<Event> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class ConnectionMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    subscription_ = utilities::event::Subscription::Create(monitor_.publisher, &recorder_);
  }
  void TearDown() override { subscription_.reset(); }

  // Waits until the monitor has no work left, then returns every event so
  // far.
  std::vector<Event> Settle() {
    EXPECT_TRUE(monitor_.WaitUntilIdleForTesting(5s));
    return recorder_.Take();
  }

  ScriptedMonitor monitor_{{{0x5C93, 0x0001}}};
  Recorder recorder_;
  std::unique_ptr<utilities::event::Subscription> subscription_;
};

TEST(ConnectionMonitorDefaults, DebounceIs500Ms) { EXPECT_EQ(ConnectionMonitor::kDefaultDebounce, 500ms); }

TEST_F(ConnectionMonitorTest, BurstOfNoticesGivesOneEnumerationAndOneEventPerChange) {
  monitor_.SetPresent({{L"{a}", 1}, {L"{b}", 2}});
  // The notifiers are all running before the first notice, so that the
  // whole burst falls inside the debounce pause even on a loaded machine.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> ready{0};
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 4; ++t) {
    notifiers.emplace_back([this, released, &ready] {
      ++ready;
      released.wait();
      for (int i = 0; i < 5; ++i) monitor_.ScheduleRefresh();
    });
  }
  while (ready.load() < 4) std::this_thread::yield();
  const auto start = Clock::now();
  go.set_value();
  for (auto& thread : notifiers) thread.join();
  ASSERT_TRUE(monitor_.WaitForEnumerations(1));
  EXPECT_GE(Clock::now() - start, kDebounce);

  auto events = recorder_.WaitFor(2);
  events = Settle();
  EXPECT_EQ(monitor_.Enumerations(), 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, L"{a}");
  EXPECT_EQ(events[1].name, L"{b}");
  for (const auto& e : events) EXPECT_TRUE(e.added && !e.removed);

  // Second burst: {a} leaves, {c} arrives.
  monitor_.SetPresent({{L"{b}", 2}, {L"{c}", 1}});
  for (int i = 0; i < 10; ++i) monitor_.ScheduleRefresh();
  recorder_.WaitFor(2);
  events = Settle();
  EXPECT_EQ(monitor_.Enumerations(), 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, L"{a}");
  EXPECT_TRUE(events[0].removed && !events[0].added);
  EXPECT_EQ(events[1].name, L"{c}");
  EXPECT_TRUE(events[1].added && !events[1].removed);

  const auto known = monitor_.KnownConnections();
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0]->name_, L"{b}");
  EXPECT_EQ(known[1]->name_, L"{c}");
}

TEST_F(ConnectionMonitorTest, ChangedChannelCountIsReportedAddedWithTheNewObjectOnly) {
  auto old = std::make_shared<FakeConnection>(L"{a}", 1);
  monitor_.SetKnownConnections({old});
  monitor_.SetPresent({{L"{a}", 3}});
  monitor_.ScheduleRefresh();
  recorder_.WaitFor(1);
  const auto events = Settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].added);
  EXPECT_NE(events[0].connection, old);
  EXPECT_EQ(events[0].connection->GetChannelCount(), 3u);
  const auto known = monitor_.KnownConnections();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0], events[0].connection);
}

TEST_F(ConnectionMonitorTest, UnplugAndReplugWithinTheWindowGivesNoEvent) {
  auto kept = std::make_shared<FakeConnection>(L"{a}", 2);
  monitor_.SetKnownConnections({kept});
  monitor_.SetPresent({{L"{a}", 2}});
  monitor_.ScheduleRefresh();  // removal notice
  monitor_.ScheduleRefresh();  // arrival notice
  ASSERT_TRUE(monitor_.WaitForEnumerations(1));
  EXPECT_TRUE(Settle().empty());
  EXPECT_EQ(monitor_.KnownConnections().at(0), kept);
}

TEST_F(ConnectionMonitorTest, NoticeDuringARefreshEnumeratesAgainAfterIt) {
  monitor_.SetPresent({{L"{a}", 1}});
  monitor_.CloseGate();
  monitor_.ScheduleRefresh();
  ASSERT_TRUE(monitor_.WaitForEnumerations(1));  // first enumeration is held at the gate
  monitor_.SetPresent({{L"{a}", 1}, {L"{b}", 1}});
  monitor_.ScheduleRefresh();
  monitor_.OpenGate();
  ASSERT_TRUE(monitor_.WaitForEnumerations(2));
  recorder_.WaitFor(2);
  const auto events = Settle();
  EXPECT_EQ(monitor_.Enumerations(), 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, L"{a}");
  EXPECT_EQ(events[1].name, L"{b}");
}

TEST_F(ConnectionMonitorTest, ReconciliationWalksTheKnownListAfterEveryErasure) {
  // Known a, b, c, e: a and e are gone, b has another channel count, c is
  // unchanged; d is new. Adjacent erasures must not skip an entry.
  auto a = std::make_shared<FakeConnection>(L"{a}", 1);
  auto b = std::make_shared<FakeConnection>(L"{b}", 2);
  auto c = std::make_shared<FakeConnection>(L"{c}", 1);
  auto e = std::make_shared<FakeConnection>(L"{e}", 1);
  monitor_.SetKnownConnections({a, b, c, e});
  std::vector<std::shared_ptr<Connection>> fresh = {std::make_shared<FakeConnection>(L"{b}", 3),
                                                    std::make_shared<FakeConnection>(L"{c}", 1),
                                                    std::make_shared<FakeConnection>(L"{d}", 1)};
  const auto freshB = fresh[0];
  monitor_.PublishRemoved(fresh);
  monitor_.PublishAdded(fresh);

  const auto events = recorder_.Take();  // published on this thread
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, L"{a}");
  EXPECT_TRUE(events[0].removed && !events[0].added);
  EXPECT_EQ(events[0].connection, a);
  EXPECT_EQ(events[1].name, L"{e}");
  EXPECT_TRUE(events[1].removed && !events[1].added);
  EXPECT_EQ(events[2].connection, freshB);  // re-added, never reported removed
  EXPECT_TRUE(events[2].added && !events[2].removed);
  EXPECT_EQ(events[3].name, L"{d}");
  EXPECT_TRUE(events[3].added);

  const auto known = monitor_.KnownConnections();
  ASSERT_EQ(known.size(), 3u);
  EXPECT_EQ(known[0], c);  // the known object stays; its fresh duplicate is dropped
  EXPECT_EQ(known[1], freshB);
  EXPECT_EQ(known[2]->name_, L"{d}");
  EXPECT_FALSE(fresh[0]);  // taken into the known list
  EXPECT_TRUE(fresh[1]);   // duplicate left behind
}

TEST_F(ConnectionMonitorTest, OneThatNowDescribesADeviceReplacesOneThatDidNotButNotTheReverse) {
  // a led to no device and now describes one; b led to a device and now
  // describes none.
  auto a = std::make_shared<FakeConnection>(L"{a}", 1, true);
  auto b = std::make_shared<FakeConnection>(L"{b}", 1);
  monitor_.SetKnownConnections({a, b});
  std::vector<std::shared_ptr<Connection>> fresh = {std::make_shared<FakeConnection>(L"{a}", 1),
                                                    std::make_shared<FakeConnection>(L"{b}", 1, true)};
  const auto freshA = fresh[0];
  monitor_.PublishRemoved(fresh);
  monitor_.PublishAdded(fresh);
  const auto events = recorder_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].added && !events[0].removed);
  EXPECT_EQ(events[0].connection, freshA);
  EXPECT_EQ(monitor_.KnownConnections(), (std::vector<std::shared_ptr<Connection>>{b, freshA}));
}

TEST_F(ConnectionMonitorTest, NamesCompareExactlyAndCaseSensitively) {
  monitor_.SetKnownConnections({std::make_shared<FakeConnection>(L"{ab}", 1)});
  std::vector<std::shared_ptr<Connection>> fresh = {std::make_shared<FakeConnection>(L"{AB}", 1),
                                                    std::make_shared<FakeConnection>(L"{ab", 1)};
  monitor_.PublishRemoved(fresh);
  monitor_.PublishAdded(fresh);
  const auto events = recorder_.Take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].removed);
  EXPECT_EQ(events[0].name, L"{ab}");
  EXPECT_TRUE(events[1].added && events[2].added);
}

// A notice during a walk is followed by a whole pause after that walk, not
// by a walk at once: a device that sends notices without end would
// otherwise keep the worker walking.
TEST(ConnectionMonitorDebounce, NoticeWhileARefreshRunsWaitsAWholePauseAfterIt) {
  constexpr auto kPause = 200ms;
  ScriptedMonitor monitor({}, kPause);
  monitor.CloseGate();
  monitor.ScheduleRefresh();
  ASSERT_TRUE(monitor.WaitForEnumerations(1));  // after the one pause, held at the gate
  monitor.ScheduleRefresh();
  const auto opened = Clock::now();
  monitor.OpenGate();
  ASSERT_TRUE(monitor.WaitForEnumerations(2));
  EXPECT_GE(Clock::now() - opened, kPause);
  ASSERT_TRUE(monitor.WaitUntilIdleForTesting(5s));
  EXPECT_EQ(monitor.Enumerations(), 2);
}

// A stream of notices, at any pace and whatever a walk takes, gives at most
// one walk per pause and walk (each walk follows a whole pause that began
// after the walk before it ended), and its last notice is followed by a
// walk. Walks are counted against the stream's measured length, so a loaded
// machine that stretches the stream (or the walks) raises the bound with it.
TEST(ConnectionMonitorDebounce, AStreamOfNoticesGivesAtMostOneWalkPerPauseAndAWalkAfterItsLast) {
  constexpr auto kPause = 20ms;
  constexpr auto kStream = 400ms;
  struct Row {
    std::chrono::milliseconds interval;  // between notices
    std::chrono::milliseconds walk;      // one enumeration
  } rows[] = {
      {1ms, 1ms},   // notices far faster than the pause
      {1ms, 5ms},   // notices during every walk
      {4ms, 4ms},   // as fast as walks: one lands in each
      {5ms, 30ms},  // walks longer than the pause
      {30ms, 2ms},  // notices slower than the pause
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "notice every " << row.interval.count() << " ms, walk " << row.walk.count() << " ms");
    ScriptedMonitor monitor({}, kPause);
    monitor.SetWalkTime(row.walk);
    const auto first = Clock::now();
    auto last = first;
    do {
      monitor.Notice();
      last = Clock::now();
      std::this_thread::sleep_for(row.interval);
    } while (Clock::now() - first < kStream);
    ASSERT_TRUE(monitor.WaitUntilIdleForTesting(10s));
    const double cycles = std::chrono::duration<double>(last - first) / (kPause + row.walk);
    EXPECT_LE(monitor.Enumerations(), cycles + 2) << "over " << cycles << " pauses and walks";
    EXPECT_EQ(monitor.NoticesBeforeLastWalk(), monitor.Notices());
  }
}

TEST(ConnectionMonitorFilters, RemovingAnAbsentPairStillSchedulesARefresh) {
  ScriptedMonitor monitor({{1, 2}});
  monitor.RemoveProductFilter({9, 9});
  EXPECT_EQ(monitor.Filters().size(), 1u);
  EXPECT_TRUE(monitor.WaitForEnumerations(1));
}

TEST(ConnectionMonitorNoSubscriber, ConnectionsStillEnterTheKnownList) {
  ScriptedMonitor monitor;
  monitor.SetPresent({{L"{a}", 1}});
  monitor.ScheduleRefresh();
  ASSERT_TRUE(monitor.WaitForEnumerations(1));
  for (int i = 0; i < 100 && monitor.KnownConnections().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(monitor.KnownConnections().size(), 1u);
}

TEST(ConnectionMonitorFilters, RemoveTakesTheFirstEqualPairAndAlwaysSchedulesARefresh) {
  ScriptedMonitor monitor({{1, 2}, {3, 4}, {1, 2}});
  monitor.RemoveProductFilter({9, 9});
  EXPECT_EQ(monitor.Filters().size(), 3u);
  monitor.RemoveProductFilter({1, 2});
  const auto filters = monitor.Filters();
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0], (ProductFilter{3, 4}));
  EXPECT_EQ(filters[1], (ProductFilter{1, 2}));
  monitor.AddProductFilter({5, 6});
  EXPECT_EQ(monitor.Filters().back(), (ProductFilter{5, 6}));
  ASSERT_TRUE(monitor.WaitForEnumerations(1));
}

// A USB monitor's filter is the camera family's list of managed products
// for the monitor's lifetime: it follows the filter as it changes, several
// monitors add up, and a monitor's pairs go with it, also while another
// thread keeps asking (a test run on a destroyed filter is a use after
// free, which AddressSanitizer reports).
TEST(ConnectionMonitorFilters, AreTheManagedCameraProductsForTheMonitorsLifetime) {
  using platform::camera::IsRegisteredProduct;
  auto first = std::make_unique<ScriptedMonitor>(std::vector<ProductFilter>{{0x046D, 0x0825}});
  EXPECT_TRUE(IsRegisteredProduct(0x046D, 0x0825));
  EXPECT_FALSE(IsRegisteredProduct(0x046D, 0x0826));
  first->AddProductFilter({0x046D, 0x0826});
  first->RemoveProductFilter({0x046D, 0x0825});
  EXPECT_TRUE(IsRegisteredProduct(0x046D, 0x0826));
  EXPECT_FALSE(IsRegisteredProduct(0x046D, 0x0825));
  {
    ScriptedMonitor second({{0x046D, 0x0825}});
    EXPECT_TRUE(IsRegisteredProduct(0x046D, 0x0825));
    EXPECT_TRUE(IsRegisteredProduct(0x046D, 0x0826));
  }
  EXPECT_FALSE(IsRegisteredProduct(0x046D, 0x0825));

  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop) IsRegisteredProduct(0x0BDA, 0x5830);
  });
  for (int round = 0; round < 20; ++round) {
    ScriptedMonitor brief({{0x0BDA, 0x5830}}, 1ms);
    EXPECT_TRUE(IsRegisteredProduct(0x0BDA, 0x5830));
  }
  stop = true;
  asker.join();
  EXPECT_FALSE(IsRegisteredProduct(0x0BDA, 0x5830));
  first.reset();
  EXPECT_FALSE(IsRegisteredProduct(0x046D, 0x0826));
}

TEST(ConnectionMonitorThread, StartTwiceRunsOneThreadAndStopJoinsIt) {
  ScriptedMonitor monitor;
  monitor.Stop();  // without Start: only sets the flag
  monitor.Start();
  monitor.Start();
  EXPECT_EQ(monitor.Listening().wait_for(10s), std::future_status::ready);
  const auto start = Clock::now();
  monitor.Stop();
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(ConnectionMonitorTeardown, DestroyingDuringThePauseDoesNotWaitItOut) {
  const auto start = Clock::now();
  {
    // A pause far longer than any ceiling a busy machine needs.
    ScriptedMonitor monitor({}, std::chrono::hours(1));
    monitor.Start();
    monitor.ScheduleRefresh();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace bexlon::network::physical
