// Test helper: a scripted mock server for one device-client connection. It
// answers the init, the session opening, device listings, device opening and
// closing, and hands every device-data frame to the test, which chooses the
// reply frame or the server's refusal of it, no reply at all, or one the
// client cannot read (or refuses the open or the close, or answers the open
// so that the client drops the connection). Every frame it received is
// kept.
//
// Threading: the script runs on its own thread (ScriptedServer); the frame
// list and the reply function are guarded by one mutex. The script ends when
// the client closes the connection.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../utilities/socket_fake_server.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/MockGuid.h"
#include "Utilities/socket_library/TcpMockClient.h"

namespace bexlon::testing {

using RawFrame = std::vector<std::uint8_t>;

class FakeDeviceServer {
 public:
  // The reply frame for a device-data frame.
  using Replier = std::function<RawFrame(const RawFrame& request)>;

  explicit FakeDeviceServer(Replier replier)
      : replier_(std::move(replier)), script_(server_, [this](test::FakeMockServer& s) { Serve(s); }) {}

  // A device-client connected, initialised and in the open session. The
  // script answers every request, so the client's waits for a reply only
  // bound a machine too busy to run the script's thread at once: they are
  // generous, and no test waits them out.
  std::shared_ptr<utilities::socket_library::TcpMockClient> Client() {
    utilities::socket_library::TcpMockClient::Timeouts waits;
    waits.replyWaitMs = 5000;
    waits.deviceDataWaitMs = 5000;
    waits.pollRetryPauseMs = 10;
    waits.lateReplyWaitMs = 0;  // as long as a late reply takes already
    auto client =
        std::make_shared<utilities::socket_library::TcpMockClient>(server_.host(), server_.port(), 1, waits);
    EXPECT_EQ(client->Initialize(), 0);
    EXPECT_EQ(client->OpenSession(test::MakeGuid(9)), 0);
    return client;
  }

  static std::string DeviceId() { return utilities::socket_library::GuidToString(test::MakeGuid(3)); }

  void SetReplier(Replier replier) {
    std::lock_guard<std::mutex> lock(mutex_);
    replier_ = std::move(replier);
  }
  // The server's result for a device-data frame: 0 answers it with the
  // replier's frame, any other result refuses it (no data). Empty: 0.
  void SetResults(std::function<std::uint32_t(const RawFrame& request)> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_ = std::move(results);
  }
  // Device-data frames for which `silent` answers true get no reply at all
  // (a server stalled past the client's wait). Empty: every frame is
  // answered.
  void SetSilent(std::function<bool(const RawFrame& request)> silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = std::move(silent);
  }
  // Device-data frames for which `unreadable` answers true get a reply whose
  // count says more bytes follow than any reply may hold. Empty: none.
  void SetUnreadable(std::function<bool(const RawFrame& request)> unreadable) {
    std::lock_guard<std::mutex> lock(mutex_);
    unreadable_ = std::move(unreadable);
  }
  void RefuseOpen(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseOpen_ = refuse;
  }
  // Device openings that succeed get a byte of no reply behind their reply
  // (in one write): the client takes the opening and then drops the
  // connection, and as the script takes no other one, its next request is
  // never sent.
  void DropAfterOpen(bool drop) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropAfterOpen_ = drop;
  }
  // Device closings get the result `result` (0: they succeed).
  void SetCloseResult(std::uint32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeResult_ = result;
  }
  std::vector<RawFrame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  void ClearFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
  }

  // Frame builders.
  static RawFrame Query(std::uint8_t code, const std::string& payload) {
    RawFrame f{code};
    utilities::AppendBe32(f, static_cast<std::uint32_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  }
  static RawFrame Command(std::uint8_t code, const std::string& name, const RawFrame& data = {}) {
    RawFrame f{code};
    utilities::AppendBe32(f, static_cast<std::uint32_t>(name.size()));
    utilities::AppendBe32(f, static_cast<std::uint32_t>(data.size()));
    f.insert(f.end(), name.begin(), name.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
  }
  static RawFrame Data(std::uint8_t code, const RawFrame& payload) {
    RawFrame f{code, 0};
    utilities::AppendBe32(f, static_cast<std::uint32_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
  }
  static RawFrame Status(std::uint8_t code, std::uint8_t status) { return {code, status}; }

 private:
  void Serve(test::FakeMockServer& s) {
    namespace wire = utilities::socket_library::wire;
    if (!s.Accept()) return;
    // One connection only: a client that connects again (after it gave up on
    // a reply it could not frame, say) is refused at once.
    s.CloseListener();
    const RawFrame init = s.Read(wire::kInitMessageSize);
    if (init.size() < wire::kInitMessageSize) return;
    const wire::Guid serverId = test::MakeGuid(1);
    s.Write(test::InitReply(wire::GetGuid(init.data() + 4), serverId));
    for (;;) {
      RawFrame head = s.Read(8);
      if (head.size() < 8) return;
      const std::uint32_t state = bexlon::utilities::GetLe32(head.data() + 4);
      RawFrame rest = s.Read(state == 1 ? wire::kServerRequestSize - 8 : wire::kHeaderSize - 8);
      head.insert(head.end(), rest.begin(), rest.end());
      const std::uint32_t command = bexlon::utilities::GetLe32(head.data() + 24);
      RawFrame payload;
      if (state != 1) {
        if (head.size() < wire::kHeaderSize) return;
        payload = s.Read(bexlon::utilities::GetLe32(head.data() + 28));
      }
      if (state == 1) {
        s.Write(test::Reply(serverId, 1, 0, command));
      } else if (state == 2 && command == 9) {
        std::lock_guard<std::mutex> lock(mutex_);
        RawFrame reply = refuseOpen_
                             ? test::Reply(serverId, 2, 17, 9)
                             : test::Reply(serverId, 2, 0, 9,
                                           test::DeviceRecordBytes(test::MakeGuid(3), "krn160", 0x5C93, 3));
        if (dropAfterOpen_ && !refuseOpen_) reply.push_back(0);
        s.Write(reply);
      } else if (state == 4 && command == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        s.Write(test::Reply(serverId, 4, closeResult_, 0));
      } else if (state == 4 && command == 1) {
        RawFrame reply;
        std::uint32_t result = 0;
        bool silent = false;
        bool unreadable = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          frames_.push_back(payload);
          silent = silent_ && silent_(payload);
          unreadable = unreadable_ && unreadable_(payload);
          if (results_) result = results_(payload);
          if (result == 0) reply = replier_(payload);
        }
        if (silent) {
          continue;
        } else if (unreadable) {
          s.Write(test::Reply(serverId, 4, 0, 1, test::Le32(0xFFFFFFF0u)));
        } else if (result != 0) {
          s.Write(test::Reply(serverId, 4, result, 1));
        } else {
          s.Write(test::Reply(serverId, 4, 0, 1,
                              test::Concat(test::Le32(static_cast<std::uint32_t>(reply.size())), reply)));
        }
      } else {
        s.Write(test::Reply(serverId, state, 0, command));
      }
    }
  }

  std::mutex mutex_;
  Replier replier_;
  std::function<std::uint32_t(const RawFrame&)> results_;
  std::function<bool(const RawFrame&)> silent_;
  std::function<bool(const RawFrame&)> unreadable_;
  bool refuseOpen_ = false;
  bool dropAfterOpen_ = false;
  std::uint32_t closeResult_ = 0;
  std::vector<RawFrame> frames_;
  test::FakeMockServer server_;
  test::ScriptedServer script_;
};

}  // namespace bexlon::testing
