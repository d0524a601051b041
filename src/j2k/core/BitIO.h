// Bit reader and bit writer for packet headers and tag trees, with the bit
// stuffing of ISO/IEC 15444-1 B.10.1: after a 0xFF byte the next byte carries
// seven data bits behind a stuffed 0.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"

namespace qxj2k {

struct bit_reader {
    int32_t current;  // byte whose bits are being read (0 before the first read)
    const uint8_t* data;
    int64_t position;      // index of the next byte to fetch
    int64_t size;          // bytes that may be fetched
    int32_t bit_position;  // next bit (7..0) of the current byte; -1 when used up
    int32_t overrun;       // 1 once a byte past the end was fetched (its bits are 0)
};

struct bit_writer {
    uint8_t current;       // byte being assembled, most significant bit first
    uint8_t* buffer;       // tracked block holding the completed bytes
    uint8_t last;          // most recently stored byte
    int32_t length;        // completed bytes stored
    int32_t bit_position;  // next bit to fill (7..0)
    int32_t capacity;      // bytes the buffer holds (the initial chunk, doubled as it fills)
};

void initializeBufferReader(bit_reader* r, const uint8_t* data, int64_t start, const uint8_t* end);
int readBit(bit_reader* r);
int readNoBitStuffedBit(bit_reader* r);
void readPaddedByte(bit_reader* r);
void readPaddedByteWithNoBitStuffing(bit_reader* r);

void initializeBufferWriter(j2k_env* env, bit_writer* w, int32_t chunk);
void writeBit(j2k_env* env, bit_writer* w, int bit);
void writeNoBitStuffedBit(j2k_env* env, bit_writer* w, int bit);
void writeBitStuffedPaddedByte(j2k_env* env, bit_writer* w, uint8_t last_byte);
int32_t getBufferLength(const bit_writer* w);
// The buffer stays allocated: it passes to the caller.
void freeBufferWriter(j2k_env* env, bit_writer* w);

}  // namespace qxj2k
