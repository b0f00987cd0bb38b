/*
 * Keeps plugged devices in memory and answers HID, WinUSB and enumeration calls on them. Plug
 * lists a device, Resolve matches a path to it, and the handles then share its DeviceState. A
 * write goes through DeliverLocked to the responder, whose replies wait in the device's queues
 * until a read takes them by WaitForInLocked or GetFeature. The bus's mutex_ guards the device
 * lists, sideMutex_ the hub, window and observer state, and a mutex per device its queues, faults
 * and counters. Code that needs both bus locks takes mutex_ first.
 */
#include "platform/usb/sim/SimulatedBus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>

#include "platform/ByteOrder.h"
#include "platform/NoDestructor.h"
#include "platform/Text.h"
#include "platform/usb/SnapshotSet.h"

namespace bexlon::platform::usb::sim {

namespace {

using Clock = std::chrono::steady_clock;

// One counter for HID, file and WinUSB handles, so no two share a value. It steps by 4 as Windows
// handle values do: 0x104, 0x108, 0x10C.
std::atomic<std::int64_t> g_nextHandle{0x104};

std::int64_t NextHandle() { return g_nextHandle.fetch_add(4); }

// Pads to four digits, so 0x2A becomes 002a or 002A. Device paths use the lower case and instance
// ids the upper case.
std::wstring Hex4(std::uint16_t value, bool upper) {
  wchar_t text[8];
  std::swprintf(text, 8, upper ? L"%04X" : L"%04x", static_cast<unsigned>(value));
  return text;
}

// The transfer record of one write: the writing thread's own record, kept
// (with its buffer) from one write to the next, or a record of its own for
// a write made while the thread's record is in use (a responder that
// writes).
class ReusedTransfer {
 public:
  // The slot's state is read before it is claimed. A write made from inside a responder finds the
  // slot in use and takes own_; sharing the slot would overwrite the transfer the outer responder
  // is still reading.
  ReusedTransfer() : shared_(!slot_.inUse) {
    if (shared_) slot_.inUse = true;
  }
  ~ReusedTransfer() {
    // Only the record that claimed the slot frees it, so a nested write ending first leaves the
    // outer claim in place.
    if (shared_) slot_.inUse = false;
  }
  // A copy would free the slot a second time while the first record still uses it.
  ReusedTransfer(const ReusedTransfer&) = delete;
  ReusedTransfer& operator=(const ReusedTransfer&) = delete;
  Transfer& Get() { return shared_ ? slot_.transfer : own_; }

 private:
  struct Slot {
    Transfer transfer;
    bool inUse = false;
  };
  static thread_local Slot slot_;
  bool shared_;
  Transfer own_;
};

thread_local ReusedTransfer::Slot ReusedTransfer::slot_;

}  // namespace

// One interface with one setting and two bulk pipes, 0x01 for OUT and 0x81 for IN; the 0x80 bit
// marks the IN direction.
BulkSpec BulkSpec::Simple(std::uint16_t packetSize) {
  BulkSpec spec;
  spec.interfaces.push_back(BulkInterfaceSpec{{AltSettingSpec{
      {PipeSpec{0x01, packetSize, PipeType::Bulk}, PipeSpec{0x81, packetSize, PipeType::Bulk}}}}});
  return spec;
}

// One device, shared by the bus's lists and by open handles, so it outlives its unplugging and
// late calls on a handle still find it. Functions ending in Locked expect the caller to hold
// `mutex`.
struct DeviceState {
  // The input reports a HID collection keeps while its replies are held
  // back (FaultPlan::readTimeout), as the host's HID driver keeps those its
  // reader has not read (hidraw keeps 64): a new one pushes out the oldest,
  // so that a long hold leaves replies to the most recent requests only, as
  // it does on a real device. Outside a hold the reader takes each reply
  // as it comes, however many one write brings (a file read's burst).
  static constexpr std::size_t kHeldInputReports = 64;

  Bus::DeviceId id = 0;
  // Filled by Plug before the device is listed and not changed after that, which is why the path
  // functions and the bus's listings read it without the device's mutex.
  DeviceSpec spec;

  std::mutex mutex;
  // Signalled when a reply is queued, the faults are replaced or the device is unplugged. It
  // serves all collections and the bulk pipe, so a woken waiter must test its own condition again.
  std::condition_variable changed;
  // Written under `mutex`; a write that got no replies reads it without.
  std::atomic<bool> present{true};
  // Shared, so that a frame takes a reference instead of a copy of it.
  std::shared_ptr<const Responder> responder;
  FaultPlan faults;
  // Sized by Plug to the number of collections. Interrupt reads and feature reads of a collection
  // take from the same queue.
  std::vector<std::deque<std::vector<std::uint8_t>>> hidIn;  // per collection
  // A single queue for the whole device, whichever interface or IN pipe is read.
  std::deque<std::vector<std::uint8_t>> bulkIn;
  // Grows with each delivered write, but only when the spec sets keepWritten.
  std::vector<Transfer> written;
  DeviceStats stats;
  // Reads that missed a held reply since the faults were set
  // (FaultPlan::liftAfterReads).
  std::size_t missedReads = 0;

