// The file layer's part of one device: its file-transfer agent, bound to the
// device's channel facades at every initialisation, and its file-job queue,
// on which the device-file requests that passed the device's guards run one
// at a time, in the order queued.
//
// A job serves its request in one of three ways, by the device's facade of
// protocol "file-transfer": a mock facade answers from, and writes into, the
// simulated state document; a camera facade keeps the IoT registration in a
// record on its extension unit; any other device runs the transfer agent's
// file operations. Every job answers its request exactly once.
//
// Binding (CreateTransferAgent), in five passes over the device's
// connection facades, each taking only the first that qualifies:
// 1. a USB connection: "fw-file" (protocol "file-transfer") under "hid",
//    "quorlink" under "hid-qlp" when it rides HID, "bulk-transfer" (protocol
//    "loopback") under "bulk" when it rides a bulk channel;
// 2. a mock device file, 3. a mock-server device, 4. a UDP device, 5. an SPI
//    device: the first of "fw-file" and "quorlink" in key order, under
//    "mock", "mock", "udp", "spi" (a "quorlink" facade under that label and
//    "-qlp").
// A label bound once keeps its first facade, except "hid".
//
// The firmware's device-file road runs its transfer as work of the same
// queue (RunWithTransferAgent), so that it never shares the agent with a
// device-file job: exclusivity is the queue's, not that of the device's
// file-transfer flag, which the device's own status reports rewrite.
//
// The file-job thread starts with the first request (a device that never
// reads or writes a file has none). While the device has no connection
// (ParkWorkers), the file-job queue and the agent's job queue are parked:
// their threads end whenever they have nothing to do, and a job still asked
// for starts one again and runs as it would otherwise.
//
// Threading: every member may be called from any thread except the
// destructor, which must not run on the file-job thread (it is the device's
// destructor, which the device core runs on the thread that releases the
// device). The agent is handed out as a shared pointer: a job or a firmware
// delivery keeps the agent it started with even when a re-initialisation
// replaces it.
//
// Lifetime: owned by its device (DeviceSupport.h) and never outlives it. The
// destructor stops the file-job queue: a job that is running is waited for
// (its steps are bounded by the agent's own bounds), and every job still
// queued is answered with "ErrorTransport" without running.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "Utilities/TaskQueue.h"
#include "device/Device.h"
#include "device/DeviceSupport.h"
#include "device/file/TransferAgent.h"

namespace bexlon::device::file {

class DeviceFileAccess final : public device::FileTransferSupport {
 public:
  explicit DeviceFileAccess(Device& device);
  ~DeviceFileAccess() override;
  DeviceFileAccess(const DeviceFileAccess&) = delete;
  DeviceFileAccess& operator=(const DeviceFileAccess&) = delete;

  void CreateTransferAgent() override;
  std::shared_ptr<protocol::channel::Facade> FindFileFacade() override;
  void QueueFileJob(device::FileJob job) override;
  void ParkWorkers(bool parked) override;

  // The current transfer agent; null before the first CreateTransferAgent.
  std::shared_ptr<TransferAgent> GetTransferAgent() const override;

  // Queues `work`, which runs on the file-job queue in turn with the jobs,
  // with the agent current when it runs. The future is true once `work` has
  // run, false when it did not (no agent, or the device went away first).
  // `work` must own what it uses: its caller may stop waiting.
  std::shared_future<bool> RunWithAgent(std::function<void(TransferAgent&)> work);
  // The time by which every job now queued or running will have answered:
  // the sum of their longest legitimate runs (FileJobRun).
  std::chrono::milliseconds QueuedRun() const;

 private:
  struct PendingJob;
  void Run(PendingJob& pending);
  std::shared_ptr<command::Response> Serve(const device::FileJob& job);
  // Pushes `task` (false once closed or when no worker can start).
  bool Push(std::function<void()> task);

  Device& device_;
  mutable std::mutex agentMutex_;
  std::shared_ptr<TransferAgent> agent_;  // guarded by agentMutex_
  mutable std::mutex queueMutex_;
  bool closed_ = false;                     // guarded by queueMutex_
  bool parked_ = false;                     // guarded by queueMutex_
  std::chrono::milliseconds queuedRun_{0};  // guarded by queueMutex_
  // Made with the first request; stopped first by the destructor, while the
  // agent and the device still live.
  std::unique_ptr<utilities::TaskQueue> fileJobs_;  // guarded by queueMutex_
};

// The factory the device manager's DeviceSupportFactories take.
std::unique_ptr<device::FileTransferSupport> MakeFileTransferSupport(Device& device);

// The transfer agent of `device`: null when the device has no file layer
// support or no agent yet.
std::shared_ptr<TransferAgent> GetTransferAgent(const Device& device);

// DeviceFileAccess::RunWithAgent of `device`; a future of false when the
// device has no file layer.
std::shared_future<bool> RunWithTransferAgent(Device& device, std::function<void(TransferAgent&)> work);

// The longest a device-file job legitimately runs: the transfer agent's
// commands one after another (an open, the payload, a close and the two
// cancels that failures send; a delete's status query and delete), each up
// to the agent's bound of a command (TransferAgent::kLongestCommand), the
// payload also up to its time per 64 KiB (a read of unknown size up to the
// agent's largest read). Mock and camera jobs take less.
std::chrono::milliseconds FileJobRun(const device::FileJob& job);

// DeviceFileAccess::QueuedRun of `device`; zero without a file layer.
std::chrono::milliseconds QueuedFileRun(const Device& device);

}  // namespace bexlon::device::file
