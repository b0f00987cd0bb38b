// Device files end to end through bexlon::Device: a bar on the simulated USB
// bus (file-transfer frames to a simulated file store), mock device files,
// a mock-server device (whose registration stays whole when the server
// refuses half of it) and the maker's camera; the transfer agent's binding;
// requests queued behind a running job; a device that goes away mid-job,
// with jobs queued, or is released with requests in flight.
#include <functional>
#include <map>

#include "../mock/FakeDeviceServer.h"
#include "../mock/KelmockSession.h"
#include "../mock/MockConnectionSupport.h"
#include "../mock/MockFileSupport.h"
#include "DeviceFilesSupport.h"
#include "Utilities/KitError.h"
#include "device/OperationRuns.h"
#include "device/file/DeviceFileRoads.h"
#include "mock/channel/SockChannelFacade.h"

namespace bexlon::testing {
namespace {

const std::string kBusy = "ErrorTransfer 409 'Another file transfer is in progress. Retry later'";
const std::string kDeleteBusy = "ErrorDeleteFile 412 'Another file transfer is in progress. Retry later.'";

std::string IotText(const std::string& deviceId, const std::string& accessKey) {
  return "{\n  \"accessKey\": \"" + accessKey + "\",\n  \"deviceId\": \"" + deviceId + "\"\n}";
}

TEST_F(DeviceFilesTest, AUsbBarReadsWritesAndDeletesItsFilesThroughTheTransferAgent) {
  const auto files = std::make_shared<SimFileDevice>();
  PlugFileBar(kKrn120, "SN-120", files);
  StartWithFiles();
  const auto device = Find(L"SN-120");
  ASSERT_TRUE(device);
  Answers answers;
  const std::string registration = R"({"accessKey":"K","deviceId":"D"})";

  device->WriteFile("Data", "IotCredentials", registration, answers.Callback());
  auto r = answers.At(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200) << Said(*r);
  EXPECT_EQ(files->Files()[kIotCredentialsId], Bytes(registration.begin(), registration.end()));

  device->ReadFile("Data", "IotCredentials", answers.Callback());
  r = answers.At(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200) << Said(*r);
  EXPECT_EQ(r->stringValue, registration);
  EXPECT_EQ(r->payloadKind, cmd::PayloadKind::String);

  // A file the device does not have.
  device->ReadFile("Data", "MixerEngine", answers.Callback());
  r = answers.At(2);
  ASSERT_TRUE(r);
  EXPECT_NE(r->statusCode, 200);
  EXPECT_EQ(r->message, "Failed to open file for read.");

  device->DeleteFile("Data", "IotCredentials", answers.Callback());
  r = answers.At(3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200) << Said(*r);
  EXPECT_EQ(files->Files().count(kIotCredentialsId), 0u);

  device->ReadFile("Data", "IotCredentials", answers.Callback());
  r = answers.At(4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "Failed to open file for read.");

  // Requests the tables refuse never reach the device.
  const std::size_t controls = files->Controls().size();
  const std::vector<std::pair<std::string, std::string>> refused = {{"Data", "Nope"},
                                                                    {"Video", "MixerEngine"}};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    device->ReadFile(refused[i].first, refused[i].second, answers.Callback());
    r = answers.At(5 + i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(r->statusCode, 418);
    EXPECT_EQ(r->message.rfind("UnsupportedCommandException: invalid", 0), 0u) << r->message;
    EXPECT_EQ(r->details, "file category/name: " + refused[i].first + " / " + refused[i].second);
  }
  EXPECT_EQ(files->Controls().size(), controls);
  EXPECT_TRUE(files->Violations().empty()) << files->Violations().front();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answers.Count(), 7u) << "one answer per request";
}

TEST_F(DeviceFilesTest, TheTransferAgentIsBoundToTheDevicesFacadesAtEveryInitialisation) {
  PlugFileBar(kKrn120, "SN-120", std::make_shared<SimFileDevice>(), nullptr, true);
  StartWithFiles();
  const auto device = Find(L"SN-120");
  ASSERT_TRUE(device);
  const auto agent = device::file::GetTransferAgent(*device);
  ASSERT_TRUE(agent);
  const auto channels = device->FindUsbConnection()->GetChannels();
  ASSERT_TRUE(channels.count("bulk-transfer"));
  EXPECT_EQ(agent->GetChannel("file-transfer", ""), channels.at("fw-file"));
  EXPECT_EQ(agent->GetChannel("quorlink", ""), channels.at("quorlink"));
  EXPECT_EQ(agent->GetChannel("loopback", ""), channels.at("bulk-transfer"));
  EXPECT_EQ(device->GetFileTransferSupport()->FindFileFacade(), channels.at("fw-file"));

  device->Initialize(false);
  const auto again = device::file::GetTransferAgent(*device);
  EXPECT_NE(again, agent);
  EXPECT_EQ(again->GetChannel("file-transfer", ""), channels.at("fw-file"));
}

TEST_F(DeviceFilesTest, RequestsMadeWhileAJobRunsAreQueuedAndServedInTurn) {
  const auto files = std::make_shared<SimFileDevice>();
  files->PutFile(kIotCredentialsId, Bytes{'{', '}'});
  const auto gate = std::make_shared<Gate>();
  PlugFileBar(kKrn120, "SN-120", files, gate);
  StartWithFiles();
  const auto device = Find(L"SN-120");
  ASSERT_TRUE(device);
  Answers answers;
  gate->Close();
  device->WriteFile("Data", "MixerEngine", "{\"mix\":1}", answers.Callback());
  ASSERT_TRUE(gate->WaitForWaiter());

  // The flag is held only from a request's guard to its push: the queue
  // keeps the jobs apart, so these wait their turn instead of being refused.
  device->ReadFile("Data", "IotCredentials", answers.Callback());
  device->WriteFile("Data", "IotCredentials", "{\"accessKey\":\"K\"}", answers.Callback());
  device->DeleteFile("Data", "IotCredentials", answers.Callback());
  EXPECT_TRUE(device->TryBeginFileTransfer()) << "free while the jobs run";
  device->EndFileTransfer();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answers.Count(), 0u) << "nothing is answered before the running job";
  // A caller's wait covers the longest runs of the jobs before its own.
  const auto job = [](device::FileJob::Kind kind, std::string payload = {}) {
    device::FileJob j;
    j.kind = kind;
    j.payload = std::move(payload);
    return device::file::FileJobRun(j);
  };
  EXPECT_EQ(device::file::QueuedFileRun(*device),
            job(device::FileJob::Kind::Write, "{\"mix\":1}") + job(device::FileJob::Kind::Read) +
                job(device::FileJob::Kind::Write, "{\"accessKey\":\"K\"}") +
                job(device::FileJob::Kind::Delete));

