#pragma once
// One supported command of a device as offered to callers: its name, the
// bounds and step of a written value, its access and the names of its values.
// The device core builds the list once per device; a mock channel facade keeps
// a copy of it to find the descriptor of a key being written.
//
// A plain value record: copy it freely, no thread rules of its own.

#include <cstdint>
#include <map>
#include <string>

namespace bexlon::device::command {

struct CommandDescriptor {
  std::string name;  // registry name in snake_case, e.g. "speaker_volume"
  int32_t min = 0;   // 0 for a read-only command
  int32_t max = 0;   // 0 for a read-only command
  int32_t step = 0;  // 0 for a read-only command
  bool writable = false;
  bool readable = false;
  std::map<uint8_t, std::string> valueNames;  // value -> its text name
};

}  // namespace bexlon::device::command
