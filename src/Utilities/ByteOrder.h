// Reading and writing fixed-size integers in a given byte order, for every
// layer above the platform: the functions of platform/ByteOrder.h (one
// definition, which the platform layer uses itself) in `bexlon::utilities`.
//
// GetBe16/32/64, GetLe16/32/64 read from a pointer that the caller has checked
// to hold enough bytes; the checked forms of GetBe16/32 and GetLe16/32 take a
// buffer and an offset and return false when the number does not fit.
// PutBe16/32/64 and PutLe16/32/64 write at a pointer; AppendBe16/32/64 and
// AppendLe16/32/64 add to the end of a byte vector.
#pragma once

#include "platform/ByteOrder.h"

namespace bexlon::utilities {

using platform::AppendBe16;
using platform::AppendBe32;
using platform::AppendBe64;
using platform::AppendLe16;
using platform::AppendLe32;
using platform::AppendLe64;
using platform::GetBe16;
using platform::GetBe32;
using platform::GetBe64;
using platform::GetLe16;
using platform::GetLe32;
using platform::GetLe64;
using platform::PutBe16;
using platform::PutBe32;
using platform::PutBe64;
using platform::PutLe16;
using platform::PutLe32;
using platform::PutLe64;

}  // namespace bexlon::utilities
