// Byte kernels over rows of packed pixels, shared by the codecs and the frame
// conversions. Each has an SSE2 form where the processor has one (and an SSSE3
// form chosen at run time where it has that); every form gives the same bytes as
// the plain loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quelix {

// n bytes of 3-byte pixels with their first and third bytes exchanged
// (B, G, R to R, G, B and back); a last incomplete pixel is not written.
// src and dst do not overlap.
void SwapFirstAndThird(const uint8_t* src, uint8_t* dst, size_t n);

}  // namespace Quelix
