// The QLP block transfer of large files: a state machine over "bt_init",
// "bt_xfer", "bt_exec" and "bt_abort" that sends a file in frames of at most
// 1 MiB, blocks of at most 256 KiB and transfer frames of at most 1024 data
// bytes.
#include <algorithm>

#include "device/file/TransferCore.h"
#include "device/file/TransferSupport.h"
#include "protocol/channel/Facade.h"

namespace bexlon::device::file::detail {

using protocol::quor_link::QlpFileTransferContext;
using utilities::logging::kTraceError;
using utilities::logging::kTraceVerbose;

namespace {

// A normal run goes from kSetup to kSendLargeInit, then repeats kSendXfer until the block is
// drained. Each further block of the frame starts with kSendInit, a finished frame with more data
// behind it takes kSendExec, and the last one takes kSendLargeExec before kComplete. A failed
// command leads to kErrCleanup instead.
enum State : int {
  kSetup = 1,
  kSendLargeInit = 2,
  kSendInit = 3,
  kSendXfer = 4,
  kSendLargeExec = 5,
  kSendExec = 6,
  kSendAbort = 7,
  kComplete = 8,
  kErrCleanup = 9,
};

// Serves the traces of the cases that two states share. An unknown value gives an empty string,
// not null, so it can go straight to a "%s".
const char* StateName(int state) {
  switch (state) {
    case kSetup:
      return "BTSetup";
    case kSendLargeInit:
      return "BTSendLargeInit";
    case kSendInit:
      return "BTSendInit";
    case kSendXfer:
      return "BTSendXfer";
    case kSendLargeExec:
      return "BTSendLargeExec";
    case kSendExec:
      return "BTSendExec";
    case kSendAbort:
      return "BTSendAbort";
    case kComplete:
      return "BTComplete";
    case kErrCleanup:
      return "BTErrCleanup";
    default:
      return "";
  }
}

constexpr std::uint16_t kWindowSize = 0x8000;
constexpr std::uint32_t kBlockSize = 0x40000;
constexpr std::uint32_t kFrameSize = 0x100000;
constexpr std::uint32_t kReceiveSize = 0x400000;
// The three kNo... values mark a file id that the transfer does not handle. Setup fills them in
// and refuses the request if one is present, so a real file can never have this size.
constexpr std::uint32_t kNoSize = 0xFFFFFFFF;
constexpr std::uint16_t kFileParameter = 0x10;
constexpr std::uint16_t kNoFileParameter = 0xFFFF;
constexpr std::uint8_t kCodeIndex = 3;
constexpr std::uint8_t kNoCodeIndex = 0xFF;
constexpr std::uint8_t kSendFlags = 0x06;
constexpr std::uint8_t kReceiveFlags = 0x01;
// Framing that a transport write keeps free around a transfer frame's data.
constexpr std::size_t kFrameReserve = 64;
constexpr std::uint32_t kMaxFrameData = 1024;
// The bytes of a transfer frame before its data (QLP header, length, block
// header, data length, three fields) when frame and data are short.
constexpr std::size_t kShortXferHeader = 15;
// Receive transfer frames in a row that may bring no data.
constexpr unsigned kMaxEmptyReceives = 100;

// Setup takes the file parameter and code index from this test in both directions, so a receive
// needs an id that passes here and in Receivable. 0x0500 can only be sent.
bool Sendable(std::uint16_t fileId) { return fileId == 0x0004 || fileId == 0x0103 || fileId == 0x0500; }
bool Receivable(std::uint16_t fileId) { return fileId == 0x0004 || fileId == 0x0103; }

// The data bytes one transfer frame may carry over `facade`'s transport:
// what its largest write leaves after 64 bytes of framing, at most 1024. A
// transport of 64 bytes or less (a HID report) gets the room one write
// leaves after the frame's own header, in whole 8-byte units; 0 when none.
std::uint32_t FramePayloadLimit(const protocol::channel::Facade& facade) {
  // A facade without a transport counts as a write size of 0 and so ends in a limit of 0, which
  // setup refuses.
  const std::size_t maxWrite = facade.transport_ ? facade.transport_->GetMaxWriteSize() : 0;
  if (maxWrite > kFrameReserve) {
    // A write size of 512 gives 448 data bytes; one of 2048 would give 1984 and is cut to 1024.
    return static_cast<std::uint32_t>(std::min<std::size_t>(maxWrite - kFrameReserve, kMaxFrameData));
  }
  // Integer division rounds down to the 8-byte unit: a 64-byte write leaves 49 and gives 48, while
  // one of 22 leaves 7 and gives 0.
  if (maxWrite > kShortXferHeader) return static_cast<std::uint32_t>((maxWrite - kShortXferHeader) / 8 * 8);
  return 0;
}

}  // namespace

// The channel that the lookup returns is dropped; only whether the lookup throws decides the
// answer.
bool TransferCore::HasQuorlinkChannel() {
  try {
    return WithAgent([](protocol::Invoker& agent) { agent.GetChannel("quorlink", ""); });
  } catch (...) {
    return false;
  }
}

// Clears the previous result first, then finds the channel itself. A lookup that throws and one
// that returns null both end in the same "not found" result.
void TransferCore::WriteLargeFile(std::uint16_t fileId, const SharedBytes& data) {
  ResetResult();
  std::shared_ptr<protocol::channel::Facade> channel;
  try {
    WithAgent([&channel](protocol::Invoker& agent) { channel = agent.GetChannel("quorlink", ""); });
  } catch (...) {
    channel.reset();
  }
  if (!channel) {
    SetResult("ErrorQLPChannelNotFound", 0, "Quorlink channel not found.", "");
    return;
  }
  BlockTransfer(fileId, false, channel, data);
}

// Runs one block-transfer command. The five fixed arguments come first and `values` follow in the
// order given, each as a 32-bit integer, so a caller must keep to the order the named command
// reads. `answered` turns false for any outcome other than an answer, and callers use the response
// without a null check.
std::shared_ptr<Response> TransferCore::RunBlockCommand(
    const std::string& name, const std::shared_ptr<protocol::channel::Facade>& channel,
    const std::shared_ptr<QlpFileTransferContext>& ctx, std::vector<std::int32_t> values, bool& answered) {
  std::uint8_t version = 0;
  std::uint8_t sequence = 0;
  {
    // The lock covers only the copy of version and sequence. It is released before the command
    // runs, so other users of the mutex do not wait for the device.
    std::lock_guard<std::mutex> lock(mutex_);
    version = qlpVersion_;
    sequence = sequence_;
  }
  std::vector<std::any> args{Firmware(), channel, version, sequence, ctx};
  for (std::int32_t value : values) args.emplace_back(value);
  const RunOutcome outcome = Run(
      name, std::move(args), [](command::Command& command, const Attempt&) { command.Execute(); },
      Bound(name, 0));
  answered = outcome.kind == RunOutcome::Kind::Answered;
  return outcome.response;
}

// Makes the command's answer the transfer's result, so the answer of the last recorded command is
// what the caller finds unless a later step replaces it.
bool TransferCore::RecordBlockAnswer(const Response& response) {
  SetResult(response.statusName, response.statusCode, response.message, response.details);
  return response.statusCode == command::kStatusSuccess;
}

// Runs the whole transfer on the calling thread, one state per pass of the loop, and reports
// through the stored result instead of a return value. When receiving, `data` is the buffer that
// the arriving bytes are appended to, so it must exist in both directions.
void TransferCore::BlockTransfer(std::uint16_t fileId, bool receive,
                                 const std::shared_ptr<protocol::channel::Facade>& channel,
                                 const SharedBytes& data) {
  if (!data) {
    SetResult("ErrorUnknownArgument", 0, "Invalid input file or file content(buffer).", "");
    return;
  }
  if (!channel) {
    SetResult("ErrorQLPChannelNotFound", 0, "Quorlink channel not found.", "");
    return;
  }
  const auto ctx = std::make_shared<QlpFileTransferContext>();
  ctx->state = kSetup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = ctx;
  }
  QlpFileTransferContext& c = *ctx;
  std::uint32_t limit = 0;
  unsigned emptyReceives = 0;
  bool answered = true;
  // A command that never finished still occupies the worker: nothing more
  // can reach the device, so the clean-up does not try.
  bool workerLost = false;

