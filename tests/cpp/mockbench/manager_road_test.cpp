// The manager's road and the device-client road against the real kelmock
// binary, through the project's own clients.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "../mockserver/KelmockProcess.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "Utilities/socket_library/MockGuid.h"
#include "Utilities/socket_library/TcpMockClient.h"
#include "mockbench/ManagerClient.h"

namespace {

using bexlon::mockbench::Guid;
using bexlon::mockbench::MakeDeviceCommand;
using bexlon::mockbench::ManagerClient;
using bexlon::mockbench::MockSessionRecord;
using bexlon::testing::KelmockProcess;
namespace sl = bexlon::utilities::socket_library;
using Bytes = std::vector<std::uint8_t>;

// Reads a text field of fixed size from the raw record. It stops at the first zero byte or after
// `size` bytes, so a field filled to its end needs no terminator. The caller must keep offset +
// size within the record.
std::string FieldText(const sl::MockDeviceRecord& r, std::size_t offset, std::size_t size) {
  std::string text;
  for (std::size_t i = offset; i < offset + size && r.bytes[i] != 0; ++i)
    text.push_back(static_cast<char>(r.bytes[i]));
  return text;
}

// The text goes in as the payload without a terminating zero, so Simple(97) has a payload length
// of 0 and Simple(97, "x") a length of 1.
Bytes Simple(std::uint8_t code, const std::string& text = {}) {
  Bytes out;
  MakeDeviceCommand(code, Bytes(text.begin(), text.end()), out);
  return out;
}
// Counterpart of Simple for commands that carry both a name, or a key path, and raw data.
Bytes Resource(std::uint8_t code, const std::string& name, const Bytes& data) {
  Bytes out;
  sl::EncodeResourceCommand(code, name, data, out);
  return out;
}

// A manager with an open session on a fresh server. What these tests check
// is the server's answers, not the clients' 300 ms waits, so the clients
// wait for each answer as a set-up does.
class ManagerRoad : public ::testing::Test {
 protected:
  // The order matters: the port is read from a running server, and a session has to be created
  // before it can be opened. Each step is an ASSERT, since googletest skips the test body after a
  // fatal failure here. Tests therefore start with the session open and no device open.
  void SetUp() override {
    ASSERT_TRUE(server_.Running());
    manager_ = std::make_unique<ManagerClient>("localhost", server_.portText(),
                                               bexlon::testing::SetUpClientTimeouts());
    ASSERT_EQ(manager_->Initialize(), 0);
    ASSERT_EQ(manager_->CreateSession(token_), 0);
    ASSERT_EQ(manager_->OpenSession(token_), 0);
  }

  // Runs one device command on `id` as the add-on does: open, send, close.
  std::uint8_t Command(const Guid& id, const Bytes& request, Bytes* payload = nullptr) {
    sl::MockDeviceRecord record;
    // Needs a session open and no device open, and leaves the client that way again. Tests can
    // therefore mix it with ListDevices, which is refused while a device is open.
    EXPECT_EQ(manager_->OpenDevice(id, record), 0);
    Bytes reply, data;
    EXPECT_EQ(manager_->SendDeviceData(request, reply), 0);
    EXPECT_EQ(manager_->CloseDevice(), 0);
    // The status byte is returned and not checked here, because many tests expect an error. The
    // payload is handed over whatever the status is.
    const std::uint8_t status = sl::DecodeDeviceReply(reply, data);
    if (payload != nullptr) *payload = data;
    return status;
  }
  nlohmann::json Current(const Guid& id) {
    // Command 66 with the text "current" answers the device's whole document as JSON text, without
    // a file or a second connection. It goes through Command, so the device must not be open
    // already.
    Bytes json;
    EXPECT_EQ(Command(id, Simple(66, "current"), &json), 0);
    return nlohmann::json::parse(json.begin(), json.end());
  }
  sl::MockDeviceRecord Listed(const Guid& id) {
    // Fetches a new list on every call, so two calls around a Plug or Unplug show the change. An
    // id that is missing fails the test but still returns an empty record, and the caller's own
    // checks then run on that.
    std::vector<sl::MockDeviceRecord> records;
    EXPECT_EQ(manager_->ListDevices(records), 0);
    for (const auto& r : records)
      if (r.DeviceId() == id) return r;
    ADD_FAILURE() << "device not listed";
    return {};
  }

  // Asks for the task status (`ask`) until the device's task has ended, at
  // most 30 s; the last answer.
  template <typename Ask>
  static std::uint8_t AfterTheTask(Ask ask) {
    // `ask` may send on a device that is already open or go through Command, which opens and
    // closes it each time. If 30 s pass, the running status itself is returned, so the caller's
    // comparison with 0 fails instead of the test hanging.
    std::uint8_t status = ask();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status == sl::kDeviceStatusTaskRunning && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      status = ask();
    }
    return status;
  }

  // A bar task and a reboot last long enough for a test's requests in a row
  // to fall within them also on a busy machine; tests wait for their ends.
  KelmockProcess server_{{"--task-ms", "2000", "--reboot-ms", "3000"}};
  // Declared after server_ and so destroyed before it: the client goes away while its server
  // object still exists.
  std::unique_ptr<ManagerClient> manager_;
  // Token of the session made in SetUp. Other clients join the same session by opening it with
  // this token.
  Guid token_;
};