  gate->Open();
  ASSERT_TRUE(answers.WaitFor(4));
  EXPECT_EQ(device::file::QueuedFileRun(*device), 0ms) << "nothing left to wait for";
  const auto all = answers.All();
  for (const auto& r : all) EXPECT_EQ(r->statusCode, 200) << Said(*r);
  EXPECT_EQ(all[1]->stringValue, "{}") << "the read ran before the write queued after it";
  EXPECT_EQ(files->Files().count(kIotCredentialsId), 0u) << "the delete ran last";
  EXPECT_EQ(files->Files()[kMixerEngineId], Bytes({'{', '"', 'm', 'i', 'x', '"', ':', '1', '}'}));
  EXPECT_TRUE(files->Violations().empty()) << files->Violations().front();
}

TEST(DeviceFileJobsTest, APromiseWaitsForEachQueuedJobsLongestRunAndAMinute) {
  // A read: open, close and two cancels of 2 min each, and a read of up to
  // 16 MiB (2 min plus 40 s per 64 KiB); a write: four commands and the
  // payload's (2 min plus 10 s per whole 64 KiB); a delete: two commands.
  const struct {
    const char* name;
    device::FileJob::Kind kind;
    std::size_t payload;
    std::chrono::milliseconds bound;
  } cases[] = {
      {"read", device::FileJob::Kind::Read, 0, 3h + 40s + 1min},
      {"write of 2 bytes", device::FileJob::Kind::Write, 2, 10min + 1min},
      {"write of 128 KiB less a byte", device::FileJob::Kind::Write, (128 << 10) - 1, 10min + 10s + 1min},
      {"write of 128 KiB", device::FileJob::Kind::Write, 128 << 10, 10min + 20s + 1min},
      {"delete", device::FileJob::Kind::Delete, 0, 4min + 1min},
  };
  for (const auto& c : cases) {
    device::FileJob job;
    job.kind = c.kind;
    job.payload.assign(c.payload, 'x');
    EXPECT_EQ((device::file::FileJobRun(job) + device::kAnswerMargin).count(), c.bound.count()) << c.name;
  }
}

TEST_F(DeviceFilesTest, ADeviceThatGoesAwayMidJobAnswersOnceAndFreesTheFlag) {
  const auto files = std::make_shared<SimFileDevice>();
  files->PutFile(kIotCredentialsId, Bytes(2000, 'x'));
  const auto gate = std::make_shared<Gate>();
  const auto bar = PlugFileBar(kKrn120, "SN-120", files, gate);
  StartWithFiles();
  const auto device = Find(L"SN-120");
  ASSERT_TRUE(device);
  Answers answers;
  gate->Close();
  device->ReadFile("Data", "IotCredentials", answers.Callback());
  ASSERT_TRUE(gate->WaitForWaiter());
  usbsim::Bus::Instance().Unplug(bar->Id());
  gate->Open();
  const auto r = answers.At(0);
  ASSERT_TRUE(r);
  EXPECT_NE(r->statusCode, 200);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(answers.Count(), 1u);
  EXPECT_TRUE(device->TryBeginFileTransfer());
  device->EndFileTransfer();
}

// A device that leaves with file jobs still queued answers each of them, and
// then keeps no thread of its file layer (the file-job queue's and the
// transfer agent's end once idle); plugged in again, it serves its files.
TEST_F(DeviceFilesTest, ADeviceAwayAnswersItsQueuedJobsKeepsNoThreadAndServesFilesWhenBack) {
  const auto files = std::make_shared<SimFileDevice>();
  files->PutFile(kIotCredentialsId, Bytes{'{', '}'});
  const auto gate = std::make_shared<Gate>();
  StartWithFiles();
  const int before = BaselineThreadCount();
  PlugFileBar(kKrn120, "SN-120", files, gate);
  Settle();
  const auto device = Find(L"SN-120");
  ASSERT_TRUE(device);
  Answers answers;
  gate->Close();
  device->WriteFile("Data", "MixerEngine", "{\"mix\":1}", answers.Callback());
  ASSERT_TRUE(gate->WaitForWaiter());
  device->ReadFile("Data", "IotCredentials", answers.Callback());
  plugged_.clear();
  Settle();
  EXPECT_EQ(device->GetConnectionCount(), 0u);
  gate->Open();
  ASSERT_TRUE(answers.WaitFor(2));
  for (const auto& r : answers.All()) EXPECT_NE(r->statusCode, 200) << Said(*r);
  EXPECT_TRUE(WaitForThreadCount(before)) << ThreadCount() << " threads, " << before << " before";
  // Refused at once while it is away, as ever.
  device->ReadFile("Data", "IotCredentials", answers.Callback());
  const auto refused = answers.At(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->statusName, "ErrorNoActiveConnection") << Said(*refused);

  PlugFileBar(kKrn120, "SN-120", files);
  Settle();
  device->ReadFile("Data", "IotCredentials", answers.Callback());
  const auto back = answers.At(3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->statusCode, 200) << Said(*back);
  EXPECT_EQ(back->stringValue, "{}");
  EXPECT_EQ(answers.Count(), 4u);
}

