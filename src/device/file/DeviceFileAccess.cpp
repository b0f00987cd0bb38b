#include "device/file/DeviceFileAccess.h"

#include <exception>
#include <set>
#include <string>
#include <utility>

#include "device/command/Command.h"
#include "device/file/DeviceFileRoads.h"
#include "device/file/FileTables.h"
#include "device/file/commands/FileCommands.h"
#include "network/physical/ConnectionType.h"
#include "network/transport/ChannelType.h"
#include "protocol/connection/Usb.h"

namespace bexlon::device::file {

using command::MakeFailure;
using command::Response;
using network::physical::ConnectionType;
using network::transport::ChannelType;

namespace {

constexpr char kDroppedText[] = "The device was released before the file request ran.";
constexpr char kNoAgentText[] = "The device has no file-transfer agent.";
constexpr char kFailedText[] = "The file request failed.";

void Deliver(const command::ResponseCallback& callback, std::shared_ptr<Response> response) {
  if (!callback) return;
  try {
    callback(std::move(response));
  } catch (...) {
    // A caller's callback that throws must not end the file-job thread.
  }
}

bool Rides(const protocol::channel::Facade& facade, ChannelType type) {
  return facade.transport_ && facade.transport_->type_ == static_cast<std::int32_t>(type);
}

std::int32_t KindOf(const protocol::connection::Facade& facade) {
  return facade.connection_ ? facade.connection_->type_ : -1;
}

// Binds into one new agent; a label keeps its first facade unless replaced
// on purpose.
class Binder {
 public:
  explicit Binder(TransferAgent& agent) : agent_(agent) {}
  void Keep(const std::string& label, const std::shared_ptr<protocol::channel::Facade>& facade) {
    if (bound_.insert(label).second) agent_.AddChannel(label, facade);
  }
  void Replace(const std::string& label, const std::shared_ptr<protocol::channel::Facade>& facade) {
    bound_.insert(label);
    agent_.AddChannel(label, facade);
  }
  // The first of "fw-file" and "quorlink" in key order, under `label`.
  void BindFirst(const protocol::connection::ChannelMap& channels, const std::string& label) {
    for (const auto& [key, facade] : channels) {
      if (!facade) continue;
      if (key == "fw-file") {
        facade->SetProtocol("file-transfer");
        Keep(label, facade);
        return;
      }
      if (key == "quorlink") {
        facade->SetProtocol("quorlink");
        Keep(label + "-qlp", facade);
        return;
      }
    }
  }

 private:
  TransferAgent& agent_;
  std::set<std::string> bound_;
};

}  // namespace

struct DeviceFileAccess::PendingJob {
  explicit PendingJob(device::FileJob j) : job(std::move(j)), run(FileJobRun(job)) {}
  // A job that never ran still answers.
  ~PendingJob() {
    if (!answered) Deliver(job.callback, MakeFailure("ErrorTransport", kDroppedText, ""));
  }
  PendingJob(const PendingJob&) = delete;
  PendingJob& operator=(const PendingJob&) = delete;

  device::FileJob job;
  const std::chrono::milliseconds run;
  bool answered = false;  // touched only by the thread that runs or drops the job
};

namespace {

// Work of the firmware's file road on the queue: fulfils its future once,
// true when it ran, false when it is dropped without running.
class AgentWork {
 public:
  explicit AgentWork(std::function<void(TransferAgent&)> work) : work_(std::move(work)) {}
  ~AgentWork() { Settle(false); }
  AgentWork(const AgentWork&) = delete;
  AgentWork& operator=(const AgentWork&) = delete;

  std::shared_future<bool> Future() { return done_.get_future().share(); }
  void Run(const std::shared_ptr<TransferAgent>& agent) {
    if (!agent) return Settle(false);
    try {
      work_(*agent);
    } catch (...) {
      // The work reports its own outcome; what escapes it ends it.
    }
    Settle(true);
  }

 private:
  void Settle(bool ran) {
    if (settled_) return;
    settled_ = true;
    done_.set_value(ran);
  }

  std::function<void(TransferAgent&)> work_;
  std::promise<bool> done_;
  bool settled_ = false;  // touched only by the thread that runs or drops the work
};

}  // namespace

DeviceFileAccess::DeviceFileAccess(Device& device) : device_(device) {}

DeviceFileAccess::~DeviceFileAccess() {
  std::unique_ptr<utilities::TaskQueue> jobs;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    closed_ = true;
    jobs = std::move(fileJobs_);
  }
  // Waits for a running job; queued ones are answered as they are dropped.
  jobs.reset();
  std::shared_ptr<TransferAgent> agent;
  {
    std::lock_guard<std::mutex> lock(agentMutex_);
    agent = std::move(agent_);
  }
}

