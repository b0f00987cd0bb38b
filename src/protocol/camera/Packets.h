// Camera packets are records, not frames: the UVC facade turns a request into
// camera-control, video-processing or extension-unit operations and returns a
// reply packet (a copy of the request) into which it has stored the finished
// ReplyParseResult; the request's ParseReply hands that stored result out.
// `wire_` is never filled.
//
// Lifetime: `buffer_` belongs to the caller (a serial-number record, a file
// information record or a data-chunk record) and must outlive every use of
// the packet. A copy shares `wire_`, `payload_` and `replyData_` with its
// source. One thread at a time, like every packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/Packet.h"

namespace bexlon::protocol::camera {

class Packet : public protocol::Packet {
 public:
  // Request: the camera command's identifiers, op ('?' read, '=' write), its
  // buffer (or null), name, value names and payload.
  Packet(uint8_t categoryId, uint8_t functionId, int32_t controlId, char op, uint8_t* buffer,
         std::string name, ValueNames valueNames, SharedBytes payload);
  // Reply made by the mock devices: control id 0, no buffer.
  Packet(uint8_t categoryId, uint8_t functionId, char op, SharedBytes payload, std::string name,
         ValueNames valueNames);
  // Placeholder request and version-read reply.
  Packet();
  // Copies every field; `wire_`, `payload_` and `replyData_` stay shared.
  Packet(const Packet& other) = default;
  ~Packet() override;

  // Stores every field of `result` in `reply_`.
  void SetReply(ReplyParseResult result);
  // A copy of the reply's stored result; a null (or non-camera) reply gives
  // `success` false, `error` true and every other field at its default.
  ReplyParseResult ParseReply(std::shared_ptr<protocol::Packet> reply) const override;

  int32_t controlId_ = 0;      // camera-control / video-processing property
  uint8_t* buffer_ = nullptr;  // caller-owned, may be null
  SharedBytes replyData_;      // bytes a read collects for the caller
  ReplyParseResult reply_;     // outcome stored by SetReply

 protected:
  Packet(uint8_t categoryId, uint8_t functionId, uint8_t* buffer);
};

// The same record under a second class, for the camera's firmware-load
// operations over the "fw-load" UVC facade.
class FirmwarePacket : public Packet {
 public:
  FirmwarePacket(uint8_t categoryId, uint8_t functionId);
  FirmwarePacket(uint8_t categoryId, uint8_t functionId, uint8_t* buffer);
  FirmwarePacket();
  FirmwarePacket(const FirmwarePacket& other) = default;
  ~FirmwarePacket() override;
};

}  // namespace bexlon::protocol::camera
