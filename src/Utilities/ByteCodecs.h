// The byte codecs and checksums in one include.
#pragma once

#include "Utilities/Crc.h"
#include "Utilities/Md5.h"
#include "Utilities/StringConversion.h"
#include "Utilities/VarInt.h"
