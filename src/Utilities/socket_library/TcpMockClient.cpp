#include "Utilities/socket_library/TcpMockClient.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include "Utilities/ByteOrder.h"
#include "Utilities/EchoText.h"
#include "Utilities/socket_library/MockGuid.h"

namespace bexlon::utilities::socket_library {

namespace {

// Reads of stale bytes before a request; a server that keeps sending
// unasked-for bytes faster than this is cut off by the read limit.
constexpr int kMaxStaleReads = 64;

}  // namespace

TcpMockClient::TcpMockClient(std::string host, std::string port, std::int32_t mode)
    : TcpMockClient(std::move(host), std::move(port), mode, Timeouts{}) {}

TcpMockClient::TcpMockClient(std::string host, std::string port, std::int32_t mode, const Timeouts& timeouts)
    : host_(std::move(host)), port_(std::move(port)), mode_(mode), protocol_(mode), timeouts_(timeouts) {
  lateWaits_.Allow(std::chrono::milliseconds(timeouts_.lateReplyWaitMs));
  // Registered before anything can wait: a late wait under way ends as the
  // end comes, on the thread that stops it.
  wakeAtEnd_.emplace(end_.Token(), [this] { detail::SignalWake(wake_.fd()); });
  ConnectAndLog();
}

TcpMockClient::~TcpMockClient() { Stop(); }

void TcpMockClient::SetTimeoutsForTesting(const Timeouts& timeouts) {
  timeouts_ = timeouts;
  lateWaits_.Allow(std::chrono::milliseconds(timeouts_.lateReplyWaitMs));
}

void TcpMockClient::EndLateWaits() { end_.RequestStop(); }

void TcpMockClient::EndLateWaitsWith(const StopToken& end) { end_.Follow(end); }

void TcpMockClient::SetLogStream(std::ostream& target, bool enabled) { log_.SetStream(target, enabled); }

std::shared_ptr<safe_ostream> TcpMockClient::Log() { return log_.Stream(); }

const std::string& TcpMockClient::FormatError(std::int32_t code) { return log_.FormatError(code); }

void TcpMockClient::ConnectAndLog() {
  socket_ = CreateConnectSocket(host_, port_);
  if (socket_ != detail::kInvalidSocket) {
    *Log() << "TCP Mock Client created on:" << EchoText(port_) << " with socket: " << socket_ << "\n";
  } else {
    *Log() << "Failure to create the connect socket on:" << EchoText(port_) << "\n";
  }
}

detail::NativeSocket TcpMockClient::CreateConnectSocket(const std::string& host, const std::string& port) {
  detail::ResolvedAddress address;
  connectFailure_.clear();
  const detail::NativeSocket s = log_.ResolveAndOpen(
      host, port, false, "Couldn't create connect socket. Err: ", address, &connectFailure_);
  if (s == detail::kInvalidSocket) return detail::kInvalidSocket;
  int error = 0;
  if (!detail::ConnectWithTimeout(s, address, timeouts_.connectTimeoutMs, error)) {
    connectFailure_ = "Couldn't connect socket. Err: " + FormatError(error);
    *Log() << connectFailure_ << "\n";
    detail::ShutdownAndClose(s);
    return detail::kInvalidSocket;
  }
  detail::SetNoDelay(s);
  return s;
}

bool TcpMockClient::Connect() {
  if (socket_ != detail::kInvalidSocket) return true;
  ConnectAndLog();
  return socket_ != detail::kInvalidSocket;
}

void TcpMockClient::Stop() {
  if (socket_ == detail::kInvalidSocket) return;
  *Log() << "Stopping client...\n";
  detail::ShutdownAndClose(socket_);
  socket_ = detail::kInvalidSocket;
  // A new connection owes nothing, and its server has not been silent yet.
  ForgetLateReplies();
  lateWaits_.ForgetSilence();
  *Log() << "Client stopped.\n";
}

void TcpMockClient::ForgetLateReply() {
  if (!late_.empty()) late_.pop_front();
  lateHead_.clear();
  lateLengthKnown_ = false;
  lateLeft_ = 0;
  lateCut_ = false;
}

void TcpMockClient::ForgetLateReplies() {
  late_.clear();
  ForgetLateReply();
}

bool TcpMockClient::SameKind(const AwaitedReply& a, const AwaitedReply& b) {
  return a.init == b.init && a.state == b.state && a.command == b.command;
}

bool TcpMockClient::BeginsReplyTo(const AwaitedReply& request, const std::uint8_t* data,
                                  std::size_t size) const {
  if (request.init) {
    wire::InitMessage init;
    return wire::DecodeInit(data, size, init) && init.magic == wire::kReplyMagic &&
           GuidEquals(init.clientId, protocol_.clientId());
  }
  wire::ReplyHeader header;
  return wire::DecodeReplyHeader(data, size, header) && header.magic == wire::kReplyMagic &&
         GuidEquals(header.serverId, protocol_.serverId()) && header.state == request.state &&
         header.command == request.command;
}

std::size_t TcpMockClient::SkipLateReplies(const std::uint8_t* data, std::size_t size,
                                           const AwaitedReply* awaited) {
  if (size == 0) return 0;
  // A reply cut off part way either goes on with these bytes or was given
  // up by the server, which then answers a later owed request or the
  // request waited for.
  if (lateCut_) {
    lateCut_ = false;
    const bool later = !late_.empty() &&
                       std::any_of(late_.begin() + 1, late_.end(),
                                   [&](const AwaitedReply& owed) { return BeginsReplyTo(owed, data, size); });
    if (later || (awaited != nullptr && BeginsReplyTo(*awaited, data, size))) {
      *Log() << "A late reply cut off part way was given up\n";
      ForgetLateReply();
    }
  }
  std::size_t taken = 0;
  while (taken < size && !late_.empty()) {
    if (!lateLengthKnown_) {
      // Replies come in the order of their requests: where the first late
      // reply is due, the reply to a later owed request shows that only the
      // ones before it are not coming, and the reply to the request waited
      // for that none of them is.
      if (lateHead_.empty() && !BeginsReplyTo(late_.front(), data + taken, size - taken)) {
        std::size_t owed = 1;
        while (owed < late_.size() && !BeginsReplyTo(late_[owed], data + taken, size - taken)) ++owed;
        if (owed < late_.size()) {
          *Log() << owed << " late replies did not come\n";
          late_.erase(late_.begin(), late_.begin() + static_cast<std::ptrdiff_t>(owed));
          continue;
        }
        if (awaited != nullptr && BeginsReplyTo(*awaited, data + taken, size - taken)) {
          *Log() << late_.size() << " late replies did not come\n";
          ForgetLateReplies();
          break;
        }
      }
      // A late reply that begins while a request of the same kind waits
      // cannot be told from that request's own: the server may have dropped
      // the late one.
      if (awaited != nullptr && lateHead_.empty() && SameKind(late_.front(), *awaited))
        skippedOneLikeAwaited_ = true;
      // The header, then the count of a counted reply, tell the length: the
      // head grows only as far as it must, so that no byte of the next
      // reply is taken for this one's.
      const bool init = late_.front().init;
      std::uint64_t length = 0;
      std::int32_t known = ClientProtocol::ReplyLength(init, lateHead_.data(), lateHead_.size(), length);
      while (known == kReplyNeedMore && taken < size && lateHead_.size() < wire::kCountedDataOffset) {
        const std::size_t upTo =
            lateHead_.size() < wire::kHeaderSize ? wire::kHeaderSize : wire::kCountedDataOffset;
        const std::size_t n = std::min(upTo - lateHead_.size(), size - taken);
        lateHead_.insert(lateHead_.end(), data + taken, data + taken + n);
        taken += n;
        known = ClientProtocol::ReplyLength(init, lateHead_.data(), lateHead_.size(), length);
      }
      if (known == kReplyNeedMore && taken == size) break;
      if (known != kReplyComplete || length > wire::kMaxReplySize || length < lateHead_.size()) {
        // Where this reply ends, and so where the next one begins, cannot
        // be told: every later reply on this connection would be misread.
        *Log() << "Lost the framing of late replies: closing the connection\n";
        Stop();
        return size;
      }
      lateLengthKnown_ = true;
      lateLeft_ = length - lateHead_.size();
    }
    const std::uint64_t n = std::min<std::uint64_t>(lateLeft_, size - taken);
    taken += static_cast<std::size_t>(n);
    lateLeft_ -= n;
    if (lateLeft_ == 0) ForgetLateReply();
  }
  return taken;
}

void TcpMockClient::OweReply(const AwaitedReply& request, const std::shared_ptr<ByteBuffer>& received) {
  late_.push_back(request);
  if (received && !received->empty()) {
    // Bytes of a reply were read only once every earlier late reply was
    // skipped, so this one is the first.
    SkipLateReplies(received->data(), received->size(), nullptr);
    lateCut_ = !late_.empty();
  }
  if (late_.size() > kMaxLateReplies) {
    *Log() << "More than " << kMaxLateReplies << " replies are late: closing the connection\n";
    Stop();
  }
}

void TcpMockClient::DiscardStaleInput() {
  if (socket_ == detail::kInvalidSocket) return;
  std::uint8_t buffer[kReceiveSize];
  std::size_t discarded = 0;
  std::size_t skipped = 0;
  for (int i = 0; i < kMaxStaleReads; ++i) {
    bool wouldBlock = false;
    int error = 0;
    const long got = detail::ReceiveWaiting(socket_, buffer, sizeof(buffer), wouldBlock, error);
    if (got > 0) {
      lateWaits_.Heard();
      const std::size_t size = static_cast<std::size_t>(got);
      const std::size_t late = SkipLateReplies(buffer, size, nullptr);
      skipped += late;
      discarded += size - late;
      // Bytes of no owed reply: the server is out of step with the requests,
      // and where its next reply begins cannot be told.
      if (size != late && IsConnected()) {
        *Log() << "Bytes of no owed reply: closing the connection\n";
        Stop();
      }
      if (!IsConnected()) break;
      continue;
    }
    if (got == 0) {
      // The server closed the connection while we were idle: reconnect.
      *Log() << "socket: " << socket_ << " hung up\n";
      Stop();
    } else if (!wouldBlock) {
      log_.ReportReceiveError(error);
      Stop();
    }
    break;
  }
  if (skipped != 0) *Log() << "Skipped " << skipped << " bytes of late replies\n";
  if (discarded != 0) *Log() << "Discarded " << discarded << " stale bytes\n";
}

void TcpMockClient::DropConnectionPastReply(const AwaitedReply& answered) {
  const std::shared_ptr<ByteBuffer>& reply = protocol_.reply();
  if (!reply) return;
  std::uint64_t length = 0;
  if (ClientProtocol::ReplyLength(answered.init, reply->data(), reply->size(), length) != kReplyComplete ||
      reply->size() <= length)
    return;
  // Bytes behind a whole reply answer no request: the server is out of step
  // with the requests, and where its next reply begins cannot be told.
  *Log() << "Bytes past the reply: closing the connection\n";
  Stop();
}

bool TcpMockClient::Send(const SocketMessage& message) {
  DiscardStaleInput();
  if (!Connect()) return false;
  if (!message.data) return false;
  const std::size_t total = message.data->size();
  // The exchange limit bounds the whole request, however many calls it takes,
  // so that a server that stops reading, or reads only a trickle, cannot hold
  // the caller (and the process-wide client mutex) for longer.
  const bool bounded = timeouts_.exchangeLimitMs > 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.exchangeLimitMs);
  std::size_t sent = 0;
  while (sent < total) {
    int waitMs = -1;
    if (bounded) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int error = 0;
    const long n = detail::SendSomeWithin(socket_, message.data->data() + sent, total - sent, waitMs, error);
    if (n < 0) {
      log_.ReportSendError(sent, total, error);
      // The connection is unusable; the next request connects again.
      Stop();
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<SocketMessage> TcpMockClient::Receive(std::int32_t id, std::int32_t timeoutMs) {
  return ReceiveUntil(id, timeoutMs, -1);
}

std::optional<SocketMessage> TcpMockClient::ReceiveUntil(std::int32_t id, std::int32_t timeoutMs, int wake) {
  if (socket_ == detail::kInvalidSocket) return std::nullopt;
  const detail::PollOutcome outcome = log_.PollReadable(socket_, timeoutMs, timeouts_.pollRetryPauseMs, wake);
  if (log_.ReportLost(outcome, socket_)) {
    Stop();
    return std::nullopt;
  }
  switch (outcome) {
    case detail::PollOutcome::kFailed:
      return std::nullopt;
    case detail::PollOutcome::kTimeout:
      *Log() << "Poll timeout\n";
      return std::nullopt;
    case detail::PollOutcome::kWoken:
      return std::nullopt;
    case detail::PollOutcome::kReadable: {
      SocketMessage message = MakeSocketMessage(id, static_cast<std::int32_t>(kReceiveSize));
      int error = 0;
      const long got = detail::ReceiveSome(socket_, message.data->data(), kReceiveSize, error);
      if (got == 0) {
        *Log() << "socket: " << socket_ << " hung up\n";
        Stop();
        return std::nullopt;
      }
      if (got < 0) {
        log_.ReportReceiveError(error);
        Stop();
        return std::nullopt;
      }
      message.data->resize(static_cast<std::size_t>(got));
      lateWaits_.Heard();
      return message;
    }
    default:
      return std::nullopt;
  }
}

std::optional<SocketMessage> TcpMockClient::AwaitLateReply(std::int32_t id, std::int32_t waitMs) {
  // Without a wake, EndLateWaits could not end a late wait under way: none
  // is taken then, rather than one that would hold up its user's end.
  if (timeouts_.lateReplyWaitMs <= 0 || wake_.fd() < 0) return std::nullopt;
  // The client's user has ended: nothing waits past the protocol's wait.
  if (end_.StopRequested()) {
    *Log() << "No reply within " << waitMs << " ms; the waits for late replies have ended\n";
    return std::nullopt;
  }
  // A server that let a whole late wait pass without a byte is not merely
  // slow: until it sends something again, no request waits for it past the
  // protocol's wait (lateWaits_ gives no wait then).
  const std::chrono::milliseconds wait = lateWaits_.Wait();
  if (wait.count() <= 0) {
    *Log() << "No reply within " << waitMs << " ms from a server silent since a late wait\n";
    return std::nullopt;
  }
  // Nothing yet while the connection stands: the reply may still be on its
  // way from a server that the machine has not run for a while. The wait
  // keeps its end whatever signals reach this thread, and ends at once when
  // EndLateWaits is called.
  *Log() << "No reply within " << waitMs << " ms: waiting up to " << wait.count() << " ms more\n";
  const std::uint64_t heard = lateWaits_.HeardCount();
  const auto end = std::chrono::steady_clock::now() + wait;
  std::optional<SocketMessage> piece;
  while (!piece && IsConnected() && !end_.StopRequested()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    piece = ReceiveUntil(id, static_cast<std::int32_t>(left.count()), wake_.fd());
  }
  if (!piece && IsConnected() && !end_.StopRequested()) lateWaits_.SilentThroughWait(heard);
  return piece;
}

std::int32_t TcpMockClient::SendAndReceive(const SocketMessage& message, std::int32_t waitMs) {
  // The state a request is sent in, and its command, tell its reply.
  const AwaitedReply awaited{protocol_.state() == kStateNew, protocol_.state(), protocol_.requestCommand()};
  if (!Send(message)) return SendFailed;
  lastRequestSent_ = true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.exchangeLimitMs);
  skippedOneLikeAwaited_ = false;
  // Every way out but a whole reply leaves the rest of this one owed, while
  // the connection lasts. Where a reply skipped as a late one may have been
  // this request's (nothing came behind it), owing one more would leave
  // every later request to take the reply to the one before it: the
  // connection is replaced instead, and the next request connects again.
  const auto abandon = [&](std::int32_t code) {
    if (!IsConnected()) return code;
    if (skippedOneLikeAwaited_) {
      *Log() << "A reply skipped as late may have been this request's: closing the connection\n";
      Stop();
      return code;
    }
    OweReply(awaited, protocol_.reply());
    return code;
  };
  for (;;) {
    std::optional<SocketMessage> piece = Receive(message.id, waitMs);
    if (!piece && IsConnected()) piece = AwaitLateReply(message.id, waitMs);
    if (!piece) return abandon(ReceiveFailed);
    // Late replies come first; what follows them begins this one.
    const std::size_t late = SkipLateReplies(piece->data->data(), piece->data->size(), &awaited);
    // Framing lost: the connection is closed and this reply cannot be found.
    if (!IsConnected()) return ReceiveFailed;
    if (late != 0)
      piece->data->erase(piece->data->begin(), piece->data->begin() + static_cast<std::ptrdiff_t>(late));
    // Bytes behind the late replies begin a second reply: the one skipped
    // was the late one, and this request is owed the rest of its own.
    if (!piece->data->empty()) skippedOneLikeAwaited_ = false;
    const std::int32_t parsed = piece->data->empty() ? kReplyNeedMore : protocol_.ParseReply(*piece);
    if (parsed == kReplyComplete) {
      DropConnectionPastReply(awaited);
      return Success;
    }
    if (parsed == kReplyNeedMore) {
      if (std::chrono::steady_clock::now() >= deadline) {
        *Log() << "Reply incomplete after " << timeouts_.exchangeLimitMs << " ms\n";
        return abandon(ReceiveFailed);
      }
      continue;
    }
    if (parsed == kReplyUnknownState) return abandon(InvalidClientState);
    lastResultFromServer_ = protocol_.lastErrorFromServer();
    return abandon(protocol_.lastError());
  }
}

std::int32_t TcpMockClient::Initialize() {
  const std::int32_t code = Exchange(
      wire::kInitMessageSize, [](ClientProtocol& p, SocketMessage& m) { return p.PrepareInitMessage(m); },
      timeouts_.replyWaitMs);
  if (code != Success && code != InvalidClientState && code != PrepareMsgFailed && code != SendFailed &&
      code != ReceiveFailed) {
    *Log() << GetClientErrorName(code) << "\n";
  }
  return code;
}

std::int32_t TcpMockClient::OpenSession(const wire::Guid& token) {
  return Exchange(
      wire::kServerRequestSize,
      [&token](ClientProtocol& p, SocketMessage& m) {
        return p.PrepareServerMessage(m, kOpenSession, token);
      },
      timeouts_.replyWaitMs);
}

std::int32_t TcpMockClient::ListDevices(std::vector<MockDeviceRecord>& devices) {
  const std::int32_t code = Exchange(
      wire::kHeaderSize,
      [](ClientProtocol& p, SocketMessage& m) {
        return p.PrepareSessionMessage(m, kListDevices, nullptr, 0);
      },
      timeouts_.replyWaitMs);
  if (code != Success) return code;
  const ByteBuffer& reply = *protocol_.reply();
  if (reply.size() < wire::kCountedDataOffset) return InvalidMessageBuffer;
  const std::uint32_t count = GetLe32(reply.data() + wire::kCountOffset);
  if (reply.size() < wire::CountedReplySize(count, wire::kDeviceRecordSize)) return InvalidMessageBuffer;
  devices.reserve(devices.size() + count);
  for (std::uint32_t i = 0; i < count; ++i) {
    MockDeviceRecord record;
    const std::uint8_t* at =
        reply.data() + wire::kCountedDataOffset + static_cast<std::size_t>(i) * MockDeviceRecord::kSize;
    std::copy(at, at + MockDeviceRecord::kSize, record.bytes.begin());
    devices.push_back(record);
  }
  return Success;
}

std::int32_t TcpMockClient::OpenDevice(const wire::Guid& deviceId, MockDeviceRecord& out) {
  const std::uint32_t command = mode_ != kManagerMode ? kClientOpenDevice : kManagerOpenDevice;
  const std::int32_t code = Exchange(
      wire::kHeaderSize,
      [&](ClientProtocol& p, SocketMessage& m) { return p.PrepareSessionGuidMessage(m, command, deviceId); },
      timeouts_.replyWaitMs);
  if (code != Success) return code;
  if (protocol_.reply()->size() < wire::kDeviceOpenedReplySize) return InvalidMessageBuffer;
  const std::uint8_t* at = protocol_.reply()->data() + wire::kHeaderSize;
  std::copy(at, at + MockDeviceRecord::kSize, out.bytes.begin());
  return Success;
}

std::int32_t TcpMockClient::CloseDevice() {
  return Exchange(
      wire::kHeaderSize,
      [](ClientProtocol& p, SocketMessage& m) { return p.PrepareDeviceMessage(m, kCloseDevice, nullptr, 0); },
      timeouts_.replyWaitMs);
}

bool TcpMockClient::DeviceOpen() const {
  return protocol_.state() == (mode_ != kManagerMode ? kStateClientDeviceOpen : kStateManagerDeviceOpen);
}

std::int32_t TcpMockClient::ReturnToSession() {
  if (DeviceOpen()) return CloseDevice();
  return protocol_.state() == kStateSessionOpen ? Success : InvalidClientState;
}

std::int32_t TcpMockClient::SendDeviceData(const std::vector<std::uint8_t>& request,
                                           std::vector<std::uint8_t>& reply) {
  lastRequestSent_ = false;
  lastResultFromServer_ = false;
  if (request.size() > static_cast<std::size_t>(INT32_MAX)) return PrepareMsgFailed;
  const std::int32_t code = Exchange(
      wire::kHeaderSize,
      [&request](ClientProtocol& p, SocketMessage& m) {
        return p.PrepareDeviceMessage(m, kDeviceData, request.data(),
                                      static_cast<std::int32_t>(request.size()));
      },
      mode_ != kManagerMode ? timeouts_.deviceDataWaitMs : timeouts_.replyWaitMs);
  if (code != Success) return code;
  const ByteBuffer& whole = *protocol_.reply();
  if (whole.size() < wire::kCountedDataOffset) return InvalidMessageBuffer;
  const std::uint32_t length = GetLe32(whole.data() + wire::kCountOffset);
  if (whole.size() < wire::CountedReplySize(length, 1)) return InvalidMessageBuffer;
  if (length != 0) {
    const auto begin = whole.begin() + static_cast<std::ptrdiff_t>(wire::kCountedDataOffset);
    reply.insert(reply.end(), begin, begin + static_cast<std::ptrdiff_t>(length));
  }
  return Success;
}

}  // namespace bexlon::utilities::socket_library
