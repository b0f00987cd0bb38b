/*
 * Exercises the transfers that move more than one control value: chunked buffer reads, file and
 * firmware writes, upgrade status and the registration record. A buffer read takes a header record
 * with the total and checksum, then data records until the total is reached, and last compares the
 * checksum; the tests script those records one by one to break a single rule at a time.
 * Destinations carry guard bytes so that an overrun is noticed. The fixture's pauses_ lists the
 * waits the facade asked for, and is cleared where earlier steps could have added some.
 */
#include <sstream>
#include <utility>

#include "Utilities/Crc.h"
#include "Utilities/Md5.h"
#include "Utilities/logging/TraceAgent.h"
#include "UvcTestSupport.h"

namespace bexlon::testing {
namespace {

using protocol::channel::Uvc;
using namespace std::chrono_literals;

// Builds the eight data bytes of a header record, total first and checksum second, each with its
// lowest byte first. A total of 4000, 0x0FA0, becomes A0 0F 00 00.
std::vector<std::uint8_t> Le32(std::uint32_t a, std::uint32_t b) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 4; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a >> (8 * i));
    out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  return out;
}

// The checksum a header must announce for these bytes, started from 0 and taken over the content
// alone, without record headers.
std::uint32_t Crc(const std::vector<std::uint8_t>& bytes) {
  return utilities::Crc32(0, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Adds the guarded destination and a short way to build records to the facade fixture.
class UvcTransferTest : public UvcFacadeTest {
 protected:
  // A destination of `capacity` bytes followed by guard bytes.
  struct Target {
    // In the initializers, capacity means the parameter, so bytes gets its size correctly although
    // it is declared before the member of that name. The fill also serves as a known content for
    // bytes a read leaves alone.
    explicit Target(std::size_t capacity) : bytes(capacity + 32, 0xEE), capacity(capacity) {}
    bool GuardIntact() const {
      return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(capacity), bytes.end(),
                         [](std::uint8_t b) { return b == 0xEE; });
    }
    // Holds 32 bytes more than the facade may use. Tests pass capacity, not the size of this
    // vector, or the guard would become part of the destination.
    std::vector<std::uint8_t> bytes;
    std::size_t capacity;
  };
  // The length field is independent of the data given, so a record can claim more or less than it
  // carries. In the read scripts kind 1 is the header, 0 data, 2 busy, 3 an early end and 4 a
  // failure.
  std::vector<std::uint8_t> Chunk(std::uint8_t kind, std::uint32_t offset, std::uint32_t total,
                                  std::uint32_t length, std::vector<std::uint8_t> data = {}) const {
    return camera_->MakeChunk(kind, offset, total, length, data);
  }
};

// A command succeeds when the camera echoes it and reports status 0; breaking either one gives -1.
// A null block is refused with 22 before anything is sent.
TEST_F(UvcTransferTest, CommandBlock) {
  EXPECT_EQ(facade_->SendCommandBlock(nullptr), 22);
  EXPECT_TRUE(camera_->Transfers().empty());
  const std::uint8_t block[5] = {0, 0, 0, 0, 0};
  EXPECT_EQ(facade_->SendCommandBlock(block), 0);
  camsim::CameraFaults faults;
  faults.wrongEcho = true;
  camera_->SetFaults(faults);
  EXPECT_EQ(facade_->SendCommandBlock(block), -1);
  // Cleared so that the status alone is responsible for the next failure.
  faults.wrongEcho = false;
  faults.status = 3;
  camera_->SetFaults(faults);
  EXPECT_EQ(facade_->SendCommandBlock(block), -1);
}

// With 3072 bytes per chunk, 7000 bytes need three data records: 3072 + 3072 + 856.
TEST_F(UvcTransferTest, BufferReadAcrossSeveralChunks) {
  std::vector<std::uint8_t> content(7000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  camera_->SetBuffer(45, content);
  Target target(content.size());
  EXPECT_EQ(facade_->ReadBuffer(45, target.bytes.data(), target.capacity), 0);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), target.bytes.begin()));
  EXPECT_TRUE(target.GuardIntact());
  EXPECT_EQ(facade_->ReadBuffer(45, nullptr, 10), 22);
  EXPECT_EQ(facade_->ReadBuffer(99, target.bytes.data(), target.capacity), -1);  // unknown buffer
}

