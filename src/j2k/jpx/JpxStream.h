// Byte streams of the box library: a reader or a writer over a memory buffer, over
// a file seen through a window held in memory, or over a file mapped into memory.
// Positions are absolute 64-bit byte offsets. Integers are read and written
// big-endian (the box format's order) or, in a second family, little-endian. A stack
// of read limits confines reading to the box being parsed: a read that would pass
// the current limit yields 0 (or copies nothing) and leaves the position where it
// was. Every failure leaves through JPX_ErrorExit:
//   5    reading, repositioning or writing beyond a stream that cannot grow
//   18   a memory stream's window cannot be refilled
//   100  a file cannot be opened or examined
//   102  a file window cannot be read or mapped
//   999  a null stream, the wrong direction, or an operation the stream's kind lacks
#pragma once

#include <cstdint>

#include "j2k/jpx/JpxEnv.h"

namespace qxj2k {

enum : int {
    JPX_E_MEMORY = 1,
    JPX_E_INVALID_HANDLE = 2,
    JPX_E_INVALID_ARGUMENT = 3,
    JPX_E_NO_FIELD = 4,
    JPX_E_SIZE = 5,
    JPX_E_PARENT = 6,
    JPX_E_SIGNATURE = 7,
    JPX_E_NO_TREE = 8,
    JPX_E_REFILL = 18,
    JPX_E_FILE_OPEN = 100,
    JPX_E_FILE_READ = 102,
    JPX_E_INTERNAL = 999,
};

struct jpx_read_limit {
    uint64_t limit;  // absolute position at which reading stops
    jpx_read_limit* next;
};

struct jpx_bs {
    uint32_t kind;       // 0 memory buffer, 1 file through a window, 2 mapped file
    uint32_t direction;  // 0 reader, 1 writer
    uint8_t growable;
    uint8_t* base;    // first byte of the window
    uint8_t* cursor;  // next byte to read or write
    uint8_t* end;     // one past the window
    uint64_t size;    // length of the stream
    uint64_t window_offset;
    uint64_t alignment;
    int32_t fd;
    uint64_t window_size;
    jpx_read_limit* limits;
    uint8_t owns;
};

jpx_bs* bs_reader_from_buffer(jpx_env* env, const uint8_t* source, uint64_t length);
jpx_bs* bs_reader_from_file(jpx_env* env, const char* path);
jpx_bs* bs_reader_from_mmap(jpx_env* env, const char* path);
jpx_bs* bs_writer_to_buffer(jpx_env* env, uint8_t* buffer, uint64_t length);
jpx_bs* bs_writer_to_file(jpx_env* env, const char* path, uint64_t window_size);
jpx_bs* bs_writer_to_mmap(jpx_env* env, const char* path, uint64_t window_size);

uint64_t bs_read_1_byte(jpx_env* env, jpx_bs* s);
uint64_t bs_read_2_byte_big(jpx_env* env, jpx_bs* s);
uint64_t bs_read_4_byte_big(jpx_env* env, jpx_bs* s);
uint64_t bs_read_8_byte_big(jpx_env* env, jpx_bs* s);
uint64_t bs_read_2_byte_little(jpx_env* env, jpx_bs* s);
uint64_t bs_read_4_byte_little(jpx_env* env, jpx_bs* s);
uint64_t bs_read_8_byte_little(jpx_env* env, jpx_bs* s);
uint64_t read_bytes_from_buffer(jpx_env* env, jpx_bs* s, int n, int little);
void bs_read_memcpy(jpx_env* env, jpx_bs* s, uint8_t* destination, uint64_t n);

uint64_t bs_get_current_position(jpx_env* env, jpx_bs* s);
uint64_t bs_get_file_size(jpx_env* env, jpx_bs* s);
bool bs_at_limit(jpx_env* env, jpx_bs* s);
bool bs_at_eof(jpx_env* env, jpx_bs* s);
// Pushes an absolute limit; it never lies beyond the current one (a box stays
// inside its parent).
void bs_push_read_limit(jpx_env* env, jpx_bs* s, uint64_t limit);
void bs_pop_read_limit(jpx_env* env, jpx_bs* s);
uint64_t bs_get_current_read_limit(jpx_env* env, jpx_bs* s);
void bs_set_current_position(jpx_env* env, jpx_bs* s, uint64_t position);
void bs_set_current_position_internal(jpx_env* env, jpx_bs* s, uint64_t position, uint64_t span);
// Makes the next span bytes present in the window at the current position.
uint8_t* bs_map_pointer(jpx_env* env, jpx_bs* s, uint64_t span);
void resize_file(jpx_env* env, jpx_bs* s, uint64_t length);
void bs_set_eof(jpx_env* env, jpx_bs* s);

void bs_write_1_byte(jpx_env* env, jpx_bs* s, uint64_t v);
void bs_write_2_byte_big(jpx_env* env, jpx_bs* s, uint64_t v);
void bs_write_4_byte_big(jpx_env* env, jpx_bs* s, uint64_t v);
void bs_write_8_byte_big(jpx_env* env, jpx_bs* s, uint64_t v);
void bs_write_2_byte_little(jpx_env* env, jpx_bs* s, uint64_t v);
void bs_write_4_byte_little(jpx_env* env, jpx_bs* s, uint64_t v);
void bs_write_8_byte_little(jpx_env* env, jpx_bs* s, uint64_t v);
void bs_write_memcpy(jpx_env* env, jpx_bs* s, const uint8_t* source, uint64_t n);
// Copies n bytes from the reader's position to the writer's position.
void bs_write_from_bs(jpx_env* env, jpx_bs* writer, jpx_bs* reader, uint64_t n);
// Memory writers: the buffer and the bytes written; the buffer, a tracked block,
// now belongs to the caller and the stream holds none.
uint8_t* bs_writer_get_buffer(jpx_env* env, jpx_bs* s, uint64_t* length);

// Closes the stream (writes a file writer's window back, releases owned memory and
// mappings, closes the file); the record itself stays for its owner to free.
void bs_destroy(jpx_env* env, jpx_bs* s);

}  // namespace qxj2k
