// Resource payloads of a mock device: the named entry that carries a whole
// file, and the set-resource requests for the audio stream and the bubble
// locations.
//
// Pure functions apart from reading the file (bounded as in Files.h); any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bexlon::mockbench {

using Bytes = std::vector<std::uint8_t>;

// The named entry: n (the name's length, at most 255), the first n bytes of
// the name, then every byte of the file. Null for an empty name or path and
// for a file that cannot be read whole (missing, not a regular file, above
// the size bound, a failed read).
std::shared_ptr<Bytes> ReadNamedResourceFile(const std::string& name, const std::string& path);

// The set-resource request (code 82, resource form) with the resource name
// "audio_streaming_buffer" and `entry` as its data.
Bytes MakeAudioResourceRequest(const Bytes& entry);

// The set-resource request with the resource name "bubble_locations" and the
// serialised bubble locations as its data.
Bytes MakeBubbleResourceRequest(const Bytes& block);

}  // namespace bexlon::mockbench