TEST_F(ManagerRoad, SessionsAreListedOpenedClosedAndDeleted) {
  std::vector<MockSessionRecord> sessions;
  ASSERT_EQ(manager_->ListSessions(sessions), sl::InvalidClientState);  // session open: state 2
  // Listing sessions is refused while one is open, so the session is closed first. Closing does
  // not delete it: it is still listed below.
  ASSERT_EQ(manager_->CloseSession(), 0);
  ASSERT_EQ(manager_->ListSessions(sessions), 0);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].token, token_);

  Guid second, unknown;
  ASSERT_EQ(manager_->CreateSession(second), 0);
  EXPECT_NE(second, token_);
  // A fresh GUID that the server never handed out. The refused OpenSession must leave the client
  // in its former state, or the ListSessions after it would be refused too.
  sl::CreateGuid(unknown);
  EXPECT_EQ(manager_->OpenSession(unknown), sl::TokenNotFound);
  // Cleared so that the two entries counted next can come from this answer alone.
  sessions.clear();
  ASSERT_EQ(manager_->ListSessions(sessions), 0);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].token, second);  // creation order

  EXPECT_EQ(manager_->DeleteSession(second), 0);
  EXPECT_EQ(manager_->DeleteSession(second), sl::TokenNotFound);
  EXPECT_EQ(manager_->OpenSession(second), sl::TokenNotFound);
  // The failed delete and the failed open before this must not disturb the client or the first
  // session.
  EXPECT_EQ(manager_->OpenSession(token_), 0);
}

TEST_F(ManagerRoad, ProductFormDeviceHasItsRecordAndDocument) {
  Guid id;
  ASSERT_EQ(manager_->CreateDevice("krn160", id, false, "1.2.3"), 0);
  const auto record = Listed(id);
  // Byte 16 of the record is the plugged flag: 0 here, 1 after Plug and 0 again after Unplug.
  EXPECT_EQ(record.bytes[16], 0) << "a new device is unplugged";
  EXPECT_EQ(record.ProductType(), "krn160");
  // The text fields lie next to each other: this one takes bytes 49 to 80, and the identity text
  // starts at 49 + 32 = 81. "development" belongs to a device created with the manufacturing flag
  // false.
  EXPECT_EQ(FieldText(record, 49, 32), "development");
  // The identity text has 15 characters in a fixed pattern; MK012A34B567890 would match.
  EXPECT_TRUE(std::regex_match(FieldText(record, 81, 64), std::regex("MK[0-9]{3}[A-Z][0-9]{2}[A-Z][0-9]{6}")))
      << FieldText(record, 81, 64);
  EXPECT_EQ(record.VendorId(), 0x5C93);
  EXPECT_EQ(record.ProductId(), 0x0003);

  ASSERT_EQ(manager_->Plug(id), 0);
  ASSERT_EQ(manager_->Plug(id), 0) << "plugging twice is harmless";
  EXPECT_EQ(Listed(id).bytes[16], 1);

  sl::MockDeviceRecord opened;
  ASSERT_EQ(manager_->OpenDevice(id, opened), 0);
  std::vector<sl::MockDeviceRecord> none;
  EXPECT_EQ(manager_->ListDevices(none), sl::InvalidClientState) << "a device is open";
  ASSERT_EQ(manager_->CloseDevice(), 0);
  // OpenDevice must hand out the same record bytes as the list. The comparison waits until the
  // device is closed, because Listed would be refused before that.
  EXPECT_EQ(opened.bytes, Listed(id).bytes);

  const auto doc = Current(id);
  EXPECT_EQ(doc["type"], "krn160");
  // The version given to CreateDevice ends up in the document under state, where a client can read
  // it.
  EXPECT_EQ(doc["state"]["firmwareVersion"], "1.2.3");

  ASSERT_EQ(manager_->Unplug(id), 0);
  EXPECT_EQ(Listed(id).bytes[16], 0);
  EXPECT_EQ(manager_->DeleteDevice(id), 0);
  // Once deleted, the id is unknown to every later operation tried here, and the session's list is
  // empty again.
  EXPECT_EQ(manager_->DeleteDevice(id), sl::DeviceIdNotFound);
  EXPECT_EQ(manager_->Plug(id), sl::DeviceIdNotFound);
  std::vector<sl::MockDeviceRecord> records;
  ASSERT_EQ(manager_->ListDevices(records), 0);
  EXPECT_TRUE(records.empty());
}

