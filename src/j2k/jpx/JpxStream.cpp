/*
 * Reads and writes big- and little-endian integers and raw bytes through a window that is a memory
 * buffer (kind 0), a heap copy filled by pread and written back by pwrite (kind 1), or an mmap of
 * the file (kind 2). Every access goes through base, cursor and end, and window_offset holds the
 * file offset of base, so a position is window_offset plus the cursor's distance from base. When a
 * request does not fit after the cursor, the increment helpers or bs_set_current_position_internal
 * grow or move the window, writing back a file writer's old window first. A stack of read limits
 * caps how far reads may go, and bs_destroy writes back and closes what the stream holds.
 */
#include "j2k/jpx/JpxStream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qxj2k {

namespace {

constexpr uint64_t kWindow = 0x400000;  // 4 MiB
// Upper bound for one memcpy, so each count cast to size_t fits in 32 bits even where size_t is
// that narrow; pread and pwrite use half of it so each result fits a 32-bit ssize_t.
constexpr uint64_t kPiece = 0xFFFFFFFFu;

uint64_t window_length(const jpx_bs* s) { return static_cast<uint64_t>(s->end - s->base); }
// Absolute offset of the cursor: with window_offset 8192 and the cursor 100 bytes past base, the
// position is 8292.
uint64_t position_of(const jpx_bs* s) { return s->window_offset + static_cast<uint64_t>(s->cursor - s->base); }
uint64_t room_of(const jpx_bs* s) { return static_cast<uint64_t>(s->end - s->cursor); }

void copy_in_pieces(uint8_t* dst, const uint8_t* src, uint64_t n)
{
    while (n) {
        uint64_t piece = std::min(n, kPiece);
        std::memcpy(dst, src, static_cast<size_t>(piece));
        dst += piece, src += piece, n -= piece;
    }
}

// Stops with an internal error on a null stream or one opened in the other direction (0 reads, 1
// writes).
void require(jpx_env* env, const jpx_bs* s, uint32_t direction)
{
    if (!s || s->direction != direction) JPX_ErrorExit(env, JPX_E_INTERNAL);
}

jpx_bs* new_stream(jpx_env* env, uint32_t kind, uint32_t direction)
{
    // calloc leaves every pointer, size, flag and limit empty; fd -1 marks that no descriptor is
    // held yet.
    auto* s = static_cast<jpx_bs*>(JPX_SafeCallocInternal(env, sizeof(jpx_bs)));
    s->kind = kind;
    s->direction = direction;
    s->alignment = 1;
    s->fd = -1;
    return s;
}

uint64_t page_size()
{
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

// Reads exactly n bytes at offset; false when the file cannot deliver them.
bool pread_all(int fd, uint8_t* dst, uint64_t n, uint64_t offset)
{
    while (n) {
        ssize_t r = pread(fd, dst, static_cast<size_t>(std::min(n, kPiece >> 1)), static_cast<off_t>(offset));
        // End of file (zero) and errors both give false; a short positive read advances and asks
        // for the rest.
        if (r <= 0) return false;
        dst += r, n -= static_cast<uint64_t>(r), offset += static_cast<uint64_t>(r);
    }
    return true;
}

bool pwrite_all(int fd, const uint8_t* src, uint64_t n, uint64_t offset)
{
    while (n) {
        ssize_t r = pwrite(fd, src, static_cast<size_t>(std::min(n, kPiece >> 1)), static_cast<off_t>(offset));
        if (r <= 0) return false;
        src += r, n -= static_cast<uint64_t>(r), offset += static_cast<uint64_t>(r);
    }
    return true;
}

jpx_bs* open_file(jpx_env* env, const char* path, uint32_t kind, uint32_t direction, uint64_t window_size)
{
    // Writers create or truncate the file and also need read access, because their windows are
    // read back or mapped read-write.
    int flags = direction ? (O_RDWR | O_CREAT | O_TRUNC) : O_RDONLY;
    int fd = path ? open(path, flags | O_CLOEXEC, 0666) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        JPX_ErrorExit(env, JPX_E_FILE_OPEN);
    }
    jpx_bs* s;
    // If the allocation raises, the descriptor is closed before the error propagates.
    try {
        s = new_stream(env, kind, direction);
    } catch (...) {
        close(fd);
        throw;
    }
    s->fd = fd;
    // The descriptor is registered with env; if that fails, it is closed and the stream's fd
    // cleared before the memory error.
    if (!jpx_remember_file(env, s, fd)) {
        close(fd);
        s->fd = -1;
        JPX_ErrorExit(env, JPX_E_MEMORY);
    }
    // A reader's size comes from fstat; a writer starts at zero and extends the file through
    // resize_file.
    s->size = direction ? 0 : static_cast<uint64_t>(st.st_size);
    s->growable = direction ? 1 : 0;
    // Mapped streams align window offsets to the page size, because mmap takes only page-multiple
    // file offsets.
    s->alignment = kind == 2 ? page_size() : 1;
    s->window_size = direction ? window_size : std::min(s->size, kWindow);
    return s;
}

// Releases the window of a file or mapped stream (a file writer's window is
// written back first).
void drop_window(jpx_env* env, jpx_bs* s, bool keep_memory)
{
    if (!s->base) return;
    if (s->kind == 1) {
        if (s->direction == 1 && !pwrite_all(s->fd, s->base, window_length(s), s->window_offset))
            JPX_ErrorExit(env, JPX_E_FILE_READ);
        // With keep_memory the heap window stays allocated, so new_window can refill it in place.
        if (!keep_memory) {
            if (s->owns) JPX_SafeFreeInternal(env, s->base);
            s->base = s->cursor = s->end = nullptr;
            s->owns = 0;
        }
    } else if (s->kind == 2) {
        // A mapping holds no private copy: writes through a MAP_SHARED mapping already go to the
        // file, so unmapping is enough.
        munmap(s->base, static_cast<size_t>(window_length(s)));
        jpx_remember_mapping(env, s, nullptr, 0);
        s->base = s->cursor = s->end = nullptr;
    }
}

// Makes a window of length bytes at offset (aligned) and puts the cursor at
// position. A writer's file is extended to cover it.
void new_window(jpx_env* env, jpx_bs* s, uint64_t position, uint64_t length)
{
    // Example: page size 4096, position 10000 and length 100 give offset 8192 and length 1908,
    // which still covers the 100 requested bytes.
    uint64_t offset = position - position % s->alignment;
    length += position - offset;
    if (s->direction == 1) {
        // The file must already span the window before it is read or mapped.
        if (s->size < offset + length) resize_file(env, s, offset + length);
    } else {
        // A reader's window is clipped at the end of the file and may hold fewer bytes than asked.
        length = std::min(length, s->size - offset);
    }
    if (s->kind == 1) {
        // A heap window of exactly this length is reused; drop_window keeps it but still writes a
        // writer's old contents back first.
        bool reuse = s->base && s->owns && window_length(s) == length;
        uint8_t* memory = reuse ? s->base : nullptr;
        drop_window(env, s, reuse);
        if (!memory && length) memory = static_cast<uint8_t*>(JPX_SafeMallocInternal(env, static_cast<size_t>(length)));
        s->base = memory;
        s->owns = memory != nullptr;
        s->end = memory + length;
        // Writers fill the window from the file too, so bytes the window covers but the writer
        // leaves alone keep their file contents on write-back.
        if (length && !pread_all(s->fd, memory, length, offset)) JPX_ErrorExit(env, JPX_E_FILE_READ);
    } else {
        drop_window(env, s, false);
        if (length) {
            int prot = s->direction ? (PROT_READ | PROT_WRITE) : PROT_READ;
            // MAP_SHARED makes a writer's stores reach the file; the mapping stays registered with
            // env while it exists.
            void* m = mmap(nullptr, static_cast<size_t>(length), prot, MAP_SHARED, s->fd, static_cast<off_t>(offset));
            if (m == MAP_FAILED) JPX_ErrorExit(env, JPX_E_FILE_READ);
            jpx_remember_mapping(env, s, m, static_cast<size_t>(length));
            s->base = static_cast<uint8_t*>(m);
            s->end = s->base + length;
        }
        s->owns = 0;
    }
    s->window_offset = offset;
    s->cursor = s->base + (position - offset);
}

// Refills a reader's window so that n bytes follow the cursor; false for a memory
// stream, whose window cannot move.
bool increment_reader(jpx_env* env, jpx_bs* s, uint64_t n)
{
    if (!s || s->direction != 0) JPX_ErrorExit(env, JPX_E_INTERNAL);
    uint64_t pos = position_of(s);
    // A stream that cannot grow must hold pos + n bytes; two comparisons avoid overflowing pos +
    // n.
    if (!s->growable && (pos > s->size || n > s->size - pos)) JPX_ErrorExit(env, JPX_E_SIZE);
    if (s->kind == 0) return false;
    // At least 4 MiB is loaded, so small reads do not refill on every call.
    new_window(env, s, pos, std::max(n, kWindow));
    return true;
}

void increment_writer(jpx_env* env, jpx_bs* s, uint64_t n)
{
    if (!s || s->direction != 1) JPX_ErrorExit(env, JPX_E_INTERNAL);
    uint64_t pos = position_of(s);
    if (!s->growable && (pos > s->size || n > s->size - pos)) JPX_ErrorExit(env, JPX_E_SIZE);
    if (s->kind == 0) {
        // A caller-supplied buffer cannot be reallocated.
        if (!s->owns && s->base) JPX_ErrorExit(env, JPX_E_INTERNAL);
        uint64_t used = static_cast<uint64_t>(s->cursor - s->base);
        uint64_t length = window_length(s);
        // Growth is at least by half: length 100, used 90 and n 20 give max(110, 150) = 150. size
        // tracks this capacity until bs_set_eof trims it.
        uint64_t grown = std::max(used + n, length + length / 2);
        auto* b = static_cast<uint8_t*>(JPX_SafeReallocInternal(env, s->base, static_cast<size_t>(grown)));
        s->base = b;
        s->cursor = b + used;
        s->end = b + grown;
        s->size = grown;
        s->owns = 1;
        return;
    }
    // A file writer's window is window_size capped by env->write_window_limit, but never smaller
    // than the write itself.
    uint64_t length = std::max(n, std::min(s->window_size, env->write_window_limit));
    new_window(env, s, pos, length);
}

void need_read(jpx_env* env, jpx_bs* s, uint64_t n)
{
    require(env, s, 0);
    if (room_of(s) < n && !increment_reader(env, s, n)) JPX_ErrorExit(env, JPX_E_REFILL);
}

// True when n bytes from the cursor would cross the innermost limit, an absolute position; with no
// limits it is false.
bool past_limit(jpx_bs* s, uint64_t n)
{
    return s->limits && (position_of(s) > s->limits->limit || n > s->limits->limit - position_of(s));
}

void write_value(jpx_env* env, jpx_bs* s, uint64_t v, int n, bool little)
{
    require(env, s, 1);
    if (room_of(s) < static_cast<uint64_t>(n)) increment_writer(env, s, static_cast<uint64_t>(n));
    for (int i = 0; i < n; ++i) {
        // Big-endian writes the top byte first: v 0x0102 with n 2 writes 01 then 02; little-endian
        // writes 02 then 01.
        int shift = little ? 8 * i : 8 * (n - 1 - i);
        *s->cursor++ = static_cast<uint8_t>(v >> shift);
    }
}

}  // namespace

