// RFC 4648 Base64 (standard alphabet, "=" padding, no line breaks).
#pragma once

#include "core/ByteBuffer.h"

#include <cstddef>
#include <string>

namespace Quelix {

std::string Base64Encode(const unsigned char* data, size_t length);
// A null pointer encodes as no bytes.
std::string Base64Encode(const ByteVectorPtr& bytes);
std::string Base64Encode(const std::string& text);

// Decodes up to the first character outside the alphabet ("=", blanks, line ends,
// "-", "_" ...); leftover bits are dropped. Never fails, never returns null.
ByteVectorPtr Base64Decode(const std::string& text);

}  // namespace Quelix
