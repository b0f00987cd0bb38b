// Only the device's own answer ends a try of a write to a bar over HID
// feature reports. A report that carries the request's sequence number but
// that the reply check reads past (the host's own request read back, a
// reply to another category, function or source) is not that answer: the
// try reads on past it, through its late wait (the facade's own, 5 s), and
// the write is not sent again while its real reply may still come. A KRN160
// answered by the mock logic, behind the real HID channel and facade, the
// real configuration agent and the kit's own command registry. A refusal
// without a request number, which the bar hands out byte for byte alike at
// every try, is its answer, never its silence; and a try the bar was busy
// through does not cost the call the waits of the tries it then answers
// late. (Refusals with the request's number, and a bar that answers only
// with reports read past, in the command suite's late-reply tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../network/SimBusFixture.h"
#include "MockFacadeSupport.h"
#include "Utilities/LateReplyWait.h"
#include "device/configuration/Agent.h"
#include "mock/sim/MockUsbDevice.h"
#include "network/transport/HidChannel.h"
#include "platform/Guid.h"
#include "protocol/channel/Hid.h"
#include "protocol/configuration/Packet.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
namespace usbsim = platform::usb::sim;
using mock::sim::MockUsbDevice;

// What the bar hands the host at a read.
enum class Report {
  Answer,         // its answer to the request (the mock logic's reply)
  ReadBack,       // the host's own request, as a feature report still
                  // holding what was last set hands it out
  OtherCategory,  // the request's number, another category
  OtherFunction,  // the request's number, another function
  OtherSource,    // the request's number, another source
  // Refusals whose sequence byte is an error code instead of the request's
  // number: byte for byte the same at every try of a request. The bar
  // refuses the write and carries out nothing.
  Nak,          // 0x80
  CrcError,     // 0x81
  DeviceError,  // 0x83
  // The host's own request at every read from this one until the next
  // write: a bar busy with something else, which never answers this write.
  Busy,
  // Its answer, at the second read after the next write: a bar that answers
  // only once the try's late wait is over.
  AnswerAfterNextWrite,
};

bool IsRefusal(Report report) {
  return report == Report::Nak || report == Report::CrcError || report == Report::DeviceError;
}

// A report the bar hands at the `read`-th read after each write.
struct Heard {
  int read;
  Report report;
};

// The reports the bar hands out after its `write`-th write (from 1).
using Plan = std::function<std::vector<Heard>(int write)>;

// When the bar hands out its reports: each at the read it is due, counted
// over every read of the facade, so that a report due after the next write
// still comes, as a real device's reply does.
struct Schedule {
  std::mutex mutex;
  Plan plan;                          // set once, before the first write
  int reads = 0;                      // guarded by mutex
  std::multimap<int, Bytes> due;      // by read; guarded by mutex
  std::vector<int> readsPerWrite;     // guarded by mutex
  Bytes busy;                         // handed out at every read; guarded by mutex
  std::vector<Bytes> afterNextWrite;  // guarded by mutex
};

// The HID facade over the bar's configuration collection, counting the
// reads after each write and handing the bar's reports due at a read to the
// bus just before it.
struct ScheduledHid : protocol::channel::Hid {
  ScheduledHid(std::shared_ptr<network::transport::HidChannel> channel, std::shared_ptr<Schedule> schedule,
               usbsim::Bus::DeviceId id, std::size_t collection)
      : Hid(std::move(channel)), schedule(std::move(schedule)), id(id), collection(collection) {}
  bool Write(std::shared_ptr<protocol::Packet> request) override {
    {
      std::lock_guard<std::mutex> lock(schedule->mutex);
      schedule->readsPerWrite.push_back(0);
      schedule->busy.clear();
      for (Bytes& report : schedule->afterNextWrite)
        schedule->due.emplace(schedule->reads + 2, std::move(report));
      schedule->afterNextWrite.clear();
      // A late wait that only the write's answer is to end is the
      // facade's own, which a busy machine's reads fit in; one that is to
      // run its course is short.
      bool answered = false;
      for (const Heard& heard : schedule->plan(static_cast<int>(schedule->readsPerWrite.size()))) {
        answered = answered || heard.report == Report::Answer;
      }
      lateReplies_.Allow(std::chrono::milliseconds(answered ? utilities::kLateReplyWaitMs : kRunsOutMs));
    }
    return Hid::Write(std::move(request));
  }
  std::shared_ptr<protocol::Packet> Read() override {
    {
      std::lock_guard<std::mutex> lock(schedule->mutex);
      if (!schedule->readsPerWrite.empty()) ++schedule->readsPerWrite.back();
      const auto [first, last] = schedule->due.equal_range(++schedule->reads);
      for (auto report = first; report != last; ++report) {
        usbsim::Bus::Instance().QueueReply(id, false, collection, report->second);
      }
      schedule->due.erase(first, last);
      if (!schedule->busy.empty()) usbsim::Bus::Instance().QueueReply(id, false, collection, schedule->busy);
    }
    return Hid::Read();
  }
  // How long a late wait that is to run its course lasts.
  static constexpr int kRunsOutMs = 200;
  std::vector<int> Reads() {
    std::lock_guard<std::mutex> lock(schedule->mutex);
    return schedule->readsPerWrite;
  }
  const std::shared_ptr<Schedule> schedule;
  const usbsim::Bus::DeviceId id;
  const std::size_t collection;
};