// The source is copied into an owned buffer, so the caller's memory need not outlive the stream;
// an empty source leaves every pointer null.
jpx_bs* bs_reader_from_buffer(jpx_env* env, const uint8_t* source, uint64_t length)
{
    jpx_bs* s = new_stream(env, 0, 0);
    if (length) {
        // On a 32-bit build, a length beyond size_t cannot be allocated.
        if (length > SIZE_MAX) JPX_ErrorExit(env, JPX_E_MEMORY);
        s->base = static_cast<uint8_t*>(JPX_SafeMallocInternal(env, static_cast<size_t>(length)));
        copy_in_pieces(s->base, source, length);
        s->owns = 1;
    }
    s->cursor = s->base;
    s->end = s->base + length;
    s->size = s->window_size = length;
    return s;
}

jpx_bs* bs_reader_from_file(jpx_env* env, const char* path) { return open_file(env, path, 1, 0, 0); }
jpx_bs* bs_reader_from_mmap(jpx_env* env, const char* path) { return open_file(env, path, 2, 0, 0); }

// With a buffer, capacity is fixed and the caller keeps the memory; without one, the stream starts
// empty, owned and growable, and its first write allocates.
jpx_bs* bs_writer_to_buffer(jpx_env* env, uint8_t* buffer, uint64_t length)
{
    jpx_bs* s = new_stream(env, 0, 1);
    if (buffer) {
        s->base = s->cursor = buffer;
        s->end = buffer + length;
        s->size = s->window_size = length;
    } else {
        s->growable = 1;
        s->owns = 1;
    }
    return s;
}

