// The guards of a device's file operations: their order, their status names,
// codes and texts, the bars check of KRN150 and KRN160 bars, the busy flag
// and the KRN160's wait for its next status record. The file layer is a
// stand-in that records what passed and answers it at once.
#include "DeviceCoreSupport.h"

namespace bexlon::testing {
namespace {

using device::FileJob;

// What reached the file layer, and whether the device's file-transfer flag
// was held while the job was queued.
struct Passed {
  FileJob::Kind kind;
  bool flagHeld;
};

class RecordingFiles : public device::FileTransferSupport {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<Passed> passed;
    // Served as the device's file facade (a mock device) when set.
    std::shared_ptr<protocol::channel::Facade> facade;
  };
  RecordingFiles(Device& device, std::shared_ptr<Log> log) : device_(device), log_(std::move(log)) {}
  void CreateTransferAgent() override {}
  std::shared_ptr<protocol::channel::Facade> FindFileFacade() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->facade;
  }
  void QueueFileJob(FileJob job) override {
    const bool flagHeld = !device_.TryBeginFileTransfer();
    if (!flagHeld) device_.EndFileTransfer();
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->passed.push_back({job.kind, flagHeld});
    }
    job.callback(device::command::MakeResponse("Success"));
  }

 private:
  Device& device_;
  std::shared_ptr<Log> log_;
};

enum class Op { Read, Write, Delete };

// The one answer of one operation, as "name code 'message'".
std::string Ask(Device& device, Op op) {
  int calls = 0;
  std::string answer;
  const auto callback = [&](std::shared_ptr<device::command::Response> r) {
    ++calls;
    answer = r->statusName + " " + std::to_string(r->statusCode) + " '" + r->message + "'";
  };
  switch (op) {
    case Op::Read:
      device.ReadFile("Data", "IotCredentials", callback);
      break;
    case Op::Write:
      device.WriteFile("Data", "IotCredentials", "{}", callback);
      break;
    case Op::Delete:
      device.DeleteFile("Data", "IotCredentials", callback);
      break;
  }
  EXPECT_EQ(calls, 1);
  return answer;
}

const Product kKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};
const Product kKrn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};
const Product kKrn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "1.3.7"};

const std::string kPassed = "Success 200 ''";
const std::string kUpdate =
    "ErrorFirmwareUpdateInProgress 419 'A firmware update is in progress. File access will be blocked until "
    "it "
    "completes.'";
const std::string kNoConnection =
    "ErrorNoActiveConnection 499 'The current device has no active connection.'";
const std::string kReadBars = "ErrorRead 11 'Still waiting for bars to initialize.'";
const std::string kWriteBars = "ErrorWrite 11 'Still waiting for bars to initialize. Try again later.'";
const std::string kBusy = "ErrorTransfer 409 'Another file transfer is in progress. Retry later'";
const std::string kDeleteBusy = "ErrorDeleteFile 412 'Another file transfer is in progress. Retry later.'";

class FileGuardTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    log_ = std::make_shared<RecordingFiles::Log>();
  }

  void Start() {
    auto settings = Settings();
    settings.support.fileTransfer = [log = log_](Device& device) {
      return std::make_unique<RecordingFiles>(device, log);
    };
    StartManager(std::move(settings));
  }

  // A bar whose "up_time" answers `upTime`.
  std::shared_ptr<mock::sim::MockUsbDevice> PlugUpTime(const Product& product, const std::string& identity,
                                                       int upTime) {
    json document = BarDocument(product, identity);
    document["state"]["upTime"] = std::to_string(upTime);
    return PlugBar(product, std::make_shared<InMemoryMockState>(document), true);
  }

  std::shared_ptr<Device> Find(const std::wstring& id) {
    for (const auto& device : manager_->GetDevices()) {
      if (device->GetDeviceId() == id) return device;
    }
    ADD_FAILURE() << "no device";
    return nullptr;
  }

  std::vector<Passed> PassedJobs() {
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->passed;
  }

  std::shared_ptr<RecordingFiles::Log> log_;
};