  do {
    // Each state has to ask for another pass. A setup that breaks out early, kComplete and
    // kErrCleanup leave this false, which ends the loop.
    c.proceed = false;
    // A cancel that came while the transfer was set up aborts it at the
    // first step after the setup.
    if (c.abortRequested.load() && c.state != kSetup) c.state = kSendAbort;
    switch (c.state) {
      case kSetup: {
        TracePkt(kTraceVerbose, "QLP Large File Transfer: BTSetup");
        c.fileId = fileId;
        c.fileParameter = Sendable(fileId) ? kFileParameter : kNoFileParameter;
        c.codeIndex = Sendable(fileId) ? kCodeIndex : kNoCodeIndex;
        if (receive) {
          // A receive does not know the file's real length here, so the counters run down from a
          // fixed 4 MiB, which makes four frames.
          c.totalSize = Receivable(fileId) ? kReceiveSize : kNoSize;
        } else {
          // A file of 4 GiB or more does not fit the 32-bit size field.
          if (data->size() >= kNoSize) {
            SetResult("ErrorQLPBTInvalidBufferSize", 0, "", "");
            break;
          }
          c.totalSize = static_cast<std::uint32_t>(data->size());
        }
        // Catches every unsupported combination at once. Receiving 0x0500, for example, passes the
        // parameter and code checks but has kNoSize as its total.
        if (c.totalSize == kNoSize || c.fileParameter == kNoFileParameter || c.codeIndex == kNoCodeIndex) {
          SetResult("ErrorQLPBTInvalidArgument", 0, "", "");
          break;
        }
        limit = FramePayloadLimit(*channel);
        if (limit == 0) {
          SetResult("ErrorPacketSize", 0,
                    "The transport's largest write leaves no room for block-transfer data.", "");
          break;
        }
        c.receive = receive;
        c.flags = static_cast<std::uint8_t>(c.flags | (receive ? kReceiveFlags : kSendFlags));
        {
          // The counter outlives this transfer, so raising and copying it under one lock keeps two
          // transfers from taking the same id.
          std::lock_guard<std::mutex> lock(mutex_);
          ++transferCounter_;
          c.transferId = transferCounter_;
        }
        c.windowSize = kWindowSize;
        c.blockSize = kBlockSize;
        c.frameSize = kFrameSize;
        c.remainingTotal = c.totalSize;
        c.remainingFrame = std::min(c.frameSize, c.remainingTotal);
        c.remainingBlock = std::min(c.blockSize, c.remainingTotal);
        // Rounds up in 32-bit arithmetic: 0x180000 bytes give 2 frames. An empty file gives 0, and
        // a size above 0xFFF00000 wraps round to 0 as well. The largest count left is 4095, which
        // fits 16 bits.
        c.frameCount = static_cast<std::uint16_t>(static_cast<std::uint32_t>(c.totalSize + c.frameSize - 1) /
                                                  c.frameSize);
        // Refusing 0 here also protects the progress calculation, which divides by the total size.
        if (c.frameCount == 0) {
          SetResult("ErrorQLPBTInvalidBufferSize", 0, "", "");
          break;
        }
        c.frameIndex = 0;
        c.blockIndex = 0;
        c.data = data;
        c.bytesSent = 0;
        c.complete = false;
        c.aborted = false;
        c.newInit = true;
        c.state = kSendLargeInit;
        c.proceed = true;
        break;
      }
      case kSendLargeInit:
      case kSendInit: {
        TracePkt(kTraceVerbose, "QLP Large File Transfer: %s", StateName(c.state));
        // A new init opens a frame and restarts its block index and byte count. A reinit opens the
        // next block of the same frame and must leave both as they are.
        if (c.newInit) {
          TracePkt(kTraceVerbose, "   new init");
          c.blockIndex = 0;
          c.remainingFrame = std::min(c.frameSize, c.remainingTotal);
        } else {
          TracePkt(kTraceVerbose, "   reinit");
        }
        // Taking the minimum with the total is enough, because a full frame is exactly four blocks
        // and so no block crosses a frame's end. With 0x180000 bytes, the first frame has four
        // blocks and the second has two.
        c.remainingBlock = std::min(c.blockSize, c.remainingTotal);
        // Built after the record is up to date: the init advances its index.
        const auto r =
            RunBlockCommand("bt_init", channel, ctx, {c.state == kSendLargeInit ? 1 : 0}, answered);
        workerLost = workerLost || !answered;
        const bool ok = RecordBlockAnswer(*r);
        // Done after a failed command too, so that the next command, including the clean-up abort,
        // is built with a new sequence.
        AdvanceSequence();
        if (ok) {
          c.newInit = false;
          c.state = kSendXfer;
        } else {
          c.state = kErrCleanup;
        }
        c.proceed = true;
        break;
      }
      case kSendXfer: {
        // The product needs 64 bits, since a total above about 42.9 million bytes times 100
        // overflows 32. With 3 MiB of 4 MiB done the result is 75.
        const auto p = static_cast<std::uint8_t>(static_cast<std::uint64_t>(c.totalSize - c.remainingTotal) *
                                                 100 / c.totalSize);
        // Many transfer frames fall within one percent, so a report goes out only when the whole
        // number changes.
        if (p != c.progress) {
          c.progress = p;
          ReportProgress(p);
        }
        TracePkt(kTraceVerbose,
                 "QLP Large File Transfer: BTSendXfer (remaining sizes: block: %u, frame: %u, total: %u, "
                 "progress: %u)",
                 c.remainingBlock, c.remainingFrame, c.remainingTotal, static_cast<unsigned>(c.progress));
        // The total is tested before the frame because both are 0 at the end of the file. In the
        // other order the last frame would get the plain exec and the transfer would never
        // complete.
        if (c.remainingBlock == 0) {
          if (c.remainingTotal == 0) {
            c.state = kSendLargeExec;
          } else if (c.remainingFrame == 0) {
            c.state = kSendExec;
          } else {
            c.state = kSendInit;
          }
          c.proceed = true;
          break;
        }
        // With a limit of 448, a full block of 262144 bytes takes 585 full transfer frames and a
        // last one of 64 bytes. A receive sends no data and passes only the limit.
        const std::uint32_t bytes = c.receive ? 0 : std::min(c.remainingBlock, limit);
        const auto r =
            RunBlockCommand("bt_xfer", channel, ctx,
                            {static_cast<std::int32_t>(bytes), static_cast<std::int32_t>(limit)}, answered);
        workerLost = workerLost || !answered;
        bool ok = RecordBlockAnswer(*r);
        if (ok && c.receive) {
          const std::size_t n =
              r->payloadKind == command::PayloadKind::SharedData && r->sharedData ? r->sharedData->size() : 0;
          // Tested before anything is stored, so an oversized reply leaves the buffer unchanged
          // and the subtraction from the block's remainder cannot wrap below 0.
          if (n > c.remainingBlock) {
            SetResult("ErrorQLPInvalidBTReply", 0, "The device sent more bytes than the block holds.", "");
            // The count rises only on an empty reply and any data resets it, so the 101st empty
            // reply in a row ends the transfer.
            ok = false;
          } else if (n == 0 && ++emptyReceives > kMaxEmptyReceives) {
            SetResult("ErrorQLPInvalidBTReply", 0, "The device sends no data.", "");
            ok = false;
          } else if (n != 0) {
            emptyReceives = 0;
            c.data->insert(c.data->end(), r->sharedData->begin(), r->sharedData->end());
            const auto got = static_cast<std::uint32_t>(n);
            c.remainingBlock -= got;
            c.remainingFrame -= std::min(c.remainingFrame, got);
            c.remainingTotal -= std::min(c.remainingTotal, got);
          }
        }
        AdvanceSequence();
        // When sending, the counters move only after the device has accepted the bytes. `bytes` is
        // never more than the block's remainder, which lies within those of the frame and the
        // total, so none of them wraps.
        if (!ok) {
          c.state = kErrCleanup;
        } else if (!c.receive) {
          c.remainingBlock -= bytes;
          c.remainingFrame -= bytes;
          c.remainingTotal -= bytes;
          c.bytesSent += bytes;
        }
        c.proceed = true;
        break;
      }
      case kSendLargeExec:
      case kSendExec: {
        TracePkt(kTraceVerbose, "QLP Large File Transfer: %s", StateName(c.state));
        const auto r =
            RunBlockCommand("bt_exec", channel, ctx, {c.state == kSendLargeExec ? 1 : 0}, answered);
        workerLost = workerLost || !answered;
        const bool ok = RecordBlockAnswer(*r);
        AdvanceSequence();
        if (!ok) {
          // The large exec closes the whole file. After a plain exec more data remains, so newInit
          // makes the next init open a new frame.
          c.state = kErrCleanup;
        } else if (c.state == kSendLargeExec) {
          c.state = kComplete;
        } else {
          c.newInit = true;
          c.state = kSendInit;
        }
        c.proceed = true;
        break;
      }
      // Reached only through the cancel check at the top of the loop, which replaces whatever
      // state was due next.
      case kSendAbort: {
        TracePkt(kTraceVerbose, "QLP Large File Transfer: BTSendAbort");
        const auto r = RunBlockCommand("bt_abort", channel, ctx, {}, answered);
        workerLost = workerLost || !answered;
        const bool ok = RecordBlockAnswer(*r);
        AdvanceSequence();
        if (ok) {
          c.aborted = true;
          c.state = kComplete;
        } else {
          c.state = kErrCleanup;
        }
        // Must be cleared whether or not the abort succeeded. Otherwise the check at the top of
        // the loop would send the next pass back here, and neither kComplete nor kErrCleanup would
        // be reached.
        c.abortRequested.store(false);
        c.proceed = true;
        break;
      }
      case kComplete: {
        TracePkt(kTraceVerbose, "QLP Large File Transfer: BTComplete");
        c.complete = true;
        // The abort command itself was answered with success, so that result has to be replaced
        // for the caller to see that the file was not transferred.
        if (c.aborted) {
          SetResult("ErrorQLPBTTransferAborted", 0, "", "");
        } else if (c.receive) {
          // A finished receive keeps the last command's status and attaches the collected bytes to
          // it.
          std::lock_guard<std::mutex> lock(mutex_);
          if (!result_) result_ = command::MakeResponse("Success");
          result_->payloadKind = command::PayloadKind::SharedData;
          result_->sharedData = c.data;
        }
        break;
      }
      case kErrCleanup: {
        TracePkt(kTraceVerbose, "QLP Large File Transfer: BTErrCleanup");
        // 255 stands in for a counter that was not read because the worker is lost.
        const unsigned rx = workerLost ? 255 : ReadStickyErrors(channel, 0);
        const unsigned tx = workerLost ? 255 : ReadStickyErrors(channel, 1);
        const std::string text =
            "rx sticky err: " + std::to_string(rx) + "  tx sticky err: " + std::to_string(tx);
        TracePkt(kTraceVerbose, "%s", text);
        {
          // Only the details are replaced; the status and message of the step that failed stay for
          // the caller.
          std::lock_guard<std::mutex> lock(mutex_);
          if (!result_) result_ = command::MakeResponse("Success");
          result_->details = text;
        }
        TracePkt(kTraceVerbose, " Try to send a cleanup BT Abort");
        bool aborted = false;
        // The answer is deliberately not recorded as the result, since a successful abort would
        // otherwise hide the error that led here.
        if (!workerLost) {
          aborted =
              RunBlockCommand("bt_abort", channel, ctx, {}, answered)->statusCode == command::kStatusSuccess;
          AdvanceSequence();
        }
        if (aborted) {
          TracePkt(kTraceVerbose, " BT Abort succeeded.");
        } else {
          TracePkt(kTraceError, " BT Abort failed.");
        }
        break;
      }
      default:
        break;
    }
  } while (c.proceed);
}

}  // namespace bexlon::device::file::detail