jpx_bs* bs_writer_to_file(jpx_env* env, const char* path, uint64_t window_size)
{
    return open_file(env, path, 1, 1, window_size);
}
jpx_bs* bs_writer_to_mmap(jpx_env* env, const char* path, uint64_t window_size)
{
    return open_file(env, path, 2, 1, window_size);
}

// Returns 0 without moving the cursor when the read would cross the current read limit.
uint64_t read_bytes_from_buffer(jpx_env* env, jpx_bs* s, int n, int little)
{
    need_read(env, s, static_cast<uint64_t>(n));
    if (past_limit(s, static_cast<uint64_t>(n))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t b = *s->cursor++;
        v |= little ? b << (8 * i) : b << (8 * (n - 1 - i));
    }
    return v;
}

uint64_t bs_read_1_byte(jpx_env* env, jpx_bs* s) { return read_bytes_from_buffer(env, s, 1, 0); }
uint64_t bs_read_2_byte_big(jpx_env* env, jpx_bs* s) { return read_bytes_from_buffer(env, s, 2, 0); }
uint64_t bs_read_4_byte_big(jpx_env* env, jpx_bs* s) { return read_bytes_from_buffer(env, s, 4, 0); }
uint64_t bs_read_8_byte_big(jpx_env* env, jpx_bs* s) { return read_bytes_from_buffer(env, s, 8, 0); }
uint64_t bs_read_2_byte_little(jpx_env* env, jpx_bs* s) { return read_bytes_from_buffer(env, s, 2, 1); }
uint64_t bs_read_4_byte_little(jpx_env* env, jpx_bs* s) { return read_bytes_from_buffer(env, s, 4, 1); }
uint64_t bs_read_8_byte_little(jpx_env* env, jpx_bs* s) { return read_bytes_from_buffer(env, s, 8, 1); }

