// The base of every configuration command: one request that reads or writes
// a named device property, one reply decoded into the response.
//
// Arguments (all six required; the configuration agent always passes them):
//   [0] std::shared_ptr<firmware::Firmware>
//   [1] std::shared_ptr<protocol::channel::Facade>
//   [2] uint8_t version, [3] uint8_t sequence, [4] uint8_t source
//   [5] std::vector<int> values (empty for a read)
// A missing or mistyped argument throws utilities::KitError
// ("ErrorUnknownArgument"), so that no command with unset header bytes is
// ever built.
//
// The op is 0xFF when the source is 0, else '?' without values and '=' with
// values. `Execute` builds a QLP request when the facade's protocol text is
// "quorlink", else a configuration request, and runs `Transact`: lock the
// facade, write, up to five reads with pauses of 1, 2, 4, 8, 16 ms (2000 ms
// for a "room_dimensions_internal" write that does not go to a mock-server
// socket), decode, unlock, call back.
//
// Late replies: when the request is a write ('=') that the facade wrote, and
// none of its reads brought the device's answer to it (each brought nothing,
// or a report that the check reads past: a reply to an earlier request, or
// one that carries this request's number but another category, function or
// source, or the host's own request read back), the exchange reads on for
// that answer, a read every 16 ms, for as long as the facade's
// utilities::LateReplies wait allows (on for HID, kLateReplyWaitMs), before
// it reports the failure that makes the agent send the request again: a
// device that took the request carries it out, and a second one would act
// twice. Only the device's answer ends the reads and the wait: a reply that
// passes the check, or one the check ends the reads with (a refusal the
// device gives: its error codes, a request it does not recognise). A
// refusal the check ends the reads with that the facade reports as the last
// report again (LateReplies::HeardAgain) carries no request number (a
// sequence byte of 0x80 and up, another protocol version) and is not taken
// for this request's answer: the device may have refused it so, or still
// hold that report from before and answer this request yet. It ends the
// reads, and the try then waits late as for a read that brought nothing;
// such a wait that runs its course does not mark the device silent (a
// device that refuses answers) but spends the call's waits. Such a
// wait belongs to one try of the agent (lateWait_, a LateWait): the try's
// command and every command it runs for its parts (microphone_eq's eight
// segments) share it, so a try waits once at most, and a command given none
// waits for no late reply. A call waits once while the device sends
// reports that are not surely its answer: a wait that runs its course after
// the exchange heard such reports, or read such a refusal again, spends the
// call's waits (LateWait::Spend), so a device that answers every try with
// them fails the call after one wait and the tries' reads, not one wait for
// each try. A read that hears the device's answer to a request an earlier
// exchange of the call wrote (one that request's check takes) gives the
// spent waits back, once a call and only while fewer than two of its waits
// ran their course (LateWait::GiveBackFor): the device answers
// again, a little late, and the try after a busy one waits for its answer
// instead of sending the write again. The wait ends early,
// after the read it is in, with the stop of the thread's StopScope (the
// agent's stop), of the LateWait's end (its owner's end), or as another
// exchange begins through the facade (Facade::exchangesUnderWay_: the
// file-transfer agent shares a QLP device's HID facade), and none begins
// then, nor while the device has been silent through a whole one since it
// last sent anything. That holds also where the check ends the reads at a
// read that brought nothing (a QLP request with routing, whose check skips
// the sequence number and so pairs replies with requests by order only). A
// read is sent again as before: it changes nothing. A device that answers
// within the try's reads sees none of this.
//
// An exchange that fails on the way ("ErrorTransport") says why in its
// message: no channel, a request the facade did not send (in the facade's
// own words when it has them, see Facade::WriteRefusal), or a reply that
// could not be read (with the reason).
//
// A leaf constructor sets name, restrictions, identifiers, access, bounds and
// value names, then calls Validate(); a leaf that needs its own setter or
// decoder overrides it, usually with the shared helpers below and the
// decoders of ReplyDecoders.h.
//
// Threading: as every command (Command.h). Transact runs on the agent's job
// thread and holds the facade's lock (released on every path, also when the
// facade throws) from before the write until after the last read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/StopToken.h"
#include "device/command/Command.h"