  // For vendor 0x1234, product 0x0001, id 26, serial AB and collection 0, the part before the
  // class GUID ends in vid_1234&pid_0001&col01#7&1a&0&0000#ab: the col number counts from 1 and
  // the id is in hex. Resolve compares whole strings, so listing and opening must both build the
  // path here.
  std::wstring HidPath(std::size_t collection) const {
    wchar_t tail[64];
    std::swprintf(tail, 64, L"&col%02u#7&%x&0&%04u#", static_cast<unsigned>(collection + 1),
                  static_cast<unsigned>(id), static_cast<unsigned>(collection));
    return ToLower(L"\\\\?\\hid#vid_" + Hex4(spec.vendorId, false) + L"&pid_" + Hex4(spec.productId, false) +
                   tail + spec.serialNumber) +
           L"#" + GuidToWideString(kHidInterfaceClass);
  }
  // The id, here in decimal, keeps two devices with the same numbers and serial apart.
  std::wstring BulkPath() const {
    return ToLower(L"\\\\?\\usb#vid_" + Hex4(spec.vendorId, false) + L"&pid_" + Hex4(spec.productId, false) +
                   L"&mi_00#" + std::to_wstring(id) + L"&" + spec.serialNumber) +
           L"#" + GuidToWideString(kBulkInterfaceClass);
  }
  // Carries no bus id, so devices with equal numbers and serial share this path. It is for listing
  // only; Resolve does not match it.
  std::wstring DevicePath() const {
    return ToLower(L"\\\\?\\usb#vid_" + Hex4(spec.vendorId, false) + L"&pid_" + Hex4(spec.productId, false) +
                   L"#" + spec.serialNumber) +
           L"#" + GuidToWideString(kUsbDeviceInterfaceClass);
  }
  // The camera function's instance id (upper case) and the DirectShow path
  // of its video-input moniker (lower case, as DirectShow writes it).
  std::wstring CameraInstanceId() const {
    if (spec.cameraIsWholeDevice) return InstanceId();
    return L"USB\\VID_" + Hex4(spec.vendorId, true) + L"&PID_" + Hex4(spec.productId, true) + L"&MI_00\\7&" +
           std::to_wstring(id) + L"&0&0000";
  }
  // The function part mirrors CameraInstanceId: device 3 has mi_00#7&3&0&0000 here and
  // MI_00\7&3&0&0000 there, so the two can be matched. Keep both in step.
  std::wstring VideoInputPath() const {
    const std::wstring function = spec.cameraIsWholeDevice ? L"#" + ToLower(spec.serialNumber)
                                                           : L"&mi_00#7&" + std::to_wstring(id) + L"&0&0000";
    return L"\\\\?\\usb#vid_" + Hex4(spec.vendorId, false) + L"&pid_" + Hex4(spec.productId, false) +
           function + L"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
  }
  std::wstring InstanceId() const {
    return L"USB\\VID_" + Hex4(spec.vendorId, true) + L"&PID_" + Hex4(spec.productId, true) + L"\\" +
           spec.serialNumber;
  }

  // A read ended with nothing under readTimeout; `held` when a reply was
  // queued all the same. Lifts the hold after FaultPlan::liftAfterReads such
  // reads. Caller holds `mutex`.
  void MissedLocked(bool held) {
    // Only a read that really missed a queued reply counts, and without liftAfterReads the hold
    // stays until the faults are replaced.
    if (!held || !faults.liftAfterReads) return;
    // With liftAfterReads at 2, the second miss still ends with nothing but lifts the hold, so the
    // third read gets the reply.
    if (++missedReads >= *faults.liftAfterReads) faults.readTimeout = false;
  }

  // Applies the reply faults and queues the reply. Caller holds `mutex`.
  void QueueLocked(bool bulk, std::size_t function, std::vector<std::uint8_t> bytes) {
    // The cut comes before the inversion, so both faults can apply to one reply.
    if (faults.shortReply && bytes.size() > *faults.shortReply) bytes.resize(*faults.shortReply);
    if (faults.corruptReply) {
      // Byte 0 is spared, so the report id or leading code stays intact: 01 0F becomes 01 F0.
      for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
    }
    if (bulk) {
      bulkIn.push_back(std::move(bytes));
    } else if (function < hidIn.size()) {
      // The check above drops a reply meant for a collection the device does not have.
      auto& queue = hidIn[function];
      if (faults.readTimeout && queue.size() >= kHeldInputReports) queue.pop_front();
      queue.push_back(std::move(bytes));
    }
    // Readers of different collections wait on the same condition, so waking just one could pick a
    // reader this reply is not for.
    changed.notify_all();
  }