// A KRN160 whose answers the mock logic gives, handed out on the schedule a
// row sets instead of at once: at the reads it names after each write.
class LateAnswer : public ::testing::Test {
 protected:
  void TearDown() override { usbsim::Bus::Instance().UnplugAll(); }

  // A bar that hands out `schedule` after every write.
  void Plug(const std::vector<Heard>& schedule) {
    Plug([schedule](int) { return schedule; });
  }

  // A bar that hands out `plan(n)` after its n-th write. With
  // `repeatLastReport`, a read when the bar has nothing new gets the last
  // report again, as a feature report that keeps its last report until it
  // has a new one does; else the report id and zeros.
  void Plug(Plan plan, bool repeatLastReport = false) {
    platform::Guid container;
    ASSERT_TRUE(platform::CreateGuid(container));
    firmware_ = std::make_shared<device::firmware::Firmware>();
    firmware_->productType = device::ProductType::KRN160;
    firmware_->major = 1;
    firmware_->minor = 3;
    const usbsim::DeviceSpec spec = MockUsbDevice::BarSpec(kVendor, 0x0003, L"LATE0001", container);
    std::size_t configCollection = 0;
    for (std::size_t n = 0; n < spec.hidCollections.size(); ++n) {
      if (spec.hidCollections[n].usagePage == MockUsbDevice::kConfigPage) configCollection = n;
    }
    bar_ = MockUsbDevice::Unplugged(spec, std::make_shared<InMemoryMockState>(DefaultDocument("krn160")),
                                    *firmware_);
    // Each configuration request's reports, made as it is written, due at
    // their reads after it. A bar that refuses the write carries out
    // nothing; any other carries it out, whatever it then hands out.
    auto due = std::make_shared<Schedule>();
    due->plan = std::move(plan);
    id_ = usbsim::Bus::Instance().Plug(spec, [bar = bar_, due,
                                              configCollection](const usbsim::Transfer& transfer) {
      if (transfer.function != configCollection) return bar->Answer(transfer);
      std::vector<Heard> heard;
      {
        std::lock_guard<std::mutex> lock(due->mutex);
        heard = due->plan(static_cast<int>(due->readsPerWrite.size()));
      }
      const bool refused =
          std::any_of(heard.begin(), heard.end(), [](const Heard& h) { return IsRefusal(h.report); });
      const std::vector<Bytes> replies = refused ? std::vector<Bytes>{} : bar->Answer(transfer);
      if (!refused && replies.empty()) return replies;
      std::lock_guard<std::mutex> lock(due->mutex);
      for (const Heard& h : heard) {
        const Bytes report = MakeReport(h.report, transfer.data, refused ? transfer.data : replies.front());
        if (h.report == Report::Busy) {
          due->busy = report;
        } else if (h.report == Report::AnswerAfterNextWrite) {
          due->afterNextWrite.push_back(report);
        } else {
          due->due.emplace(due->reads + h.read, report);
        }
      }
      return std::vector<Bytes>{};
    });
    if (repeatLastReport) {
      usbsim::FaultPlan faults;
      faults.repeatLastReport = true;
      usbsim::Bus::Instance().SetFaults(id_, faults);
    }
    for (const auto& channel : network::transport::GetHidChannelList(container)) {
      auto hid = std::dynamic_pointer_cast<network::transport::HidChannel>(channel);
      if (!hid || hid->UsagePage() != MockUsbDevice::kConfigPage) continue;
      facade_ = std::make_shared<ScheduledHid>(hid, due, id_, configCollection);
      facade_->SetProtocol("config");
    }
    ASSERT_TRUE(facade_);
    // One agent for every call, as a device's.
    agent_ = std::make_unique<cfg::Agent>(device::ProductType::KRN160);
    agent_->SetFirmware(firmware_);
    agent_->AddChannel("hid", facade_);
  }