TEST_F(ManagerRoad, EveryProductTypeCanBeCreatedInProductAndDocumentForm) {
  // The name asked for and the type listed can differ: "ZEP_SP" is listed as "ZEP_AudioBar". The
  // product ID does not identify a type by itself either, since krn150 and dual-krn share 0x0001.
  struct Case {
    const char* product;
    const char* listedType;
    std::uint16_t pid;
  };
  const Case cases[] = {
      {"krn120", "krn120", 0x0002},
      {"krn150", "krn150", 0x0001},
      {"dual-krn", "dual-krn", 0x0001},
      {"krn160", "krn160", 0x0003},
      {"krn190", "krn190", 0x0003},
      {"vyc70", "vyc70", 0x0011},
      {"ZEP_SystemHub-2-1", "ZEP_SystemHub", 0x0004},
      {"ZEP_SP", "ZEP_AudioBar", 0x0104},
      {"ZEP_MP", "ZEP_MicPod", 0x0204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    Guid id;
    ASSERT_EQ(manager_->CreateDevice(c.product, id, false, ""), 0);
    const auto record = Listed(id);
    EXPECT_EQ(record.ProductType(), c.listedType);
    EXPECT_EQ(record.VendorId(), 0x5C93);
    EXPECT_EQ(record.ProductId(), c.pid);
    EXPECT_FALSE(FieldText(record, 81, 64).empty()) << "every product has an identity";

    // The saved document makes the same kind of device in document form.
    const std::string text = Current(id).dump();
    // The copy is a second device in the same session. Its identity text must come from the
    // document and not be made anew, so both devices carry the same one.
    Guid copy;
    ASSERT_EQ(manager_->CreateDevice(Bytes(text.begin(), text.end()), copy), 0);
    EXPECT_EQ(Listed(copy).ProductType(), c.listedType);
    EXPECT_EQ(FieldText(Listed(copy), 81, 64), FieldText(record, 81, 64));
  }
  Guid camera;
  // Kept out of the table because only its type is checked here, not the vendor ID, identity or
  // document.
  ASSERT_EQ(manager_->CreateDevice("generic-uvc", camera, false, ""), 0);
  EXPECT_EQ(Listed(camera).ProductType(), "generic-uvc");
}

TEST_F(ManagerRoad, CreateDeviceRefusals) {
  Guid id;
  // The third argument asks for a manufacturing build. vyc70 has none and is refused, while krn120
  // accepts the same flag below.
  EXPECT_EQ(manager_->CreateDevice("vyc70", id, true, ""), sl::CreateDeviceFailed)
      << "no manufacturing build";
  EXPECT_EQ(manager_->CreateDevice("nosuch", id, false, ""), sl::CreateDeviceFailed);
  EXPECT_EQ(manager_->CreateDevice("krn120", id, true, ""), 0);

  // Both IDs are given as text and the prefix selects the base: "1234" is read as decimal 1234,
  // and "0x10" as hexadecimal, which is 16.
  const std::string uvc = R"({"type":"generic-uvc","state":{"vid":"1234","pid":"0x10"}})";
  Bytes withZero(uvc.begin(), uvc.end());
  // A document may end with a zero byte, as here, or without one, as in the last call on this
  // text. Both forms must make a device.
  withZero.push_back(0);
  ASSERT_EQ(manager_->CreateDevice(withZero, id), 0);
  EXPECT_EQ(Listed(id).VendorId(), 1234);
  EXPECT_EQ(Listed(id).ProductId(), 16);
  EXPECT_EQ(manager_->CreateDevice(Bytes(uvc.begin(), uvc.end()), id), 0) << "file form has no zero byte";

  // Among them ZEP documents whose component counts name no product (no
  // hub, and not one lone audio bar or microphone pod), as a mock file of
  // them is no device.
  const auto zep = [](int hubs, int bars, int pods) {
    return nlohmann::json{{"type", "ZEP_SystemHub"},
                          {"buildType", "release"},
                          {"ZEP_SystemHub_count", hubs},
                          {"ZEP_AudioBar_count", bars},
                          {"ZEP_MicPod_count", pods}}
        .dump();
  };
  // Covers valid JSON of the wrong shape, such as an array or a type that is a number, as well as
  // broken, empty and deeply nested text. The server has to answer each one and stay up for the
  // next, since they share one connection.
  const std::string bad[] = {"[1,2]",      R"({"type":5,"state":{}})",
                             "{bad",       std::string(300, '['),
                             "",           R"({"type":"krn150","buildType":[]})",
                             zep(0, 0, 0), zep(0, 2, 0),
                             zep(0, 0, 2)};
  for (const auto& text : bad) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(manager_->CreateDevice(Bytes(text.begin(), text.end()), id), sl::CreateDeviceFailed);
  }
  // The accepted counterparts: one lone audio bar, one lone microphone pod, or a hub without any
  // component.
  for (const auto& text : {zep(0, 1, 0), zep(0, 0, 1), zep(1, 0, 0)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(manager_->CreateDevice(Bytes(text.begin(), text.end()), id), 0);
  }
}

TEST_F(ManagerRoad, BarTasksRunToTheirEndAndRefuseConflicts) {
  // A KRN160 made of its default document with a volume of its own.
  Guid id;
  ASSERT_EQ(manager_->CreateDevice("krn160", id, false, ""), 0);
  // Taken from the first device, which then only serves as the source of the defaults. `id` is
  // overwritten by the second CreateDevice, so everything after that runs on the device made from
  // the document.
  const auto defaults = Current(id);
  // If the default were 77 too, the check after the factory reset could not tell a restored volume
  // from an untouched one.
  ASSERT_NE(defaults["state"]["speakerVolume"], 77);
  auto document = defaults;
  document["state"]["speakerVolume"] = 77;
  const std::string text = document.dump();
  ASSERT_EQ(manager_->CreateDevice(Bytes(text.begin(), text.end()), id), 0);
  sl::MockDeviceRecord record;
  ASSERT_EQ(manager_->OpenDevice(id, record), 0);
  // Sends on the device opened above and leaves it open, unlike Command. Current and Listed cannot
  // be used until CloseDevice has been called.
  auto send = [&](std::uint8_t code) {
    Bytes reply, data;
    EXPECT_EQ(manager_->SendDeviceData(Simple(code), reply), 0);
    return sl::DecodeDeviceReply(reply, data);
  };
  EXPECT_EQ(send(100), sl::kDeviceStatusTaskRunning);  // connect bar 1
  EXPECT_EQ(send(98), sl::kDeviceStatusTaskAlreadyInProgressError);
  // The task started by 100 is still running here, yet the answer is InvalidOp and not
  // TaskAlreadyInProgress: a slot the product does not have is refused whether or not a task runs.
  EXPECT_EQ(send(104), sl::kDeviceStatusInvalidOp) << "krn160 has bar slots 0 and 1 only";
  // 97 asks for the task status. It answers the running status until the task is over and 0 after
  // that, and it goes on answering 0 when asked again.
  EXPECT_EQ(AfterTheTask([&] { return send(97); }), 0);
  EXPECT_EQ(send(97), 0) << "no task";
  EXPECT_EQ(send(100), sl::kDeviceStatusBarAlreadyConnectedError);
  ASSERT_EQ(manager_->CloseDevice(), 0);
  // Bar 1 is kept in barAddressSecondary as 12 characters. Twelve zeros mean that no bar is
  // connected, so the connect task must have put an address there.
  const std::string bar = Current(id)["state"]["barAddressSecondary"];
  EXPECT_EQ(bar.size(), 12u);
  EXPECT_NE(bar, "000000000000");

  // A factory reset cancels a running task and restores the defaults; who
  // the device and its bars are stays, so the bar connected stays so.
  const auto before = Current(id);
  // Command closes the device after each request, so the task has to outlive the closing. The 2000
  // ms task time of the fixture's server keeps the disconnect running until the reset below
  // arrives.
  EXPECT_EQ(Command(id, Simple(101)), sl::kDeviceStatusTaskRunning);  // disconnect bar 1
  EXPECT_EQ(Command(id, Simple(102)), 0);
  // The task ended by the reset is reported as cancelled, not as 0, so a client can tell it from
  // one that finished.
  EXPECT_EQ(Command(id, Simple(97)), sl::kDeviceStatusTaskCancelled);
  const auto after = Current(id);
  EXPECT_EQ(before["state"]["speakerVolume"], 77);
  // The reset goes back to the default volume of the product, not to the 77 in the document the
  // device was made from.
  EXPECT_EQ(after["state"]["speakerVolume"], defaults["state"]["speakerVolume"]);
  EXPECT_EQ(after["serialNumber"], before["serialNumber"]);
  EXPECT_EQ(after["state"]["barAddressSecondary"], bar);
  EXPECT_EQ(Command(id, Simple(100)), sl::kDeviceStatusBarAlreadyConnectedError)
      << "bar 1 is still connected after the reset";
}

TEST_F(ManagerRoad, ZepHubBarSlotsFollowItsComponents) {
  Guid hub;
  ASSERT_EQ(manager_->CreateDevice("ZEP_SystemHub-2-1", hub, false, ""), 0);
  const auto state = Current(hub)["state"];
  // A slot with 15 zeros is empty. This product starts with audio bar 1 and microphone pod 0 in
  // place and audio bar 2 free.
  EXPECT_NE(state["ZEPAudioBar1"], "000000000000000");
  EXPECT_EQ(state["ZEPAudioBar2"], "000000000000000");
  EXPECT_NE(state["ZEPMicPod0"], "000000000000000");
  struct Case {
    std::uint8_t code;
    std::uint8_t status;
  };
  // The rows depend on their order. The first is refused without starting a task, the second
  // starts one, and the third is refused only because that one is still running.
  const Case cases[] = {
      {100, sl::kDeviceStatusBarAlreadyConnectedError},  // connect bar 1: an audio bar is there
      {108, sl::kDeviceStatusTaskRunning},               // disconnect bar 4: microphone pod 0
      {103, sl::kDeviceStatusTaskAlreadyInProgressError},
  };
  for (const auto& c : cases) EXPECT_EQ(Command(hub, Simple(c.code)), c.status) << int(c.code);
  const auto taskStatus = [&] { return Command(hub, Simple(97)); };
  EXPECT_EQ(AfterTheTask(taskStatus), 0);
  // Bar slots from 4 on stand for pods: slot 4 is ZEPMicPod0 and slot 5 is ZEPMicPod1.
  // Disconnecting writes the zeros back once the task has ended.
  EXPECT_EQ(Current(hub)["state"]["ZEPMicPod0"], "000000000000000");
  EXPECT_EQ(Command(hub, Simple(109)), sl::kDeviceStatusTaskRunning) << "connect bar 5: pod 1";
  EXPECT_EQ(AfterTheTask(taskStatus), 0);
  EXPECT_EQ(Current(hub)["state"]["ZEPMicPod1"].get<std::string>().size(), 15u);
}

TEST_F(ManagerRoad, ResourcesAndUnknownCommands) {
  Guid id;
  ASSERT_EQ(manager_->CreateDevice("krn190", id, false, ""), 0);
  struct Case {
    Bytes request;
    std::uint8_t status;
  };
  // Numbers are stored low byte first. Bytes 6 to 9, FD FF FF FF, are x = -3; bytes 14 to 17 are z
  // = 7; 0x64 at byte 18 is a power of 100; 0xFA at byte 22 is a raw level of 250.
  Bytes bubble28 = {5, 0, 1, 0, 0,    0, 0xFD, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                    7, 0, 0, 0, 0x64, 0, 0,    0,    0xFA, 0,    0, 0, 0, 0};
  // Two kinds of refusal are kept apart. Bad data for a known resource, such as a bubble record of
  // 27 bytes instead of 28, gives MockSetError; an unknown name or an unusable path gives
  // InvalidProperty.
  const Case cases[] = {
      {Resource(82, "audio_streaming_buffer", {1, '0', 1, 2, 3}), 0},
      {Resource(82, "audio_streaming_buffer", {}), sl::kDeviceStatusMockSetError},
      {Resource(82, "audio_streaming_buffer", {9, 'a'}), sl::kDeviceStatusMockSetError},
      {Resource(82, "bubble_locations", bubble28), 0},
      {Resource(82, "bubble_locations", Bytes(bubble28.begin(), bubble28.end() - 1)),
       sl::kDeviceStatusMockSetError},
      {Resource(82, "nope", {1}), sl::kDeviceStatusInvalidProperty},
      {Resource(35,
                [] {
                  // Builds a path of 100 keys named "a", each followed by the backslash that
                  // separates levels.
                  std::string p;
                  for (int i = 0; i < 100; ++i) p += "a\\";
                  return p;
                }(),
                {'x'}),
       sl::kDeviceStatusInvalidProperty},  // a key path too deep to store
      {Simple(66, "previous"), sl::kDeviceStatusInvalidProperty},
      {Simple(97, "x"), sl::kDeviceStatusInvalidProperty},
      {Simple(120), sl::kDeviceStatusOpNotImplemented},
      {Simple(0x60), sl::kDeviceStatusInvalidOp},  // invalid class: the client reads 131
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.request[0]));
    EXPECT_EQ(Command(id, c.request), c.status);
  }
  // The bubble record shows as fixed location components.
  const auto location = Current(id)["state"]["locationInformation"];
  // The refused record of 27 bytes was sent after the good one, so these values also show that a
  // refused store leaves the earlier data in place.
  EXPECT_EQ(location["x"], -3);
  EXPECT_EQ(location["z"], 7);
  EXPECT_EQ(location["power"], 100);

  // Flag bits 1, 2, 4, 8, 16: far end, noise, speaker, voice amp signal,
  // voice activity detected. Bits 2 and 8 set here.
  Bytes flagged = bubble28;
  // Byte 26 is the low byte of the flags. 0x0A is 2 + 8, so noise and voice amp signal must read 1
  // and the other three 0.
  flagged[26] = 0x0A;
  ASSERT_EQ(Command(id, Resource(82, "bubble_locations", flagged)), 0);
  const auto ext = Current(id)["state"]["locationInfoext"];
  EXPECT_EQ(ext["bp_far_end"], 0);
  EXPECT_EQ(ext["bp_noise"], 1);
  EXPECT_EQ(ext["bp_speaker"], 0);
  EXPECT_EQ(ext["bp_voice_amp_signal"], 1);
  EXPECT_EQ(ext["bp_voice_activity_detected"], 0);
  EXPECT_EQ(ext["bp_level_raw"], 250);
  // The device's own reading carries the same bits in the same order.
  Bytes generated;
  ASSERT_EQ(Command(id, Simple(3, "locationInfoext"), &generated), 0);
  ASSERT_EQ(generated.size(), 22u);
  // Here the flags are the last two bytes with the high byte first, 00 0A. In the stored record
  // they are low byte first, 0A 00, so the two layouts must not share one decoder.
  EXPECT_EQ(generated[20], 0x00);
  EXPECT_EQ(generated[21], 0x0A);
}

