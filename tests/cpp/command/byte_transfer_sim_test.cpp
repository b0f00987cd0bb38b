// Files written and read back end to end: the file commands over the real
// HID facade and channel, against a simulated device on the simulated USB
// bus that keeps its files in memory.
#include <gtest/gtest.h>

#include <map>

#include "../network/SimBusFixture.h"
#include "ByteCommandSupport.h"
#include "device/configuration/Sleeper.h"
#include "device/file/commands/FileCommands.h"
#include "network/transport/HidChannel.h"
#include "protocol/channel/Hid.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
using device::file::WritePayload;

constexpr std::uint8_t kReportId = 0x6C;
constexpr std::uint16_t kFileUsagePage = 0xFFA0;

// A device that speaks the file-transfer protocol over feature reports: it
// stores written blocks when their write status is asked for, and sends a
// file's data frames after the status reply that follows an open for read.
class SimFileDevice {
 public:
  // Takes one report and returns the reports to send back. Byte 1 selects the kind: 0 carries
  // data, 1 is a command that only changes state, 2 asks for status and is the only kind that is
  // answered.
  std::vector<std::vector<std::uint8_t>> Answer(const sim::Transfer& transfer) {
    const Bytes& r = transfer.data;  // report id, then the frame
    const std::uint8_t type = r.at(1);
    // Code and file id are sent high byte first: bytes 01 03 give file 0x0103.
    const std::uint16_t code = static_cast<std::uint16_t>(r.at(2) << 8 | r.at(3));
    const std::uint16_t file = static_cast<std::uint16_t>(r.at(4) << 8 | r.at(5));
    const std::uint8_t argument = r.at(6);
    const std::uint8_t count = r.at(7);
    std::vector<std::vector<std::uint8_t>> replies;
    switch (type) {
      case 0:  // a piece of the current block
        // The index is a single byte while a 64 KiB block has 1171 pieces, so the count is cut to
        // a byte before comparing: piece 256 must carry 0 again.
        if (argument != static_cast<std::uint8_t>(pieces_)) ++misplacedPieces;
        ++pieces_;
        block_.insert(block_.end(), r.begin() + 8, r.begin() + 8 + count);
        break;
      case 1:
        switch (code) {
          case 0x0100:
            // Opening for write empties an existing file, and operator[] creates a missing one.
            files[file].clear();
            ack_ = 1;
            break;
          case 0x0200:
            ack_ = 2;
            // Only remembers the file; its data goes out with the next status request for the same
            // id, after the status reply.
            sendFile_ = file;
            break;
          case 0x0400: {
            // Appends the collected pieces and starts over, so the piece index of the next block
            // begins at 0. Until this command arrives the pieces are not part of the file.
            Bytes& stored = files[file];
            stored.insert(stored.end(), block_.begin(), block_.end());
            block_.clear();
            pieces_ = 0;
            ack_ = 6;
            break;
          }
          case 0x0500:
            ack_ = 8;
            break;
          default:
            ack_ = 0;
        }
        break;
      case 2:
        // Echoes the file id and reports the result of the last command. ack_ is not cleared, so
        // asking again gives the same answer.
        replies.push_back(Report({2, 0, 0, r.at(4), r.at(5), 0, 1, ack_}));
        // An empty optional is unequal to every id, so without a pending read only the status
        // reply is sent.
        if (sendFile_ == file) {
          const Bytes& stored = files[file];
          // 56 bytes are what a 64-byte report leaves after the report id and seven header bytes.
          // 1 MiB takes 18725 frames, the last with 32 bytes, and the index byte wraps after 255.
          for (std::size_t at = 0, index = 0; at < stored.size(); at += 56, ++index) {
            const std::size_t n = std::min<std::size_t>(56, stored.size() - at);
            Bytes frame{0,
                        0x01,
                        0x00,
                        r.at(4),
                        r.at(5),
                        static_cast<std::uint8_t>(index),
                        static_cast<std::uint8_t>(n)};
            frame.insert(frame.end(), stored.begin() + static_cast<std::ptrdiff_t>(at),
                         stored.begin() + static_cast<std::ptrdiff_t>(at + n));
            replies.push_back(Report(frame));
          }
          // Without this, each later status request for the file would send its whole content
          // again.
          sendFile_.reset();
        }
        break;
      default:
        break;
    }
    return replies;
  }

  std::map<std::uint16_t, Bytes> files;
  std::size_t misplacedPieces = 0;

 private:
  static Bytes Report(Bytes frame) {
    // The id goes in before the padding, so the report is 64 bytes including it; a full data
    // frame, 1 + 7 + 56, needs no padding.
    frame.insert(frame.begin(), kReportId);
    frame.resize(64, 0);
    return frame;
  }

  Bytes block_;
  std::size_t pieces_ = 0;
  std::uint8_t ack_ = 0;
  std::optional<std::uint16_t> sendFile_;
};