// A file request that finds the file-job queue without a thread (its device
// lost its connection just after the request passed its guards) while no
// thread can be started is answered at once, and nothing of it is left
// queued; once threads start again, the next request is served.
TEST_F(DeviceFilesTest, AFileRequestForWhichNoThreadCanStartIsAnsweredAtOnce) {
  const auto files = std::make_shared<SimFileDevice>();
  files->PutFile(kIotCredentialsId, Bytes{'{', '}'});
  StartWithFiles();
  PlugFileBar(kKrn120, "SN-120", files);
  Settle();
  const auto device = Find(L"SN-120");
  ASSERT_TRUE(device);
  Answers answers;
  device->ReadFile("Data", "IotCredentials", answers.Callback());
  const auto first = answers.At(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->statusCode, 200) << Said(*first);
  // The file-job thread and the transfer agent's end once parked.
  const int running = ThreadCount();
  device->GetFileTransferSupport()->ParkWorkers(true);
  ASSERT_TRUE(WaitForThreadCount(running - 2)) << ThreadCount() << " threads, " << running << " before";
  {
    NoWorkerStarts noThreads;
    device->ReadFile("Data", "IotCredentials", answers.Callback());
    ASSERT_EQ(answers.Count(), 2u);
    EXPECT_NE(noThreads.Reported().find("no worker thread could be started"), std::string::npos);
  }
  EXPECT_EQ(answers.At(1)->statusName, "ErrorTransport") << Said(*answers.At(1));
  // Not counted as queued work, which would lengthen later requests' bounds.
  EXPECT_EQ(device::file::QueuedFileRun(*device), std::chrono::milliseconds(0));
  device->GetFileTransferSupport()->ParkWorkers(false);
  device->ReadFile("Data", "IotCredentials", answers.Callback());
  const auto served = answers.At(2);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->statusCode, 200) << Said(*served);
  EXPECT_EQ(served->stringValue, "{}");

  // The same for the transfer agent's command, asked for by a file job that
  // runs: refused at once rather than waited for to the end of its bound.
  const auto agent = device->GetFileTransferSupport()->GetTransferAgent();
  ASSERT_TRUE(agent);
  agent->SetAttemptTimeoutForTesting(std::chrono::seconds(20));
  agent->ParkWorker(true);
  ASSERT_TRUE(WaitUntil([&] { return !agent->HasWorker(); }));
  {
    NoWorkerStarts noThreads;
    device->ReadFile("Data", "IotCredentials", answers.Callback());
    const auto refused = answers.At(3, std::chrono::seconds(5));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusName, "ErrorTransport") << Said(*refused);
  }
  agent->ParkWorker(false);
  device->ReadFile("Data", "IotCredentials", answers.Callback());
  const auto again = answers.At(4);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->statusCode, 200) << Said(*again);
  EXPECT_EQ(answers.Count(), 5u);
}

// The manager's teardown ends the device's file transfer that runs (its
// agent follows the manager's stop): the job answers once, with the closed
// transfer's failure, and nothing is left running.
TEST_F(DeviceFilesTest, ReleasingTheDeviceEndsItsRunningJobOnceAndLeavesNoThread) {
  const int baseline = BaselineThreadCount();
  const auto files = std::make_shared<SimFileDevice>();
  const auto gate = std::make_shared<Gate>();
  PlugFileBar(kKrn120, "SN-120", files, gate);
  StartWithFiles();
  auto device = Find(L"SN-120");
  ASSERT_TRUE(device);
  Answers answers;
  gate->Close();
  device->WriteFile("Data", "IotCredentials", "{\"deviceId\":\"D\"}", answers.Callback());
  ASSERT_TRUE(gate->WaitForWaiter());
  // The frame held at the bar goes on once the teardown has begun.
  const device::StopToken teardown = device->GetStopToken();
  std::thread opener([&] {
    WaitUntil([&] { return teardown.StopRequested(); }, 20s);
    gate->Open();
  });
  const std::weak_ptr<Device> weak = device;
  device.reset();
  manager_.reset();
  opener.join();
  EXPECT_TRUE(weak.expired());
  ASSERT_EQ(answers.Count(), 1u);
  EXPECT_EQ(answers.All()[0]->statusName, "ErrorTransport") << Said(*answers.All()[0]);
  EXPECT_TRUE(WaitForThreadCount(baseline)) << ThreadCount() << " threads, " << baseline << " before";
}

// ------------------------------------------------------------------ mock devices

class MockFilesTest : public DeviceFilesTest {
 protected:
  // A manager watching dir_, with one mock device file of `type`.
  std::shared_ptr<Device> StartWithMock(const std::string& type, const std::string& serial) {
    json document = {{"type", type}, {"buildType", "release"}, {"state", {{"firmwareVersion", "2.10.44"}}}};
    document[type == "krn150" ? "boxAddress" : "serialNumber"] = serial;
    if (type == "ZEP_SystemHub") {
      document["ZEP_SystemHub_count"] = 1;
      document["ZEP_AudioBar_count"] = 2;
      document["ZEP_MicPod_count"] = 1;
    }
    WriteText(dir_ / "bar.json", document.dump(2));
    auto settings = FileSettings();
    settings.monitorFile = true;
    StartManager(std::move(settings));
    EXPECT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
    Settle();
    return Find(Wide(serial));
  }
  json State() { return json::parse(ReadText(dir_ / "bar.json"))["state"]; }