// What a camera hands out is outside input: every bad record fails the read
// without writing past the destination.
TEST_F(UvcTransferTest, BadChunkSequencesFailWithoutOverrunningTheDestination) {
  const std::vector<std::uint8_t> data(100, 0x42);
  const std::uint32_t crc = Crc(data);
  const std::size_t capacity = 100;
  // Each script breaks one rule. The header's total is the limit, whatever a data record claims as
  // its own: with 100 announced, two records of 60 bytes reach 120 and must fail although both
  // state 200. A length of 5000 is refused because a chunk carries at most 3072, and crc ^ 1
  // spoils a single bit of the checksum.
  const struct {
    const char* what;
    std::vector<std::vector<std::uint8_t>> chunks;
  } cases[] = {
      {"header of kind 0", {Chunk(0, 0, 8, 8, Le32(100, crc))}},
      {"checksum mismatch", {Chunk(1, 0, 8, 8, Le32(100, crc ^ 1)), Chunk(0, 0, 100, 100, data)}},
      {"total larger than the destination",
       {Chunk(1, 0, 8, 8, Le32(4000, crc)), Chunk(0, 0, 4000, 3072, data)}},
      {"chunk longer than its payload", {Chunk(1, 0, 8, 8, Le32(100, crc)), Chunk(0, 0, 100, 5000, data)}},
      {"chunk passing the announced total",
       {Chunk(1, 0, 8, 8, Le32(100, crc)), Chunk(0, 0, 200, 60, data), Chunk(0, 60, 200, 60, data)}},
      {"failure chunk", {Chunk(1, 0, 8, 8, Le32(100, crc)), Chunk(4, 0, 0, 0)}},
      {"early end with a bad checksum",
       {Chunk(1, 0, 8, 8, Le32(100, crc)), Chunk(0, 0, 200, 50, data), Chunk(3, 0, 0, 0)}},
  };
  // Reading an unknown buffer gives -1 as well, so buffer 42 is made known first; otherwise the
  // cases could pass for the wrong reason.
  camera_->SetBuffer(42, data);
  for (const auto& c : cases) {
    camera_->ScriptChunks(c.chunks);
    Target target(capacity);
    EXPECT_EQ(facade_->ReadBuffer(42, target.bytes.data(), target.capacity), -1) << c.what;
    EXPECT_TRUE(target.GuardIntact()) << c.what;
  }
  // Busy records are read again; the real records then complete the read.
  camera_->ScriptChunks({Chunk(1, 0, 8, 8, Le32(100, crc)), Chunk(2, 0, 0, 0), Chunk(0, 0, 100, 100, data)});
  Target target(capacity);
  EXPECT_EQ(facade_->ReadBuffer(42, target.bytes.data(), target.capacity), 0);

  // A record without data whose offset reaches its total ends the read at
  // once; the checksum then covers what the destination holds.
  std::vector<std::uint8_t> expected(capacity, 0xEE);
  // Only 50 of the 100 announced bytes arrive. The checksum covers the full 100, so the second
  // half counts with the 0xEE that the destination was filled with.
  std::fill_n(expected.begin(), 50, std::uint8_t{0x42});
  camera_->ScriptChunks(
      {Chunk(1, 0, 8, 8, Le32(100, Crc(expected))), Chunk(0, 0, 200, 50, data), Chunk(0, 200, 200, 0)});
  pauses_.clear();
  Target early(capacity);
  EXPECT_EQ(facade_->ReadBuffer(42, early.bytes.data(), early.capacity), 0);
  EXPECT_TRUE(pauses_.empty());
}

// The header's total and checksum sit in its data whatever its own length
// field says; only a record too short to hold them fails.
TEST_F(UvcTransferTest, HeaderDataIsReadWhateverTheHeadersLengthField) {
  const std::vector<std::uint8_t> data(100, 0x42);
  camera_->SetBuffer(42, data);
  // The eight data bytes are present in each round; only the length field changes, and none of its
  // values may make the read fail.
  for (std::uint32_t length : {0u, 4u, 8u}) {
    SCOPED_TRACE(length);
    camera_->ScriptChunks({Chunk(1, 0, 8, length, Le32(100, Crc(data))), Chunk(0, 0, 100, 100, data)});
    Target target(100);
    EXPECT_EQ(facade_->ReadBuffer(42, target.bytes.data(), target.capacity), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), target.bytes.begin()));
  }

  // The record header takes 13 bytes. A chunk of 20 leaves 7, too few for two four-byte numbers,
  // while 21 leaves exactly 8. The ten-byte buffer then arrives as 8 + 2.
  for (const auto& [chunkSize, result] : {std::pair<std::uint32_t, int>{20, -1}, {21, 0}}) {
    SCOPED_TRACE(chunkSize);
    auto spec = camsim::CameraSpec::Maker();
    spec.chunkSize = chunkSize;  // data room 7 or 8 bytes
    Plug(spec);
    // Set after Plug, so that the buffer belongs to the camera with this chunk size.
    camera_->SetBuffer(42, std::vector<std::uint8_t>(10, 0x42));
    Target target(10);
    EXPECT_EQ(facade_->ReadBuffer(42, target.bytes.data(), target.capacity), result);
    EXPECT_TRUE(target.GuardIntact());
  }
}

