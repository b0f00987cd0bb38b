// The configuration agent: runs one named property read or write of one
// device and hands exactly one Response to the caller's callback.
//
// Invoke picks the facade with protocol "quorlink", else "config", under the
// labels "hid-qlp", "hid", "uvc", "udp-qlp", "udp", "mock-qlp", "mock",
// "spi-qlp", "spi" (in that order); creates the command from the agent's
// registry with [firmware, facade, version, sequence, source 1, values];
// checks the command's context rule; runs Execute on the job thread; and
// re-issues the whole command (new command, next sequence number) until it
// succeeds or has failed six times. Configuration sequence numbers run
// 127, 0, 1, ... 127, 0; QLP ones 2, 3, ... 255, 2, in one count per
// transport channel (network::transport::SequenceCount, through
// Facade::Sequences) that every configuration agent sending over it shares,
// whichever facade it uses, so that an agent made after another (a device's agent
// after the identity probes') goes on from where the other left off instead
// of sending numbers whose replies to the other may still come. A command whose
// requests take several numbers (Command::SequencesTaken: microphone_eq's
// eight segments) moves the next number past all of them, so that the
// requests after it carry none whose late reply may still come. A write
// whose request a USB device took but whose answer the command's reads
// missed is not re-issued while that answer may still come: the command
// reads on for it first, once per try, and once per call while the device
// sends only reports that are not its answer (Command::Transact, late
// replies).
//
// Every failure reaches the callback as a Response, never as an exception:
// no facade ("ErrorTransport"), an unknown or refused name
// ("ErrorUnsupportedCommand"), a value out of bounds or a bad argument
// ("ErrorUnknownArgument"), a refused context ("ErrorInvalidCmdContext"), an
// Execute that throws (the KitError's status, else "ErrorTransport"), an
// attempt that does not complete within kAttemptTimeout ("ErrorTransport"),
// and an attempt for which no job thread could be started ("ErrorTransport",
// at once, sending nothing and leaving its sequence number unused).
//
// Threading: Invoke may be called from several threads at once; it blocks
// the caller until its callback has been called and has returned (also when
// the caller stopped waiting for an attempt that the job thread was just
// completing). Commands run one at a time on the job thread in the order
// their attempts were queued. Sequence numbers are taken under the count's
// lock (after the agent's own) when an attempt is queued, so overlapping
// callers, of this agent or another over the same transport, never send the
// same number.
// The callback runs on the job thread for exchanges and on the caller's
// thread for failures found before an exchange. The context cache is
// guarded.
//
// Lifetime: destroying the agent ends every Invoke that waits for an attempt
// at once: each caller receives one "ErrorTransport" response on its own
// thread ("The configuration agent was shut down before the command
// completed."), and no caller starts another attempt. The destructor waits
// (at most kTeardownWait) until every caller already inside Invoke has
// stopped using the agent object, and then for the job that is running, if
// any. Jobs and completions hold only the agent's shared state, so an
// exchange that ends during or after teardown touches nothing freed. Invoke
// must not be entered once destruction has begun, and the agent must not be
// destroyed from its own job thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/command/Invoker.h"

namespace bexlon::device::configuration {

inline constexpr std::int32_t kNoContextValue = 2147483647;
inline constexpr int kMaxAttempts = 6;
// The longest one attempt legitimately takes: a request and at most five
// replies read, each after a pause of at most 2 s (a room-dimensions write;
// 1 to 16 ms otherwise) and waiting at most 1 s for the transport, then at
// most a 4.5 s settling pause: under 20 s. Over HID, whose reads wait at
// most 300 ms, a write may then read on for a late reply
// (utilities::kLateReplyWaitMs, and the read in flight as it ends: 5.3 s),
// once per attempt, however many exchanges the attempt makes: at most 5 x
// 2.3 s + 5.3 s = 16.8 s for the long room-dimensions write, 1.6 s + 5.3 s
// + 4.5 s = 11.4 s for the one that settles, and 8 x 1.6 s + 5.3 s = 18.1 s
// for a microphone_eq write (eight segment exchanges of five reads each),
// still under 20 s.
inline constexpr std::chrono::seconds kLongestAttempt{20};
// The longest a property read or write legitimately takes through Invoke,
// its re-issued attempts included.
inline constexpr std::chrono::seconds kLongestExchange = kMaxAttempts * kLongestAttempt;

// The rule that restricts one command by the last known value of another
// property.
struct ContextRule {
  std::string contextProperty;
  int freeAccess = 0;  // 0: reads are free, 1: writes are free
  int disabled = 0;
  int requiredValue = kNoContextValue;
  int forbiddenValue = kNoContextValue;
  int cachedValue = kNoContextValue;