namespace bexlon::protocol {
class Packet;
}

namespace bexlon::device::configuration {

using command::Response;
using command::ResponseCallback;

// One try's wait for a late reply (see the file comment): the first exchange
// of the try that needs it takes it; it ends with `end`. The tries of one
// call share `call`: once one of them has spent it, no later try waits,
// unless the device answers an earlier request of the call (given back
// once). Any thread.
class LateWait {
 public:
  // What the tries of one call share of their waits.
  struct Call {
    std::atomic<bool> spent{false};
    // A spent wait was given back once already.
    std::atomic<bool> givenBack{false};
    // The call's waits that ran their course.
    std::atomic<int> ranOut{0};
    // The requests the call's exchanges wrote so far (the latest
    // kRequestsKept), to know a late answer to one of them.
    std::mutex mutex;
    std::vector<std::shared_ptr<const protocol::Packet>> written;
  };
  LateWait(utilities::StopToken end, std::shared_ptr<Call> call)
      : end_(std::move(end)), call_(call ? std::move(call) : std::make_shared<Call>()) {}
  // The owner's end has begun: no wait any more.
  bool Ended() const { return end_.StopRequested(); }
  // True for the one exchange that takes the wait, unless it has ended or
  // the call's waits are spent.
  bool Take() { return !Ended() && !call_->spent.load() && !taken_.exchange(true); }
  // The wait ran its course while the device sent reports, none of them the
  // answer: the call's later tries wait no more.
  void Spend() { call_->spent.store(true); }
  // An exchange of the call wrote `request` (and is done reading for it).
  void Wrote(std::shared_ptr<const protocol::Packet> request);
  // Gives the call's spent waits back when `reply` is the device's answer
  // to a request that an earlier exchange of the call wrote (one that
  // request's check takes): the device answers again, only late. Once a
  // call, and only while fewer than kRunsPerCall of its waits ran their
  // course, so that a device busy through one try does not cost the call
  // the waits of the tries it then answers a little late, and no call waits
  // out more than kRunsPerCall. The reply is checked only while there is
  // something to give back.
  void GiveBackFor(const std::shared_ptr<protocol::Packet>& reply);
  // A wait of the call ran its course.
  void RanOut();
  static constexpr int kRunsPerCall = 2;

  // How many of the call's requests are kept (more than the tries of a
  // call make: six tries of eight segments).
  static constexpr std::size_t kRequestsKept = 64;

 private:
  const utilities::StopToken end_;
  const std::shared_ptr<Call> call_;
  std::atomic<bool> taken_{false};
};

inline constexpr char kOpRead = '?';
inline constexpr char kOpWrite = '=';
inline constexpr char kOpNone = static_cast<char>(0xFF);

// Messages of a failed exchange ("ErrorTransport").
inline constexpr const char kNoChannelText[] = "The command has no channel to the device.";
inline constexpr const char kNotSentText[] = "The request could not be sent to the device.";
inline constexpr const char kReplyUnreadText[] = "The device's reply could not be read";

inline constexpr const char kReadOnlyText[] = "UnsupportedCommandException: this command is read only.";
inline constexpr const char kWriteOnlyText[] = "UnsupportedCommandException: this command is write only.";
inline constexpr const char kRefuseSingleValueText[] =
    "UnsupportedCommandException: this function requires a vector of integers as its argument. ";
inline constexpr const char kMacTextText[] =
    "UnsupportedCommandException: this function requires a hex string of the form "
    "<aa:bb:cc:dd:ee:ff>.";
inline constexpr const char kSixValuesText[] =
    "UnsupportedCommandException: this function requires a vector of six integers.";

// Number of reads of one exchange.
inline constexpr int kReadsPerExchange = 5;

class Command : public command::Command {
 public:
  Command(std::vector<std::any> args, ResponseCallback callback);
  ~Command() override;

