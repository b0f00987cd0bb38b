// The payload write of "write_payload": 64 KiB blocks of 56-byte data
// frames, each block confirmed through a write-status poll.
#include <memory>

#include "Utilities/DataChunker.h"
#include "device/file/commands/CommandSupport.h"
#include "device/file/commands/FileCommands.h"
#include "device/file/commands/FileTransferSupport.h"
#include "protocol/channel/Facade.h"
#include "protocol/file_transfer/Packet.h"
#include "records/device/ProductType.h"

namespace bexlon::device::file {

using command::MakeResponse;
using protocol::ReplyParseResult;
using namespace detail;

namespace {

// The pause between a block's write-status query and its first poll: KRN150
// devices need longer to commit a block.
std::uint64_t CommitPauseMs(const command::Command& command) {
  return command.firmware_ && command.firmware_->productType == ProductType::KRN150 ? 300 : kShortPauseMs;
}

void CanceledWrite(std::shared_ptr<Response>& response) {
  response = MakeResponse("ErrorTransferCanceled");
  response->message = "Transfer canceled.";
  response->details = "The file transfer has been canceled by user.";
}

// Sends the pieces of one block back to back; false when one was not sent.
bool SendBlock(protocol::channel::Facade& facade, std::uint16_t fileId, unsigned block,
               const std::shared_ptr<std::vector<std::uint8_t>>& bytes) {
  utilities::DataChunker pieces(bytes, kDataPieceSize);
  unsigned number = 0;
  for (bool last = false; !last;) {
    last = pieces.Next();
    ++number;
    TraceVerbose("WritePayload: write block %u-%u.", block, number);
    const auto request = std::make_shared<protocol::file_transfer::Packet>(
        kDataFrame, 0, fileId, static_cast<std::uint8_t>(pieces.current_.index_ & 0xFF),
        pieces.current_.data_);
    if (!facade.Write(request)) return false;
  }
  return true;
}

}  // namespace

void WritePayload::Transfer(WritePayload& command, const Progress& progress) {
  RunExchange(
      command,
      [&command, &progress](std::shared_ptr<Response>& response) {
        protocol::channel::Facade& facade = *command.channel_;
        const std::uint64_t size = command.data_ ? command.data_->size() : 0;
        const std::uint64_t total = command.length_ == 0 || command.length_ > size ? size : command.length_;
        utilities::DataChunker blocks(command.data_, total, kPayloadBlockSize);
        const std::uint64_t blockCount = blocks.ChunkCount();

        unsigned block = 0;
        for (bool last = false; !last;) {
          if (block > 0 && PollStopped()) {
            // The run was cut short (its agent stopped): no further block
            // goes out, as after a cancel.
            CanceledWrite(response);
            return;
          }
          last = blocks.Next();
          ++block;
          if (!SendBlock(facade, command.fileId_, block, blocks.current_.data_)) {
            response = MakeResponse("ErrorTransport");
            return;
          }
          const auto query = MakeFileTransferPacket(kControlRequest, kWriteStatus, command.fileId_, 0);
          TraceVerbose("WritePayload: query write status.");
          if (!facade.Write(query)) {
            response = TransportFailure("The transport rejected the write command.");
            return;
          }
          Pause(CommitPauseMs(command));
          for (unsigned attempt = 1;; ++attempt) {
            TraceVerbose("   WritePayload: read write status try#%u ==>", attempt);
            if (!facade.Write(MakeFileTransferPacket(kStatusRequest, 0, command.fileId_, 0))) {
              response = TransportFailure("The transport rejected the request status write command.");
              return;
            }
            Pause(kShortPauseMs);
            TraceVerbose("   WritePayload: <== read write status try#%u", attempt);
            const ReplyParseResult result = query->ParseReply(facade.Read());
            bool again = false;
            if (result.success) {
              // Empty data is one empty block: it counts as all of it.
              const auto percent =
                  static_cast<std::uint8_t>(blockCount == 0 ? 100 : block * std::uint64_t{100} / blockCount);
              if (progress && progress(percent)) {
                CanceledWrite(response);
                return;
              }
              response->statusCode = command::kStatusSuccess;
            } else {
              response->statusCode = result.status;
              again = result.retry && (result.status == kNoReplyStatus || result.status == kBusyStatus) &&
                      attempt < static_cast<unsigned>(kStatusPolls);
            }
            response->message = result.statusName;
            response->retry = result.retry;
            response->retryDelayMs = result.retryDelayMs;
            if (again) {
              Pause(result.retryDelayMs);
              again = !PollStopped();
            }
            if (!again) {
              if (result.success) break;
              // A block the device did not confirm ends the write: later
              // blocks must not make a damaged file look written.
              response->statusName = FailureName(result, "ErrorWrite");
              return;
            }
          }
        }
      },
      [](Response& response) {
        if (response.statusCode != command::kStatusSuccess) {
          response.retry = true;
          response.retryDelayMs = kFailedRetryDelayMs;
        }
      });
}

}  // namespace bexlon::device::file