  // True when the rule refuses a write (`isWrite`) or a read: the access is
  // the restricted one, the rule is on, and the cached value fails the test:
  // with both values set, it differs from the required value and equals the
  // forbidden one; with one set, it differs from the required value or
  // equals the forbidden one; with none, it never fails.
  bool Refuses(bool isWrite) const;
};

class Agent : public protocol::Invoker {
 public:
  // Bound of one attempt's wait for its job (a generous multiple of the
  // longest exchange: five 2 s reads, or the 4.5 s room-dimensions pause).
  static constexpr std::chrono::seconds kAttemptTimeout{120};
  // Bound of teardown's wait for callers still inside Invoke (they only
  // finish a short step without the device).
  static constexpr std::chrono::seconds kTeardownWait{5};

  explicit Agent(std::int32_t product);
  // With a registry of the caller's choosing (tests, reduced command sets).
  Agent(std::int32_t product, command::CommandRegistry registry);
  ~Agent() override;

  using protocol::Invoker::Invoke;
  // Reads `name` (the values form with no values).
  void Invoke(const std::string& name, command::ResponseCallback callback) override;
  // Reads `name` when `values` is empty, else writes them. Returns after the
  // callback has been called.
  void Invoke(const std::string& name, const std::vector<int>& values,
              command::ResponseCallback callback) override;

  // The refusal with which Invoke would answer `name` with `values` before
  // sending anything (no facade, a name or a value that the command
  // refuses, a refused context), or null when Invoke would send it. Sends
  // nothing and takes no sequence number.
  std::shared_ptr<command::Response> Refusal(const std::string& name, const std::vector<int>& values);

  // True when a context rule exists for `name`.
  bool IsContextRestricted(const std::string& name) const;
  // True when `name` is the context property of any rule.
  bool IsContextProperty(const std::string& name) const;
  // The same for a descriptor's name (the device core asks it per entry of
  // its supported-command list).
  bool IsContextProperty(const command::CommandDescriptor& descriptor) const;
  // Stores `value` in the first rule (in name order) whose context property
  // is `name`; false when there is none.
  bool SetContextValue(const std::string& name, int value);
  // Once `end` is stopped (at once when it is already), no exchange of the
  // agent waits any longer for a late reply (Command::Transact): the one
  // under way ends that wait after the read it is in, and none begins. The
  // agent's own stop does the same. For the owner whose end must not wait
  // for a device that stalled (the device manager's, its Node.js
  // environment's), where the calls may still go on with their tries.
  // Replaces the token given before. Call it before the agent is shared
  // (the device does as it makes the agent): two calls at the same time
  // are not safe (StopSource::Follow); the stop itself may come from any
  // thread.
  void EndLateRepliesWith(const utilities::StopToken& end);

  // For tests: shortens the attempt bound.
  void SetAttemptTimeoutForTesting(std::chrono::milliseconds timeout);
  // For tests: the number of attempts whose callers wait for them.
  std::size_t WaitingAttemptsForTesting() const;
  // For tests: the calls whose attempts their callers wait for, in the order
  // they were queued, each with whether its attempt runs on the job thread
  // now (its exchange has begun) or waits behind another; a snapshot.
  struct CallInFlight {
    std::string name;
    std::vector<int> values;
    bool running = false;
  };
  std::vector<CallInFlight> CallsInFlightForTesting() const;

  // Fixed protocol values.
  static constexpr std::uint8_t kConfigVersion = 1;
  static constexpr std::uint8_t kQlpVersion = 0;
  static constexpr std::uint8_t kConfigSequenceMin = 0;
  static constexpr std::uint8_t kConfigSequenceMax = 0x7F;
  static constexpr std::uint8_t kQlpSequenceMin = 2;
  static constexpr std::uint8_t kQlpSequenceMax = 0xFF;
  static constexpr std::uint8_t kSequenceStep = 1;
  static constexpr std::uint8_t kSource = 1;
  // The number after `sequence` in the configuration or the QLP range.
  static std::uint8_t NextSequence(std::uint8_t sequence, bool isQuorlink);

 private:
  struct State;
  // The command of one attempt at `name` with `args`, or null with the
  // refusal that ends the call before anything is sent (the registry's or
  // a context rule's). Called under the state's mutex.
  std::shared_ptr<command::Command> Build(const std::string& name, std::vector<std::any> args, bool isWrite,
                                          const command::ResponseCallback& completion,
                                          const std::string& details,
                                          std::shared_ptr<command::Response>& refusal) const;

  // The device's configuration channel (its QLP one where it has one) in
  // `facade`; without one, the failure that ends the call, and null.
  std::shared_ptr<command::Response> ConfigChannel(const std::string& details,
                                                   std::shared_ptr<protocol::channel::Facade>& facade);

  std::shared_ptr<State> state_;
};

}  // namespace bexlon::device::configuration