  void Execute() override;
  // The default decoder: no bytes -1; else byte 0 with its value name.
  void ProcessResponse(std::shared_ptr<Response> response) override;
  // The base check, then: read-only with op '=' or 'M' throws kReadOnlyText;
  // write-only with op '?' or 'O' throws kWriteOnlyText.
  void Validate() override;

  // Routing bytes from the type of the transport under the facade: Hid
  // 1,1,2,2; type 5 2,2,2,2; Bulk 1,2,2,2; anything else 0,0,2,2.
  void SetRoutingBytes();

  // The exchange of `request` (see the file comment); calls `callback_` once.
  void Transact(std::shared_ptr<protocol::Packet> request);

  // How many sequence numbers the command's requests take, from sequence_
  // on: one for a single exchange. The agent moves its number past them.
  virtual int SequencesTaken() const { return 1; }

  std::vector<std::int32_t> values_;
  std::uint8_t version_ = 0;
  std::uint8_t categoryId_ = 0;
  std::uint8_t functionId_ = 0;
  std::uint8_t sequence_ = 0;
  std::uint8_t source_ = 0;
  std::uint8_t destination_ = 0;
  char op_ = kOpNone;
  std::array<std::uint8_t, 4> routing_{};
  std::vector<std::string> channelKinds_;
  bool noDelay_ = false;
  // The wait for a late reply that this command's try may make (the
  // configuration agent gives each try one; a command that runs others for
  // its parts hands them its own). Null: no such wait.
  std::shared_ptr<LateWait> lateWait_;

 protected:
  // Builds the request for the facade's protocol. `explicitOp` set: the
  // configuration request carries op_ (CommandEx, CommandGetOnly); clear: the
  // packet chooses the op from the payload.
  std::shared_ptr<protocol::Packet> BuildRequest(bool explicitOp) const;

  // Shared setter helpers.
  // Throws kRefuseSingleValueText (a leaf's SetValue that needs a vector).
  [[noreturn]] static void RefuseSingleValue();
  // Appends the 4 bytes of `value`, least significant first, without checks.
  void AppendInt32LE(std::int32_t value);
  // "aa:bb:cc:dd:ee:ff": six parts of one or two hex digits each, passed to
  // SetValues; anything else throws kMacTextText.
  void ParseMacAddressText(const std::string& text);
  // Exactly six values, else kSixValuesText; each must be one byte
  // (command::CheckByteFields), and is appended.
  void SetSixByteValues(const std::vector<std::int32_t>& values);
};

// Sends its op explicitly with both packet kinds: on a configuration channel
// recomputed from values_ before every exchange, on a QLP channel as
// constructed.
class CommandEx : public Command {
 public:
  using Command::Command;
  void Execute() override;
};

// Always sends a read ('?'), whatever values it was given.
class CommandGetOnly : public Command {
 public:
  using Command::Command;
  void Execute() override;
};

// Decodes the reply as a version text chosen by product type.
class FirmwareVersionGeneric : public Command {
 public:
  using Command::Command;
  void ProcessResponse(std::shared_ptr<Response> response) override;
};

// Decodes the reply as serial-number text.
class SerialNumberGeneric : public Command {
 public:
  using Command::Command;
  void ProcessResponse(std::shared_ptr<Response> response) override;
};

// Zone limits: signed 16-bit decoding; the zone commands add their setter.
class ZoneLimits : public Command {
 public:
  using Command::Command;
  void ProcessResponse(std::shared_ptr<Response> response) override;
};

// Base of the zone flag commands; their setters and decoder belong to the
// zone commands themselves.
class ZoneFlagsCommand : public Command {
 public:
  using Command::Command;
};

}  // namespace bexlon::device::configuration