  // A manager with the mock server of `session` added, and the one device
  // it lists (null, and the test failed, when the session is refused or
  // the manager lists another number of devices).
  std::shared_ptr<Device> StartWithServer(const KelmockSession& session) {
    StartWithFiles();
    std::ostringstream messages;
    if (!manager_->AddMockServerSession(messages, "localhost", session.Port(), session.Token())) {
      ADD_FAILURE() << "the session was refused: " << messages.str();
      return nullptr;
    }
    Settle();
    const auto devices = manager_->GetDevices();
    EXPECT_EQ(devices.size(), 1u);
    return devices.size() == 1 ? devices.front() : nullptr;
  }

  // Asks on another thread and waits for the one answer, moving the clock
  // on meanwhile: a KRN160 waits up to 10 s for a status record that no
  // poller sends here. A job that takes long in real time (a document of
  // many MiB) may answer `late` after the clock stopped.
  std::shared_ptr<cmd::Response> Ask(const std::function<void(cmd::ResponseCallback)>& ask,
                                     std::chrono::milliseconds late = 0ms) {
    Answers answers;
    std::thread caller([&] { ask(answers.Callback()); });
    for (int i = 0; i < 2000 && answers.Count() == 0; ++i) {
      clock_->Advance(1s);
      std::this_thread::sleep_for(2ms);
    }
    caller.join();
    return answers.At(0, late);
  }
  std::shared_ptr<cmd::Response> Read(Device& device, const std::string& name) {
    return Ask([&](cmd::ResponseCallback callback) { device.ReadFile("Data", name, std::move(callback)); });
  }
  std::shared_ptr<cmd::Response> Write(Device& device, const std::string& name, const std::string& payload,
                                       std::chrono::milliseconds late = 0ms) {
    return Ask(
        [&](cmd::ResponseCallback callback) { device.WriteFile("Data", name, payload, std::move(callback)); },
        late);
  }
  std::shared_ptr<cmd::Response> Delete(Device& device, const std::string& name) {
    return Ask([&](cmd::ResponseCallback callback) { device.DeleteFile("Data", name, std::move(callback)); });
  }

  TempDir dir_;
};

TEST_F(MockFilesTest, AKrn150MockKeepsTheRegistrationAsTwoTexts) {
  const auto device = StartWithMock("krn150", "AABBCCDDEEFF");
  ASSERT_TRUE(device);
  // Nothing stored yet: two empty texts are stored and answered.
  auto r = Read(*device, "IotCredentials");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200) << Said(*r);
  EXPECT_EQ(r->stringValue, IotText("", ""));
  EXPECT_EQ(State()["accessKey"], "");
  EXPECT_EQ(State()["deviceId"], "");

  r = Write(*device, "IotCredentials", R"({"deviceId":"dev-1","accessKey":"key-1","other":3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200) << Said(*r);
  EXPECT_EQ(State()["deviceId"], "dev-1");
  EXPECT_EQ(State()["accessKey"], "key-1");
  // Only the members given change; a payload that is not JSON changes none.
  ASSERT_TRUE(Write(*device, "IotCredentials", R"({"accessKey":"key-2"})"));
  ASSERT_TRUE(Write(*device, "IotCredentials", "not json"));
  EXPECT_EQ(State()["deviceId"], "dev-1");
  EXPECT_EQ(State()["accessKey"], "key-2");
  // A member that is not a text is refused and nothing is stored.
  r = Write(*device, "IotCredentials", R"({"deviceId":7,"accessKey":"key-3"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(Said(*r),
            "ErrorUnknownArgument 417 'Unable to find iot registration data in payload. Add 'accessKey' and "
            "'deviceId'.'");
  EXPECT_EQ(State()["accessKey"], "key-2");

  // The pair wins over the other forms of the registration.
  json file = json::parse(ReadText(dir_ / "bar.json"));
  file["credentials"] = "from credentials";
  file["state"]["iotBlock"] = "from block";
  WriteText(dir_ / "bar.json", file.dump(2));
  r = Read(*device, "IotCredentials");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stringValue, IotText("dev-1", "key-2"));

  r = Delete(*device, "IotCredentials");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(State()["accessKey"], "");
  EXPECT_EQ(State()["deviceId"], "");
  r = Read(*device, "IotCredentials");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stringValue, "from credentials");
}

TEST_F(MockFilesTest, AKrn160MockKeepsTheRegistrationAsOneBlock) {
  const auto device = StartWithMock("krn160", "MF-160");
  ASSERT_TRUE(device);
  auto r = Read(*device, "IotCredentials");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stringValue, "{}");
  EXPECT_EQ(State()["iotBlock"], "{}");
  const std::string payload = "{\"deviceId\": \"d\",\n \"accessKey\": \"k\"}";
  ASSERT_TRUE(Write(*device, "IotCredentials", payload));
  EXPECT_EQ(State()["iotBlock"], payload) << "stored as it came";
  r = Read(*device, "IotCredentials");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stringValue, payload);
  ASSERT_TRUE(Delete(*device, "IotCredentials"));
  EXPECT_EQ(State()["iotBlock"], "{}");
}