void bs_read_memcpy(jpx_env* env, jpx_bs* s, uint8_t* destination, uint64_t n)
{
    require(env, s, 0);
    if (n == 0) return;
    // Large copies go window by window, so a file is never loaded whole.
    uint64_t pos = position_of(s);
    // Bounds and the read limit are checked once for the whole copy, before any byte moves.
    if (!s->growable && (pos > s->size || n > s->size - pos)) JPX_ErrorExit(env, JPX_E_SIZE);
    if (past_limit(s, n)) return;
    while (n) {
        if (room_of(s) == 0 && !increment_reader(env, s, std::min(n, kWindow))) JPX_ErrorExit(env, JPX_E_REFILL);
        uint64_t piece = std::min(n, room_of(s));
        copy_in_pieces(destination, s->cursor, piece);
        s->cursor += piece, destination += piece, n -= piece;
    }
}

uint64_t bs_get_current_position(jpx_env* env, jpx_bs* s)
{
    if (!s) JPX_ErrorExit(env, JPX_E_INTERNAL);
    return position_of(s);
}

uint64_t bs_get_file_size(jpx_env* env, jpx_bs* s)
{
    if (!s) JPX_ErrorExit(env, JPX_E_INTERNAL);
    return s->size;
}

bool bs_at_limit(jpx_env* env, jpx_bs* s)
{
    return bs_get_current_position(env, s) == bs_get_current_read_limit(env, s);
}

// For a memory writer, size is the buffer's capacity rather than the bytes written, until
// bs_set_eof runs.
bool bs_at_eof(jpx_env* env, jpx_bs* s) { return bs_get_current_position(env, s) == s->size; }