TEST_F(UvcTransferTest, CameraThatStaysBusyIsReadAgainAtOnceAndGivenUp) {
  camera_->SetBuffer(42, std::vector<std::uint8_t>(10, 1));
  // The header arrives, then only busy and empty records.
  std::vector<std::vector<std::uint8_t>> script = {Chunk(1, 0, 8, 8, Le32(10, 0))};
  // Busy records and empty data records alternate, because both count as stalled and share one
  // limit. Five more than the limit are queued, so the facade has to give up by itself before the
  // script runs out.
  for (std::size_t i = 0; i < Uvc::kMaxStalledChunks + 5; ++i) {
    script.push_back(i % 2 ? Chunk(2, 0, 0, 0) : Chunk(0, 0, 10, 0));
  }
  camera_->ScriptChunks(script);
  Target target(10);
  EXPECT_EQ(facade_->ReadBuffer(42, target.bytes.data(), target.capacity), -1);
  EXPECT_TRUE(pauses_.empty());
  std::size_t chunkReads = 0;
  // Counts gets only: selector 6 is also written to when a file is sent.
  for (const auto& t : camera_->Transfers()) chunkReads += (!t.isSet && t.selector == 6) ? 1 : 0;
  EXPECT_EQ(chunkReads, 1 + Uvc::kMaxStalledChunks + 1);  // the header, then the bound and one more
  EXPECT_TRUE(target.GuardIntact());

  // A camera busy from the first record fails at the header.
  camsim::CameraFaults faults;
  faults.alwaysBusy = true;
  camera_->SetFaults(faults);
  EXPECT_EQ(facade_->ReadBuffer(42, target.bytes.data(), target.capacity), -1);
}

// The digest is computed here independently and compared with the one the camera received. The
// content is longer than one 3072-byte payload, yet a single pause of 1000 ms is expected for the
// whole file.
TEST_F(UvcTransferTest, NamedFileWriteSendsNameSizeDigestAndContent) {
  std::vector<std::uint8_t> content(5000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(facade_->WriteFile(34, "/config.ini.tar.gz", content), 0);
  const auto files = camera_->Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "/config.ini.tar.gz");
  EXPECT_EQ(files[0].size, 5000u);
  EXPECT_EQ(files[0].content, content);
  std::uint8_t digest[16];
  ASSERT_EQ(utilities::Md5(content.data(), static_cast<std::int32_t>(content.size()), digest), 0);
  EXPECT_EQ(files[0].digest, std::vector<std::uint8_t>(digest, digest + 16));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1000ms}));
}

// A name may have 127 characters; one of 128 is refused before any transfer. Empty content is
// valid: the file appears, and with no content to send there is no pause either.
TEST_F(UvcTransferTest, NamedFileWriteEdges) {
  EXPECT_EQ(facade_->WriteFile(34, std::string(128, 'n'), {1}), -1);
  EXPECT_TRUE(camera_->Transfers().empty());
  EXPECT_EQ(facade_->WriteFile(34, std::string(127, 'n'), {}), 0);
  ASSERT_EQ(camera_->Files().size(), 1u);
  EXPECT_EQ(camera_->Files()[0].name, std::string(127, 'n'));
  EXPECT_EQ(SetsOf(camsim::kTransferSet, 6), 1u);  // the information chunk only
  EXPECT_TRUE(pauses_.empty());

  camsim::CameraFaults faults;
  faults.status = 1;
  camera_->SetFaults(faults);
  EXPECT_EQ(facade_->UploadConfigArchive({1, 2, 3}), -1);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1000ms}));  // waits even after a failure
}