TEST_F(MockFilesTest, TheMixerEngineTextIsStoredUnchangedAndOtherFilesAreRefused) {
  const auto device = StartWithMock("ZEP_SystemHub", "MF-HUB");
  ASSERT_TRUE(device);
  const std::string text = "{not json, kept as it is";
  auto r = Write(*device, "MixerEngine", text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(State()["mixer-engine"], text);
  r = Read(*device, "MixerEngine");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stringValue, text);

  const auto unsupported = [](const std::string& name) {
    return "ErrorUnsupportedCommand 418 'Unsupported file category/name' file category/name: Data / " + name;
  };
  r = Read(*device, "ErrorLog");
  ASSERT_TRUE(r);
  EXPECT_EQ(Said(*r) + " " + r->details, unsupported("ErrorLog"));
  r = Delete(*device, "MixerEngine");
  ASSERT_TRUE(r);
  EXPECT_EQ(Said(*r) + " " + r->details, unsupported("MixerEngine"));
}

TEST_F(MockFilesTest, AWriteToAReadOnlyMockFileFailsAndChangesNothing) {
  struct Case {
    const char* type;
    const char* serial;
    const char* name;
    bool remove;
  };
  const Case cases[] = {
      {"krn150", "AABBCCDDEE01", "IotCredentials", false}, {"krn150", "AABBCCDDEE02", "IotCredentials", true},
      {"krn160", "RO-160-1", "IotCredentials", false},     {"krn160", "RO-160-2", "IotCredentials", true},
      {"ZEP_SystemHub", "RO-HUB", "MixerEngine", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name + (c.remove ? " delete" : " write"));
    {
      const auto device = StartWithMock(c.type, c.serial);
      ASSERT_TRUE(device);
      ASSERT_TRUE(Read(*device, c.name));  // the device is ready and its store holds the defaults
      // The read moved the clock on, and with it the device's status pollers,
      // whose runs save the values they restore: a save that looked at the
      // file before it was made read-only would replace it with a writable
      // one afterwards. They are stopped, their run in progress ended.
      device->StopPollers();
      const std::string before = ReadText(dir_ / "bar.json");
      fs::permissions(dir_ / "bar.json",
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      const auto r = c.remove ? Delete(*device, c.name)
                              : Write(*device, c.name, R"({"deviceId":"dev-ro","accessKey":"key-ro"})");
      ASSERT_TRUE(r);
      EXPECT_EQ(Said(*r), "ErrorWrite 407 'The mock device file could not be saved.'");
      EXPECT_EQ(ReadText(dir_ / "bar.json"), before);
    }
    // The device goes before its file: an exchange of it still running would
    // otherwise write this document over the next case's file of the same
    // name, which then names another device.
    manager_.reset();
    fs::remove(dir_ / "bar.json");
  }
}

// A file job opens the mock file for its exchange only: it does not keep
// the file open (nor a copy of it) until the device's next exchange, also
// when the file cannot be saved.
TEST_F(MockFilesTest, AFileJobLeavesItsMockFileClosed) {
  const auto device = StartWithMock("krn150", "AABBCCDDEE10");
  ASSERT_TRUE(device);
  // The pollers' exchanges open the file on their own threads.
  device->StopPollers();
  ASSERT_EQ(DescriptorsUnder(dir_.path()), 0);
  const std::function<std::shared_ptr<cmd::Response>()> jobs[] = {
      [&] { return Read(*device, "IotCredentials"); },
      [&] { return Write(*device, "IotCredentials", R"({"deviceId":"dev-1","accessKey":"key-1"})"); },
      [&] { return Read(*device, "IotCredentials"); },
      [&] { return Delete(*device, "IotCredentials"); },
      [&] {
        fs::permissions(dir_ / "bar.json", fs::perms::owner_read);
        return Write(*device, "IotCredentials", R"({"deviceId":"dev-2","accessKey":"key-2"})");
      },
  };
  for (std::size_t i = 0; i < std::size(jobs); ++i) {
    SCOPED_TRACE("job " + std::to_string(i));
    ASSERT_TRUE(jobs[i]());
    EXPECT_EQ(DescriptorsUnder(dir_.path()), 0);
  }
}

// A payload longer than a whole mock file by itself is refused as a change
// that cannot be saved before any document is made of it: it is not parsed,
// stored and written out first, which takes many seconds and several times
// its size in memory for one of hundreds of MiB. The document made of a
// shorter one is checked as a whole (from Node.js: a write that would take a
// mock file past 16 MiB).
TEST_F(MockFilesTest, APayloadLongerThanAMockFileIsRefusedBeforeItIsStored) {
  constexpr std::size_t kLimit = network::transport::FileChannel::kMaxDocumentBytes;
  struct Case {
    const char* type;
    const char* serial;
    const char* name;
    const char* member;  // of "state", where the payload's text would go
    std::string payload;
  };
  const std::string text(kLimit + 1, 'k');
  const Case cases[] = {
      {"krn150", "AABBCCDDEE03", "IotCredentials", "accessKey",
       R"({"deviceId":"d","accessKey":")" + text + R"("})"},
      {"krn160", "OV-160", "IotCredentials", "iotBlock", text},
      {"ZEP_SystemHub", "OV-HUB", "MixerEngine", "mixer-engine", text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TraceCapture traces;
    const auto device = StartWithMock(c.type, c.serial);
    ASSERT_TRUE(device);
    ASSERT_TRUE(Read(*device, c.name));  // the device is ready and its store holds the defaults
    const json before = State().value(c.member, json());
    const auto r = Write(*device, c.name, c.payload, 120s);
    ASSERT_TRUE(r);
    EXPECT_EQ(Said(*r), "ErrorWrite 407 'The mock device file could not be saved.'");
    EXPECT_FALSE(traces.Contains("the document would take")) << "a document was made of it";
    EXPECT_EQ(State().value(c.member, json()), before);
    fs::remove(dir_ / "bar.json");
  }
}

TEST_F(MockFilesTest, AMockReadPassesABusyFlagWhileAWriteDoesNot) {
  const auto device = StartWithMock("krn120", "MF-120");
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->TryBeginFileTransfer());
  const auto read = Read(*device, "IotCredentials");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->statusCode, 200);
  const auto write = Write(*device, "IotCredentials", "{}");
  ASSERT_TRUE(write);
  EXPECT_EQ(Said(*write), kBusy);
  const auto removal = Delete(*device, "IotCredentials");
  ASSERT_TRUE(removal);
  EXPECT_EQ(Said(*removal), kDeleteBusy);
  EXPECT_FALSE(device->TryBeginFileTransfer()) << "the read left the flag with its holder";
  device->EndFileTransfer();
}

