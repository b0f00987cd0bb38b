#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "network/transport/UdpChannel.h"
#include "protocol/channel/Facade.h"

namespace bexlon::protocol::channel {

// The quorlink protocol (and the packet protocols by report code) over a UDP
// transport. Dormant: no connection creates a UDP channel. Frames are never
// padded; a QLP frame travels unchanged, the others behind their report byte.
//
// Threading: all UDP facades share one process-wide mutex, taken by Lock and
// released by Unlock (not recursive). Write frames the packet in place once.
class UDPSockChannelFacade : public Facade {
 public:
  static constexpr std::int32_t kReadTimeoutMs = 300;

  explicit UDPSockChannelFacade(std::shared_ptr<network::transport::UDPSocketChannel> channel);
  ~UDPSockChannelFacade() override = default;

  // Waits up to 300 ms for one datagram; none is read as 64 zero bytes.
  // Throws utilities::KitError("ErrorTransport") without waiting for a
  // protocol it does not speak.
  std::shared_ptr<Packet> Read() override;
  // Sends the frame as one datagram; true when it went out.
  bool Write(std::shared_ptr<Packet> request) override;
  void SetProtocol(const std::string& protocol) override;
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }
  void Lock() override;
  void Unlock() override;

  std::uint16_t ReportCode() const { return reportCode_; }
  bool IsQuorlink() const { return isQuorlink_; }

 private:
  std::shared_ptr<network::transport::UDPSocketChannel> udpChannel_;
  std::uint16_t reportCode_ = 0;
  bool isQuorlink_ = false;
  std::int32_t readTimeoutMs_ = kReadTimeoutMs;
};

}  // namespace bexlon::protocol::channel
