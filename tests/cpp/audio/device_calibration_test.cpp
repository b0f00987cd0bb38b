// The fast calibration with a scripted device and a clock that does not
// wait: the time-followed run's 18 steps, the status-followed run that
// follows the device's status bits and restores the dynamic boost, and
// devices that answer with errors or not at all.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "AudioTestSupport.h"
#include "device/AnswerSlot.h"
#include "device/Clock.h"
#include "device/OperationRuns.h"
#include "device/audio/DeviceAudio.h"

namespace bexlon::testing {
namespace {

using namespace std::chrono_literals;
using Requests = std::vector<std::pair<std::string, std::vector<int>>>;

// Member order matters here: the clock exists before the constructor's body hands it over, and the
// audio side, built on a reference to the host, is destroyed before that host.
struct Rig {
  explicit Rig(std::int32_t productType) : host(productType), audio(host) { audio.SetClock(clock); }
  // Turns the callback into a blocking call. The result can be null when no answer came, so
  // callers assert it before reading a field.
  std::shared_ptr<Response> Calibrate() {
    ResponseSlot slot;
    audio.FastCalibrate(slot.Callback());
    return slot.Wait();
  }
  // Picks the step events out of the host's full list and checks each one's text on the way; the
  // closing complete or failure event has another phase and is left out. It takes EXPECT rather
  // than ASSERT because a function that returns a value cannot use ASSERT.
  std::vector<std::int32_t> StepProgress() const {
    std::vector<std::int32_t> progress;
    for (const auto& e : host.Events()) {
      if (e.phase == "fast-calibrate") {
        EXPECT_EQ(Describe(e),
                  "0/" + std::to_string(e.progress) + "/fast-calibrate/Fast calibrate operation underway.");
        progress.push_back(e.progress);
      }
    }
    return progress;
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeHost host;
  audio::DeviceAudio audio;
};

// Expected progress of a status-followed run, cut to whole numbers against its maximum of 45
// steps: step 1 gives 2 (2.22), step 4 gives 8 (8.89), step 45 gives 100.
std::vector<std::int32_t> TrackedProgress(int steps) {
  std::vector<std::int32_t> progress;
  for (int i = 1; i <= steps; ++i) progress.push_back(static_cast<std::int32_t>(i * 100.0 / 45));
  return progress;
}

TEST(DeviceCalibration, TimeFollowedRunPublishesEighteenStepsThenComplete) {
  for (const std::int32_t type : {pt::KRN150, pt::KRN120, pt::ZEPSystemHub, pt::GenericUvc}) {
    SCOPED_TRACE(type);
    Rig rig(type);
    const auto response = rig.Calibrate();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusName, "Success");
    // These are i * 100 / 17 cut to whole numbers for i from 0 to 17: 1 gives 5 (5.88), 9 gives 52
    // (52.94), 17 gives 100. Unlike the status-followed run, this one starts at 0.
    EXPECT_EQ(rig.StepProgress(), (std::vector<std::int32_t>{0, 5, 11, 17, 23, 29, 35, 41, 47, 52, 58, 64, 70,
                                                             76, 82, 88, 94, 100}));
    EXPECT_EQ(Describe(rig.host.Events().back()), "0/100/complete/Fast calibrate operation finished.");
    // Eighteen steps and the one complete event, so nothing else may be published.
    EXPECT_EQ(rig.host.Events().size(), 19u);
    EXPECT_EQ(rig.host.StatusEvents(),
              (std::vector<std::string>{"FastTrainInProgress=0", "LocationCalibrationFinished=0"}));
    EXPECT_EQ(rig.host.Requests(), (Requests{{"fast_calibration", {1}}}));
    // One pause of a second per step and none before the first, hence 18 s for the whole run.
    EXPECT_EQ(rig.clock->Sleeps(),
              std::vector<std::chrono::milliseconds>(18, std::chrono::milliseconds(1000)));
    // Checked straight after the answer with no wait between, so the job has to count as ended
    // before its answer is given.
    EXPECT_FALSE(rig.audio.IsAudioJobRunning());
  }
}

TEST(DeviceCalibration, StatusFollowedRunFollowsTheDevicesBits) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> statuses;
    std::size_t steps;
  };
  // Bits 7 and 6 keep the run going, and the read that finds both clear still counts as a step.
  // With 0x80, 0x80, 0x80, 0x01 three steps see bit 7 and the fourth ends the run. 0x3F sets every
  // bit except those two, which shows that the lower bits do not prolong it.
  const Case cases[] = {
      {"bits never set: one step", {0x00}, 1},
      {"fast training for three steps", {0x80, 0x80, 0x80, 0x01}, 4},
      {"location calibration after fast training", {0x80, 0x40, 0x40, 0x3F}, 4},
      {"bit 7 stuck: 45 steps", {0x80}, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(pt::KRN160);
    // The stuck case scripts a single status for 45 steps, so it relies on the last entry being
    // repeated.
    rig.host.SetStatusScript(c.statuses);
    const auto response = rig.Calibrate();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200);
    // A run that ends early does not stretch its progress: four steps report 2, 4, 6 and 8, then
    // the complete event goes straight to 100.
    EXPECT_EQ(rig.StepProgress(), TrackedProgress(static_cast<int>(c.steps)));
    EXPECT_EQ(Describe(rig.host.Events().back()), "0/100/complete/Fast calibrate operation finished.");
    // The first pause, then one per step.
    EXPECT_EQ(rig.clock->Sleeps().size(), c.steps + 1);
    EXPECT_TRUE(rig.host.StatusEvents().empty()) << "a KRN160 reports its own status";
  }
}