  // The report of `kind` for the request `written` (report byte first),
  // whose answer is `answer` (of the size of a report).
  static Bytes MakeReport(Report kind, const Bytes& written, const Bytes& answer) {
    if (kind == Report::Answer || kind == Report::AnswerAfterNextWrite) return answer;
    if (kind == Report::ReadBack || kind == Report::Busy) return Padded(written, answer.size());
    const protocol::configuration::Packet request(
        std::make_shared<Bytes>(written.begin() + 1, written.end()));
    const auto bump = [](std::uint8_t byte, bool on) {
      return static_cast<std::uint8_t>(byte + (on ? 1 : 0));
    };
    std::uint8_t sequence = request.sequence;
    if (kind == Report::Nak) sequence = 0x80;
    if (kind == Report::CrcError) sequence = 0x81;
    if (kind == Report::DeviceError) sequence = 0x83;
    const protocol::configuration::Packet reply(
        request.version, sequence, bump(request.destination, kind == Report::OtherSource), request.source,
        bump(request.categoryId_, kind == Report::OtherCategory),
        bump(request.functionId_, kind == Report::OtherFunction), '=',
        IsRefusal(kind) ? nullptr : request.payload_, "", {});
    Bytes frame{written.front()};
    frame.insert(frame.end(), reply.wire_->begin(), reply.wire_->end());
    return Padded(frame, answer.size());
  }

  std::shared_ptr<cmd::Response> Invoke(const std::string& name, const std::vector<int>& values) {
    std::shared_ptr<cmd::Response> response;
    agent_->Invoke(name, values, [&](std::shared_ptr<cmd::Response> r) { response = std::move(r); });
    return response;
  }

  // A state value of the bar's document as a number (held as text or not).
  int Value(const char* key) const {
    const json value = bar_->State()->Document()["state"][key];
    return value.is_string() ? std::stoi(value.get<std::string>()) : value.get<int>();
  }

  std::shared_ptr<device::firmware::Firmware> firmware_;
  std::shared_ptr<MockUsbDevice> bar_;
  std::shared_ptr<ScheduledHid> facade_;
  std::unique_ptr<cfg::Agent> agent_;
  usbsim::Bus::DeviceId id_ = 0;
};

// The write's own answer comes two reads after the try's five, well inside
// the late wait; before it, one report that carries the request's number
// but is not its answer. The write is sent once and succeeds; a volume step
// is made once.
TEST_F(LateAnswer, AReportThatIsNotTheAnswerNeverHasTheWriteSentAgain) {
  struct Row {
    const char* what;
    const char* name;
    std::vector<Heard> schedule;
  };
  const Heard answer{7, Report::Answer};
  for (const Row& row : {
           Row{"nothing before the answer (control)", "microphone_gain", {answer}},
           Row{"the request read back", "microphone_gain", {{1, Report::ReadBack}, answer}},
           Row{"another category", "microphone_gain", {{1, Report::OtherCategory}, answer}},
           Row{"another function", "microphone_gain", {{1, Report::OtherFunction}, answer}},
           Row{"another source", "microphone_gain", {{1, Report::OtherSource}, answer}},
           Row{"another category at the late wait's first read",
               "microphone_gain",
               {{6, Report::OtherCategory}, answer}},
           Row{"a volume step, the request read back",
               "speaker_volume_down",
               {{1, Report::ReadBack}, answer}},
           Row{"a volume step, another category",
               "speaker_volume_down",
               {{1, Report::OtherCategory}, answer}},
       }) {
    SCOPED_TRACE(row.what);
    Plug(row.schedule);
    const bool step = std::string(row.name) == "speaker_volume_down";
    const int volumeBefore = Value("speakerVolume");
    const auto response = Invoke(row.name, step ? std::vector<int>{1} : std::vector<int>{9});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200) << response->statusName << " " << response->details;
    EXPECT_EQ(facade_->Reads(), std::vector<int>{7}) << "one write, read until its own answer";
    if (step) {
      EXPECT_EQ(Value("speakerVolume"), volumeBefore - 1) << "one step";
    } else {
      EXPECT_EQ(Value("microphoneGain"), 9);
    }
    usbsim::Bus::Instance().UnplugAll();
  }
}

