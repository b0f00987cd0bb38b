#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "Utilities/TaskQueue.h"
#include "Utilities/event/Monitor.h"
#include "network/physical/Connection.h"
#include "network/physical/ConnectionState.h"
#include "network/physical/ConnectionType.h"

namespace bexlon::network::physical {

// One vendor and product pair a monitor accepts.
struct ProductFilter {
  std::uint32_t vendorId = 0;
  std::uint32_t productId = 0;
};

inline bool operator==(const ProductFilter& a, const ProductFilter& b) {
  return a.vendorId == b.vendorId && a.productId == b.productId;
}

// Keeps the connections it has reported and turns bursts of change notices
// into one enumeration and one added or removed event per changed connection.
//
// Threading:
// - Every refresh runs on the monitor's own job queue, so every event is
//   published on that queue's worker thread, and enumerations never overlap.
// - ScheduleRefresh may be called from any thread.
// - The known list is guarded; SetKnownConnections is meant for the owner
//   before Start, while no refresh is queued.
// - Subscribers run on the worker; they may read KnownConnections but must
//   not destroy the monitor.
//
// Lifetime: a concrete monitor calls Shutdown() first in its destructor, so
// that no refresh (which calls its EnumerateConnections) and no Run outlives
// it. The debounce pause ends early on Shutdown.
class ConnectionMonitor : public utilities::event::Monitor<ConnectionState> {
 public:
  static constexpr std::chrono::milliseconds kDefaultDebounce{500};

  ~ConnectionMonitor() override;

  virtual void AddProductFilter(ProductFilter /*filter*/) {}
  virtual void RemoveProductFilter(ProductFilter /*filter*/) {}
  // Queues a refresh: a debounce pause first when the queue is idle.
  virtual void ScheduleRefresh();
  // The connections present now, each a new object with its channels.
  virtual std::vector<std::shared_ptr<Connection>> EnumerateConnections() = 0;

  // Reconciliation against a fresh enumeration; see the .cpp for the rules.
  void PublishRemoved(std::vector<std::shared_ptr<Connection>>& fresh);
  void PublishAdded(std::vector<std::shared_ptr<Connection>>& fresh);

  // Replaces the known list (the owner's own first enumeration).
  void SetKnownConnections(std::vector<std::shared_ptr<Connection>> known);
  // True once SetKnownConnections has been called.
  bool KnownListSet() const;
  std::vector<std::shared_ptr<Connection>> KnownConnections() const;

  // For tests: waits, at most `bound`, until no refresh is queued or
  // running; true when that happened. Notices that arrive meanwhile may
  // queue further work.
  bool WaitUntilIdleForTesting(std::chrono::milliseconds bound);

  ConnectionType Type() const { return type_; }
  // Fulfilled once the concrete monitor listens; nothing waits on it.
  std::shared_future<void> Listening() const { return listeningFuture_; }

 protected:
  explicit ConnectionMonitor(ConnectionType type, std::chrono::milliseconds debounce = kDefaultDebounce);

  // Stops the monitor thread and the job queue (waiting for a running
  // refresh). Idempotent.
  void Shutdown();
  void SignalListening();

  ConnectionType type_;

 private:
  void Pause();
  // Runs on `queue`'s worker; the queue outlives every job it runs.
  void Refresh(utilities::TaskQueue& queue);
  static bool SameName(const Connection& a, const Connection& b) { return a.name_ == b.name_; }

  const std::chrono::milliseconds debounce_;
  std::promise<void> listening_;
  std::shared_future<void> listeningFuture_;
  std::once_flag listeningOnce_;

  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
  bool shuttingDown_ = false;  // guarded by pauseMutex_

  mutable std::mutex knownMutex_;
  std::vector<std::shared_ptr<Connection>> known_;
  bool knownListSet_ = false;  // guarded by knownMutex_

  std::mutex jobsMutex_;
  std::unique_ptr<utilities::TaskQueue> jobs_;  // guarded by jobsMutex_
};

// The list of vendor and product pairs a USB monitor accepts.
//
// Threading: AddProductFilter and RemoveProductFilter may run on any thread
// while an enumeration reads the list through Filters() on the worker; the
// list is guarded and Filters() returns a copy.
class BaseUsbConnectionMonitor : public ConnectionMonitor {
 public:
  void AddProductFilter(ProductFilter filter) override;
  // Removes the first equal pair (later equal ones stay); schedules a
  // refresh whether or not one was removed.
  void RemoveProductFilter(ProductFilter filter) override;

  std::vector<ProductFilter> Filters() const;

 protected:
  explicit BaseUsbConnectionMonitor(std::vector<ProductFilter> filters,
                                    std::chrono::milliseconds debounce = kDefaultDebounce);

 private:
  mutable std::mutex filtersMutex_;
  std::vector<ProductFilter> filters_;
};

}  // namespace bexlon::network::physical
