#include "network/physical/ConnectionMonitor.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "Utilities/logging/TraceAgent.h"

namespace bexlon::network::physical {

using utilities::logging::g_traceAgent;

ConnectionMonitor::ConnectionMonitor(ConnectionType type, std::chrono::milliseconds debounce)
    : type_(type),
      debounce_(debounce),
      listeningFuture_(listening_.get_future().share()),
      jobs_(std::make_unique<utilities::TaskQueue>()) {}

ConnectionMonitor::~ConnectionMonitor() { Shutdown(); }

void ConnectionMonitor::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    shuttingDown_ = true;
  }
  pauseWake_.notify_all();
  Stop();
  std::unique_ptr<utilities::TaskQueue> jobs;
  {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    jobs = std::move(jobs_);
  }
  jobs.reset();  // joins the worker after the running job, drops the rest
}

void ConnectionMonitor::SignalListening() {
  std::call_once(listeningOnce_, [this] { listening_.set_value(); });
}

void ConnectionMonitor::ScheduleRefresh() {
  std::lock_guard<std::mutex> lock(jobsMutex_);
  if (!jobs_) return;
  utilities::TaskQueue* queue = jobs_.get();
  // A notice that finds no job waiting (the queue idle, or a walk running)
  // queues a pause before its refresh, so that a walk always follows a whole
  // pause, however fast notices come. One that finds a pause or a refresh
  // waiting adds a refresh only: the burst's last refresh does the walk.
  if (queue->PendingCount() == 0) queue->Push([this] { Pause(); });
  queue->Push([this, queue] { Refresh(*queue); });
}

bool ConnectionMonitor::WaitUntilIdleForTesting(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(jobsMutex_);
      // Pending first: a job is marked busy as it is taken, so an empty queue
      // followed by an idle worker means nothing is left to run.
      if (!jobs_ || (jobs_->PendingCount() == 0 && !jobs_->IsBusy())) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ConnectionMonitor::Pause() {
  const auto until = std::chrono::steady_clock::now() + debounce_;
  std::unique_lock<std::mutex> lock(pauseMutex_);
  pauseWake_.wait_until(lock, until, [this] { return shuttingDown_; });
}

void ConnectionMonitor::Refresh(utilities::TaskQueue& queue) {
  if (queue.PendingCount() != 0) return;  // the last refresh of a burst does the work
  try {
    std::vector<std::shared_ptr<Connection>> fresh = EnumerateConnections();
    PublishRemoved(fresh);
    PublishAdded(fresh);
  } catch (const std::exception& e) {
    g_traceAgent.Trace(utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
                       "Connection refresh failed: %s", std::string(e.what()));
  }
}

// Walks the known list from the front. A known connection whose name is
// missing from `fresh` is removed and reported removed. One whose name is
// present with another channel count, whose channels reach other plugs than
// the fresh one's (the device was unplugged and plugged again since the walk
// before: the known channels hold the nodes of a plug that has gone), or
// that described no device while the fresh one does (a mock file rewritten),
// is dropped silently: PublishAdded then reports the fresh object as added,
// and the device core puts it in the place of the one of its name. Equal
// ones stay, and so does one that led to a device while the fresh one
// describes none: the device keeps its connection.
void ConnectionMonitor::PublishRemoved(std::vector<std::shared_ptr<Connection>>& fresh) {
  std::size_t index = 0;
  for (;;) {
    std::shared_ptr<Connection> gone;
    {
      std::lock_guard<std::mutex> lock(knownMutex_);
      if (index >= known_.size()) break;
      const std::shared_ptr<Connection>& known = known_[index];
      auto match = std::find_if(fresh.begin(), fresh.end(), [&](const std::shared_ptr<Connection>& f) {
        return f && SameName(*f, *known);
      });
      if (match == fresh.end()) {
        gone = known;
        known_.erase(known_.begin() + static_cast<std::ptrdiff_t>(index));
      } else if (known->GetChannelCount() != (*match)->GetChannelCount() ||
                 known->Plugs() != (*match)->Plugs() ||
                 (known->DescribesNoDevice() && !(*match)->DescribesNoDevice())) {
        known_.erase(known_.begin() + static_cast<std::ptrdiff_t>(index));
        continue;
      } else {
        ++index;
        continue;
      }
    }
    publisher.Publish(ConnectionState{gone, false, true});
  }
}

// Moves every fresh connection whose name is not known into the known list
// and reports it added; a fresh duplicate of a known name is left behind.
void ConnectionMonitor::PublishAdded(std::vector<std::shared_ptr<Connection>>& fresh) {
  for (auto& candidate : fresh) {
    if (!candidate) continue;
    std::shared_ptr<Connection> added;
    {
      std::lock_guard<std::mutex> lock(knownMutex_);
      const bool known = std::any_of(known_.begin(), known_.end(), [&](const std::shared_ptr<Connection>& k) {
        return SameName(*k, *candidate);
      });
      if (known) continue;
      added = candidate;
      known_.push_back(std::move(candidate));
      candidate.reset();
    }
    publisher.Publish(ConnectionState{added, true, false});
  }
}

void ConnectionMonitor::SetKnownConnections(std::vector<std::shared_ptr<Connection>> known) {
  known.erase(std::remove(known.begin(), known.end(), nullptr), known.end());
  std::lock_guard<std::mutex> lock(knownMutex_);
  known_ = std::move(known);
  knownListSet_ = true;
}

bool ConnectionMonitor::ForgetConnection(const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> lock(knownMutex_);
  const auto known = std::find(known_.begin(), known_.end(), connection);
  if (known == known_.end()) return false;
  known_.erase(known);
  return true;
}

bool ConnectionMonitor::KnownListSet() const {
  std::lock_guard<std::mutex> lock(knownMutex_);
  return knownListSet_;
}

std::vector<std::shared_ptr<Connection>> ConnectionMonitor::KnownConnections() const {
  std::lock_guard<std::mutex> lock(knownMutex_);
  return known_;
}

BaseUsbConnectionMonitor::BaseUsbConnectionMonitor(std::vector<ProductFilter> filters,
                                                   std::chrono::milliseconds debounce)
    : ConnectionMonitor(ConnectionType::Usb, debounce),
      filters_(filters),
      cameraProducts_(
          platform::camera::RegisterProducts([this](std::uint16_t vendorId, std::uint16_t productId) {
            return filters_.Contains(ProductFilter{vendorId, productId});
          })) {}

BaseUsbConnectionMonitor::~BaseUsbConnectionMonitor() {
  // No test of the filter runs once this returns.
  platform::camera::UnregisterProducts(cameraProducts_);
}

void BaseUsbConnectionMonitor::AddProductFilters(const std::vector<ProductFilter>& pairs) {
  filters_.Add(pairs);
  ScheduleRefresh();
}

void BaseUsbConnectionMonitor::RemoveProductFilters(const std::vector<ProductFilter>& pairs) {
  filters_.Remove(pairs);
  ScheduleRefresh();
}

}  // namespace bexlon::network::physical