  // Records a written frame, runs the responder without the lock and
  // queues its replies. Called with `lock` held. Returns with it held when
  // `relock` is set or when there were replies to queue; a write the
  // responder answers with nothing returns with it released, so the
  // device's lock is taken once per such frame (callers then read `present`
  // without it). The frame is copied into a transfer record that the
  // writing thread reuses from one write to the next (a responder that
  // writes again gets a record of its own).
  void DeliverLocked(std::unique_lock<std::mutex>& lock, TransferKind kind, std::size_t function,
                     const std::uint8_t* data, std::size_t length, bool bulk, std::size_t inFunction,
                     bool relock) {
    ReusedTransfer record;
    Transfer& transfer = record.Get();
    transfer.kind = kind;
    transfer.function = function;
    transfer.data.assign(data, data + length);
    if (spec.keepWritten) written.push_back(transfer);
    // Holding a reference lets SetResponder replace the responder while this call still runs the
    // old one.
    const std::shared_ptr<const Responder> respond = responder;
    // Without a responder the function returns with the lock still held, whatever `relock` says.
    // Callers cope because `present` is atomic and their unique_lock knows its own state.
    if (!respond || !*respond) return;
    // The responder may call back into the bus for this same device, for example QueueReply or
    // SetFaults, which lock this non-recursive mutex.
    lock.unlock();
    std::vector<std::vector<std::uint8_t>> replies = (*respond)(transfer);
    if (replies.empty() && !relock) return;
    lock.lock();
    // The device may have been unplugged while the lock was released. Unplug has then emptied the
    // queues, and they must stay empty.
    if (!present) return;
    for (auto& reply : replies) QueueLocked(bulk, inFunction, std::move(reply));
  }

  // Waits for a queued IN frame. Called with `lock` held; returns with it
  // held. kOk with `out` filled, kDeviceNotConnected, or `timeoutError`
  // after the time-out (the cancelled transfer has then completed).
  Win32Error WaitForInLocked(std::unique_lock<std::mutex>& lock, bool bulk, std::size_t function,
                             std::uint32_t timeoutMs, Win32Error timeoutError,
                             std::vector<std::uint8_t>& out) {
    // Fixed once, so wake-ups meant for other readers do not lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The maximum time point stands for no planned unplugging, so it never wins the min() below.
    auto unplugAt = Clock::time_point::max();
    if (faults.unplugDuringReadAfterMs) {
      unplugAt = Clock::now() + std::chrono::milliseconds(*faults.unplugDuringReadAfterMs);
    }
    // Each round tests presence, then the queue, then the deadline, then the planned unplug. A
    // time-out of 0 therefore still takes a reply that is already queued.
    for (;;) {
      if (!present) return err::kDeviceNotConnected;
      auto& queue = bulk ? bulkIn : hidIn[function];
      if (!faults.readTimeout && !queue.empty()) {
        out = std::move(queue.front());
        queue.pop_front();
        return err::kOk;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        ++stats.cancelledTransfers;
        // Under a hold this counts as a miss only if a reply was waiting, and may lift the hold
        // for the next read.
        if (faults.readTimeout) MissedLocked(!queue.empty());
        return timeoutError;
      }
      // With a time-out of 100 ms and an unplug after 50 the read ends as not connected; with an
      // unplug after 200 it times out first and the device stays.
      if (now >= unplugAt) {
        // Cleared first so that the unplug is tried once and the loop cannot spin on it.
        unplugAt = Clock::time_point::max();
        // Unplug locks this same mutex, so calling it with the lock held would deadlock. After
        // relocking, the next round finds the device gone and returns.
        lock.unlock();
        Bus::Instance().Unplug(id);
        lock.lock();
        continue;
      }
      // Raised before the wait releases the lock, so a caller of Stats can see that a reader is
      // blocked.
      ++stats.waitingReads;
      changed.wait_until(lock, std::min(deadline, unplugAt));
      --stats.waitingReads;
    }
  }

  // Waits out a write that never completes. Called with `lock` held.
  Win32Error StallLocked(std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs,
                         Win32Error timeoutError) {
    // Only the deadline or an unplug ends the stall. SetFaults also wakes this wait, but the loop
    // goes back to sleep even if the new plan has no write time-out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (present && Clock::now() < deadline) changed.wait_until(lock, deadline);
    if (!present) return err::kDeviceNotConnected;
    ++stats.cancelledTransfers;
    return timeoutError;
  }

  // False when the collection lists its report ids and `reportId` is not
  // one of them (the driver refuses such a report).
  bool KnowsReport(std::size_t collection, std::uint8_t reportId) const {
    // An empty list accepts any id. The collection index is not checked here; it comes from a path
    // that Resolve matched.
    const auto& ids = spec.hidCollections[collection].reportIds;
    return ids.empty() || std::find(ids.begin(), ids.end(), reportId) != ids.end();
  }

  std::vector<std::uint8_t> DeviceDescriptor() const {
    std::vector<std::uint8_t> d = {kDeviceDescriptorLength,
                                   kDeviceDescriptorType,
                                   0x00,
                                   0x02,
                                   0x00,
                                   0x00,
                                   0x00,
                                   64,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0x00,
                                   0x01,
                                   1,
                                   2,
                                   3,
                                   1};
    // The ids overwrite the zeros at bytes 8 to 11, low byte first: 0x1234 is stored as 34 12.
    PutLe16(&d[8], spec.vendorId);
    PutLe16(&d[10], spec.productId);
    return d;
  }
  std::vector<std::uint8_t> ConfigurationDescriptor() const {
    // Only the configuration header is returned, with an interface count of 0 for a device without
    // a bulk spec. Interface and pipe details come from QueryInterfaceSettings and QueryPipe.
    const auto interfaces = static_cast<std::uint8_t>(spec.bulk ? spec.bulk->interfaces.size() : 0);
    return {kConfigurationDescriptorLength, kConfigurationDescriptorType, 32, 0, interfaces, 1, 0, 0x80, 250};
  }
};

namespace {

// Marks a direction busy for the length of one transfer; counts overlaps.
class DirectionGuard {
 public:
  // Both the constructor and the destructor touch the flag without locking, so the device's mutex
  // must be held at each. The flag stays set while a wait releases that mutex, which is how a
  // second transfer on the handle is noticed.
  DirectionGuard(bool& busy, DeviceStats& stats) : busy_(busy) {
    if (busy_) {
      ++stats.overlapViolations;
      return;
    }
    busy_ = true;
    owned_ = true;
  }
  ~DirectionGuard() {
    // A refused guard must not clear the flag, or it would end the claim of the transfer still
    // running.
    if (owned_) busy_ = false;
  }
  bool owned() const { return owned_; }

