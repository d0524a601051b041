// Row kernels of the frame conversions, with SSE2 forms where the processor
// has them; every form gives the same bytes as the plain loop beside it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quelix {
namespace FrameRows {

// One row of NV21: W luma bytes and the row's V, U pairs (a pair serves an even
// column and the one after it; an odd width reads one byte past the last full
// pair) into W packed R, G, B pixels.
void Nv21Row(const uint8_t* luma, const uint8_t* pairs, size_t W, uint8_t* rgb);

}  // namespace FrameRows
}  // namespace Quelix