struct GuardRow {
  const char* condition;
  bool bars;      // the KRN150 that has just started, instead of the KRN120
  bool updating;  // a firmware update runs
  bool busy;      // another transfer holds the flag
  std::string read, write, remove;
};

TEST_F(FileGuardTest, EachGuardRefusesInItsOrderWithItsNameCodeAndText) {
  const std::vector<GuardRow> rows = {
      {"none", false, false, false, kPassed, kPassed, kPassed},
      {"update", false, true, false, kUpdate, kUpdate, kUpdate},
      {"update before busy", true, true, true, kUpdate, kUpdate, kUpdate},
      {"bars", true, false, false, kReadBars, kWriteBars, kPassed},
      {"bars before busy; a delete skips the bars", true, false, true, kReadBars, kWriteBars, kDeleteBusy},
      {"busy", false, false, true, kBusy, kBusy, kDeleteBusy},
  };
  PlugUpTime(kKrn120, "SN-120", 0);
  PlugUpTime(kKrn150, "AABBCCDDEEFF", 20);
  Start();
  const auto krn120 = Find(L"SN-120");
  const auto krn150 = Find(L"AABBCCDDEEFF");
  ASSERT_TRUE(krn120 && krn150);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.condition);
    Device& device = row.bars ? *krn150 : *krn120;
    device.ExchangeUpdatingFirmware(row.updating);
    if (row.busy) {
      ASSERT_TRUE(device.TryBeginFileTransfer());
    }
    EXPECT_EQ(Ask(device, Op::Read), row.read);
    EXPECT_EQ(Ask(device, Op::Write), row.write);
    EXPECT_EQ(Ask(device, Op::Delete), row.remove);
    // A refusal leaves the flag as it was; a request that passed gave it back.
    EXPECT_EQ(device.TryBeginFileTransfer(), !row.busy);
    device.EndFileTransfer();
    device.ExchangeUpdatingFirmware(false);
  }

  // Without a connection; a running update still comes first.
  usbsim::Bus::Instance().UnplugAll();
  plugged_.clear();
  Settle();
  ASSERT_EQ(krn120->GetConnectionCount(), 0u);
  for (Op op : {Op::Read, Op::Write, Op::Delete}) EXPECT_EQ(Ask(*krn120, op), kNoConnection);
  krn120->ExchangeUpdatingFirmware(true);
  EXPECT_EQ(Ask(*krn120, Op::Read), kUpdate);
}