 private:
  bool& busy_;
  bool owned_ = false;
};

// Holds its own copy of the collection, so GetCaps works without the device, even after an unplug.
class SimPreparsed final : public HidPreparsedData {
 public:
  explicit SimPreparsed(HidCollectionSpec collection) : collection_(std::move(collection)) {}
  HidCollectionSpec collection_;
};

// One open HID collection. The handle keeps the device's state alive, and apart from the handle
// value and GetCaps its calls report kDeviceNotConnected once the device is unplugged.
class SimHidDevice final : public HidDevice {
 public:
  SimHidDevice(std::shared_ptr<DeviceState> device, std::size_t collection)
      : device_(std::move(device)), collection_(collection), handle_(NextHandle()) {}

  std::int64_t HandleValue() const override { return handle_; }

  Win32Error GetPreparsedData(std::unique_ptr<HidPreparsedData>& out) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    out = std::make_unique<SimPreparsed>(device_->spec.hidCollections[collection_]);
    return err::kOk;
  }
  Win32Error GetAttributes(HidAttributes& out) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    out.vendorId = device_->spec.vendorId;
    out.productId = device_->spec.productId;
    out.versionNumber = 0x0100;
    return err::kOk;
  }
  std::uint32_t GetCaps(const HidPreparsedData& preparsed, HidCaps& out) override {
    // Data made by another implementation fails the cast and is refused instead of being misread.
    const auto* sim = dynamic_cast<const SimPreparsed*>(&preparsed);
    if (sim == nullptr) return kHidpStatusInvalidPreparsedData;
    out.usagePage = sim->collection_.usagePage;
    out.usage = sim->collection_.usage;
    out.inputReportByteLength = 64;
    out.outputReportByteLength = 64;
    out.featureReportByteLength = 64;
    return kHidpStatusSuccess;
  }

  Win32Error ReadInterrupt(std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                           std::size_t& transferred) override {
    transferred = 0;
    std::unique_lock<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    // Declared after the lock, so it is destroyed first and clears the flag while the mutex is
    // still held.
    DirectionGuard guard(reading_, device_->stats);
    if (!guard.owned()) return err::kInvalidParameter;
    std::vector<std::uint8_t> report;
    const Win32Error result =
        device_->WaitForInLocked(lock, false, collection_, timeoutMs, err::kOperationAborted, report);
    if (result != err::kOk) return result;
    // The report has already left the queue, so whatever does not fit is lost: a 64-byte report
    // read into 8 bytes drops the other 56.
    transferred = std::min(length, report.size());
    std::copy_n(report.begin(), transferred, buffer);
    return err::kOk;
  }

  Win32Error WriteInterrupt(const std::uint8_t* buffer, std::size_t length,
                            std::uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    DirectionGuard guard(writing_, device_->stats);
    if (!guard.owned()) return err::kInvalidParameter;
    // The length test comes first because the report id is read from byte 0.
    if (length == 0 || !device_->KnowsReport(collection_, buffer[0])) return err::kInvalidParameter;
    // A stalled write returns before delivery, so it is neither recorded nor seen by the
    // responder.
    if (device_->faults.writeTimeout) return device_->StallLocked(lock, timeoutMs, err::kOperationAborted);
    // Passing true for `relock` gets the mutex back even when no reply came, as the guard above
    // must clear writing_ under it.
    device_->DeliverLocked(lock, TransferKind::InterruptOut, collection_, buffer, length, false, collection_,
                           true);
    return device_->present ? err::kOk : err::kDeviceNotConnected;
  }

