/*
 * Feeds raw request bytes to RequestParser and checks how it cuts them into messages, when it
 * waits for more and when it gives up on a stream. Bytes go in through Append, then Next hands out
 * one message at a time until it returns another status. The cases cover mixed message forms in
 * several chunk sizes, streams that end in Drop or Refuse, and a payload exactly as long as the
 * bound given to the constructor.
 */
#include <gtest/gtest.h>

#include "RawRequests.h"
#include "Utilities/ByteOrder.h"
#include "mockserver/RequestParser.h"

namespace {

using namespace bexlon::testing;
using bexlon::mockserver::MessageForm;
using bexlon::mockserver::ParseStatus;
using bexlon::mockserver::Request;
using bexlon::mockserver::RequestParser;

constexpr std::uint32_t kCap = 1024;

TEST(RequestParser, SplitsEveryFormWhateverTheChunking) {
  const auto client = NewGuid(), token = NewGuid();
  RawBytes stream = InitRequest(kManager, client);
  const RawBytes server = ServerRequest(kManager, client, 3, token);
  const RawBytes framed = FramedRequest(kClient, 4, client, 1, {0x42, 0, 0, 0, 1, 'x'});
  const RawBytes empty = FramedRequest(kManager, 2, client, 0);
  for (const auto* part : {&server, &framed, &empty}) stream.insert(stream.end(), part->begin(), part->end());

  // The stream is 36 + 44 + 38 + 32 = 150 bytes. Chunks of 1 and 7 cut through headers and
  // payloads, 32 stops four bytes short of the end of the init, and the full length delivers all
  // four messages in one Append.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{32}, stream.size()}) {
    SCOPED_TRACE(chunk);
    RequestParser parser(kCap);
    std::vector<Request> requests;
    std::vector<RawBytes> payloads;  // a request's payload lives until the next Append
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      parser.Append(stream.data() + at, std::min(chunk, stream.size() - at));
      Request r;
      ParseStatus status;
      // One Append can complete several messages, so Next is called until it stops returning
      // Message; the status left over must then be NeedMore.
      while ((status = parser.Next(r)) == ParseStatus::Message) {
        requests.push_back(r);
        payloads.emplace_back(r.payload.begin(), r.payload.end());
        sizes.push_back(parser.LastMessageSize());
        EXPECT_EQ(bexlon::utilities::GetLe32(parser.LastMessage()), r.magic);
      }
      ASSERT_EQ(status, ParseStatus::NeedMore);
    }
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(parser.Pending(), 0u);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{36, 44, 38, 32}));
    EXPECT_EQ(requests[0].form, MessageForm::Init);
    EXPECT_EQ(requests[0].clientId, client);
    EXPECT_EQ(requests[1].form, MessageForm::Server);
    EXPECT_EQ(requests[1].command, 3u);
    EXPECT_EQ(requests[1].argument, token);
    EXPECT_EQ(requests[2].form, MessageForm::Framed);
    EXPECT_EQ(requests[2].state, 4u);
    EXPECT_EQ(requests[2].magic, kClient);
    EXPECT_EQ(payloads[2], (RawBytes{0x42, 0, 0, 0, 1, 'x'}));
    EXPECT_TRUE(payloads[3].empty());
  }
}

TEST(RequestParser, StreamsThatCannotBeResynchronisedEndTheConnection) {
  const auto client = NewGuid();
  RawBytes wrongMagic = InitRequest(wire::kReplyMagic, client);
  RawBytes dirtyInit = InitRequest(kManager, client);
  dirtyInit[30] = 1;  // an init's last 16 bytes are zero
  RawBytes huge = FramedRequest(kManager, 2, client, 4);
  // Bytes 28 to 31 are the payload length, now 4294967295 against a bound of 1024. No payload
  // follows, so the header alone has to bring the refusal.
  huge[28] = huge[29] = huge[30] = huge[31] = 0xFF;
  struct Case {
    const char* name;
    RawBytes bytes;
    ParseStatus expected;
  };
  const Case cases[] = {
      {"wrong magic", wrongMagic, ParseStatus::Drop},
      {"ascii garbage", RawBytes{'G', 'E', 'T', ' ', '/'}, ParseStatus::Drop},
      {"init with a non-zero tail", dirtyInit, ParseStatus::Drop},
      {"payload beyond the bound", huge, ParseStatus::Refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser(kCap);
    parser.Append(c.bytes.data(), c.bytes.size());
    Request r;
    EXPECT_EQ(parser.Next(r), c.expected);
    // Unlike Drop, Refuse must leave the header fields filled in, so a refusal can still echo
    // state and command.
    if (c.expected == ParseStatus::Refuse) {
      EXPECT_EQ(r.state, 2u);
      EXPECT_EQ(r.command, 4u);
    }
    // Once failed, the parser never yields another message.
    const RawBytes good = InitRequest(kManager, client);
    parser.Append(good.data(), good.size());
    EXPECT_EQ(parser.Next(r), ParseStatus::Drop);
  }
}

TEST(RequestParser, PayloadAtTheBoundIsAccepted) {
  const auto client = NewGuid();
  RequestParser parser(kCap);
  const RawBytes request = FramedRequest(kManager, 2, client, 4, RawBytes(kCap, 'a'));
  // Holds back one of the 32 + 1024 bytes: 1055 give NeedMore, and the last one completes the
  // message.
  parser.Append(request.data(), request.size() - 1);
  Request r;
  EXPECT_EQ(parser.Next(r), ParseStatus::NeedMore);
  parser.Append(&request.back(), 1);
  ASSERT_EQ(parser.Next(r), ParseStatus::Message);
  EXPECT_EQ(r.payload.size, kCap);
}

}  // namespace