// Firmware goes out as separate packets: 32 carries the information record, 1 a chunk and 3
// nothing further. The information must come first, since it gives the name and size of the file
// that the chunk fills.
TEST_F(UvcTransferTest, FirmwareLoadWritesAndReset) {
  facade_->SetProtocol("fw-load");
  // The name starts at byte 0 and ends at the first zero, and the size starts at byte 128. The 3
  // there has to match the three content bytes sent below.
  std::vector<std::uint8_t> information(165, 0);
  information[0] = 'f';
  information[128] = 3;  // size
  protocol::camera::FirmwarePacket infoPacket(0, 32, information.data());
  EXPECT_TRUE(facade_->Write(std::make_shared<protocol::camera::FirmwarePacket>(infoPacket)));
  std::vector<std::uint8_t> chunk = camera_->MakeChunk(1, 0, 3, 3, {7, 8, 9});
  EXPECT_TRUE(facade_->Write(std::make_shared<protocol::camera::FirmwarePacket>(0, 1, chunk.data())));
  EXPECT_TRUE(facade_->Write(std::make_shared<protocol::camera::FirmwarePacket>(0, 3)));
  ASSERT_EQ(camera_->Files().size(), 1u);
  EXPECT_EQ(camera_->Files()[0].name, "f");
  EXPECT_EQ(camera_->Files()[0].content, (std::vector<std::uint8_t>{7, 8, 9}));
  // An unknown command, a null packet and a chunk without data are answered with false, not with
  // an exception.
  EXPECT_FALSE(facade_->Write(std::make_shared<protocol::camera::FirmwarePacket>(0, 9)));
  EXPECT_FALSE(facade_->Write(nullptr));
  EXPECT_FALSE(facade_->Write(std::make_shared<protocol::camera::FirmwarePacket>(0, 1, nullptr)));

  EXPECT_EQ(facade_->SendResetCommand(), 0);
  EXPECT_EQ(camera_->Resets(), 1u);
}

TEST_F(UvcTransferTest, UpgradeStatusSequence) {
  facade_->SetProtocol("fw-load");
  // Returns an empty result when the cast fails, because gtest's fatal assertions cannot be used
  // in a lambda that returns a value.
  const auto read = [&] {
    auto reply = std::dynamic_pointer_cast<protocol::camera::FirmwarePacket>(facade_->Read());
    EXPECT_TRUE(reply);
    return reply ? reply->reply_ : protocol::ReplyParseResult{};
  };
  // The facade compares each progress with the previous one. A rise of 5 or more asks for the next
  // read after 200 ms, a rise of 1 or 2 after 2000 ms. The upgrade counts as finished above 97, or
  // above 92 after a rise of 5: 90 to 95 ends it, 91 to 93 does not. Finishing sets the remembered
  // progress back to 0, which is why 40 after 95 counts as a rise.
  const struct {
    std::uint8_t state;
    std::uint32_t written;
    bool success, retry;
    std::uint64_t delay;
    std::uint8_t progress;
  } steps[] = {
      {0x81, 45, false, true, 200, 45},                                      // from 0
      {0x81, 50, false, true, 200, 50},                                      // +5
      {0x81, 51, false, true, 2000, 51},                                     // +1
      {0x82, 90, false, true, 200, 90},  {0x81, 95, true, false, 0, 95},     // above 92 and +5
      {0x81, 40, false, true, 200, 40},                                      // starts from 0 again
      {0x80, 91, false, true, 200, 91},  {0x81, 93, false, true, 2000, 93},  // above 92 but only +2
      {0x81, 95, false, true, 2000, 95}, {0x81, 97, false, true, 2000, 97},
      {0x81, 98, true, false, 0, 98},  // above 97
      {0x81, 99, true, false, 0, 99},  // from 0: +99
  };
  for (const auto& s : steps) camera_->QueueUpgradeStatus(s.state, s.written, 100);
  // The order of the steps is part of the test, as the remembered progress carries over from one
  // read to the next.
  for (const auto& s : steps) {
    const auto r = read();
    EXPECT_EQ(r.success, s.success) << int(s.written);
    EXPECT_EQ(r.retry, s.retry) << int(s.written);
    EXPECT_EQ(r.retryDelayMs, s.delay) << int(s.written);
    EXPECT_EQ(r.data, std::vector<std::uint8_t>{s.progress});
    EXPECT_EQ(r.message, s.state == 0x82 ? "busy" : "");
  }
  // The last state byte received is kept in the device information.
  EXPECT_EQ(facade_->deviceInfo_[621], 0x81);

  camera_->QueueUpgradeStatus(0x85, 10, 0);  // total 0 gives 0 %
  auto r = read();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.data, std::vector<std::uint8_t>{0});
  // 500 of 100 would be 500 %; the progress is held at 100.
  camera_->QueueUpgradeStatus(0x81, 500, 100);  // more written than the total
  r = read();
  EXPECT_EQ(r.data, std::vector<std::uint8_t>{100});
  camera_->QueueUpgradeStatus(0x83, 0, 0);
  r = read();
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.statusName,
            "Received upgrade state DONE. (which is an error for some reason I don't yet understand)");
  camera_->QueueUpgradeStatus(0x84, 0, 0);
  EXPECT_EQ(read().statusName, "The device returned an upgrade error status.");
  camsim::CameraFaults faults;
  // Makes the status read itself fail, which must be told apart from an upgrade error reported by
  // the camera.
  faults.failTransfer = [](const platform::Guid&, std::uint32_t selector, bool) { return selector == 7; };
  camera_->SetFaults(faults);
  r = read();
  EXPECT_EQ(r.statusName, "Device failed to get write flash status.");
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.success);
}