// The device-client role (hostlink) on the manager's session.
TEST_F(ManagerRoad, DeviceClientReadsAndWritesPluggedDevices) {
  Guid plugged, unplugged;
  ASSERT_EQ(manager_->CreateDevice("krn160", plugged, false, "1.2.3"), 0);
  ASSERT_EQ(manager_->CreateDevice("krn120", unplugged, false, ""), 0);
  // One device is plugged and the other is not, to show that the device client sees less of the
  // session than the manager does.
  ASSERT_EQ(manager_->Plug(plugged), 0);

  sl::TcpMockClient client("localhost", server_.portText(), 1, bexlon::testing::SetUpClientTimeouts());
  ASSERT_EQ(client.Initialize(), 0);
  // Opens the session the manager still has open: both roles work on it at the same time over
  // their own connections.
  ASSERT_EQ(client.OpenSession(token_), 0);
  std::vector<sl::MockDeviceRecord> records;
  ASSERT_EQ(client.ListDevices(records), 0);
  ASSERT_EQ(records.size(), 1u) << "only plugged devices";
  EXPECT_EQ(records[0].DeviceId(), plugged);
  sl::MockDeviceRecord record;
  // An unplugged device looks to this client as if it did not exist. The refusal must leave the
  // client able to open another device, which the next line does.
  EXPECT_EQ(client.OpenDevice(unplugged, record), sl::DeviceIdNotFound);
  ASSERT_EQ(client.OpenDevice(plugged, record), 0);

  // For commands whose payload is just a text. `payload` receives the decoded answer and the
  // return value is the device status; the transport result is checked inside.
  auto query = [&](std::uint8_t code, const std::string& text, Bytes& payload) {
    Bytes reply, request;
    sl::EncodeDeviceCommand(code, text, request);
    EXPECT_EQ(client.SendDeviceData(request, reply), 0);
    return sl::DecodeDeviceReply(reply, payload);
  };
  // For commands that store something: a key path plus raw data. The reply's payload is dropped
  // and only the status is returned.
  auto command = [&](std::uint8_t code, const std::string& name, const Bytes& data) {
    Bytes reply, payload;
    EXPECT_EQ(client.SendDeviceData(Resource(code, name, data), reply), 0);
    return sl::DecodeDeviceReply(reply, payload);
  };
  Bytes payload;
  // Backslashes separate the levels of a key path, so this reads firmwareVersion inside state.
  // Code 4 answers the value as text.
  ASSERT_EQ(query(4, "state\\firmwareVersion", payload), 0);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "1.2.3");
  ASSERT_EQ(query(7, "dynamicProperties", payload), 0);
  EXPECT_EQ(payload, Bytes{1});
  // A missing key is no error for codes 7 and 1: the status is 0 and the payload is a single 0
  // instead of 1.
  ASSERT_EQ(query(7, "nosuch", payload), 0);
  EXPECT_EQ(payload, Bytes{0});
  ASSERT_EQ(query(8, "state\\firmwareVersion", payload), 0);
  EXPECT_EQ(payload, Bytes{3});
  ASSERT_EQ(query(1, "coreTemperature", payload), 0);
  EXPECT_EQ(payload, Bytes{1});
  ASSERT_EQ(query(1, "nosuch", payload), 0);
  EXPECT_EQ(payload, Bytes{0});
  ASSERT_EQ(query(3, "coreTemperature", payload), 0);
  ASSERT_EQ(payload.size(), 4u);
  // Readings of code 3 come with the high byte first: 0, 0, 0, 70 would be 70. The value varies,
  // so only its range is checked.
  const std::uint32_t temperature = (payload[0] << 24) | (payload[1] << 16) | (payload[2] << 8) | payload[3];
  EXPECT_GE(temperature, 64u);
  EXPECT_LE(temperature, 72u);

  // Stored as the text "42" and read back in two forms: code 4 gives the text, code 5 the number
  // in four bytes, low byte first, unlike the reading of code 3 above.
  EXPECT_EQ(command(35, "state\\speakerVolume", {'4', '2'}), 0);
  ASSERT_EQ(query(4, "state\\speakerVolume", payload), 0);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "42");
  ASSERT_EQ(query(5, "state\\speakerVolume", payload), 0);
  EXPECT_EQ(payload, (Bytes{42, 0, 0, 0}));
  EXPECT_EQ(command(36, "state\\speakerVolume", {1, 2, 3}), sl::kDeviceStatusInvalidProperty);
  // The value is 0x8000000000000001, with the highest and the lowest bit set. Keeping it in a
  // double would lose the lowest bit, so the bytes read back must match exactly.
  EXPECT_EQ(command(37, "state\\big", {1, 0, 0, 0, 0, 0, 0, 0x80}), 0);
  ASSERT_EQ(query(6, "state\\big", payload), 0);
  EXPECT_EQ(payload, (Bytes{1, 0, 0, 0, 0, 0, 0, 0x80}));
  // Code 34 takes no data and puts the property back to its default, undoing the store of 42.
  EXPECT_EQ(command(34, "state\\speakerVolume", {}), 0);
  ASSERT_EQ(query(4, "state\\speakerVolume", payload), 0);
  EXPECT_NE(std::string(payload.begin(), payload.end()), "42") << "reset to its default";
  // Code 39 accepts an array index in brackets within the path. An index that is not a number
  // makes the path itself invalid, hence InvalidProperty on the next line.
  EXPECT_EQ(command(39, "state\\hardwareComponents[0]\\serialNumber", {'X'}), 0);
  EXPECT_EQ(command(39, "state\\a[x]", {'X'}), sl::kDeviceStatusInvalidProperty);
  // This path is well formed, but `type` holds a string and nothing can be stored below it. That
  // is a failed store, not an invalid path.
  EXPECT_EQ(command(35, "type\\deeper", {'X'}), sl::kDeviceStatusMockSetError) << "a string is not a level";

  // The manager pulls the device out while the client has it open.
  ASSERT_EQ(manager_->Unplug(plugged), 0);
  Bytes reply;
  // The client still counts the device as open and sends the request; it is the answer that tells
  // it the device is gone. CloseDevice is still needed to get back to the state in which
  // ListDevices is allowed.
  EXPECT_EQ(client.SendDeviceData(Simple(4, "type"), reply), sl::DeviceIdNotFound);
  EXPECT_EQ(client.CloseDevice(), 0) << "closing always succeeds";
  records.clear();
  ASSERT_EQ(client.ListDevices(records), 0);
  EXPECT_TRUE(records.empty());
}

