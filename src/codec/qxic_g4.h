// ITU-T T.6 (Group 4 facsimile) coding of 1-bit images in the interface's
// layout: one continuous bit string, pixel (x, y) at bit x + width * y from the
// most significant bit of byte 0, a set bit black.
#pragma once

#include <cstdint>
#include <string>

namespace qxic_fax {

// Codes `height` rows of `width` pixels from `bits` (at least
// (width * height + 7) / 8 bytes, `bits_size`). With use_given_buffer zero the
// output is a new malloc block (grown as needed) that *coded receives;
// otherwise the coder writes into the `size` bytes that *coded points to.
// *coded_size receives the bytes written. 0; -1 when the coded data does not
// fit the given buffer or the arguments are unusable; 1 when memory runs out.
int raw_image_to_group4fax_image(const unsigned char* bits, uint64_t bits_size, uint64_t size, int use_given_buffer,
                                 int32_t height, int32_t width, unsigned char** coded, uint64_t* coded_size);

// Decodes T.6 data into (width * height + 7) / 8 bytes: a new malloc block, or
// the buffer *bits points to (holding that many bytes) when use_given_buffer is
// non-zero; *bits_size receives the size. 0 when every row was decoded, -1
// when the data ended inside a row (the rows before it, and that row repaired,
// are written) or the run arrays cannot be had. Damaged rows are repaired to
// the width and reported in *messages (when given), one line each.
int group4fax_image_to_raw_image(const unsigned char* coded, uint64_t coded_size, int use_given_buffer, int32_t height,
                                 int32_t width, unsigned char** bits, uint64_t* bits_size,
                                 std::string* messages = nullptr);

}  // namespace qxic_fax
