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
#include "network/physical/ProductFilter.h"
#include "platform/camera/CameraProducts.h"

namespace bexlon::network::physical {

// Keeps the connections it has reported and turns bursts of change notices
// into one enumeration and one added or removed event per changed connection.
//
// Pacing: every enumeration (walk) follows a debounce pause that began after
// the walk before it ended, so walks come at most once per debounce plus
// walk time, however fast notices come (a device of any maker that sends a
// steady stream of uevents). A notice that finds no job waiting, with the
// queue idle or a walk running, queues the pause and then a refresh; one that
// finds a pause or a refresh waiting queues a refresh only, and every refresh
// but the last one waiting returns at once. So the last notice of a stream is
// always followed by a walk, one pause (and the walk running then) later.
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
// it; so does a class derived from a concrete monitor. A monitor with a
// thread of its own besides these (the USB monitor's listener) overrides
// Shutdown to end that thread too, so that nothing of it runs on while a
// derived monitor is being destroyed. The debounce pause ends early on
// Shutdown.
class ConnectionMonitor : public utilities::event::Monitor<ConnectionState> {
 public:
  static constexpr std::chrono::milliseconds kDefaultDebounce{500};

  ~ConnectionMonitor() override;

  // Adds each pair to the monitor's product filter (removes, for each pair,
  // the earliest equal one) and schedules one refresh, so that matching
  // devices appear (vanish). Monitors without a filter ignore them.
  virtual void AddProductFilters(const std::vector<ProductFilter>& /*pairs*/) {}
  virtual void RemoveProductFilters(const std::vector<ProductFilter>& /*pairs*/) {}
  void AddProductFilter(ProductFilter pair) { AddProductFilters({pair}); }
  void RemoveProductFilter(ProductFilter pair) { RemoveProductFilters({pair}); }
  // Queues a refresh: a debounce pause first when no job is waiting (see
  // Pacing above).
  virtual void ScheduleRefresh();
  // The connections present now, each a new object with its channels.
  virtual std::vector<std::shared_ptr<Connection>> EnumerateConnections() = 0;

  // Reconciliation against a fresh enumeration; see the .cpp for the rules.
  void PublishRemoved(std::vector<std::shared_ptr<Connection>>& fresh);
  void PublishAdded(std::vector<std::shared_ptr<Connection>>& fresh);

  // Replaces the known list (the owner's own first enumeration).
  void SetKnownConnections(std::vector<std::shared_ptr<Connection>> known);
  // Drops `connection` itself (not another of its name) from the known list,
  // without an event: an enumeration that finds its name again reports it
  // added. False when it is not known (gone, or replaced since).
  bool ForgetConnection(const std::shared_ptr<Connection>& connection);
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
  virtual void Shutdown();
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
// The filter is registered with the camera family's product registry
// (platform/camera/CameraProducts.h) from construction to destruction, so
// that the cameras of the products it accepts, as it changes, may be opened
// and asked; the destructor unregisters it before the filter goes.
//
// Threading: the filter may change on any thread while an enumeration reads
// it on the worker; the list is guarded and Filters() returns a copy.
class BaseUsbConnectionMonitor : public ConnectionMonitor {
 public:
  ~BaseUsbConnectionMonitor() override;

  void AddProductFilters(const std::vector<ProductFilter>& pairs) override;
  // Removes the earliest equal pair of each (later equal ones stay);
  // schedules a refresh whether or not one was removed.
  void RemoveProductFilters(const std::vector<ProductFilter>& pairs) override;

  std::vector<ProductFilter> Filters() const { return filters_.Pairs(); }
  bool Accepts(const ProductFilter& pair) const { return filters_.Contains(pair); }

 protected:
  explicit BaseUsbConnectionMonitor(std::vector<ProductFilter> filters,
                                    std::chrono::milliseconds debounce = kDefaultDebounce);

 private:
  ProductFilterList filters_;
  const platform::camera::ProductRegistration cameraProducts_;
};

}  // namespace bexlon::network::physical
