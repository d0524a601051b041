// Growing output byte stream (in memory or in a memory-mapped output file), its
// use as a plain byte reader, and the buffers handed to the library's caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/MappedFile.h"

namespace qxj2k {

struct bytestream {
    uint8_t* buffer;       // null before the first write
    j2k_mapping* mapping;  // the mapped output file, else null
    uint8_t mapped;        // 1 when writing into a mapped output file
    uint64_t size;         // bytes reserved
    uint64_t room;         // reserved bytes not yet written (read position when reading)
    j2k_env* env;
};

void bytestream_init(j2k_env* env, bytestream* s);
void bytestream_write_byte(bytestream* s, uint8_t byte);
void bytestream_write_buffer(bytestream* s, const uint8_t* bytes, uint32_t count);
// Ensures at least n bytes of room.
void bytestream_increase_size(j2k_env* env, bytestream* s, uint64_t n);
// Shrinks an in-memory stream to its written length.
void bytestream_end(bytestream* s);
void bytestream_free_output_buffer(j2k_env* env, bytestream* s);
void bytestream_open_for_read(bytestream* s, const uint8_t* data, uint64_t length);
// Next byte, or 0 at the end (the position then stays).
uint8_t bytestream_read(bytestream* s);
// Written length of an output stream.
inline uint64_t bytestream_length(const bytestream* s) { return s->size - s->room; }

// Buffers that belong to the caller: the output allocator when both of its
// callbacks are set, else tracked memory.
void* bs_malloc(j2k_env* env, size_t size);
void* bs_realloc(j2k_env* env, void* block, size_t new_size, size_t old_size);
void bs_free(j2k_env* env, void* block);

}  // namespace qxj2k