  // Never waits. With nothing queued it succeeds and returns the report id followed by zeros, so a
  // caller polls until a real reply shows up.
  Win32Error GetFeature(std::uint8_t* buffer, std::size_t length) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    if (length == 0 || !device_->KnowsReport(collection_, buffer[0])) return err::kInvalidParameter;
    auto& queue = device_->hidIn[collection_];
    if (device_->faults.readTimeout) {
      // A feature report holds one report, the newest the device made:
      // what the reply held back hands out once it lifts is that one, not
      // every reply made while it lasted.
      if (queue.size() > 1) queue.erase(queue.begin(), queue.end() - 1);
      device_->MissedLocked(!queue.empty());
      return err::kSemTimeout;
    }
    // Byte 0 keeps the requested id until a reply is copied over it. A reply shorter than the
    // buffer leaves zeros behind it, not old contents.
    std::fill(buffer + 1, buffer + length, std::uint8_t{0});
    if (!queue.empty()) {
      // Kept so that repeatLastReport can serve the same report again when the queue is empty. It
      // belongs to this handle, so another handle does not see it.
      lastFeature_ = std::move(queue.front());
      queue.pop_front();
      std::copy_n(lastFeature_.begin(), std::min(length, lastFeature_.size()), buffer);
    } else if (device_->faults.repeatLastReport && !lastFeature_.empty()) {
      std::copy_n(lastFeature_.begin(), std::min(length, lastFeature_.size()), buffer);
    }
    return err::kOk;
  }

  // A write time-out fails at once, as this call has no time limit to wait out. Replies go to the
  // queue that GetFeature and ReadInterrupt share.
  Win32Error SetFeature(const std::uint8_t* buffer, std::size_t length) override {
    std::unique_lock<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    if (length == 0 || !device_->KnowsReport(collection_, buffer[0])) return err::kInvalidParameter;
    if (device_->faults.writeTimeout) return err::kSemTimeout;
    device_->DeliverLocked(lock, TransferKind::SetFeature, collection_, buffer, length, false, collection_,
                           false);
    // The lock may have been released by now, which is why `present` is atomic. An unplug during
    // the responder's run shows here.
    return device_->present ? err::kOk : err::kDeviceNotConnected;
  }

 private:
  std::shared_ptr<DeviceState> device_;
  // The last feature report read through this handle (guarded by the
  // device's mutex; FaultPlan::repeatLastReport).
  std::vector<std::uint8_t> lastFeature_;
  // Index into both the spec's collections and hidIn, which Plug makes the same size.
  std::size_t collection_;
  std::int64_t handle_;
  bool reading_ = false;  // guarded by device_->mutex
  bool writing_ = false;  // guarded by device_->mutex
};

// Carries the device from OpenPath to Initialize, which casts the file back to this type to reach
// it.
class SimDeviceFile final : public DeviceFile {
 public:
  explicit SimDeviceFile(std::shared_ptr<DeviceState> device)
      : device_(std::move(device)), handle_(NextHandle()) {}
  std::int64_t HandleValue() const override { return handle_; }
  const std::shared_ptr<DeviceState>& device() const { return device_; }

 private:
  std::shared_ptr<DeviceState> device_;
  std::int64_t handle_;
};

// One interface of an open bulk device. Interface 0 comes from Initialize and hands out the
// others; all share the device's state and hold the file, so it stays alive as long as any of
// them.
class SimWinUsbInterface final : public WinUsbInterface {
 public:
  SimWinUsbInterface(std::shared_ptr<DeviceState> device, std::shared_ptr<DeviceFile> file, std::size_t index)
      : device_(std::move(device)),
        file_(std::move(file)),
        index_(index),
        handle_(static_cast<std::uint64_t>(NextHandle())) {}

  std::uint64_t HandleValue() const override { return handle_; }

  Win32Error GetDescriptor(std::uint8_t type, std::uint8_t /*index*/, std::uint16_t /*languageId*/,
                           std::size_t length, std::vector<std::uint8_t>& out) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    if (type == kDeviceDescriptorType) {
      out = device_->DeviceDescriptor();
    } else if (type == kConfigurationDescriptorType) {
      out = device_->ConfigurationDescriptor();
    } else {
      return err::kInvalidParameter;
    }
    // A shorter request gets the first bytes only and still succeeds.
    if (out.size() > length) out.resize(length);
    return err::kOk;
  }

  std::shared_ptr<WinUsbInterface> GetAssociatedInterface(std::uint8_t index, Win32Error& error) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    if (!device_->present) {
      error = err::kDeviceNotConnected;
      return nullptr;
    }
    // Index 0 means interface 1. With three interfaces, 0 and 1 give interfaces 1 and 2, and 2
    // ends the walk with kNoMoreItems. Adding in size_t keeps index 255 from wrapping to 0.
    const std::size_t target = std::size_t{index} + 1;
    if (index_ != 0 || target >= Interfaces().size()) {
      error = err::kNoMoreItems;
      return nullptr;
    }
    error = err::kOk;
    return std::make_shared<SimWinUsbInterface>(device_, file_, target);
  }

  Win32Error QueryInterfaceSettings(std::uint8_t alternateSetting, UsbInterfaceDescriptor& out) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    const auto& settings = Interfaces()[index_].settings;
    // Callers can count the settings upwards until this error appears.
    if (alternateSetting >= settings.size()) return err::kNoMoreItems;
    out = UsbInterfaceDescriptor{};
    out.bInterfaceNumber = static_cast<std::uint8_t>(index_);
    out.bAlternateSetting = alternateSetting;
    out.bNumEndpoints = static_cast<std::uint8_t>(settings[alternateSetting].pipes.size());
    return err::kOk;
  }

  Win32Error QueryPipe(std::uint8_t alternateSetting, std::uint8_t pipeIndex, PipeInformation& out) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    const auto& settings = Interfaces()[index_].settings;
    if (alternateSetting >= settings.size() || pipeIndex >= settings[alternateSetting].pipes.size()) {
      return err::kNoMoreItems;
    }
    const PipeSpec& pipe = settings[alternateSetting].pipes[pipeIndex];
    out.pipeType = pipe.type;
    out.pipeId = pipe.pipeId;
    out.maximumPacketSize = pipe.maxPacketSize;
    out.interval = 0;
    return err::kOk;
  }

  // The pipe id is ignored because the device has one IN queue. Unlike HID reads there is no
  // overlap guard, so two reads may wait together and each frame goes to one of them.
  Win32Error ReadPipe(std::uint8_t /*pipeId*/, std::uint8_t* buffer, std::size_t length,
                      std::uint32_t timeoutMs, std::size_t& transferred) override {
    transferred = 0;
    std::unique_lock<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    std::vector<std::uint8_t> data;
    // A bulk time-out is reported as kSemTimeout, where an interrupt read reports
    // kOperationAborted.
    const Win32Error result = device_->WaitForInLocked(lock, true, 0, timeoutMs, err::kSemTimeout, data);
    if (result != err::kOk) return result;
    // As with HID reads, the part of the frame beyond the buffer is dropped, not kept for the next
    // read.
    transferred = std::min(length, data.size());
    std::copy_n(data.begin(), transferred, buffer);
    return err::kOk;
  }

  Win32Error WritePipe(std::uint8_t pipeId, const std::uint8_t* buffer, std::size_t length,
                       std::uint32_t timeoutMs, std::size_t& transferred) override {
    transferred = 0;
    std::unique_lock<std::mutex> lock(device_->mutex);
    if (!device_->present) return err::kDeviceNotConnected;
    if (device_->faults.writeTimeout) return device_->StallLocked(lock, timeoutMs, err::kSemTimeout);
    // The pipe id is recorded as the transfer's function, so a responder can tell pipes apart; the
    // replies all go to the one bulk queue.
    device_->DeliverLocked(lock, TransferKind::BulkOut, pipeId, buffer, length, true, 0, false);
    if (!device_->present) return err::kDeviceNotConnected;
    // Set only on success, so a failed write reports 0 bytes even if the responder has already
    // seen the frame.
    transferred = length;
    return err::kOk;
  }

  // Only counts the call. A read blocked on the device is not woken and queued frames stay.
  Win32Error AbortPipe(std::uint8_t /*pipeId*/) override {
    std::lock_guard<std::mutex> lock(device_->mutex);
    ++device_->stats.pipeAborts;
    return device_->present ? err::kOk : err::kDeviceNotConnected;
  }

 private:
  // Requires a bulk spec. That holds because Resolve returns a device for a bulk path only if it
  // has one.
  const std::vector<BulkInterfaceSpec>& Interfaces() const { return device_->spec.bulk->interfaces; }

  std::shared_ptr<DeviceState> device_;
  std::shared_ptr<DeviceFile> file_;
  std::size_t index_;
  std::uint64_t handle_;
};

