// JP2 files (ISO/IEC 15444-1 Annex I) as the JPEG 2000 library writes and reads
// them: the JP2 encoder (the codestream of the encoding driver wrapped in JP2
// boxes), the box writer, the reader that fills an image record from a JP2 or JPX
// file, the record's list of kept boxes, and the embedded ICC input profiles.
//
// All box fields are big-endian.
#pragma once

#include <cstdint>

#include "j2k/Image.h"
#include "j2k/OutputDispatch.h"
#include "j2k/core/ByteStream.h"

namespace qxj2k {

// Box types.
constexpr uint32_t jp2_type(const char (&t)[5])
{
    return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
           uint32_t(uint8_t(t[3]));
}

// The box type of a metadata kind: 1 'jp2i', 2 'uuid', 3 'uinf', 4 'url ', 5 'xml ';
// 0 outside 1..5.
uint32_t api_metadata_type_to_FOURCC(int kind);

// Appends one box to the record's list with a tracked copy of its contents. A
// 'uuid' box needs a 16-byte UUID (status 203 otherwise) and stores the UUID
// followed by the data; a 'jp2i' box sets the intellectual-property flag.
void internal_add_jp2_metadata(j2k_env* env, j2k_colour* colour, uint32_t type, const uint8_t* contents,
                               uint32_t length, const uint8_t* uuid, uint32_t uuid_length, int in_header);
// Appends a 'uinf' box: a 'ulst' of the count UUIDs and a 'url ' with the text.
void internal_add_jp2_metadata_uuidinfo(j2k_env* env, j2k_colour* colour, const uint8_t* uuids, uint32_t count,
                                        const char* text);

// Appends the JP2 file around the output record's codestream to the stream.
void JP2_write_codestream(j2k_env* env, bytestream* s, j2k_image* output, j2k_image* input);

// Encodes the decoded image with the encoding driver and wraps the codestream.
// The file lands in the output record as the codestream would (caller buffer,
// needed length, or a buffer of the output allocator).
void internal_encode_jp2(j2k_env* env, const j2k_encode_args* args, j2k_image* input, j2k_image* decoded,
                         j2k_image* output, j2k_image* roi);

// Reads the JP2 or JPX file held by the record (its data, or with bit 0 of flags
// the mapped file's address; data_length bytes) into the record: size, channels,
// depths, colour space, ICC profile, palette, channel definitions, resolution,
// codestream offset and count, and every other box in the box list. Statuses:
// 201 not a JP2/JPX file, 204 a malformed box structure or no codestream, 220
// repeated channel associations.
void image_info_from_jp2(j2k_env* env, j2k_image* record, int flags);

// Keeps a copy of an ICC profile in the record and turns its tone curves and
// colorants into the record's conversion tables (a curve table of N rows of three
// floats and a 3 x 3 colorant matrix for matrix/TRC profiles, a grey table for
// grey profiles; N = 2^(depth & 31)). Status 204 for a profile whose size field
// exceeds the bytes given or whose tags lie outside it.
void read_ICC_Profile(j2k_env* env, j2k_image* record, const uint8_t* profile, uint64_t length, uint8_t depth);

}  // namespace qxj2k
