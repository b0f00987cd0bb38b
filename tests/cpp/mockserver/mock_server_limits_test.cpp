// Budgets, deadlines and failures of the server core, driven in-process with
// small limits and a hand-moved clock.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "RawRequests.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "mockserver/MockServer.h"

namespace {

using namespace bexlon::testing;
using bexlon::mockserver::MockServer;
using bexlon::mockserver::ServerOptions;
using Guid = bexlon::platform::Guid;
namespace sl = bexlon::utilities::socket_library;
using ConnectionId = MockServer::ConnectionId;

RawBytes Concat(RawBytes a, const RawBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Asks an open device for its current state as JSON. The reply carries the stored document, so the
// size of that document sets the size of the reply.
RawBytes CurrentFrame() {
  RawBytes frame;
  sl::EncodeDeviceCommand(sl::kGetCurrentJson, sl::kCurrentStateText, frame);
  return frame;
}

// A document whose "current" reply is at least `size` bytes.
RawBytes BigDocument(std::size_t size) {
  const std::string text = R"({"type":"krn120","state":{"blob":")" + std::string(size, 'x') + "\"}}";
  return RawBytes(text.begin(), text.end());
}

// Drives a MockServer without sockets: bytes go in through Receive, replies are taken from the
// connection's queue or from a buffer passed in, and time is now_. A test calls Make first, since
// server_ is null until then. Calling Make again replaces the server, and connection ids from the
// former one no longer mean anything.
class ServerLimits : public ::testing::Test {
 protected:
  void Make(const ServerOptions& options) { server_ = std::make_unique<MockServer>(options, NewGuid()); }

  ConnectionId Connect() {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a refused Open is reported and the test runs on.
    ConnectionId id = 0;
    EXPECT_TRUE(server_->Open(id, now_));
    return id;
  }
  // Feeds bytes without taking any reply (a client that does not read).
  void Feed(ConnectionId id, const RawBytes& bytes) {
    // The replies stay queued on the connection and count against its output budget until Drain
    // takes them.
    server_->Receive(id, bytes.data(), bytes.size(), now_);
  }
  // Takes what is queued now, as a client that reads everything at once.
  RawBytes Drain(ConnectionId id) {
    RawBytes out;
    const auto* output = server_->Output(id);
    if (output == nullptr) return out;
    // Peek may hand the bytes over in several pieces and does not remove them; the Sent call after
    // it does. Sent also lets requests that were waiting for room run, so their replies show up in
    // the next Drain, not in this one.
    output->Peek(SIZE_MAX, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
    server_->Sent(id, out.size(), now_);
    return out;
  }
  RawBytes Exchange(ConnectionId id, const RawBytes& bytes) {
    RawBytes out;
    // This Receive overload puts the replies straight into `out`. A message that is still
    // incomplete gives an empty result.
    server_->Receive(id, bytes.data(), bytes.size(), now_, out);
    return out;
  }
  // A manager connection with an open session.
  ConnectionId Manager(Guid& client) {
    // Three steps in a fixed order: init introduces the client id, create returns the token in
    // bytes 32 to 47, and open uses that token. The connection is then ready for requests in
    // kStateSessionOpen, and `client` carries the id they need.
    client = NewGuid();
    const ConnectionId id = Connect();
    Exchange(id, InitRequest(kManager, client));
    const RawBytes created = Exchange(id, ServerRequest(kManager, client, sl::kCreateSession));
    EXPECT_EQ(created.size(), 48u);
    Exchange(id, ServerRequest(kManager, client, sl::kOpenSession, wire::GetGuid(&created[32])));
    return id;
  }
  // Creates a device from `document` and opens it (device state 3).
  void OpenDocumentDevice(ConnectionId id, const Guid& client, const RawBytes& document) {
    const RawBytes created = Exchange(
        id, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDeviceFromDocument, document));
    ASSERT_EQ(created.size(), 48u);
    // The device id is the 16 bytes after the create reply's header and is sent back as the
    // payload of the open request. Afterwards device frames go out with kStateManagerDeviceOpen.
    const RawBytes opened =
        Exchange(id, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kManagerOpenDevice,
                                   RawBytes(created.begin() + 32, created.end())));
    ASSERT_EQ(opened.size(), 213u);
  }