// Tracing is switched on before the round trip, since the key's absence from the trace would prove
// nothing otherwise.
TEST_F(UvcTransferTest, RegistrationRecordRoundTripWithoutTracingTheKey) {
  utilities::logging::g_traceAgent.Initialize(1000, false);
  const std::string secret = "k3y-S3CRET-0042";
  EXPECT_EQ(facade_->WriteIotRegistration("device-17", secret), 0);
  // Filled beforehand, so that the read is seen to replace the old text and not to append to it.
  std::string id = "x", key = "y";
  EXPECT_EQ(facade_->ReadIotRegistration(id, key), 0);
  EXPECT_EQ(id, "device-17");
  EXPECT_EQ(key, secret);
  std::ostringstream trace;
  utilities::logging::g_traceAgent.Dump(trace, 1000);
  EXPECT_EQ(trace.str().find(secret), std::string::npos);
  // The trace agent is shared by the whole process, so this test's setting must not outlast it.
  // The checks above are non-fatal, which means this line is reached even when one of them fails.
  utilities::logging::g_traceAgent.Initialize(0, false);

  // The text must leave room for its terminator.
  EXPECT_EQ(facade_->WriteIotRegistration(std::string(200, 'i'), std::string(48, 'k')), -1);
  // The text is "id:" + id + "|key:" + key. With a 47-character key that makes 3 + 200 + 5 + 47 =
  // 255, and the terminator fills the 256 bytes left after the record's first byte; one more
  // character no longer fits.
  EXPECT_EQ(facade_->WriteIotRegistration(std::string(200, 'i'), std::string(47, 'k')), 0);
}

// The first byte decides. With 1 the text is parsed, with 0 both strings come back empty, and with
// 2 the call succeeds but leaves them untouched. Text without a key part gives the id for both,
// and text too short for its three-character prefix fails without changing either string.
TEST_F(UvcTransferTest, RegistrationRecordsFromTheCamera) {
  const auto record = [](std::string text) {
    // The zeros behind the copied text end it. The case filled with 0x01 has no zero at all:
    // reading must stop at the record's end, giving 257 - 1 - 3 = 253 characters.
    std::vector<std::uint8_t> bytes(257, 0);
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
  };
  const struct {
    std::vector<std::uint8_t> bytes;
    std::int64_t result;
    std::string id, key;
  } cases[] = {
      {record(std::string("\x01") + "id:abc|key:xyz"), 0, "abc", "xyz"},
      {record(std::string("\x01") + "id:abc"), 0, "abc", "abc"},
      {record(std::string("\x01") + "id:|key:"), 0, "", ""},
      {record(""), 0, "", ""},
      {record("\x02whatever"), 0, "keep-id", "keep-key"},
      {record("\x01id"), -1, "keep-id", "keep-key"},
      {std::vector<std::uint8_t>(257, 0x01), 0, std::string(253, '\x01'), std::string(253, '\x01')},
  };
  for (const auto& c : cases) {
    camera_->SetControl(camsim::kRegistrationSet, 1, c.bytes);
    // Set anew for each case, so that untouched strings can be told from emptied ones.
    std::string id = "keep-id", key = "keep-key";
    EXPECT_EQ(facade_->ReadIotRegistration(id, key), c.result);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(key, c.key);
  }
  camsim::CameraFaults faults;
  // Fails gets and sets alike, so one fault covers both the read and the write below.
  faults.failTransfer = [](const platform::Guid& set, std::uint32_t, bool) {
    return set == camsim::kRegistrationSet;
  };
  camera_->SetFaults(faults);
  std::string id, key;
  EXPECT_EQ(facade_->ReadIotRegistration(id, key), -1);
  EXPECT_EQ(facade_->WriteIotRegistration("a", "b"), -1);
}

}  // namespace
}  // namespace bexlon::testing
