/*
 * Builds an output byte stream in the caller's allocator, in tracked memory, or in a mapped output
 * file, and reuses the same record as a plain byte reader. When writing, size counts reserved
 * bytes and room counts unwritten ones, so the written length is size - room. Writes reserve space
 * first, and bytestream_end trims the slack once at the end. When reading, room holds the read
 * position instead.
 */
#include "j2k/core/ByteStream.h"

#include <algorithm>
#include <cstring>

namespace qxj2k {

namespace {

bool output_allocator(const j2k_env* env) { return env->output_allocate && env->output_release; }

// Makes room for at least `need` more bytes after the write position. The
// reservation grows geometrically (at least doubling), so that a stream written
// in many small steps costs time and allocations in proportion to its length and
// its logarithm; bytestream_end trims the slack once at the end.
void reserve(bytestream* s, uint64_t need)
{
    j2k_env* env = s->env;
    const uint64_t written = s->size - s->room;
    // Keeps written + need from overflowing.
    if (need > SIZE_MAX - written) ErrorExit(env, QX_J2K_E_MEMORY);
    uint64_t new_size = std::max(written + need, s->size);
    // For example, a full 1024-byte stream that needs 1 more byte asks for max(1025, 1024) = 1025
    // bytes, and doubling raises this to 2048.
    if (s->size > 0 && s->size <= SIZE_MAX / 2) new_size = std::max(new_size, 2 * s->size);
    if (s->mapped) {
        s->buffer = internal_resize_memory_mapped_output_file_UNIX(env, s->mapping, new_size);
    } else if (!s->buffer) {
        s->buffer = static_cast<uint8_t*>(bs_malloc(env, static_cast<size_t>(new_size)));
    } else {
        s->buffer = static_cast<uint8_t*>(
            bs_realloc(env, s->buffer, static_cast<size_t>(new_size), static_cast<size_t>(s->size)));
    }
    s->size = new_size;
    s->room = new_size - written;
}

}  // namespace

void* bs_malloc(j2k_env* env, size_t size)
{
    if (output_allocator(env)) {
        void* p = env->output_allocate(env->output_user_data, size);
        if (!p && size) ErrorExit(env, QX_J2K_E_MEMORY);
        return p;
    }
    return SafeMallocInternal(env, size);
}

void* bs_realloc(j2k_env* env, void* block, size_t new_size, size_t old_size)
{
    // The caller's callbacks have no resize, so this allocates a new block, copies the smaller of
    // the two sizes and releases the old block; old_size is needed for that copy.
    if (!output_allocator(env)) return SafeReallocInternal(env, block, new_size);
    void* fresh = bs_malloc(env, new_size);
    if (block) {
        if (fresh) std::memcpy(fresh, block, old_size < new_size ? old_size : new_size);
        env->output_release(env->output_user_data, block);
    }
    return fresh;
}

void bs_free(j2k_env* env, void* block)
{
    if (output_allocator(env)) {
        if (block) env->output_release(env->output_user_data, block);
    } else {
        SafeFreeInternal(env, block);
    }
}

void bytestream_init(j2k_env* env, bytestream* s)
{
    std::memset(s, 0, sizeof(*s));
    s->env = env;
}

void bytestream_write_byte(bytestream* s, uint8_t byte)
{
    // The first write on an empty stream reserves exactly 1024 bytes; doubling starts only once
    // size is non-zero.
    if (s->room == 0) reserve(s, 1024);
    s->buffer[s->size - s->room] = byte;
    --s->room;
}

void bytestream_write_buffer(bytestream* s, const uint8_t* bytes, uint32_t count)
{
    if (s->room < count) reserve(s, count);
    if (count) std::memcpy(s->buffer + (s->size - s->room), bytes, count);
    s->room -= count;
}

void bytestream_increase_size(j2k_env*, bytestream* s, uint64_t n)
{
    // Uses the stream's own env; the env argument is not read.
    if (s->room < n) reserve(s, n);
}

void bytestream_end(bytestream* s)
{
    // A room of 0 already means the buffer has its exact length. A mapped file keeps its reserved
    // size.
    if (s->room == 0 || s->mapped) return;
    uint64_t length = s->size - s->room;
    // An empty stream releases its buffer instead of resizing it to 0 bytes.
    if (length == 0) {
        bs_free(s->env, s->buffer);
        s->buffer = nullptr;
    } else {
        s->buffer = static_cast<uint8_t*>(
            bs_realloc(s->env, s->buffer, static_cast<size_t>(length), static_cast<size_t>(s->size)));
    }
    s->size = length;
    s->room = 0;
}

void bytestream_free_output_buffer(j2k_env* env, bytestream* s)
{
    if (s->buffer && !s->mapped) bs_free(env, s->buffer);
    s->buffer = nullptr;
    s->size = 0;
    s->room = 0;
}

void bytestream_open_for_read(bytestream* s, const uint8_t* data, uint64_t length)
{
    s->buffer = const_cast<uint8_t*>(data);
    s->size = length;
    s->room = 0;
}

uint8_t bytestream_read(bytestream* s)
{
    // While reading, room counts the bytes consumed; at the end, 0 is returned and the position
    // stays where it is.
    if (s->room >= s->size) return 0;
    return s->buffer[s->room++];
}

}  // namespace qxj2k