  std::unique_ptr<MockServer> server_;
  // Milliseconds. Tests that leave it alone cannot run into a deadline, however slow the machine
  // is.
  std::int64_t now_ = 1000;
};

TEST_F(ServerLimits, PipelinedRepliesWaitForTheClientToReadThem) {
  ServerOptions options;
  // Far below the 20,000 bytes of one reply, so a single unread reply is enough to hold the
  // connection back.
  options.connectionOutputBudget = 4096;
  Make(options);
  Guid client;
  const ConnectionId m = Manager(client);
  OpenDocumentDevice(m, client, BigDocument(20000));
  const RawBytes current =
      FramedRequest(kManager, sl::kStateManagerDeviceOpen, client, sl::kDeviceData, CurrentFrame());
  // Measured once and used for all 50 replies below: the requests are identical and nothing
  // changes the document between them.
  const std::size_t replySize = Exchange(m, current).size();
  ASSERT_GT(replySize, 20000u);

  RawBytes batch;
  for (int i = 0; i < 50; ++i) batch = Concat(batch, current);
  Feed(m, batch);
  // One reply is over the budget: the other 49 requests wait, unread.
  EXPECT_EQ(server_->Output(m)->Unsent(), replySize);
  EXPECT_FALSE(server_->WantsInput(m));
  EXPECT_LT(server_->BufferedBytes(), 3 * replySize + batch.size());

  int replies = 0;
  // Each Drain makes room for more of the waiting requests, so the loop runs until one comes back
  // empty. What it takes must be a run of whole replies, hence the steps of replySize.
  for (RawBytes out = Drain(m); !out.empty(); out = Drain(m)) {
    for (std::size_t at = 0; at < out.size(); at += replySize, ++replies) {
      ASSERT_LE(at + replySize, out.size());
      EXPECT_EQ(Fields(RawBytes(out.begin() + at, out.begin() + at + 32)).result, 0u);
      // A device reply has its 32-byte header, four more bytes, then the command code at 36 and
      // the status at 37.
      EXPECT_EQ(out[at + 36], sl::kGetCurrentJson);
    }
  }
  EXPECT_EQ(replies, 50) << "every request answered, in order, once read";
  EXPECT_TRUE(server_->WantsInput(m));
}