// Time that only the calibration's pauses move, seen by the calibration
// (its AudioClock) and by a waiter on the device's Clock alike. A pause
// starts only once someone waits on the device clock, and returns only
// after every waiter whose deadline it passed has woken, so that an answer
// never overtakes a bound that ran out first.
class VirtualTime : public audio::AudioClock, public device::Clock {
 public:
  // audio::AudioClock: the calibration's pauses; the host answers at once.
  void Sleep(std::chrono::milliseconds duration) override { Advance(duration); }
  // Takes no virtual time, so only pauses count towards Elapsed(). A signal not yet set is
  // reported as unanswered at once.
  bool WaitFor(audio::OneShot& signal, std::chrono::milliseconds) override { return signal.IsSet(); }

  // device::Clock.
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void Sleep(std::chrono::milliseconds duration, const device::StopToken&) override { Advance(duration); }
  // Registers its deadline so that Advance() can see this waiter, then polls until the future is
  // ready or virtual time reaches the deadline. The stop token is ignored.
  bool WaitFor(const std::shared_future<void>& future, std::chrono::milliseconds duration,
               const device::StopToken&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = now_ + duration;
    // The deadline is fixed from the time before any pause has moved it; the notification below
    // releases a pause that is waiting for someone to wait.
    const auto entry = deadlines_.insert(deadline);
    changed_.notify_all();
    bool ready = false;
    for (;;) {
      // Looked at before the deadline, so an answer that is ready when the time runs out still
      // wins.
      if (future.wait_for(0s) == std::future_status::ready) {
        ready = true;
        break;
      }
      if (now_ >= deadline) break;
      // Fulfilling the future does not signal changed_, so the loop looks again every real
      // millisecond. The wait also releases the mutex, without which Advance() could not move the
      // time.
      changed_.wait_for(lock, 1ms);
    }
    // Erasing by iterator removes this waiter's entry alone, even if another has the same
    // deadline.
    deadlines_.erase(entry);
    changed_.notify_all();
    return ready;
  }
  std::chrono::milliseconds Elapsed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }

 private:
  // Moves the time in one jump, between two waits that keep the calibration and the waiter in
  // step.
  void Advance(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The audio job may reach its first pause before the test thread waits. Moving on then would
    // start the waiter's bound late and hide one that is too short. The 10 s are real time and
    // keep a test without a waiter from hanging.
    changed_.wait_for(lock, 10s, [this] { return !deadlines_.empty(); });
    now_ += duration;
    changed_.notify_all();
    // The set is sorted, so its first entry is the earliest deadline. A waiter bounded by 30 s is
    // due when the 30th one-second pause ends, and this holds the calibration there until that
    // waiter has given up and erased its entry.
    changed_.wait_for(lock, 10s, [this] { return deadlines_.empty() || *deadlines_.begin() > now_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Only differences from this point are used, so its value is arbitrary. It must stay declared
  // before now_, which is initialised from it.
  const std::chrono::system_clock::time_point start_{std::chrono::hours(24 * 365 * 40)};
  std::chrono::system_clock::time_point now_ = start_;
  std::multiset<std::chrono::system_clock::time_point> deadlines_;
};

TEST(DeviceCalibration, AWaitBoundedByTheCalibrationsRunOutlastsItsLongestRun) {
  // A KRN160 whose fast training never ends runs its 45 steps: 46 s after
  // the call has returned, longer than one figure for every operation
  // (30 s) would allow. A waiter bounded by the calibration's own longest
  // run on the same clock gets its answer.
  const struct {
    const char* name;
    std::int32_t type;
    std::vector<std::uint8_t> statuses;
    std::chrono::milliseconds took;
  } cases[] = {
      {"status-followed, bit 7 stuck", pt::KRN160, {0x80}, 46s},
      {"time-followed", pt::KRN150, {}, 18s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(c.type);
    if (!c.statuses.empty()) host.SetStatusScript(c.statuses);
    audio::DeviceAudio calibration(host);
    const auto time = std::make_shared<VirtualTime>();
    calibration.SetClock(time);
    // Shared with the callback, so the slot outlives the test body if the wait gives up while the
    // calibration still runs.
    const auto slot = std::make_shared<device::AnswerSlot>();
    calibration.FastCalibrate([slot](std::shared_ptr<Response> r) { slot->Fulfil(std::move(r)); });
    const auto answer = slot->Wait(*time, audio::CalibrationRun(c.type));
    ASSERT_TRUE(answer) << "given up after " << time->Elapsed().count() << " ms";
    EXPECT_EQ(answer->statusCode, 200);
    // An exact match: the first pause and 45 steps of a second make 46 s, 18 steps make 18 s.
    EXPECT_EQ(time->Elapsed(), c.took);
  }
}

// The bounds lie 28 s apart, which is the 46 s of pauses in one run less the 18 s in the other.
TEST(DeviceCalibration, APromiseWaitsForTheCalibrationsLongestRunAndAMinute) {
  // From the queued calibration on: a KRN160's first pause, its 45 status
  // steps and the dynamic-boost write (one exchange and the answer wait);
  // the others' "fast_calibration" write (the same) and 18 steps.
  const struct {
    const char* name;
    std::int32_t type;
    std::chrono::milliseconds bound;
  } cases[] = {
      {"KRN160", pt::KRN160, 3min + 47s},
      {"KRN150", pt::KRN150, 3min + 19s},
      {"KRN120", pt::KRN120, 3min + 19s},
  };
  for (const auto& c : cases)
    EXPECT_EQ((audio::CalibrationRun(c.type) + device::kAnswerMargin).count(), c.bound.count()) << c.name;
}

TEST(DeviceCalibration, DynamicBoostIsRestoredOnlyWhenItWasOn) {
  struct Case {
    const char* name;
    std::shared_ptr<Response> boost;
    Requests requests;
  };
  // An empty value list is a read, {1} a write. The read comes before the calibration starts, and
  // only an answer of 1 leads to the write afterwards. A read that fails or stays unanswered
  // counts as off and does not fail the calibration.
  const Case cases[] = {
      {"on",
       FakeHost::Ok(1),
       {{"dynamic_boost_enabled", {}}, {"fast_calibration", {1}}, {"dynamic_boost_enabled", {1}}}},
      {"off", FakeHost::Ok(0), {{"dynamic_boost_enabled", {}}, {"fast_calibration", {1}}}},
      {"read failed",
       FakeHost::Error("ErrorTransport", "no reply"),
       {{"dynamic_boost_enabled", {}}, {"fast_calibration", {1}}}},
      {"read never answered", nullptr, {{"dynamic_boost_enabled", {}}, {"fast_calibration", {1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(pt::KRN160);
    rig.host.SetAnswerer([&](const std::string& name, const std::vector<int>& values) {
      if (name == "dynamic_boost_enabled" && values.empty()) return c.boost;
      return FakeHost::Ok(0);
    });
    const auto response = rig.Calibrate();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(rig.host.Requests(), c.requests);
  }
}

TEST(DeviceCalibration, ADeviceAnsweringWithErrorsEndsInFailure) {
  struct Case {
    const char* name;
    std::int32_t type;
    const char* failingName;
    std::vector<int> failingValues;
    bool answers;
    std::int16_t code;
    const char* message;
    std::int32_t progress;
    std::size_t steps;
  };
  // An error answer gives 433 and silence 421. A refused start fails at progress 0 with no step
  // published, while a refused boost restore comes after the single step, hence progress 100.
  const Case cases[] = {
      {"timed: error",
       pt::KRN150,
       "fast_calibration",
       {1},
       true,
       433,
       "Fast calibrate operation failed: fast_calibration answered ErrorNAK (refused).",
       0,
       0},
      {"timed: no answer",
       pt::KRN150,
       "fast_calibration",
       {1},
       false,
       421,
       "Fast calibrate operation failed: the device did not answer fast_calibration.",
       0,
       0},
      {"status-followed: error",
       pt::KRN160,
       "fast_calibration",
       {1},
       true,
       433,
       "Fast calibrate operation failed: fast_calibration answered ErrorNAK (refused).",
       0,
       0},
      {"status-followed: boost restore refused",
       pt::KRN160,
       "dynamic_boost_enabled",
       {1},
       true,
       433,
       "Fast calibrate operation finished, but the dynamic boost could not be restored: "
       "dynamic_boost_enabled "
       "answered ErrorNAK (refused).",
       100,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.type);
    rig.host.SetAnswerer([&](const std::string& name, const std::vector<int>& values) {
      if (name == c.failingName && values == c.failingValues) {
        return c.answers ? FakeHost::Error("ErrorNAK", "refused") : nullptr;
      }
      // The value has to be 1: it also answers the boost read, and with 0 the restoring write that
      // the last case refuses would never be sent.
      return FakeHost::Ok(1);
    });
    const auto response = rig.Calibrate();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, c.code);
    EXPECT_EQ(response->message, c.message);
    EXPECT_EQ(rig.StepProgress().size(), c.steps);
    EXPECT_EQ(Describe(rig.host.Events().back()),
              "1/" + std::to_string(c.progress) + "/failure/" + std::string(c.message));
    // Even a calibration that ran to its end must not report complete when the boost restore
    // failed.
    for (const auto& e : rig.host.Events()) EXPECT_NE(e.phase, "complete");
    EXPECT_FALSE(rig.audio.IsAudioJobRunning());
    // The time-followed run publishes both status values on failure too, so followers are not left
    // with a calibration in progress.
    if (c.type != pt::KRN160) {
      EXPECT_EQ(rig.host.StatusEvents(),
                (std::vector<std::string>{"FastTrainInProgress=0", "LocationCalibrationFinished=0"}));
    }
    // Every wait for the device was bounded.
    for (const auto& wait : rig.clock->Waits()) EXPECT_EQ(wait, std::chrono::milliseconds(1000));
  }
}

TEST(DeviceCalibration, BusyWhileQueuedOrRunning) {
  Rig rig(pt::KRN150);
  // The device's answer to "fast_calibration" comes while a second request
  // arrives: the first is running, the second refused.
  std::shared_ptr<Response> second;
  // Runs once, as a KRN150 sends a single request. Waiting here holds the first run inside that
  // request, so the second answer must be given without the first one ending.
  rig.host.SetAnswerer([&](const std::string&, const std::vector<int>&) {
    ResponseSlot slot;
    rig.audio.FastCalibrate(slot.Callback());
    second = slot.Wait();
    return FakeHost::Ok(0);
  });
  const auto first = rig.Calibrate();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->statusCode, 200);
  EXPECT_EQ(second->statusCode, 431);
  EXPECT_EQ(second->message, "An audio playback event is already underway.");
}

TEST(DeviceCalibration, AJobEndedByAnExceptionOfAnyTypeAnswersErrorUnknownAndFreesTheQueue) {
  // Not derived from std::exception, so a handler for that type alone would miss it.
  struct NotAStandardException {};
  Rig rig(pt::KRN150);
  bool thrown = false;  // the audio-job thread's
  rig.host.SetAnswerer([&](const std::string&, const std::vector<int>&) -> std::shared_ptr<Response> {
    // std::exchange returns the old value, so the first request throws and the later ones are
    // answered.
    if (!std::exchange(thrown, true)) throw NotAStandardException{};
    return FakeHost::Ok(0);
  });
  const auto response = rig.Calibrate();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusName, "ErrorUnknown");
  EXPECT_EQ(response->message, "The audio job ended with an unknown error.");
  ASSERT_EQ(rig.host.Events().size(), 1u);
  EXPECT_EQ(Describe(rig.host.Events()[0]), "1/0/failure/The audio job ended with an unknown error.");
  EXPECT_FALSE(rig.audio.IsAudioJobRunning());
  // The same rig is used again: a queue still held by the failed job would refuse this request as
  // busy.
  const auto next = rig.Calibrate();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->statusName, "Success");
}

}  // namespace
}  // namespace bexlon::testing