TEST_F(FileGuardTest, AReadFromAMockPassesABusyFlagAndHoldsNoFlag) {
  PlugUpTime(kKrn120, "SN-120", 0);
  Start();
  const auto device = Find(L"SN-120");
  ASSERT_TRUE(device);
  log_->facade =
      std::make_shared<InMemoryMock>(std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-120")));
  ASSERT_TRUE(device->TryBeginFileTransfer());
  EXPECT_EQ(Ask(*device, Op::Read), kPassed);
  EXPECT_EQ(Ask(*device, Op::Write), kBusy);
  EXPECT_EQ(Ask(*device, Op::Delete), kDeleteBusy);
  device->EndFileTransfer();
  EXPECT_EQ(Ask(*device, Op::Read), kPassed);
  EXPECT_EQ(Ask(*device, Op::Write), kPassed);
  // The busy flag's holder kept it through the mock read; the write took it
  // for its push.
  const auto passed = PassedJobs();
  ASSERT_EQ(passed.size(), 3u);
  EXPECT_TRUE(passed[0].flagHeld);
  EXPECT_FALSE(passed[1].flagHeld);
  EXPECT_TRUE(passed[2].flagHeld);
}

struct BarsRow {
  const char* name;
  const Product* product;
  int upTime;
  std::chrono::seconds sinceStart;
  bool accepted;
};

TEST_F(FileGuardTest, BarsCountAsStartedByUpTimeOrByTimeSinceInitialisation) {
  const std::vector<BarsRow> rows = {
      {"KRN150 up 20 s, started 10 s ago", &kKrn150, 20, 10s, false},
      {"KRN150 up 20 s, started 30 s ago", &kKrn150, 20, 30s, false},
      {"KRN150 up 20 s, started 31 s ago", &kKrn150, 20, 31s, true},
      {"KRN150 up 31 s", &kKrn150, 31, 0s, true},
      {"KRN150 up 30 s", &kKrn150, 30, 0s, false},
      {"KRN160 up 4 s", &kKrn160, 4, 0s, true},
      {"KRN160 up 3 s, started 3 s ago", &kKrn160, 3, 3s, false},
      {"KRN160 up 0 s, started 4 s ago", &kKrn160, 0, 4s, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    plugged_.clear();
    usbsim::Bus::Instance().UnplugAll();
    clock_ = std::make_shared<ManualClock>();
    PlugUpTime(*row.product, "AABBCCDDEE01", row.upTime);
    Start();
    const auto device = Find(L"AABBCCDDEE01");
    ASSERT_TRUE(device);
    clock_->Advance(row.sinceStart);
    EXPECT_EQ(device->AreBarsInitialized(), row.accepted);
    manager_.reset();
  }
}

TEST_F(FileGuardTest, OnlyKrn150AndKrn160AskForUpTime) {
  PlugUpTime(kKrn120, "SN-120", 0);
  auto krn150 = PlugUpTime(kKrn150, "AABBCCDDEEFF", 99);
  Start();
  auto& bus = usbsim::Bus::Instance();
  const std::size_t before120 = bus.Written(plugged_[0]->Id()).size();
  const std::size_t before150 = bus.Written(krn150->Id()).size();
  EXPECT_EQ(Ask(*Find(L"SN-120"), Op::Read), kPassed);
  EXPECT_EQ(Ask(*Find(L"AABBCCDDEEFF"), Op::Read), kPassed);
  EXPECT_EQ(bus.Written(plugged_[0]->Id()).size(), before120) << "nothing is sent to a KRN120";
  EXPECT_GT(bus.Written(krn150->Id()).size(), before150) << "a KRN150 is asked for its up time";
}

TEST_F(FileGuardTest, AKrn160TakesTheFlagAfterItsNextStatusRecordOrTenSeconds) {
  PlugUpTime(kKrn160, "SN-160", 10);
  Start();
  const auto device = Find(L"SN-160");
  ASSERT_TRUE(device);
  // The 1 s status poll would end the wait as soon as the clock moves: the
  // test stores the records itself.
  device->StopPollers();
  for (const bool signalled : {true, false}) {
    SCOPED_TRACE(signalled ? "status record" : "time-out");
    // A record stored before the wait began does not count.
    device->SignalDeviceStatusReceived();
    std::atomic<int> answers{0};
    std::thread caller([&] {
      device->WriteFile("Data", "IotCredentials", "{}", [&](std::shared_ptr<device::command::Response> r) {
        EXPECT_EQ(r->statusCode, 200);
        ++answers;
      });
    });
    // The ten seconds count from the moment the guard waits on the clock:
    // the clock moves only once it does.
    EXPECT_TRUE(clock_->WaitForWaiters(1)) << "the guard waits";
    EXPECT_EQ(answers.load(), 0) << "the guard waits";
    if (signalled) {
      device->SignalDeviceStatusReceived();
      EXPECT_TRUE(WaitUntil([&] { return answers.load() == 1; })) << "a status record ends the wait";
    } else {
      clock_->Advance(9s);
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(answers.load(), 0);
      clock_->Advance(1s);
      EXPECT_TRUE(WaitUntil([&] { return answers.load() == 1; })) << "ten seconds end the wait";
    }
    // Whatever failed above, the caller ends.
    if (answers.load() == 0) clock_->Advance(10s);
    caller.join();
    EXPECT_EQ(answers.load(), 1);
  }
}

}  // namespace
}  // namespace bexlon::testing