TEST_F(ServerLimits, BufferBudgetRefusesWhatDoesNotFitAndKeepsServingSmallRequests) {
  // 1,048,576 bytes: room for one 700 KiB message (716,800), but not for a second, nor for a 600
  // KiB reply (614,400) beside it.
  constexpr std::size_t kBudget = 1 << 20;
  ServerOptions options;
  options.connectionOutputBudget = 4096;
  options.bufferBudget = kBudget;
  Make(options);
  Guid a, b, c;
  const ConnectionId big = Manager(a);
  OpenDocumentDevice(big, a, BigDocument(600 * 1024));
  const ConnectionId holder = Manager(b);
  const ConnectionId late = Manager(c);
  const RawBytes list = FramedRequest(kManager, sl::kStateSessionOpen, c, sl::kListDevices);

  // A 700 KiB message announced: room is made for all of it at once.
  const RawBytes held = FramedRequest(kManager, sl::kStateSessionOpen, b, sl::kCreateDeviceFromDocument,
                                      BigDocument(700 * 1024));
  Feed(holder, RawBytes(held.begin(), held.begin() + 1000));
  // Only 1,000 bytes have arrived, yet the whole frame is already counted. Reserving up front
  // means that a message once accepted cannot run out of room halfway.
  EXPECT_GE(server_->BufferedBytes(), held.size());
  EXPECT_LE(server_->BufferedBytes(), kBudget);

  // Another one does not fit: refused at once with 18, its bytes dropped as
  // they come, and the connection goes on after it.
  const RawBytes second = FramedRequest(kManager, sl::kStateSessionOpen, c, sl::kCreateDeviceFromDocument,
                                        BigDocument(700 * 1024));
  Feed(late, RawBytes(second.begin(), second.begin() + 1000));
  const RawBytes refusal = Drain(late);
  ASSERT_EQ(refusal.size(), 32u);
  EXPECT_EQ(Fields(refusal).result, sl::CommandFailed);
  EXPECT_EQ(Fields(refusal).command, sl::kCreateDeviceFromDocument);
  EXPECT_EQ(Fields(refusal).state, sl::kStateSessionOpen);
  // The list request follows directly on the refused message. The server has to drop exactly the
  // announced number of bytes; one too many or too few and it would read the list header from the
  // wrong place.
  const RawBytes rest = Concat(RawBytes(second.begin() + 1000, second.end()), list);
  const RawBytes listed = Exchange(late, rest);
  EXPECT_EQ(Fields(listed).result, 0u);
  EXPECT_EQ(Fields(listed).command, sl::kListDevices);
  EXPECT_LE(server_->BufferedBytes(), kBudget);

  // A 600 KiB reply does not fit beside the held message: refused with 18;
  // a small request on the same connection is still answered.
  const RawBytes current =
      Exchange(big, FramedRequest(kManager, sl::kStateManagerDeviceOpen, a, sl::kDeviceData, CurrentFrame()));
  ASSERT_EQ(current.size(), 32u);
  EXPECT_EQ(Fields(current).result, sl::CommandFailed);
  const RawBytes task = Exchange(big, FramedRequest(kManager, sl::kStateManagerDeviceOpen, a, sl::kDeviceData,
                                                    {sl::kTaskStatus, 0, 0, 0, 0}));
  EXPECT_EQ(Fields(task).result, 0u);

  // Once the held message completes, its room is given back.
  const RawBytes created = Exchange(holder, RawBytes(held.begin() + 1000, held.end()));
  EXPECT_EQ(created.size(), 48u);
  // The 700 KiB document now belongs to the stored device and no longer counts as buffered.
  EXPECT_LT(server_->BufferedBytes(), 256u * 1024);
  // The same request that was refused above; only the room has changed.
  EXPECT_GT(
      Exchange(big, FramedRequest(kManager, sl::kStateManagerDeviceOpen, a, sl::kDeviceData, CurrentFrame()))
          .size(),
      600u * 1024);
}

TEST_F(ServerLimits, DeadlinesEndSilentAndStuckInputButNotIdleClients) {
  ServerOptions options;
  options.firstRequestDeadlineMs = 500;
  options.messageDeadlineMs = 1000;
  Make(options);
  struct Case {
    const char* name;
    // Bytes sent at tick t (every 100 ms from 0).
    std::function<RawBytes(int tick, const Guid& client)> bytes;
    std::int64_t expiresAtMs;  // -1: never
  };
  const Case cases[] = {
      {"silent from the start", [](int, const Guid&) { return RawBytes{}; }, 500},
      {"idle after its first request",
       [](int t, const Guid& g) { return t == 0 ? InitRequest(kManager, g) : RawBytes{}; }, -1},
      {"a request every tick", [](int, const Guid& g) { return InitRequest(kManager, g); }, -1},
      {"one byte a tick after its init",
       [](int t, const Guid& g) {
         RawBytes out = t == 0 ? InitRequest(kManager, g) : RawBytes{};
         // The index stays within the request because this connection expires at tick 10 and is
         // skipped from then on. The deadline runs from the first byte at tick 0, so bytes that
         // keep trickling in do not extend it: 0 + 1000 ms is tick 10.
         out.push_back(ServerRequest(kManager, g, 0)[static_cast<std::size_t>(t)]);
         return out;
       },
       1000},
      {"half a request, then nothing",
       [](int t, const Guid& g) {
         // Ten bytes of a request start the message deadline at tick 0, and it ends at 1000 ms.
         // The shorter first-request deadline of 500 ms no longer applies, because the init was
         // complete.
         if (t != 0) return RawBytes{};
         const RawBytes request = ServerRequest(kManager, g, 0);
         return Concat(InitRequest(kManager, g), RawBytes(request.begin(), request.begin() + 10));
       },
       1000},
  };
  struct Live {
    ConnectionId id;
    Guid client;
    std::int64_t expiredAt = -1;
  };
  std::vector<Live> live;
  const std::int64_t start = now_;
  // live[i] belongs to cases[i]; the loops below rely on the shared index.
  for (std::size_t i = 0; i < std::size(cases); ++i) live.push_back({Connect(), NewGuid()});
  // Ticks 0 to 30 cover 3,000 ms, three times the longest deadline, so a connection marked -1 has
  // had ample time to expire by mistake.
  for (int tick = 0; tick <= 30; ++tick) {
    now_ = start + tick * 100;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (live[i].expiredAt >= 0) continue;
      Exchange(live[i].id, cases[i].bytes(tick, live[i].client));
    }
    // Read before the expired connections are closed, since closing them takes their deadlines
    // away.
    const auto next = server_->NextDeadline();
    for (ConnectionId id : server_->Expired(now_)) {
      for (auto& l : live) {
        if (l.id != id) continue;
        EXPECT_LE(next, now_) << "the earliest deadline is announced";
        // Expiry counts from the very moment of the deadline: the silent client is reported at
        // tick 5, at 500 ms exactly, not one tick later.
        l.expiredAt = now_ - start;
        server_->Close(id);
      }
    }
  }
  for (std::size_t i = 0; i < live.size(); ++i)
    EXPECT_EQ(live[i].expiredAt, cases[i].expiresAtMs) << cases[i].name;
}