// Limits nest: a new limit is clamped to the current one, so pushing 200 under a limit of 100
// stores 100.
void bs_push_read_limit(jpx_env* env, jpx_bs* s, uint64_t limit)
{
    if (!s) JPX_ErrorExit(env, JPX_E_INTERNAL);
    uint64_t current = bs_get_current_read_limit(env, s);
    auto* node = static_cast<jpx_read_limit*>(JPX_SafeMallocInternal(env, sizeof(jpx_read_limit)));
    node->limit = std::min(limit, current);
    node->next = s->limits;
    s->limits = node;
}

void bs_pop_read_limit(jpx_env* env, jpx_bs* s)
{
    if (!s) JPX_ErrorExit(env, JPX_E_INTERNAL);
    jpx_read_limit* top = s->limits;
    // Popping with no limits does nothing.
    if (!top) return;
    s->limits = top->next;
    JPX_SafeFreeInternal(env, top);
}

uint64_t bs_get_current_read_limit(jpx_env* env, jpx_bs* s)
{
    if (!s) JPX_ErrorExit(env, JPX_E_INTERNAL);
    return s->limits ? s->limits->limit : s->size;
}

void bs_set_current_position(jpx_env* env, jpx_bs* s, uint64_t position)
{
    bs_set_current_position_internal(env, s, position, 0);
}

// Puts the cursor at p with span bytes addressable from it; p plus span may pass the size only on
// a growable stream.
void bs_set_current_position_internal(jpx_env* env, jpx_bs* s, uint64_t p, uint64_t span)
{
    if (!s) JPX_ErrorExit(env, JPX_E_INTERNAL);
    if (span > UINT64_MAX - p) JPX_ErrorExit(env, JPX_E_SIZE);
    uint64_t e = p + span;
    if (e > s->size && !s->growable) JPX_ErrorExit(env, JPX_E_SIZE);
    if (s->kind == 0) {
        if (e > s->size) {
            // As the writer grows: by half at least, so that positioning past the end
            // box by box stays linear.
            uint64_t used = static_cast<uint64_t>(s->cursor - s->base);
            uint64_t grown = std::max(e, s->size + s->size / 2);
            auto* b = static_cast<uint8_t*>(JPX_SafeReallocInternal(env, s->base, static_cast<size_t>(grown)));
            s->base = b;
            s->cursor = b + used;
            s->end = b + grown;
            s->size = grown;
            s->owns = 1;
        }
        s->cursor = s->base + p;
        return;
    }
    // If the current window already covers p through p + span, only the cursor moves.
    if (s->base && p >= s->window_offset && s->window_offset + window_length(s) >= e) {
        s->cursor = s->base + (p - s->window_offset);
        return;
    }
    // The new window is span bytes when it reaches past the size or is larger than 4 MiB, and 4
    // MiB otherwise, so short seeks get read-ahead.
    uint64_t n = (e > s->size || span > kWindow) ? span : kWindow;
    if (s->direction == 0 && p >= s->size) {
        // At the end of a reader: no window is needed.
        drop_window(env, s, false);
        // With base and cursor null, position_of reports window_offset, which keeps the requested
        // position.
        s->window_offset = p;
        return;
    }
    new_window(env, s, p, n);
}

// The pointer addresses span contiguous bytes at the current position and holds only until the
// window next moves.
uint8_t* bs_map_pointer(jpx_env* env, jpx_bs* s, uint64_t span)
{
    bs_set_current_position_internal(env, s, bs_get_current_position(env, s), span);
    return s->cursor;
}

void resize_file(jpx_env* env, jpx_bs* s, uint64_t length)
{
    if (!s || s->kind == 0 || !s->growable) JPX_ErrorExit(env, JPX_E_INTERNAL);
    struct stat st;
    if (fstat(s->fd, &st) != 0) JPX_ErrorExit(env, JPX_E_FILE_OPEN);
    s->size = length;
    // Equal or smaller lengths use ftruncate; a larger length writes one zero byte at length - 1,
    // which extends the file.
    if (static_cast<uint64_t>(st.st_size) >= length) {
        if (ftruncate(s->fd, static_cast<off_t>(length)) != 0) JPX_ErrorExit(env, JPX_E_FILE_READ);
    } else if (length > 0) {
        uint8_t zero = 0;
        if (pwrite(s->fd, &zero, 1, static_cast<off_t>(length - 1)) != 1) JPX_ErrorExit(env, JPX_E_FILE_READ);
    }
}

