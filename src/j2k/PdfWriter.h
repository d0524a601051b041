// One-page PDF 1.5 document whose page shows a JP2 image through a JPXDecode image
// XObject; the page is as large as the image in points (one point per pixel).
#pragma once

#include <cstdint>

#include "j2k/Image.h"

namespace qxj2k {

// The creator text written by the library's PDF outputs.
extern const char kPdfCreatorText[];

// Writes the document around the JP2 bytes (copied unchanged into the image
// stream). The exact length is computed first: a caller buffer (*out not null)
// shorter than that receives only the needed length in *out_length and the call
// ends with status 32; otherwise the document is written into the caller's buffer,
// or into a new buffer of the output allocator (bs_malloc) when *out is null. A
// written length that differs from the computed one is status 999.
void create_pdf_image(j2k_env* env, const uint8_t* jp2, uint64_t jp2_length, uint64_t width, uint64_t height,
                      const char* creator, uint8_t** out, uint64_t* out_length);

// The creation date as the document writes it: "D:" and the local time as
// YYYYMMDDHHmmSS, then the offset from UTC as sign ('Z' for none, '+' east, '-'
// west), two hour digits, an apostrophe, two minute digits and an apostrophe
// (23 characters and the terminating zero).
void pdf_creation_date(char date[24]);

}  // namespace qxj2k
