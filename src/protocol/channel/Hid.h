#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "network/transport/HidChannel.h"
#include "protocol/channel/Facade.h"

namespace bexlon::protocol::channel {

// A protocol over one HID channel: configuration, firmware-load,
// firmware-version and file-transfer frames travel behind their report byte
// (and, for a device with product id 0x0001 once "config" was selected, a
// zero byte), QLP frames as they are; every report is padded to 64 bytes.
//
// A configuration or QLP exchange through it may go on reading for a reply
// that its reads missed (utilities::LateReplies, on with kLateReplyWaitMs):
// a report the channel wrote has reached the device. A read heard the device
// when its report is not the report id and zeros, nor the same report as
// the last one heard with no empty read between them; that one is counted
// apart (LateReplies::HeardAgain): a feature report that keeps its last
// reply hands it out again, and so does a device repeating a refusal that
// carries no request number.
//
// Threading: Lock and Unlock do nothing; the HID channel serialises its own
// transfers per direction. Write frames the request packet in place once
// (then sets its `framed_` flag), so writing the same packet again sends the
// same bytes.
class Hid : public Facade {
 public:
  explicit Hid(std::shared_ptr<network::transport::HidChannel> channel);
  ~Hid() override = default;

  // The reply of the selected protocol, built from one report (byte 0, the
  // report id, dropped for configuration, firmware-load and file-transfer
  // replies).
  // Throws utilities::KitError("ErrorTransport") without reading when the
  // protocol is none of "config", "fw-load", "fw-version", "file-transfer",
  // "quorlink".
  std::shared_ptr<Packet> Read() override;
  // False for a null packet, a frame longer than 64 bytes once prefixed,
  // or a transfer the channel refuses.
  bool Write(std::shared_ptr<Packet> request) override;
  void SetProtocol(const std::string& protocol) override;
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }

  std::uint16_t ReportCode() const { return reportCode_; }
  bool ZeroPrefix() const { return zeroPrefix_; }

 private:
  std::shared_ptr<network::transport::HidChannel> hidChannel_;
  std::uint16_t reportCode_ = 0;
  bool zeroPrefix_ = false;
  // The last report a read heard from the device (lateReplies_).
  std::mutex heardMutex_;
  Bytes lastHeard_;
};

}  // namespace bexlon::protocol::channel
