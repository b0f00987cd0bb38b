#pragma once
// The product a mock device document describes: the one answer both roads to
// a mock device give, a mock file's connection and a device of our mock
// server, so that one document is one product wherever it is served.

#include <cstdint>
#include <string>

#include "mock/MockDocument.h"

namespace bexlon::mock {

// Whether a document's "type" names a ZEP system: it holds "ZEP_" or
// "morlind" (the system's component counts then tell its product).
bool NamesZepSystem(const std::string& type);

// The exact product names: "krn190"/"krn160" 2, "krn150"/"dual-krn" 1,
// "krn120" 0, "vyc70" 3, "generic-uvc" 4; -1 for any other text.
std::int32_t ProductTypeFromExactName(const std::string& text);

// The product type code (device::ProductType) a mock device document
// describes: by its "type" (one of the exact names, or a ZEP system text
// with its component counts: a hub when the hub count is not 0, else a lone
// microphone pod or audio bar by a count of 1; without all three counts by
// "SP" or "MP" in the type); 8 (unrecognised) for a document that is not an
// object or names no product. A lone audio bar's or microphone pod's
// document, once the kit has taken it up, says "ZEP_SystemHub" with a hub
// count of 0: its counts tell what it is.
std::int32_t ProductTypeOfMockDocument(const MockDeviceFile& document) noexcept;

}  // namespace bexlon::mock
