/*
 * Reads and writes bits most significant bit first, with or without bit stuffing, where a byte
 * that follows 0xFF carries only seven bits. The reader fetches bytes lazily from a fixed range
 * and returns zero bits past its end, recording the overrun. The writer builds each byte in
 * current and appends finished bytes to a buffer that doubles as it fills. The stuffed and
 * unstuffed entry points share read_bit and write_bit.
 */
#include "j2k/core/BitIO.h"

namespace qxj2k {

void initializeBufferReader(bit_reader* r, const uint8_t* data, int64_t start, const uint8_t* end)
{
    r->current = 0;
    r->data = data;
    r->position = start;
    r->size = end - data;
    // -1 makes the first read fetch a byte; current is 0, so that first byte keeps all eight bits.
    r->bit_position = -1;
    r->overrun = 0;
}

namespace {

int fetch(bit_reader* r)
{
    if (r->position < r->size) return r->data[r->position++];
    r->overrun = 1;
    return 0;
}

int read_bit(bit_reader* r, bool stuffing)
{
    if (r->bit_position < 0) {
        // The byte just used up is tested before fetch replaces it: after 0xFF, bit 7 of the new
        // byte is a stuffed 0, so reading starts at bit 6.
        int fresh = (stuffing && r->current == 0xFF) ? 6 : 7;
        r->current = fetch(r);
        r->bit_position = fresh;
    }
    return (r->current >> r->bit_position--) & 1;
}

void store(j2k_env* env, bit_writer* w, uint8_t byte)
{
    if (w->length == w->capacity) {
        // Doubling keeps a long header linear in its length.
        if (w->capacity > INT32_MAX / 2) ErrorExit(env, QX_J2K_E_MEMORY);
        w->capacity *= 2;
        w->buffer = static_cast<uint8_t*>(SafeReallocInternal(env, w->buffer, static_cast<size_t>(w->capacity)));
    }
    w->buffer[w->length++] = byte;
    w->last = byte;
}

void write_bit(j2k_env* env, bit_writer* w, int bit, bool stuffing)
{
    if (bit == 1) w->current = static_cast<uint8_t>(w->current | (1u << w->bit_position));
    // The post-decrement finds that bit 0 was just filled, so the byte is complete.
    if (w->bit_position-- == 0) {
        uint8_t done = w->current;
        store(env, w, done);
        w->current = 0;
        w->bit_position = (stuffing && done == 0xFF) ? 6 : 7;
    }
}

}  // namespace

int readBit(bit_reader* r) { return read_bit(r, true); }

int readNoBitStuffedBit(bit_reader* r) { return read_bit(r, false); }

void readPaddedByte(bit_reader* r)
{
    // This drops the unread rest of a partly read byte. If the byte ended exactly and was 0xFF,
    // the next byte's stuffed top bit must still be skipped.
    if (r->bit_position != -1) {
        r->current = 0;
        r->bit_position = -1;
    } else if (r->current == 0xFF) {
        r->current = fetch(r);
        r->bit_position = 6;
    }
}

void readPaddedByteWithNoBitStuffing(bit_reader* r)
{
    if (r->bit_position != -1) {
        r->current = 0;
        r->bit_position = 7;
    }
}

void initializeBufferWriter(j2k_env* env, bit_writer* w, int32_t chunk)
{
    if (chunk < 1) ErrorExit(env, QX_J2K_E_INTERNAL);
    w->current = 0;
    w->last = 0;
    w->length = 0;
    w->bit_position = 7;
    w->capacity = chunk;
    w->buffer = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(chunk)));
}

void writeBit(j2k_env* env, bit_writer* w, int bit) { write_bit(env, w, bit, true); }

void writeNoBitStuffedBit(j2k_env* env, bit_writer* w, int bit) { write_bit(env, w, bit, false); }

void writeBitStuffedPaddedByte(j2k_env* env, bit_writer* w, uint8_t last_byte)
{
    // With no pending bits, a final 0xFF still needs a following byte that starts with 0. A
    // partial byte is stored with its unfilled low bits left at 0.
    if (w->bit_position == 7) {
        if (last_byte == 0xFF) store(env, w, 0x00);
    } else {
        store(env, w, w->current);
    }
    w->current = 0;
    w->bit_position = 7;
}

int32_t getBufferLength(const bit_writer* w) { return w->length; }

void freeBufferWriter(j2k_env*, bit_writer*) {}

}  // namespace qxj2k