void DeviceFileAccess::CreateTransferAgent() {
  auto agent = std::make_shared<TransferAgent>(device_.GetProductType());
  agent->StopWith(device_.GetStopToken());
  agent->SetFirmware(device_.GetFirmware());
  Binder binder(*agent);
  const auto connections = device_.GetConnections();
  const auto first = [&connections](auto qualifies) -> Device::FacadePtr {
    for (const auto& facade : connections) {
      if (facade && qualifies(*facade)) return facade;
    }
    return nullptr;
  };

  if (const auto usb = first([](const protocol::connection::Facade& f) {
        return KindOf(f) == static_cast<std::int32_t>(ConnectionType::Usb) &&
               dynamic_cast<const protocol::connection::Usb*>(&f) != nullptr;
      })) {
    for (const auto& [key, facade] : usb->GetChannels()) {
      if (!facade) continue;
      if (key == "fw-file") {
        facade->SetProtocol("file-transfer");
        binder.Replace("hid", facade);
      } else if (key == "quorlink") {
        facade->SetProtocol("quorlink");
        if (Rides(*facade, ChannelType::Hid)) binder.Keep("hid-qlp", facade);
      } else if (key == "bulk-transfer") {
        facade->SetProtocol("loopback");
        if (Rides(*facade, ChannelType::Bulk)) binder.Keep("bulk", facade);
      }
    }
  }
  if (const auto file = first([](const protocol::connection::Facade& f) {
        return KindOf(f) == static_cast<std::int32_t>(ConnectionType::File) &&
               dynamic_cast<const protocol::connection::File*>(&f) != nullptr;
      })) {
    binder.BindFirst(file->GetChannels(), "mock");
  }
  if (const auto socket = first([](const protocol::connection::Facade& f) {
        return dynamic_cast<const protocol::connection::SockConnectionFacade*>(&f) != nullptr;
      })) {
    binder.BindFirst(socket->GetChannels(), "mock");
  }
  if (const auto udp = first([](const protocol::connection::Facade& f) {
        return KindOf(f) == static_cast<std::int32_t>(ConnectionType::Udp) &&
               dynamic_cast<const protocol::connection::UDPSockConnectionFacade*>(&f) != nullptr;
      })) {
    binder.BindFirst(udp->GetChannels(), "udp");
  }
  if (const auto spi = first([](const protocol::connection::Facade& f) {
        return KindOf(f) == static_cast<std::int32_t>(ConnectionType::Spi) &&
               dynamic_cast<const protocol::connection::SPI*>(&f) != nullptr;
      })) {
    binder.BindFirst(spi->GetChannels(), "spi");
  }

  std::shared_ptr<TransferAgent> previous;
  {
    std::lock_guard<std::mutex> lock(agentMutex_);
    previous = std::exchange(agent_, std::move(agent));
  }
  // Released outside the lock; a job or a delivery still using it keeps it.
}

std::shared_ptr<TransferAgent> DeviceFileAccess::GetTransferAgent() const {
  std::lock_guard<std::mutex> lock(agentMutex_);
  return agent_;
}

std::shared_ptr<protocol::channel::Facade> DeviceFileAccess::FindFileFacade() {
  const auto agent = GetTransferAgent();
  if (!agent) return nullptr;
  try {
    return agent->GetChannel("file-transfer", "");
  } catch (const std::exception&) {
    return nullptr;  // no such facade: the agent's operations report it
  }
}

bool DeviceFileAccess::Push(std::function<void()> task) {
  try {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (closed_) return false;
    // The queue's thread starts with the first request.
    if (!fileJobs_) {
      fileJobs_ = std::make_unique<utilities::TaskQueue>();
      if (parked_) fileJobs_->SetParked(true);
    }
    // False when the queue has no thread and none could be started; the
    // task has then been dropped unrun.
    return fileJobs_->Push(std::move(task));
  } catch (const std::exception&) {
    return false;  // no file-job thread
  }
}