// One snapshot element of an interface set.
struct SetEntry {
  // Empty for the cameras listed by setup class, which have no interface path.
  std::wstring path;
  // Empty for host controllers, which are not devices of the bus.
  std::weak_ptr<DeviceState> device;
  std::array<std::uint8_t, kGuidWireSize> containerId{};
  std::wstring instanceId;
};

// A set of the simulated bus: a container id the device was told to keep
// unreadable is not found.
class SimInterfaceSet final : public SnapshotSet<SetEntry> {
 public:
  using SnapshotSet<SetEntry>::SnapshotSet;

  Win32Error ReadProperty(std::uint32_t index, DeviceProperty key, std::size_t bufferBytes,
                          std::vector<std::uint8_t>& raw) override {
    // An index past the end is left to the base class to report.
    if (index < Elements().size() && key == DeviceProperty::ContainerId) {
      // The fault is looked up at each query, so setting it after the set was opened still takes
      // effect. Controllers have no device to lock and fall through.
      if (auto device = Elements()[index].device.lock()) {
        std::lock_guard<std::mutex> lock(device->mutex);
        if (device->faults.containerIdUnreadable) return err::kNotFound;
      }
    }
    return SnapshotSet<SetEntry>::ReadProperty(index, key, bufferBytes, raw);
  }
};

}  // namespace

// Used for listing controllers and for comparing in OpenNode, so both sides agree on the path.
std::wstring ControllerPath(std::size_t controller) {
  return L"\\\\?\\pci#ven_8086&dev_a36d#3&11583659&0&" + std::to_wstring(controller) + L"#" +
         GuidToWideString(hub::kHostControllerInterfaceClass);
}

Bus& Bus::Instance() {
  static NoDestructor<Bus> bus;  // never destroyed: handles may outlive static teardown
  return *bus;
}

// Builds the device completely before listing it, then announces it. By the time listeners hear of
// it, an enumeration already finds it.
Bus::DeviceId Bus::Plug(DeviceSpec spec, Responder responder) {
  auto device = std::make_shared<DeviceState>();
  device->spec = std::move(spec);
  device->responder = std::make_shared<const Responder>(std::move(responder));
  // Reads index this list by collection without a check, so it must have one queue per collection
  // from the start.
  device->hidIn.resize(device->spec.hidCollections.size());
  if (device->spec.camera) device->spec.camera->SetPresent(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device->id = nextId_++;
    devices_[device->id] = device;
    // This second list keeps the device after Unplug, so its written frames, counters and paths
    // can still be asked for.
    history_[device->id] = device;
  }
  // Sent after mutex_ is released, so an observer may call back into the bus.
  NotifyDevice(device->spec, devices::kDbtDeviceArrival);
  NotifyPresence(device->spec, true);
  return device->id;
}

