// Installing a delivered package on a ZEP system hub: the package-update
// command, a status poll once a second, and the power cycle after it.
#include <condition_variable>
#include <mutex>

#include "Utilities/logging/TraceAgent.h"
#include "device/configuration/Agent.h"
#include "device/firmware/LoadAgent.h"
#include "device/firmware/ZupkgTables.h"
#include "network/transport/UdpChannel.h"
#include "protocol/channel/Facade.h"
#include "records/device/ProductType.h"

namespace bexlon::device::firmware {

namespace {

using utilities::logging::g_traceAgent;
using utilities::logging::kTraceComponentBase;
using utilities::logging::kTraceInfo;

// How long a command may still take after Invoke returned; the
// configuration agent calls back before it returns, so this only guards an
// agent that does not.
constexpr std::chrono::seconds kLateAnswerBound{10};
// The pause also follows a failed read, so ten failed reads in a row take at least nine seconds.
constexpr std::chrono::milliseconds kPollPause{1000};
// Counts the failed reads of a whole poll, not a run of them: a good read in between does not set
// the count back.
constexpr int kMaxFailedReads = 10;

// One answer, handed from the agent's job thread to the load thread.
struct Answer {
  // Guards response and pairs with arrived; the callback takes it to write, RunCommand to wait and
  // read.
  std::mutex mutex;
  std::condition_variable arrived;
  // Null until an answer has come, which is what the wait tests.
  std::shared_ptr<command::Response> response;
};

// Joins the parts with no separator, so code 404 with the name "NotFound" starts the text as
// "404NotFound".
std::string FailureText(const command::Response& response) {
  return std::to_string(response.statusCode) + response.statusName + response.message + response.details;
}

template <typename... Args>
void TraceInfo(const char* format, Args&&... args) {
  // Tracing happens in the middle of the poll, so an exception let out here would reach
  // InstallPackage and turn a running install into a failed one.
  try {
    g_traceAgent.Trace(kTraceInfo, kTraceComponentBase, nullptr, format, std::forward<Args>(args)...);
  } catch (...) {
    // A trace that cannot be formatted is dropped; the install goes on.
  }
}

}  // namespace

// Turns the agent's callback into a blocking call. Any status code but 200 is a failure, and a
// throw or a missing answer is given the form of a response too, so callers have one kind of error
// to handle.
FirmwareLoadResult LoadAgent::RunCommand(configuration::Agent& agent, const std::string& name,
                                         const std::vector<int>& values,
                                         std::shared_ptr<command::Response>* response) {
  // Shared with the callback: an answer that comes after the wait has ended still finds a live
  // object to write to.
  auto answer = std::make_shared<Answer>();
  try {
    agent.Invoke(name, values, [answer](std::shared_ptr<command::Response> r) {
      std::lock_guard<std::mutex> lock(answer->mutex);
      // The first answer counts; a second call of the callback changes nothing.
      if (!answer->response) answer->response = std::move(r);
      answer->arrived.notify_all();
    });
  } catch (const std::exception& e) {
    // With a response in place the wait below ends at once instead of running to its bound.
    auto failed = command::MakeResponse("ErrorTransport");
    failed->message = e.what();
    answer->response = failed;
  }
  std::shared_ptr<command::Response> received;
  {
    std::unique_lock<std::mutex> lock(answer->mutex);
    // The predicate is tested before sleeping, so an answer delivered during Invoke is not missed.
    answer->arrived.wait_for(lock, kLateAnswerBound, [&] { return answer->response != nullptr; });
    received = answer->response;
  }
  if (!received) {
    received = command::MakeResponse("ErrorTransport");
    received->message = "The command \"" + name + "\" did not answer.";
  }
  // Handed out before the status is judged, so the caller gets the response of a failed command as
  // well.
  if (response != nullptr) *response = received;
  if (received->statusCode == 200) return {true, "", false};
  return {false, FailureText(*received), false};
}

// Runs Install and turns an exception into a failed result carrying its text.
FirmwareLoadResult LoadAgent::InstallPackage(configuration::Agent& configurationAgent, std::uint16_t crc16,
                                             bool restartAfterLoad) {
  try {
    return Install(configurationAgent, crc16, restartAfterLoad);
  } catch (const std::exception& e) {
    return {false, e.what(), false};
  }
}

FirmwareLoadResult LoadAgent::Install(configuration::Agent& configurationAgent, std::uint16_t crc16,
                                      bool restartAfterLoad) {
  {
    // The block gives the mutex back before the poll, whose Polling guard locks the same one;
    // holding it on would deadlock.
    std::lock_guard<std::mutex> lock(stateMutex_);
    cancelable_ = false;
  }
  const auto facade = FindFacade("quorlink");
  SetLastEventProgress(0);
  // No facade, or a facade without a transport, counts as an unsupported channel.
  const bool udp = facade && facade->transport_ &&
                   facade->transport_->type_ == network::transport::UDPSocketChannel::kChannelType;
  if (!udp) {
    UpdateAndPublish([](LoadEvent& event) {
      event.phase = "Failure";
      event.message = kUnsupportedChannelText;
    });
    return {false, kUnsupportedChannelText, false};
  }
  const FirmwareLoadResult polled = PollZupkgStatus(configurationAgent, crc16);
  if (!polled.ok) {
    const std::string text = "ZUPKG command failed: " + polled.message;
    UpdateAndPublish([&text](LoadEvent& event) {
      event.phase = "Failure";
      event.message = text;
    });
    return {false, text, false};
  }
  // With restartAfterLoad false the reset is skipped and the install counts as done. ArmCancel is
  // reached on this path alone.
  if (!restartAfterLoad || PowerReset(configurationAgent)) {
    ArmCancel();
    return {true, polled.message, false};
  }
  UpdateLastEvent([](LoadEvent& event) {
    event.phase = "Failure";
    event.message = "Reset failed.";
  });
  // The failure is already in the last event; it is published here just while progress_ is below
  // 100.
  if (progress_.load() < 100.0) PublishLastEvent();
  return {false, "Reset failed.", false};
}

// Starts the update with one command, then reads the hub's status until it reports Done or an
// error code, the failed reads are used up, or the poll is given up. The message is the reason
// when it fails.
FirmwareLoadResult LoadAgent::PollZupkgStatus(configuration::Agent& configurationAgent, std::uint16_t crc16) {
  // From here a cancel ends the poll.
  struct Polling {
    LoadAgent& agent;
    // Clearing pollCanceled_ under the same lock as setting polling_ keeps a cancel from an
    // earlier load from ending this one.
    explicit Polling(LoadAgent& a) : agent(a) {
      std::lock_guard<std::mutex> lock(agent.stateMutex_);
      agent.polling_ = true;
      agent.pollCanceled_.store(false);
    }
    // Runs on every way out, exceptions included, so polling_ cannot stay set.
    ~Polling() {
      std::lock_guard<std::mutex> lock(agent.stateMutex_);
      agent.polling_ = false;
    }
  } polling(*this);
  UpdateAndPublish([this](LoadEvent& event) {
    event.phase = "Enabling";
    event.resetting = false;
    event.progress = 0;
    event.deviceId = deviceId_;
  });
  // Other products fail here, after the "Enabling" event but before a command is sent.
  if (productType_ != ProductType::ZEPSystemHub) return {false, "", false};
  const FirmwareLoadResult started = RunCommand(configurationAgent, "zupkg", {3, crc16}, nullptr);
  if (!started.ok) return started;

  // No named state has this value, so the first record with a named state counts as a change and
  // is published.
  std::uint8_t previousState = 0xFF;
  std::uint8_t previousProgress = 0;
  std::uint8_t previousStatus = 0xFF;
  int failedReads = 0;
  int reads = 0;
  bool lastReadOk = true;
  bool ended = false;
  bool success = false;
  std::string message;
  do {
    // The hub is followed, not driven: it is given up on when the load is
    // cancelled, the device is gone or the install runs far too long.
    if (pollCanceled_.load() || deviceDisconnected_.load() || reads == kMaxZupkgPolls) {
      // When several reasons hold, a cancel is named before a lost device, and that before the
      // poll limit.
      message = pollCanceled_.load()         ? kCanceledText
                : deviceDisconnected_.load() ? kDisconnectedText
                                             : kZupkgTooLongText;
      break;
    }
    ++reads;
    std::shared_ptr<command::Response> response;
    const FirmwareLoadResult read = RunCommand(configurationAgent, "zupkg_stat", {0}, &response);
    lastReadOk = read.ok;
    if (read.ok) {
      // An answer with another kind of payload leaves the record at its default values.
      command::ZupkgStatusValue record;
      if (response->payloadKind == command::PayloadKind::PackageInstallStatus) record = response->zupkgStatus;
      const auto stateName = ZupkgStateNames->find(record.state);
      const auto statusText = ZupkgStatusMessages->find(record.gstat);
      TraceInfo("ZupkgStat response: State: %s Gstat: %02x FwProg: %u, StProg: %u, Comp: %u",
                stateName != ZupkgStateNames->end() ? stateName->second : std::string(),
                static_cast<unsigned>(record.gstat), static_cast<unsigned>(record.fwProg),
                static_cast<unsigned>(record.stProg), static_cast<unsigned>(record.comp));
      if (record.state != previousState || record.fwProg != previousProgress ||
          record.gstat != previousStatus) {
        UpdateAndPublish([&](LoadEvent& event) {
          if (stateName != ZupkgStateNames->end()) event.phase = "Enabling." + stateName->second;
          // Scales 0..255 to percent in whole numbers: 128 gives 12800 / 255 = 50, and 255 gives
          // 100.
          event.progress = record.fwProg * 100 / 255;
          if (statusText != ZupkgStatusMessages->end()) event.message = statusText->second;
        });
      }
      previousStatus = record.gstat;
      // Tested before the status code, so Done ends the poll as a success whatever gstat holds.
      if (record.state == kZupkgStateDone) {
        ended = true;
        success = true;
      } else {
        previousState = record.state;
        previousProgress = record.fwProg;
        if (record.gstat >= kZupkgFirstError) {
          ended = true;
          if (statusText != ZupkgStatusMessages->end()) message = statusText->second;
        }
      }
    } else {
      // Numbered before the count goes up: the first failed read shows as "Enabling.Waiting: 0".
      const std::string phase = "Enabling.Waiting: " + std::to_string(failedReads);
      UpdateAndPublish([&phase](LoadEvent& event) { event.phase = phase; });
      ++failedReads;
      // Kept so that the last failure is the reason returned when the reads are used up.
      message = read.message;
      TraceInfo("ZupkgStat failure response: %s", read.message);
    }
    if (!ended) Sleep(kPollPause);
  } while (!ended && (lastReadOk || failedReads < kMaxFailedReads));
  return {success, message, false};
}

// Announces the reset, waits a second and then sends the command; false for other products or when
// the command fails.
bool LoadAgent::PowerReset(configuration::Agent& configurationAgent) {
  UpdateAndPublish([this](LoadEvent& event) {
    event.phase = "Resetting";
    event.resetting = true;
    event.deviceId = deviceId_;
  });
  Sleep(std::chrono::seconds(1));
  if (productType_ != ProductType::ZEPSystemHub) return false;
  return RunCommand(configurationAgent, "power_reset", {0}, nullptr).ok;
}

}  // namespace bexlon::device::firmware
