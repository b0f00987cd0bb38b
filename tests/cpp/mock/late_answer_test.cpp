// Only the device's own answer ends a try of a write to a bar over HID
// feature reports. A report that carries the request's sequence number but
// that the reply check reads past (the host's own request read back, a
// reply to another category, function or source) is not that answer: the
// try reads on past it, through its late wait (the facade's own, 5 s), and
// the write is not sent again while its real reply may still come. A KRN160
// answered by the mock logic, behind the real HID channel and facade, the
// real configuration agent and the kit's own command registry. (Refusals,
// and a bar that answers only with reports read past, in the command
// suite's late-reply tests.)
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../network/SimBusFixture.h"
#include "MockFacadeSupport.h"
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
};

// A report the bar hands at the `read`-th read after each write.
struct Heard {
  int read;
  Report report;
};

// When the bar hands out its reports: each at the read it is due, counted
// over every read of the facade, so that a report due after the next write
// still comes, as a real device's reply does.
struct Schedule {
  std::mutex mutex;
  int reads = 0;                   // guarded by mutex
  std::multimap<int, Bytes> due;   // by read; guarded by mutex
  std::vector<int> readsPerWrite;  // guarded by mutex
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
    }
    return Hid::Read();
  }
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

  void Plug(const std::vector<Heard>& schedule) {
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
    // their reads after it.
    auto due = std::make_shared<Schedule>();
    id_ = usbsim::Bus::Instance().Plug(spec, [bar = bar_, schedule, due,
                                              configCollection](const usbsim::Transfer& transfer) {
      std::vector<Bytes> replies = bar->Answer(transfer);
      if (transfer.function != configCollection || replies.empty()) return replies;
      std::lock_guard<std::mutex> lock(due->mutex);
      for (const Heard& heard : schedule) {
        due->due.emplace(due->reads + heard.read, MakeReport(heard.report, transfer.data, replies.front()));
      }
      return std::vector<Bytes>{};
    });
    for (const auto& channel : network::transport::GetHidChannelList(container)) {
      auto hid = std::dynamic_pointer_cast<network::transport::HidChannel>(channel);
      if (!hid || hid->UsagePage() != MockUsbDevice::kConfigPage) continue;
      facade_ = std::make_shared<ScheduledHid>(hid, due, id_, configCollection);
      facade_->SetProtocol("config");
    }
    ASSERT_TRUE(facade_);
  }

  // The report of `kind` for the request `written` (report byte first),
  // whose answer is `answer`.
  static Bytes MakeReport(Report kind, const Bytes& written, const Bytes& answer) {
    if (kind == Report::Answer) return answer;
    if (kind == Report::ReadBack) return Padded(written, answer.size());
    const protocol::configuration::Packet request(
        std::make_shared<Bytes>(written.begin() + 1, written.end()));
    const auto bump = [](std::uint8_t byte, bool on) {
      return static_cast<std::uint8_t>(byte + (on ? 1 : 0));
    };
    const protocol::configuration::Packet reply(
        request.version, request.sequence, bump(request.destination, kind == Report::OtherSource),
        request.source, bump(request.categoryId_, kind == Report::OtherCategory),
        bump(request.functionId_, kind == Report::OtherFunction), '=', request.payload_, "", {});
    Bytes frame{written.front()};
    frame.insert(frame.end(), reply.wire_->begin(), reply.wire_->end());
    return Padded(frame, answer.size());
  }

  std::shared_ptr<cmd::Response> Invoke(const std::string& name, const std::vector<int>& values) {
    cfg::Agent agent(device::ProductType::KRN160);
    agent.SetFirmware(firmware_);
    agent.AddChannel("hid", facade_);
    std::shared_ptr<cmd::Response> response;
    agent.Invoke(name, values, [&](std::shared_ptr<cmd::Response> r) { response = std::move(r); });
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

}  // namespace
}  // namespace bexlon::testing