TEST_F(ServerLimits, AFailingRequestIsRefusedAndOnlyLackOfMemoryClosesTheConnection) {
  struct Case {
    const char* name;
    std::function<Guid()> newId;
    bool staysOpen;
  };
  // The explicit return type is needed: a lambda that only throws would be deduced as void and
  // would not convert to std::function<Guid()>.
  const Case cases[] = {
      {"out of memory", []() -> Guid { throw std::bad_alloc(); }, false},
      {"any other failure", []() -> Guid { throw std::runtime_error("no id"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    // Init does not draw an id from this function, so it still succeeds; creating a session is the
    // first request that fails.
    options.newId = c.newId;
    Make(options);
    const Guid client = NewGuid();
    const ConnectionId id = Connect();
    ASSERT_EQ(Exchange(id, InitRequest(kManager, client)).size(), 36u);
    const RawBytes reply = Exchange(id, ServerRequest(kManager, client, sl::kCreateSession));
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(Fields(reply).result, sl::CommandFailed);
    // Both failures are answered with a bare 32-byte header. After bad_alloc the connection is
    // finished as well; after another exception it goes on.
    EXPECT_EQ(server_->Finished(id), !c.staysOpen);
    // The id is drawn while the session is being made, and a failure there must not leave a
    // half-made session behind.
    EXPECT_EQ(server_->SessionCount(), 0u);
    // Other clients are served as before.
    const ConnectionId other = Connect();
    EXPECT_EQ(Exchange(other, InitRequest(kManager, NewGuid())).size(), 36u);
  }
}

TEST_F(ServerLimits, DocumentsBeyondTheValueBoundAreRefusedBeforeTheyAreParsed) {
  ServerOptions options;
  options.documentLimits.maxValues = 100;
  Make(options);
  Guid client;
  const ConnectionId m = Manager(client);
  // An object holding an array of `elements` zeros: 2 + elements values.
  auto array = [](int elements, const std::string& extra = "") {
    std::string text = R"({"type":"krn120")" + extra + R"(,"a":[0)";
    for (int i = 1; i < elements; ++i) text += ",0";
    text += "]}";
    return RawBytes(text.begin(), text.end());
  };
  struct Case {
    const char* name;
    RawBytes document;
    std::uint32_t result;
  };
  // The object, the type string, the array and 97 zeros make 100 values, the bound itself; 98
  // zeros make 101. The last case holds 94 values, so counting as few as seven of the commas in
  // its string would push it over.
  const Case cases[] = {
      {"at the bound", array(97), 0},
      {"one value more", array(98), sl::CreateDeviceFailed},
      {"commas inside strings do not count", array(90, R"(,"s":",,,,,,,,,,,,,,,,,,,,,,,,,,,,")"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one session, so a refusal must leave it usable. The result is
    // CreateDeviceFailed, unlike the CommandFailed given when a budget is exceeded.
    const RawBytes reply = Exchange(
        m, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDeviceFromDocument, c.document));
    EXPECT_EQ(Fields(reply).result, c.result);
  }
}

// The nesting bound, the server's own (256 levels), counts the brackets
// outside strings: a string ends at its closing quote whatever escapes it
// holds, so nesting after it counts in full, and brackets inside it none.
TEST_F(ServerLimits, DocumentsNestedBeyondTheDepthBoundAreRefusedBeforeTheyAreParsed) {
  Make(ServerOptions{});
  Guid client;
  const ConnectionId m = Manager(client);
  // The object (one level) holding, after `members`, `arrays` arrays nested
  // in one another: 1 + `arrays` levels.
  auto nested = [](int arrays, const std::string& members = "") {
    const std::string text = R"({"type":"krn120")" + members + R"(,"a":)" + std::string(arrays, '[') +
                             std::string(arrays, ']') + "}";
    return RawBytes(text.begin(), text.end());
  };
  // More than the 256 levels allowed, so counting the brackets inside the string would refuse a
  // document that is really 11 levels deep.
  const std::string brackets(300, '[');
  struct Case {
    const char* name;
    RawBytes document;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"256 levels", nested(255), 0},
      {"257 levels", nested(256), sl::CreateDeviceFailed},
      {"300 levels after a string with an escaped quote", nested(299, R"(,"s":"a\"b")"),
       sl::CreateDeviceFailed},
      {"300 levels after a string ending in an escaped backslash", nested(299, R"(,"s":"a\\")"),
       sl::CreateDeviceFailed},
      {"300 levels after a string with a \\u escape", nested(299, R"(,"s":"\u0041")"),
       sl::CreateDeviceFailed},
      {"257 levels after two strings with escapes", nested(256, R"(,"s":"\n","t":"\"")"),
       sl::CreateDeviceFailed},
      {"brackets inside a string after an escaped quote", nested(10, R"(,"s":"\")" + brackets + "\""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawBytes reply = Exchange(
        m, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDeviceFromDocument, c.document));
    EXPECT_EQ(Fields(reply).result, c.result);
  }
}

TEST_F(ServerLimits, StoreBudgetRefusesWhatWouldNotFitAndDeletingGivesItBack) {
  // 3,145,728 bytes hold at most ten documents of 307,200 bytes, so the loop of 20 creations below
  // is sure to meet a refusal.
  constexpr std::size_t kBudget = 3u << 20;
  constexpr std::size_t kDocument = 300 * 1024;
  // Larger than a document, so that a store with no room for another document has none for such a
  // value either.
  constexpr std::size_t kValue = 400 * 1024;
  ServerOptions options;
  options.storeBudget = kBudget;
  Make(options);
  Guid client;
  const ConnectionId m = Manager(client);
  auto create = [&](const RawBytes& document) {
    return Exchange(
        m, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDeviceFromDocument, document));
  };
  auto device = [&](const RawBytes& frame) {
    return Exchange(m, FramedRequest(kManager, sl::kStateManagerDeviceOpen, client, sl::kDeviceData, frame));
  };
  auto resource = [](std::uint8_t code, const std::string& name, const RawBytes& data) {
    RawBytes frame;
    sl::EncodeResourceCommand(code, name, data, frame);
    return frame;
  };
  // A completed device command is answered in 38 bytes with the status last. Replies of other
  // sizes, such as a bare 32-byte refusal, give 0xFF and cannot pass for success.
  auto status = [](const RawBytes& reply) { return reply.size() == 38 ? reply[37] : 0xFF; };

  // Devices holding 300 KiB each, until one does not fit: refused with 18.
  std::vector<RawBytes> ids;
  RawBytes refusal;
  for (int i = 0; i < 20 && refusal.empty(); ++i) {
    const RawBytes reply = create(BigDocument(kDocument));
    if (reply.size() == 48)
      ids.emplace_back(reply.begin() + 32, reply.end());
    else
      refusal = reply;
  }
  ASSERT_EQ(refusal.size(), 32u);
  EXPECT_EQ(Fields(refusal).result, sl::CommandFailed);
  EXPECT_EQ(Fields(refusal).state, sl::kStateSessionOpen);
  EXPECT_EQ(Fields(refusal).command, sl::kCreateDeviceFromDocument);
  ASSERT_GE(ids.size(), 5u);
  EXPECT_GE(server_->StoredBytes(), ids.size() * kDocument);
  EXPECT_LE(server_->StoredBytes(), kBudget);
  EXPECT_EQ(server_->DeviceCount(), ids.size());

  // On a full store, a command that could store more than is left is
  // refused and changes nothing; reads and small writes go on.
  ASSERT_EQ(
      Exchange(m, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kManagerOpenDevice, ids[0]))
          .size(),
      213u);
  const RawBytes big(kValue, 'v');
  // The audio resource: two header bytes, then the value's bytes (made at
  // its full size: GCC 12 at -O3 reports an insert after a two-byte
  // initialiser as out of bounds, a false positive).
  RawBytes audio(2 + big.size(), 'v');
  audio[0] = 1;
  audio[1] = '0';
  const RawBytes setBig = resource(sl::kSetString, "state\\big", big);
  struct Case {
    const char* name;
    RawBytes frame;
  };
  // Run twice: refused while the store is full, then accepted with the same frames once devices
  // are deleted, so room is the only difference.
  const Case growing[] = {
      {"a large value", setBig},
      {"a large value in an array item", resource(sl::kSetArrayItemString, "state\\list[0]\\v", big)},
      {"a large audio resource", resource(sl::kSetResource, sl::kAudioStreamingBufferResource, audio)},
  };
  for (const auto& c : growing) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_->StoredBytes();
    const RawBytes reply = device(c.frame);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(Fields(reply).result, sl::CommandFailed);
    EXPECT_EQ(Fields(reply).command, sl::kDeviceData);
    // The refusal comes before anything is written, so the count must be the same to the byte.
    EXPECT_EQ(server_->StoredBytes(), before);
  }
  // The store is full but the reply is not stored, so a read of more than 300 KiB still goes
  // through.
  EXPECT_GT(device(CurrentFrame()).size(), kDocument);
  EXPECT_EQ(status(device(resource(sl::kSetString, "state\\speakerVolume", {'4', '2'}))), 0);

  // Deleting devices gives their share back: the values now fit, and a
  // factory reset gives their room back again.
  const std::size_t full = server_->StoredBytes();
  const std::size_t deleted = ids.size() - 1;
  // Stops at one because ids[0] is the device opened above, and the commands below still go to it.
  while (ids.size() > 1) {
    EXPECT_EQ(Fields(Exchange(m, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kDeleteDevice,
                                               ids.back())))
                  .result,
              0u);
    ids.pop_back();
  }
  // Each deleted device must give back at least the 307,200 bytes of its string.
  EXPECT_LE(server_->StoredBytes(), full - deleted * kDocument);
  const std::size_t before = server_->StoredBytes();
  for (const auto& c : growing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(device(c.frame)), 0);
  }
  EXPECT_GE(server_->StoredBytes(), before + 3 * kValue);
  EXPECT_EQ(status(device({sl::kFactoryReset, 0, 0, 0, 0})), 0);
  // Less than before the three values were written, so the reset removes more than those values.
  EXPECT_LT(server_->StoredBytes(), before);
  EXPECT_EQ(create(BigDocument(kDocument)).size(), 48u);

  // Deleting the session gives back all of it.
  const RawBytes sessions = Exchange(m, ServerRequest(kManager, client, sl::kListSessions));
  ASSERT_EQ(sessions.size(), 56u);
  EXPECT_EQ(
      Fields(Exchange(m, ServerRequest(kManager, client, sl::kDeleteSession, wire::GetGuid(&sessions[36]))))
          .result,
      0u);
  // Exactly zero: a charge that was not given back at any step above, including the refusals and
  // the reset, would remain here.
  EXPECT_EQ(server_->StoredBytes(), 0u);
}

}  // namespace