void DeviceFileAccess::QueueFileJob(device::FileJob job) {
  auto pending = std::make_shared<PendingJob>(std::move(job));
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queuedRun_ += pending->run;
  }
  // A job dropped unrun (the queue is being destroyed) leaves the sum with
  // the object; a job that cannot be pushed answers like one that never ran,
  // as `pending` goes, outside the lock.
  if (!Push([this, pending] { Run(*pending); })) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queuedRun_ -= pending->run;
  }
}

void DeviceFileAccess::ParkWorkers(bool parked) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    parked_ = parked;
    if (fileJobs_) fileJobs_->SetParked(parked);
  }
  if (const auto agent = GetTransferAgent()) agent->ParkWorker(parked);
}

std::shared_future<bool> DeviceFileAccess::RunWithAgent(std::function<void(TransferAgent&)> work) {
  auto queued = std::make_shared<AgentWork>(std::move(work));
  std::shared_future<bool> done = queued->Future();
  // Not counted in QueuedRun: device-file requests are refused while a
  // firmware update runs, so none waits behind this work.
  Push([this, queued] { queued->Run(GetTransferAgent()); });
  return done;
}

std::chrono::milliseconds DeviceFileAccess::QueuedRun() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queuedRun_;
}

void DeviceFileAccess::Run(PendingJob& pending) {
  std::shared_ptr<Response> answer;
  try {
    answer = Serve(pending.job);
  } catch (const std::exception& e) {
    answer = MakeFailure("ErrorTransport", e.what(), "");
  } catch (...) {
    answer = MakeFailure("ErrorTransport", kFailedText, "");
  }
  if (!answer) answer = MakeFailure("ErrorTransport", kFailedText, "");
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queuedRun_ -= pending.run;
  }
  pending.answered = true;
  const command::ResponseCallback callback = std::move(pending.job.callback);
  // Last: the callback may release the device, and this object with it.
  Deliver(callback, std::move(answer));
}

std::shared_ptr<Response> DeviceFileAccess::Serve(const device::FileJob& job) {
  std::uint16_t fileId = 0;
  try {
    fileId = ValidateFileRequest(job.category, job.fileName);
  } catch (const command::UnsupportedCommandException& e) {
    return MakeFailure("ErrorUnsupportedCommand", e.what(), detail::FileDetails(job.category, job.fileName));
  }
  const auto facade = job.kind == device::FileJob::Kind::Read ? job.facade : FindFileFacade();
  if (const auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(facade)) {
    return detail::ServeFromMock(job, fileId, *mock, device_.GetProductType());
  }
  if (const auto camera = std::dynamic_pointer_cast<protocol::channel::Uvc>(facade)) {
    const auto firmware = device_.GetFirmware();
    return detail::ServeFromCamera(job, fileId, *camera, firmware.get());
  }
  const auto agent = GetTransferAgent();
  if (!agent) return MakeFailure("ErrorTransport", kNoAgentText, "");
  return detail::ServeByAgent(job, fileId, *agent);
}

std::unique_ptr<device::FileTransferSupport> MakeFileTransferSupport(Device& device) {
  return std::make_unique<DeviceFileAccess>(device);
}

std::shared_ptr<TransferAgent> GetTransferAgent(const Device& device) {
  const auto* support = device.GetFileTransferSupport();
  return support != nullptr ? support->GetTransferAgent() : nullptr;
}

std::shared_future<bool> RunWithTransferAgent(Device& device, std::function<void(TransferAgent&)> work) {
  if (auto* access = dynamic_cast<DeviceFileAccess*>(device.GetFileTransferSupport())) {
    return access->RunWithAgent(std::move(work));
  }
  std::promise<bool> none;
  none.set_value(false);
  return none.get_future().share();
}

std::chrono::milliseconds FileJobRun(const device::FileJob& job) {
  const std::chrono::milliseconds command = TransferAgent::kLongestCommand;
  switch (job.kind) {
    case device::FileJob::Kind::Read:
      return 4 * command + detail::RunBound("read_payload", kMaxReadPayload, command);
    case device::FileJob::Kind::Write:
      return 4 * command + detail::RunBound("write_payload", job.payload.size(), command);
    case device::FileJob::Kind::Delete:
      return 2 * command;
  }
  return 4 * command;
}

std::chrono::milliseconds QueuedFileRun(const Device& device) {
  const auto* access = dynamic_cast<const DeviceFileAccess*>(device.GetFileTransferSupport());
  return access != nullptr ? access->QueuedRun() : std::chrono::milliseconds(0);
}

}  // namespace bexlon::device::file