TEST_F(ManagerRoad, CorruptTemplatesAndInvalidTextAreAnsweredNotFatal) {
  const std::string doc =
      R"({"type":"krn120","dynamicProperties":{"/broken":["randomBytes",100000,0,255]},"state":{}})";
  Guid id;
  // The template is not checked when the device is made. It fails when the property is read, with
  // a status of its own, and the device goes on answering the commands below.
  ASSERT_EQ(manager_->CreateDevice(Bytes(doc.begin(), doc.end()), id), 0);
  Bytes payload;
  EXPECT_EQ(Command(id, Simple(3, "broken"), &payload), sl::kDeviceStatusMockGetError);
  // The document holds UTF-8 text, a zero byte included, which reads back
  // as it was stored. Other bytes, in a value or in a key of the path, could
  // not be written out as given: the store is refused and nothing changes.
  const Bytes text{'a', 0xC3, 0xA9, 0, 'b'};
  // 0xC3 0xA9 is the two-byte UTF-8 form of one character. The zero byte after it must not end the
  // text: lengths are sent, so all five bytes are kept.
  EXPECT_EQ(Command(id, Resource(35, "state\\name", text)), 0);
  EXPECT_EQ(Command(id, Simple(4, "state\\name"), &payload), 0);
  EXPECT_EQ(payload, text);
  // Taken after the accepted store. Comparing with it at the end shows that none of the refused
  // stores changed anything, not even by creating part of a path.
  const nlohmann::json before = Current(id);
  EXPECT_EQ(before["state"]["name"], std::string(text.begin(), text.end()));
  struct Store {
    const char* what;
    std::uint8_t code;
    std::string path;
    Bytes data;
  };
  // Each row breaks UTF-8 in its own way: 0xFF never occurs in it, 0xC3 lacks its second byte, ED
  // A0 80 would be the surrogate U+D800, and 0x80 is a continuation byte with no lead byte. Keys
  // are held to the same rule as values.
  const Store refused[] = {
      {"a text", 35, "state\\name", {0xFF, 0xFE, 'a'}},
      {"a text cut short", 35, "state\\name", {'a', 0xC3}},
      {"a surrogate", 35, "state\\name", {0xED, 0xA0, 0x80}},
      {"an array item's text", 39, "state\\hardwareComponents[0]\\serialNumber", {'A', 0x80}},
      {"a key of a text's path", 35, "state\\n\xFF", {'a'}},
      {"a key of a number's path", 36, "state\\n\x80", {1, 0, 0, 0}},
      {"a key of a 64-bit number's path", 37, "state\\n\x80", {1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Store& store : refused) {
    SCOPED_TRACE(store.what);
    EXPECT_EQ(Command(id, Resource(store.code, store.path, store.data)), sl::kDeviceStatusMockSetError);
  }
  EXPECT_EQ(Current(id), before);
}

TEST_F(ManagerRoad, RebootedDeviceVanishesFromDeviceClientsAndComesBack) {
  Guid id;
  ASSERT_EQ(manager_->CreateDevice("krn150", id, false, ""), 0);
  ASSERT_EQ(manager_->Plug(id), 0);
  sl::TcpMockClient client("localhost", server_.portText(), 1, bexlon::testing::SetUpClientTimeouts());
  ASSERT_EQ(client.Initialize(), 0);
  ASSERT_EQ(client.OpenSession(token_), 0);
  sl::MockDeviceRecord record;
  ASSERT_EQ(client.OpenDevice(id, record), 0);
  Bytes reply, payload;
  // Code 40 reboots the device. The answer still arrives with status 0, so the client can close
  // the device in the usual way before it vanishes.
  ASSERT_EQ(client.SendDeviceData(Resource(40, "", {}), reply), 0);
  EXPECT_EQ(sl::DecodeDeviceReply(reply, payload), 0);
  ASSERT_EQ(client.CloseDevice(), 0);

  std::vector<sl::MockDeviceRecord> records;
  // This and the next checks have to run within the 3000 ms that a reboot lasts on the fixture's
  // server.
  ASSERT_EQ(client.ListDevices(records), 0);
  EXPECT_TRUE(records.empty()) << "rebooting";
  EXPECT_EQ(client.OpenDevice(id, record), sl::DeviceIdNotFound);
  // The plugged flag stays 1 during the reboot, so the manager cannot tell a rebooting device by
  // this byte.
  EXPECT_EQ(Listed(id).bytes[16], 1) << "the manager still sees it";

  // Listed again once the reboot is over.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Lists at least once and stops at the first answer that is not empty. If 30 s pass without one,
  // the size check after the loop fails the test.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    records.clear();
    ASSERT_EQ(client.ListDevices(records), 0);
  } while (records.empty() && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(records.size(), 1u);
  // The device comes back under its old id, so a client can reopen it without searching.
  EXPECT_EQ(client.OpenDevice(id, record), 0);
}

TEST_F(ManagerRoad, ClientThatReconnectsKeepsItsSessionOnTheServer) {
  Guid id;
  ASSERT_EQ(manager_->CreateDevice("krn120", id, false, ""), 0);
  manager_->Stop();  // the next request connects again, still in state 2
  std::vector<sl::MockDeviceRecord> records;
  // Neither Initialize nor OpenSession is called again. The device made before the Stop is listed,
  // which shows that it is the same session and not a new one.
  ASSERT_EQ(manager_->ListDevices(records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].DeviceId(), id);
}

TEST_F(ManagerRoad, DeletedSessionRefusesItsOtherUsers) {
  Guid id;
  ASSERT_EQ(manager_->CreateDevice("krn120", id, false, ""), 0);
  ASSERT_EQ(manager_->Plug(id), 0);
  sl::TcpMockClient client("localhost", server_.portText(), 1, bexlon::testing::SetUpClientTimeouts());
  ASSERT_EQ(client.Initialize(), 0);
  ASSERT_EQ(client.OpenSession(token_), 0);

  // A third client that never opens the session. Deleting needs just the token, and having the
  // session open elsewhere does not prevent it.
  ManagerClient other("localhost", server_.portText());
  ASSERT_EQ(other.Initialize(), 0);
  ASSERT_EQ(other.DeleteSession(token_), 0);

  std::vector<sl::MockDeviceRecord> records;
  // The other users learn of the deletion from the answer to their next request. They get
  // InvalidSession, not TokenNotFound, because they had already opened the session.
  EXPECT_EQ(client.ListDevices(records), sl::InvalidSession);
  EXPECT_EQ(manager_->Plug(id), sl::InvalidSession);
  // Closing still succeeds, so a client whose session is gone can return to the state without one.
  EXPECT_EQ(manager_->CloseSession(), 0);
}

TEST(KelmockRequestLog, RecordsTheExactBytesReceived) {
  const std::string path = ::testing::TempDir() + "/kelmock_request_log.txt";
  // A log left by an earlier run would upset the line count below.
  std::remove(path.c_str());
  // A server of its own instead of the fixture's, since the log must hold just the requests of
  // this test.
  KelmockProcess server({"--request-log", path});
  ASSERT_TRUE(server.Running());
  ManagerClient manager("localhost", server.portText(), bexlon::testing::SetUpClientTimeouts());
  ASSERT_EQ(manager.Initialize(), 0);
  Guid token;
  ASSERT_EQ(manager.CreateSession(token), 0);
  ASSERT_EQ(manager.OpenSession(token), 0);
  Guid id;
  ASSERT_EQ(manager.CreateDevice("krn120", id, true, "1.0.0"), 0);
  // Stopped before the log is read, so the server is no longer writing to it.
  server.Stop();

  auto hex = [](const Bytes& bytes) {
    std::string text;
    // Two hex digits and the terminating zero that snprintf writes.
    char digits[3];
    for (auto b : bytes) {
      std::snprintf(digits, sizeof digits, "%02x", b);
      text += digits;
    }
    return text;
  };
  const auto clientId = bexlon::platform::ToWireBytes(manager.protocol().clientId());
  // The first request is the four letters, the client's id and zeros up to 36 bytes in total.
  Bytes init = {'S', 'M', 'M', 'Q'};
  init.insert(init.end(), clientId.begin(), clientId.end());
  init.resize(36, 0);
  Bytes create = {'S', 'M', 'M', 'Q', 2, 0, 0, 0};
  create.insert(create.end(), clientId.begin(), clientId.end());
  const std::string text = "krn120\\1.0.0";
  // The length counts the zero byte at the end: "krn120\1.0.0" has 12 characters, so 13 is sent,
  // low byte first. Filling just one length byte works while the text stays below 255 characters.
  create.insert(create.end(), {3, 0, 0, 0, static_cast<std::uint8_t>(text.size() + 1), 0, 0, 0});
  create.insert(create.end(), text.begin(), text.end());
  create.push_back(0);

  std::ifstream log(path);
  std::vector<std::string> lines;
  // Drops what stands before the first space of a log line and keeps the hex text after it.
  for (std::string line; std::getline(log, line);) lines.push_back(line.substr(line.find(' ') + 1));
  // One line for each request in the order sent: Initialize, CreateSession, OpenSession,
  // CreateDevice. The two in the middle are counted but their bytes are not compared.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], hex(init));
  EXPECT_EQ(lines[3], hex(create));
}

}  // namespace