// Returns false for an unknown id or one already unplugged. Handles stay valid objects, but their
// reads and writes now fail.
bool Bus::Unplug(DeviceId id) {
  std::shared_ptr<DeviceState> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    device = it->second;
    // Erasing under the lock decides which of two concurrent calls goes on, so the removal is
    // announced once.
    devices_.erase(it);
  }
  if (device->spec.camera) device->spec.camera->SetPresent(false);
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    device->present = false;
    // Empties the queues but keeps their number, because a woken reader may still index the list.
    device->hidIn.assign(device->hidIn.size(), {});
    device->bulkIn.clear();
    device->changed.notify_all();
  }
  NotifyDevice(device->spec, devices::kDbtDeviceRemoveComplete);
  NotifyPresence(device->spec, false);
  return true;
}

void Bus::UnplugAll() {
  std::vector<DeviceId> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The ids are copied first, since Unplug takes mutex_ itself and erases from the map being
    // walked.
    for (const auto& entry : devices_) ids.push_back(entry.first);
  }
  for (DeviceId id : ids) Unplug(id);
  ResetHubTree();
}

void Bus::SetPresenceObserver(PresenceObserver observer) {
  std::lock_guard<std::mutex> lock(sideMutex_);
  presenceObserver_ = std::move(observer);
}

void Bus::NotifyPresence(const DeviceSpec& spec, bool present) {
  PresenceObserver observer;
  {
    std::lock_guard<std::mutex> lock(sideMutex_);
    // The observer is copied and called without the lock, so it may itself use functions that take
    // sideMutex_. One replaced at that moment can still get this last call.
    observer = presenceObserver_;
  }
  if (observer) observer(spec, present);
}

std::vector<std::pair<Bus::DeviceId, DeviceSpec>> Bus::PresentSpecs() const {
  std::vector<std::pair<DeviceId, DeviceSpec>> specs;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, device] : devices_) specs.emplace_back(id, device->spec);
  return specs;
}

// Searches the history, so unplugged devices are found too; IsPresent is the function that tells
// them apart. Unknown ids give null.
std::shared_ptr<DeviceState> Bus::Find(DeviceId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = history_.find(id);
  return it == history_.end() ? nullptr : it->second;
}

void Bus::SetResponder(DeviceId id, Responder responder) {
  if (auto device = Find(id)) {
    std::lock_guard<std::mutex> lock(device->mutex);
    // Applies from the next write on; a write already being answered finishes with the old
    // responder.
    device->responder = std::make_shared<const Responder>(std::move(responder));
  }
}

void Bus::SetFaults(DeviceId id, FaultPlan faults) {
  if (auto device = Find(id)) {
    std::lock_guard<std::mutex> lock(device->mutex);
    // Replaces the whole plan, so faults not named in the new one are gone.
    device->faults = std::move(faults);
    device->missedReads = 0;
    // Wakes blocked reads, so a reply held back until now is delivered at once when the new plan
    // has no read time-out.
    device->changed.notify_all();
  }
}

// Queues an unasked-for reply, subject to the same reply faults as a responder's. Nothing happens
// for an unknown or unplugged device.
void Bus::QueueReply(DeviceId id, bool bulk, std::size_t function, std::vector<std::uint8_t> bytes) {
  if (auto device = Find(id)) {
    std::lock_guard<std::mutex> lock(device->mutex);
    if (device->present) device->QueueLocked(bulk, function, std::move(bytes));
  }
}

std::vector<Transfer> Bus::Written(DeviceId id) const {
  if (auto device = Find(id)) {
    std::lock_guard<std::mutex> lock(device->mutex);
    return device->written;
  }
  return {};
}

DeviceStats Bus::Stats(DeviceId id) const {
  if (auto device = Find(id)) {
    std::lock_guard<std::mutex> lock(device->mutex);
    return device->stats;
  }
  return {};
}

bool Bus::IsPresent(DeviceId id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.count(id) != 0;
}

std::wstring Bus::HidPath(DeviceId id, std::size_t collection) const {
  auto device = Find(id);
  return device ? device->HidPath(collection) : std::wstring();
}

std::wstring Bus::BulkPath(DeviceId id) const {
  auto device = Find(id);
  return device ? device->BulkPath() : std::wstring();
}

// Lists what is plugged at this moment. A class the bus does not know gives an empty set, not an
// error.
std::unique_ptr<DeviceInterfaceSet> Bus::OpenPresentInterfaces(const Guid& interfaceClass,
                                                               Win32Error& error) {
  std::vector<SetEntry> entries;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, device] : devices_) {
    const auto container = ToWireBytes(device->spec.containerId);
    if (interfaceClass == kHidInterfaceClass) {
      for (std::size_t c = 0; c < device->spec.hidCollections.size(); ++c) {
        entries.push_back(SetEntry{device->HidPath(c), device, container, device->InstanceId()});
      }
    } else if (interfaceClass == kBulkInterfaceClass) {
      if (device->spec.bulk) {
        entries.push_back(SetEntry{device->BulkPath(), device, container, device->InstanceId()});
      }
    } else if (interfaceClass == kUsbDeviceInterfaceClass) {
      entries.push_back(SetEntry{device->DevicePath(), device, container, device->InstanceId()});
    }
  }
  if (interfaceClass == hub::kHostControllerInterfaceClass) {
    // Taken while mutex_ is held; this is the order other code must follow when it needs both.
    std::lock_guard<std::mutex> side(sideMutex_);
    for (std::size_t c = 0; c < controllers_.size(); ++c) {
      entries.push_back(
          SetEntry{ControllerPath(c), {}, {}, L"PCI\\VEN_8086&DEV_A36D\\3&11583659&0&" + std::to_wstring(c)});
    }
  }
  error = err::kOk;
  return std::make_unique<SimInterfaceSet>(std::move(entries), SnapshotListing::Interfaces);
}