// A refusal whose sequence byte is an error code carries no request number:
// the same bar refusing the next try again hands out the very same bytes,
// which a feature report that keeps its last report also hands out while the
// bar has not answered yet. Such a refusal is the bar's answer, never its
// silence: a later call's write is still waited for, and a volume step whose
// answer comes a little after its try's reads is made once. A bar busy
// through a try, which then answers each try a little late, costs no more
// steps than one silent through that try. Each row is a few calls to one
// agent, as a device's, with and without a feature report that keeps its
// last report.
TEST_F(LateAnswer, ARefusalIsTheBarsAnswerAndABusyTryCostsTheCallNoLaterWait) {
  struct Call {
    const char* name;
    std::vector<int> values;
    const char* status;  // null: any failure
    int writes;
    int steps;  // of the speaker volume (down)
  };
  struct Row {
    const char* what;
    Plan plan;
    std::vector<Call> calls;
  };
  const auto refusing = [](Report refusal, int refusedWrites) {
    return [refusal, refusedWrites](int write) {
      return write <= refusedWrites ? std::vector<Heard>{{1, refusal}}
                                    : std::vector<Heard>{{7, Report::Answer}};
    };
  };
  const Call step{"speaker_volume_down", {1}, "Success", 1, 1};
  const Call refusedSet{"microphone_gain", {9}, "", 6, 0};
  const auto refused = [&refusedSet](const char* status) {
    Call call = refusedSet;
    call.status = status;
    return call;
  };
  const std::vector<Row> rows{
      {"a set refused with NAK, then a step", refusing(Report::Nak, 6), {refused("ErrorNAK"), step}},
      {"a set refused with a CRC error, then a step",
       refusing(Report::CrcError, 6),
       {refused("ErrorCrcData"), step}},
      {"a set refused with a device error, then a step",
       refusing(Report::DeviceError, 6),
       {refused("ErrorDeviceError"), step}},
      {"two refused sets with an answered get between them, then a step",
       [](int write) {
         if (write == 7) return std::vector<Heard>{{1, Report::Answer}};
         if (write <= 13) return std::vector<Heard>{{1, Report::Nak}};
         return std::vector<Heard>{{7, Report::Answer}};
       },
       {refused("ErrorNAK"), {"microphone_gain", {}, "Success", 1, 0}, refused("ErrorNAK"), step}},
      {"a step on a bar busy through its first try, then answering each try late",
       [](int write) {
         return write == 1 ? std::vector<Heard>{{1, Report::Busy}} : std::vector<Heard>{{7, Report::Answer}};
       },
       {{"speaker_volume_down", {1}, "Success", 3, 3}}},
      // The same refusal heard again after reads that brought nothing is
      // the bar's anew: it is heard, and the bar is not silent any more.
      {"a refused set, a step the bar is silent through, a refused set, then a step",
       [](int write) {
         if (write <= 6 || (write > 12 && write <= 18)) return std::vector<Heard>{{1, Report::Nak}};
         if (write <= 12) return std::vector<Heard>{};
         return std::vector<Heard>{{7, Report::Answer}};
       },
       {refused("ErrorNAK"), {"speaker_volume_down", {1}, nullptr, 6, 6}, refused("ErrorNAK"), step}},
      // Its waits given back once, a call waits out two at most.
      {"a step on a bar that answers each try only after its late wait",
       [](int) {
         return std::vector<Heard>{{1, Report::AnswerAfterNextWrite}};
       },
       {{"speaker_volume_down", {1}, nullptr, 6, 6}}},
      {"a step on a bar silent through its first try, then answering each try late (control)",
       [](int write) {
         return write == 1 ? std::vector<Heard>{} : std::vector<Heard>{{7, Report::Answer}};
       },
       {{"speaker_volume_down", {1}, "Success", 3, 3}}},
  };
  for (const bool repeatLast : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) +
                   (repeatLast ? ", a feature report that keeps its last report" : ""));
      Plug(row.plan, repeatLast);
      for (const Call& call : row.calls) {
        SCOPED_TRACE(call.name);
        const int volumeBefore = Value("speakerVolume");
        const int gainBefore = Value("microphoneGain");
        const std::size_t writesBefore = facade_->Reads().size();
        const auto response = Invoke(call.name, call.values);
        ASSERT_TRUE(response);
        if (call.status != nullptr) {
          EXPECT_EQ(response->statusName, call.status) << response->details;
        } else {
          EXPECT_NE(response->statusCode, 200) << "a failure";
        }
        const std::vector<int> all = facade_->Reads();
        const std::vector<int> reads(all.begin() + static_cast<std::ptrdiff_t>(writesBefore), all.end());
        EXPECT_EQ(static_cast<int>(reads.size()), call.writes) << ::testing::PrintToString(reads);
        EXPECT_EQ(volumeBefore - Value("speakerVolume"), call.steps) << "steps made";
        if (call.status == nullptr) {
          EXPECT_LE(std::count_if(reads.begin(), reads.end(), [](int n) { return n > 5; }), 2)
              << "two late waits at most: " << ::testing::PrintToString(reads);
        } else if (std::string(call.status) != "Success") {
          EXPECT_EQ(Value("microphoneGain"), gainBefore) << "a refused write is not carried out";
          EXPECT_LE(std::count_if(reads.begin(), reads.end(), [](int n) { return n > 5; }), 1)
              << "one late wait at most: " << ::testing::PrintToString(reads);
        }
      }
      usbsim::Bus::Instance().UnplugAll();
    }
  }
}

}  // namespace
}  // namespace bexlon::testing