class ByteTransferSimTest : public SimBusTest {
 protected:
  void SetUp() override {
    // Pauses in the commands return at once. The sleeper is set globally and outlives the fixture,
    // so TearDown has to take it out again.
    device::configuration::SetSleeper([](std::chrono::milliseconds) {});
    const auto container = NewContainer();
    id_ = bus().Plug(Spec(container, 0x0002, {{kFileUsagePage, 1, {}}}),
                     [device = device_](const sim::Transfer& t) { return device->Answer(t); });
    auto channel = std::dynamic_pointer_cast<network::transport::HidChannel>(
        network::transport::GetHidChannelList(container).at(0));
    facade_ = std::make_shared<protocol::channel::Hid>(channel);
    facade_->SetProtocol("file-transfer");
  }
  void TearDown() override {
    device::configuration::SetSleeper({});
    SimBusTest::TearDown();
  }

  std::shared_ptr<cmd::Response> Run(const std::string& name, Bytes data = {}, std::uint64_t length = 0,
                                     const WritePayload::Progress& progress = {}) {
    // Counts the callbacks, as each command must report exactly once, whether it succeeds, fails
    // or is cancelled. The lambda refers to locals, so the callback has to come before Run
    // returns.
    int calls = 0;
    std::shared_ptr<cmd::Response> response;
    const auto command =
        cmd::CreateCommand(ByteRegistry(), name, FileArgs(facade_, kFile, std::move(data), length),
                           [&](std::shared_ptr<cmd::Response> r) {
                             ++calls;
                             response = std::move(r);
                           });
    if (progress) {
      // A progress function goes in through WritePayload::Transfer, so it may only be given with
      // write_payload; with another command the reference cast throws std::bad_cast.
      WritePayload::Transfer(dynamic_cast<WritePayload&>(*command), progress);
    } else {
      command->Execute();
    }
    EXPECT_EQ(calls, 1) << name;
    return response;
  }

  static constexpr std::uint16_t kFile = 0x0103;
  std::shared_ptr<SimFileDevice> device_ = std::make_shared<SimFileDevice>();
  std::shared_ptr<protocol::channel::Hid> facade_;
  sim::Bus::DeviceId id_ = 0;
};

Bytes Mebibyte() {
  Bytes data(1024 * 1024);
  // A fixed seed makes the same bytes on every call, and unsigned arithmetic wraps without
  // undefined behaviour. The varied content makes lost or swapped pieces visible in the
  // comparison.
  std::uint32_t x = 0x12345678;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return data;
}

TEST_F(ByteTransferSimTest, AMebibyteWrittenAndReadBackIsIdentical) {
  const Bytes data = Mebibyte();
  std::vector<int> progress;
  EXPECT_EQ(Outcome(*Run("open_file_for_write")), "Success 200 ''");
  EXPECT_EQ(Outcome(*Run("write_payload", data, 0,
                         [&](std::uint8_t p) {
                           progress.push_back(p);
                           return false;
                         })),
            "Success 200 ''");
  EXPECT_EQ(Outcome(*Run("close_file")), "Success 200 ''");
  // One call per 64 KiB block: 1048576 / 65536 = 16. Returning false from the callback lets the
  // write continue.
  EXPECT_EQ(progress.size(), 16u);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(device_->misplacedPieces, 0u);
  // EXPECT_TRUE on the comparison keeps a failure from printing both buffers.
  EXPECT_TRUE(device_->files[kFile] == data) << "the device stored what was sent";

  EXPECT_EQ(Outcome(*Run("open_file_for_read")), "Success 200 ''");
  const auto read = Run("read_payload");
  EXPECT_EQ(Outcome(*read), "Success 200 ''");
  EXPECT_EQ(read->numberValue, 1) << "1 MiB is not a whole number of frames: the last one is short";
  EXPECT_TRUE(read->payload == data) << "read back " << read->payload.size() << " bytes";
  EXPECT_EQ(Outcome(*Run("close_file")), "Success 200 ''");
}

TEST_F(ByteTransferSimTest, ACancelAfterTheFirstBlockSendsNoByteOfTheNext) {
  ASSERT_EQ(Run("open_file_for_write")->statusCode, 200);
  // Taken after the open, so that its frames are left out of the count below.
  const std::size_t before = bus().Written(id_).size();
  const auto response = Run("write_payload", Mebibyte(), 0, [](std::uint8_t) { return true; });
  EXPECT_EQ(Outcome(*response), "ErrorTransferCanceled 432 'Transfer canceled.'");
  const auto written = bus().Written(id_);
  std::size_t dataFrames = 0;
  // Byte 0 is the report id, so the frame type is at 1, and type 0 marks a piece of data.
  for (std::size_t i = before; i < written.size(); ++i) dataFrames += written[i].data.at(1) == 0 ? 1 : 0;
  // 1170 full pieces of 56 bytes make 65520, and one more carries the remaining 16.
  EXPECT_EQ(dataFrames, 1171u) << "one block of 64 KiB";
  EXPECT_EQ(written.back().data.at(1), 2) << "the last frame is the first block's status request";
  // The first block was stored before the callback could cancel, so the file keeps exactly that
  // block.
  EXPECT_EQ(device_->files[kFile].size(), 0x10000u);
}

}  // namespace
}  // namespace bexlon::testing