TEST_F(MockFilesTest, AMockServerDeviceIsBoundUnderMockAndServesItsRegistration) {
  KelmockSession session;
  const auto id = session.CreateDevice("krn120", "1.4.2");
  const auto device = StartWithServer(session);
  ASSERT_TRUE(device);
  const auto agent = device::file::GetTransferAgent(*device);
  ASSERT_TRUE(agent);
  const auto channels = device->FindSocketConnection()->GetChannels();
  EXPECT_EQ(agent->GetChannel("file-transfer", ""), channels.at("fw-file"));
  EXPECT_THROW(agent->GetChannel("quorlink", ""), utilities::KitError);

  ASSERT_TRUE(Write(*device, "IotCredentials", R"({"deviceId":"srv-dev","accessKey":"srv-key"})"));
  const auto r = Read(*device, "IotCredentials");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stringValue, IotText("srv-dev", "srv-key"));
  EXPECT_EQ(session.Document(id)["state"]["deviceId"], "srv-dev");
}

// A registration is two texts on a KRN120 or KRN150; the server keeps each
// as it is stored. When it refuses the second one, the first goes back, so
// the registration reads as the old one whole, never as a mix of both.
TEST_F(MockFilesTest, AMockServerDeviceKeepsItsOldRegistrationWholeWhenTheServerRefusesTheNewKey) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    std::size_t keyLength;
  };
  const std::vector<Case> cases = {
      {"a key longer than the server stores per write", {}, (1u << 20) + 1},
      {"a key larger than what the store budget has left", {"--store-budget-mib", "1"}, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--reboot-ms", "300"};
    args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
    KelmockSession session(args);
    const auto id = session.CreateDevice("krn120", "1.4.2");
    const auto device = StartWithServer(session);
    ASSERT_TRUE(device);
    auto r = Write(*device, "IotCredentials", R"({"deviceId":"old-id","accessKey":"old-key"})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->statusCode, 200) << Said(*r);

    const json refused = {{"deviceId", "new-id"}, {"accessKey", std::string(c.keyLength, 'k')}};
    r = Write(*device, "IotCredentials", refused.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(Said(*r), "ErrorWrite 407 'The mock device file could not be saved.'");
    // A text the server kept is shown by its start only.
    const auto start = [](const std::string& text) { return text.substr(0, 80); };
    const json state = session.Document(id)["state"];
    EXPECT_EQ(start(state.value("deviceId", "")), "old-id");
    EXPECT_EQ(start(state.value("accessKey", "")), "old-key");
    r = Read(*device, "IotCredentials");
    ASSERT_TRUE(r);
    EXPECT_EQ(start(r->stringValue), IotText("old-id", "old-key"));
    manager_.reset();
  }
}

// A scripted mock server whose one device keeps texts by their paths: a
// text query (request 4) answers the text kept (status 135 when there is
// none), a text store (request 35) keeps its text unless `answer` (may be
// empty) says otherwise, and every other request succeeds.
class TextServer {
 public:
  enum class Answer { Kept, Status, Refused, Lost };
  using Answerer = std::function<Answer(const std::string& key, const std::string& text)>;
  using Texts = std::map<std::string, std::string>;

  TextServer(Texts texts, Answerer answer)
      : texts_(std::move(texts)),
        answer_(std::move(answer)),
        server_([this](const RawFrame& r) { return Reply(r); }) {
    server_.SetResults([this](const RawFrame& r) {
      return r[0] == 35 && AnswerOf(r) == Answer::Refused
                 ? std::uint32_t{utilities::socket_library::CommandFailed}
                 : 0u;
    });
  }

  FakeDeviceServer& server() { return server_; }
  Texts texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  std::shared_ptr<protocol::channel::SockChannelFacade> Facade() {
    return std::make_shared<protocol::channel::SockChannelFacade>(
        std::make_shared<network::transport::SocketChannel>(server_.Client(), FakeDeviceServer::DeviceId()));
  }

 private:
  static std::string Text(const RawFrame& frame, std::size_t at, std::size_t size) {
    return std::string(frame.begin() + static_cast<std::ptrdiff_t>(at),
                       frame.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  // A store's key and text.
  static std::pair<std::string, std::string> Stored(const RawFrame& r) {
    const std::size_t nameSize = utilities::GetBe32(r.data() + 1);
    return {Text(r, 9, nameSize), Text(r, 9 + nameSize, r.size() - 9 - nameSize)};
  }
  Answer AnswerOf(const RawFrame& r) const {
    const auto [key, text] = Stored(r);
    return answer_ ? answer_(key, text) : Answer::Kept;
  }
  RawFrame Reply(const RawFrame& r) {
    using S = FakeDeviceServer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (r[0] == 4) {
      const auto found = texts_.find(Text(r, 5, r.size() - 5));
      if (found == texts_.end()) return S::Status(4, 135);
      return S::Data(4, RawFrame(found->second.begin(), found->second.end()));
    }
    if (r[0] != 35) return S::Status(r[0], 0);
    const Answer answer = AnswerOf(r);
    if (answer == Answer::Status) return S::Status(35, 135);
    const auto [key, text] = Stored(r);
    texts_[key] = text;
    return answer == Answer::Lost ? RawFrame{} : S::Status(35, 0);
  }

  std::mutex mutex_;
  Texts texts_;  // guarded by mutex_
  const Answerer answer_;
  FakeDeviceServer server_;
};

device::FileJob MockFileJob(device::FileJob::Kind kind, const std::string& fileName, std::string payload) {
  device::FileJob job;
  job.kind = kind;
  job.category = "Data";
  job.fileName = fileName;
  job.payload = std::move(payload);
  return job;
}

std::shared_ptr<cmd::Response> ServeFromServer(const device::FileJob& job, protocol::channel::Mock& mock,
                                               std::int32_t productType) {
  const std::uint16_t fileId = job.fileName == "MixerEngine" ? device::file::detail::kMixerEngineId
                                                             : device::file::detail::kIotCredentialsId;
  return device::file::detail::ServeFromMock(job, fileId, mock, productType);
}

// What a real server cannot be made to do on cue, a scripted one does: it
// refuses the second text of a delete (every empty text fits where a
// longer one did), the putting back of the first, or loses the reply to
// the second. The server's texts are kept by the script.
TEST(MockServerRegistrationTest, ARefusedOrLostSecondTextPutsTheFirstBack) {
  using Answer = TextServer::Answer;
  struct Case {
    const char* name;
    device::FileJob::Kind kind;
    // How the server answers a store of `text` at `key`.
    TextServer::Answerer answer;
    std::string answerSaid;  // empty: the request throws
    TextServer::Texts after;
  };
  const TextServer::Texts old = {{"state\\deviceId", "old-id"}, {"state\\accessKey", "old-key"}};
  const std::vector<Case> cases = {
      {"a new registration whose key the server does not store", device::FileJob::Kind::Write,
       [](const std::string&, const std::string& text) {
         return text == "new-key" ? Answer::Status : Answer::Kept;
       },
       "ErrorWrite 407 'The mock device file could not be saved.'", old},
      {"a delete whose device id the server refuses to store", device::FileJob::Kind::Delete,
       [](const std::string& key, const std::string&) {
         return key == "state\\deviceId" ? Answer::Refused : Answer::Kept;
       },
       "ErrorWrite 407 'The mock device file could not be saved.'", old},
      {"a new registration whose key and the old device id are refused: the id is emptied",
       device::FileJob::Kind::Write,
       [](const std::string&, const std::string& text) {
         return text == "new-key" ? Answer::Status : text == "old-id" ? Answer::Refused : Answer::Kept;
       },
       "ErrorWrite 407 'The mock device file could not be saved.'",
       {{"state\\deviceId", ""}, {"state\\accessKey", "old-key"}}},
      {"a new registration whose key is stored but its reply lost", device::FileJob::Kind::Write,
       [](const std::string&, const std::string& text) {
         return text == "new-key" ? Answer::Lost : Answer::Kept;
       },
       "", old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextServer server(old, c.answer);
    DiagnosticCapture quiet;
    const auto facade = server.Facade();
    const device::FileJob job =
        MockFileJob(c.kind, "IotCredentials", R"({"deviceId":"new-id","accessKey":"new-key"})");
    if (c.answerSaid.empty()) {
      EXPECT_THROW(ServeFromServer(job, *facade, device::ProductType::KRN120), utilities::KitError);
    } else {
      const auto r = ServeFromServer(job, *facade, device::ProductType::KRN120);
      ASSERT_TRUE(r);
      EXPECT_EQ(Said(*r), c.answerSaid);
    }
    EXPECT_EQ(server.texts(), c.after);
  }
}

// A device file written to a server device that does not open, or does not
// close after its texts were stored, fails as an exchange that could not be
// made: the server refused nothing (after the failed close it even holds
// the texts), so the write does not say that nothing was saved.
TEST(MockServerFileTest, AWriteWhoseDeviceDoesNotOpenOrCloseFailsOnTheWayNotAsNotSaved) {
  using Kind = device::FileJob::Kind;
  struct Case {
    const char* name;
    std::int32_t productType;
    Kind kind;
    const char* fileName;
    std::string payload;
    bool refuseOpen;  // else the closing fails
    TextServer::Texts after;
  };
  const TextServer::Texts old = {{"state\\deviceId", "old-id"},
                                 {"state\\accessKey", "old-key"},
                                 {"state\\iotBlock", "old-block"},
                                 {"state\\mixer-engine", "old-mixer"}};
  const auto with = [&old](TextServer::Texts changed) {
    changed.insert(old.begin(), old.end());  // keeps the changed ones
    return changed;
  };
  const std::string registration = R"({"deviceId":"new-id","accessKey":"new-key"})";
  const std::vector<Case> cases = {
      {"a KRN120 registration, not closed", device::ProductType::KRN120, Kind::Write, "IotCredentials",
       registration, false, with({{"state\\deviceId", "new-id"}, {"state\\accessKey", "new-key"}})},
      {"a KRN150 registration delete, not closed", device::ProductType::KRN150, Kind::Delete,
       "IotCredentials", "", false, with({{"state\\deviceId", ""}, {"state\\accessKey", ""}})},
      {"a KRN160 block, not closed", device::ProductType::KRN160, Kind::Write, "IotCredentials", "new-block",
       false, with({{"state\\iotBlock", "new-block"}})},
      {"a ZEP mixer configuration, not closed", device::ProductType::ZEPSystemHub, Kind::Write, "MixerEngine",
       "new-mixer", false, with({{"state\\mixer-engine", "new-mixer"}})},
      {"a KRN120 registration, not opened", device::ProductType::KRN120, Kind::Write, "IotCredentials",
       registration, true, old},
      {"a ZEP mixer configuration, not opened", device::ProductType::ZEPSystemHub, Kind::Write, "MixerEngine",
       "new-mixer", true, old},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextServer server(old, {});
    server.server().RefuseOpen(c.refuseOpen);
    if (!c.refuseOpen) server.server().SetCloseResult(utilities::socket_library::DeviceIdNotFound);
    const auto facade = server.Facade();
    const auto r = ServeFromServer(MockFileJob(c.kind, c.fileName, c.payload), *facade, c.productType);
    ASSERT_TRUE(r);
    EXPECT_EQ(Said(*r), "ErrorTransport 421 'The request could not be sent to the device.'");
    EXPECT_EQ(server.texts(), c.after);
    // A device that did not open is sent nothing.
    EXPECT_EQ(server.server().Frames().empty(), c.refuseOpen);
  }
}

// ------------------------------------------------------------------ camera

class CameraFilesTest : public MockFilesTest {
 protected:
  // Plugs the maker's camera with firmware `version` and serial `serial`.
  std::shared_ptr<camsim::Camera> PlugCamera(const std::string& serial, std::array<std::uint8_t, 3> version) {
    auto camera = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
    std::vector<std::uint8_t> serialBuffer(serial.begin(), serial.end());
    serialBuffer.resize(40, 0);
    camera->SetBuffer(39, serialBuffer);
    for (std::uint8_t block = 42; block <= 47; ++block) {
      std::size_t offset = 0, capacity = 0;
      protocol::channel::Uvc::InformationArea(block, offset, capacity);
      camera->SetBuffer(block, block == 43 ? VersionBlock(version[0], version[1], version[2])
                                           : std::vector<std::uint8_t>(capacity, 0));
    }
    usbsim::DeviceSpec spec;
    spec.vendorId = 0x5C93;
    spec.productId = 0x0011;
    spec.serialNumber = Wide(serial);
    spec.containerId = NewContainer();
    spec.camera = camera;
    usbsim::Bus::Instance().Plug(spec);
    return camera;
  }
};

TEST_F(CameraFilesTest, ACameraReadsItsRegistrationFromFirmware9_1_12) {
  const std::vector<std::pair<std::array<std::uint8_t, 3>, bool>> rows = {
      {{9, 1, 11}, false}, {{9, 0, 30}, false}, {{8, 9, 99}, false},
      {{9, 1, 12}, true},  {{9, 2, 0}, true},   {{10, 0, 0}, true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) PlugCamera("CAM-" + std::to_string(i), rows[i].first);
  StartWithFiles();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [version, reads] = rows[i];
    SCOPED_TRACE(std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                 std::to_string(version[2]));
    const auto device = Find(Wide("CAM-" + std::to_string(i)));
    ASSERT_TRUE(device);
    const auto r = Read(*device, "IotCredentials");
    ASSERT_TRUE(r);
    if (reads) {
      EXPECT_EQ(r->statusCode, 200) << Said(*r);
      EXPECT_EQ(r->stringValue, IotText("", ""));
    } else {
      EXPECT_EQ(Said(*r),
                "ErrorUnsupportedCommand 418 'Camera firmware support for IotRegistration begins at version "
                "9.1.12'");
    }
  }
}

TEST_F(CameraFilesTest, ACameraTakesARegistrationOfAtMost80CharactersAndDeletesNothing) {
  const auto camera = PlugCamera("CAM-1", {9, 1, 12});
  StartWithFiles();
  const auto device = Find(L"CAM-1");
  ASSERT_TRUE(device);
  const auto payload = [](std::size_t idLength, std::size_t keyLength) {
    return json{{"deviceId", std::string(idLength, 'i')}, {"accessKey", std::string(keyLength, 'k')}}.dump();
  };
  const std::string tooLong =
      "ErrorWrite 407 'The iot registration data is longer than expected.\nId length expected to be 36 and "
      "was "
      "37, Key length expected to be 44 and was 44.\n'";
  const std::string missing =
      "ErrorUnknownArgument 417 'Unable to find iot registration data in payload. Add 'accessKey' and "
      "'deviceId'.'";
  struct Row {
    std::string payload;
    std::string answer;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {payload(36, 44), ""}, {payload(37, 44), tooLong},
      {payload(40, 40), ""}, {R"({"deviceId":"only"})", missing},
      {"not json", missing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const auto r = Write(*device, "IotCredentials", row.payload);
    ASSERT_TRUE(r);
    if (row.answer.empty()) {
      EXPECT_EQ(r->statusCode, 200) << Said(*r);
      const json sent = json::parse(row.payload);
      EXPECT_EQ(r->stringValue, IotText(sent["deviceId"], sent["accessKey"]));
      const auto read = Read(*device, "IotCredentials");
      ASSERT_TRUE(read);
      EXPECT_EQ(read->stringValue, r->stringValue) << "the camera keeps what was sent";
    } else {
      EXPECT_EQ(Said(*r), row.answer);
    }
  }

  camera->ClearLog();
  auto r = Delete(*device, "IotCredentials");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_TRUE(camera->Transfers().empty()) << "nothing is sent to delete";

  r = Read(*device, "MixerEngine");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      Said(*r) + " " + r->details,
      "ErrorUnsupportedCommand 418 'Unsupported file category/name' file category/name: Data / MixerEngine");
}

}  // namespace
}  // namespace bexlon::testing