// Finds cameras only. Each is listed under the imaging or the camera class, as its spec says,
// never under both.
std::unique_ptr<DeviceInterfaceSet> Bus::OpenPresentOfSetupClass(const Guid& setupClass, Win32Error& error) {
  std::vector<SetEntry> entries;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, device] : devices_) {
    const auto& camera = device->spec.camera;
    if (!camera) continue;
    const Guid& cls = camera->Spec().imagingClass ? camera::kImagingSetupClass : camera::kCameraSetupClass;
    if (cls != setupClass) continue;
    entries.push_back(
        SetEntry{std::wstring(), device, ToWireBytes(device->spec.containerId), device->CameraInstanceId()});
  }
  error = err::kOk;
  return std::make_unique<SimInterfaceSet>(std::move(entries), SnapshotListing::DevicesOnly);
}

HResult Bus::EnumerateVideoInputs(std::vector<std::shared_ptr<camera::VideoInput>>& out) {
  std::vector<std::pair<std::shared_ptr<camera::sim::Camera>, std::wstring>> cameras;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, device] : devices_) {
      if (device->spec.camera) cameras.emplace_back(device->spec.camera, device->VideoInputPath());
    }
  }
  // Runs on copies after the lock is released, so the camera code is not called under mutex_.
  // Results are appended, and what `out` held before stays.
  for (auto& [camera, path] : cameras) out.push_back(camera->MakeVideoInput(path));
  return hr::kOk;
}

// Finds the plugged device whose path equals the given one, then applies its open faults.
// `function` is set only for a HID path, to the index of the collection that matched.
std::shared_ptr<DeviceState> Bus::Resolve(const std::wstring& path, bool bulk, std::size_t& function,
                                          Win32Error& error) {
  std::shared_ptr<DeviceState> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, device] : devices_) {
      if (bulk) {
        if (device->spec.bulk && device->BulkPath() == path) found = device;
      } else {
        for (std::size_t c = 0; c < device->spec.hidCollections.size(); ++c) {
          if (device->HidPath(c) == path) {
            found = device;
            function = c;
          }
        }
      }
      if (found) break;
    }
  }
  if (!found) {
    error = err::kFileNotFound;
    return nullptr;
  }
  bool vanish = false;
  {
    std::lock_guard<std::mutex> lock(found->mutex);
    // Vanishing takes precedence over a refused open.
    vanish = found->faults.vanishOnOpen;
    // With hidOpenFailsAt at 1, collection 0 opens and collection 1 is refused; for a bulk path a
    // single flag decides.
    const bool openFails = bulk ? found->faults.bulkOpenFails
                                : (found->faults.hidOpenFailsAt && *found->faults.hidOpenFailsAt == function);
    if (!vanish && openFails) {
      error = err::kAccessDenied;
      return nullptr;
    }
    // Counts only opens that succeed.
    if (!vanish) ++found->stats.opens;
  }
  if (vanish) {
    // Called after the device's lock is released, because Unplug takes it. The caller sees a
    // missing path, as if the device had gone between listing and opening.
    Unplug(found->id);
    error = err::kFileNotFound;
    return nullptr;
  }
  error = err::kOk;
  return found;
}

std::shared_ptr<HidDevice> Bus::Open(const std::wstring& path, Win32Error& error) {
  std::size_t collection = 0;
  auto device = Resolve(path, false, collection, error);
  if (!device) return nullptr;
  return std::make_shared<SimHidDevice>(std::move(device), collection);
}

// Only bulk interface paths open here; a HID path is reported as not found. Access and flags have
// no effect.
std::shared_ptr<DeviceFile> Bus::OpenPath(const std::wstring& path, std::uint32_t /*access*/,
                                          std::uint32_t /*flags*/, Win32Error& error) {
  std::size_t unused = 0;
  auto device = Resolve(path, true, unused, error);
  if (!device) return nullptr;
  return std::make_shared<SimDeviceFile>(std::move(device));
}

std::shared_ptr<WinUsbInterface> Bus::Initialize(const std::shared_ptr<DeviceFile>& file, Win32Error& error) {
  // A null file or one from another implementation fails the cast and is reported as an invalid
  // handle.
  auto sim = std::dynamic_pointer_cast<SimDeviceFile>(file);
  if (!sim) {
    error = err::kInvalidHandle;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(sim->device()->mutex);
    if (!sim->device()->present) {
      error = err::kDeviceNotConnected;
      return nullptr;
    }
  }
  error = err::kOk;
  // Starts at interface 0, the only one from which GetAssociatedInterface reaches the rest.
  return std::make_shared<SimWinUsbInterface>(sim->device(), file, 0);
}

}  // namespace bexlon::platform::usb::sim