// Ends a writer at its cursor: the file is cut there and end moves to the cursor, so a later
// write-back stops at that point.
void bs_set_eof(jpx_env* env, jpx_bs* s)
{
    require(env, s, 1);
    uint64_t pos = position_of(s);
    if (s->kind != 0) resize_file(env, s, pos);
    s->size = pos;
    s->end = s->cursor;
}

void bs_write_1_byte(jpx_env* env, jpx_bs* s, uint64_t v) { write_value(env, s, v, 1, false); }
void bs_write_2_byte_big(jpx_env* env, jpx_bs* s, uint64_t v) { write_value(env, s, v, 2, false); }
void bs_write_4_byte_big(jpx_env* env, jpx_bs* s, uint64_t v) { write_value(env, s, v, 4, false); }
void bs_write_8_byte_big(jpx_env* env, jpx_bs* s, uint64_t v) { write_value(env, s, v, 8, false); }
void bs_write_2_byte_little(jpx_env* env, jpx_bs* s, uint64_t v) { write_value(env, s, v, 2, true); }
void bs_write_4_byte_little(jpx_env* env, jpx_bs* s, uint64_t v) { write_value(env, s, v, 4, true); }
void bs_write_8_byte_little(jpx_env* env, jpx_bs* s, uint64_t v) { write_value(env, s, v, 8, true); }

void bs_write_memcpy(jpx_env* env, jpx_bs* s, const uint8_t* source, uint64_t n)
{
    require(env, s, 1);
    if (n == 0) return;
    // A single increment makes room for all n bytes, so the copy never splits across windows.
    if (room_of(s) < n) increment_writer(env, s, n);
    copy_in_pieces(s->cursor, source, n);
    s->cursor += n;
}

void bs_write_from_bs(jpx_env* env, jpx_bs* writer, jpx_bs* reader, uint64_t n)
{
    require(env, writer, 1);
    require(env, reader, 0);
    // Chunks are no larger than either window_size, using 4 MiB where one of them is zero.
    uint64_t chunk = std::min(writer->window_size ? writer->window_size : kWindow,
                              reader->window_size ? reader->window_size : kWindow);
    if (chunk == 0) chunk = kWindow;
    while (n) {
        uint64_t piece = std::min(n, chunk);
        if (room_of(writer) < piece) increment_writer(env, writer, piece);
        // Repositioning at the reader's own position with span piece makes piece bytes addressable
        // at its cursor.
        if (room_of(reader) < piece) bs_set_current_position_internal(env, reader, position_of(reader), piece);
        copy_in_pieces(writer->cursor, reader->cursor, piece);
        writer->cursor += piece;
        reader->cursor += piece;
        n -= piece;
    }
}

// Hands over the memory writer's buffer with the length written up to the cursor and empties the
// stream, so bs_destroy does not free it.
uint8_t* bs_writer_get_buffer(jpx_env* env, jpx_bs* s, uint64_t* length)
{
    require(env, s, 1);
    if (s->kind != 0) JPX_ErrorExit(env, JPX_E_INTERNAL);
    uint8_t* buffer = s->base;
    if (length) *length = static_cast<uint64_t>(s->cursor - s->base);
    s->base = s->cursor = s->end = nullptr;
    s->size = 0;
    s->owns = 0;
    return buffer;
}

void bs_destroy(jpx_env* env, jpx_bs* s)
{
    if (!s) return;
    while (s->limits) bs_pop_read_limit(env, s);
    if (s->kind == 0) {
        if (s->owns && s->base) JPX_SafeFreeInternal(env, s->base);
        s->base = s->cursor = s->end = nullptr;
        s->owns = 0;
        return;
    }
    int fd = s->fd;
    try {
        // Writing back the last window can raise; the descriptor is still forgotten and closed
        // before the error propagates.
        drop_window(env, s, false);
    } catch (...) {
        s->fd = -1;
        jpx_forget_file(env, s);
        if (fd >= 0) close(fd);
        throw;
    }
    s->fd = -1;
    jpx_forget_file(env, s);
    if (fd >= 0) close(fd);
}

}  // namespace qxj2k
