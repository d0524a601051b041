// MQ arithmetic coder of ISO/IEC 15444-1 Annex C, as the code-block coders use it.
//
// Encoder: the decision procedures are inline so that the coding passes run them
// in place. The pending byte B is kept outside the buffer and stored one byte-out
// later than the standard's BYTEOUT stores it, so the committed length never
// includes it. The first byte-out of a code-block stores a zero byte one position
// before the codeword start: the working buffer must have that byte.
//
// Decoder: C holds the standard's C / 256 and A the standard's A * 256, so that the
// upper half of C and A lie at bits 8..23; Qe is compared and subtracted << 8.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"

namespace qxj2k {

constexpr int MQ_CONTEXTS = 19;
constexpr int MQ_UNIFORM_CONTEXT = 17;
constexpr int MQ_RUN_CONTEXT = 18;

// Encoder context word: bits 0-15 Qe, 16-22 index after an LPS (switch folded in),
// 23-29 index after an MPS, bit 30 the MPS. Index = state + 46 * MPS.
extern const uint32_t encProbStates[92];
extern const uint32_t INIT_ENC[MQ_CONTEXTS];
// Decoder context word: (index after MPS) << 24 | Qe << 8 | (index after LPS) << 1 | MPS.
extern const uint32_t decProbStates[92];
extern const uint32_t INIT_DEC[MQ_CONTEXTS];

struct mq_encoder_t {
    uint32_t C;
    uint32_t A;
    int32_t B;          // pending byte
    int32_t CT;         // MQ: bits before the next byte-out; raw: bits used in the raw byte
    uint8_t* start;     // first byte of the codeword
    uint8_t* position;  // where B will be stored; raw: the raw byte being filled
    uint8_t* overflow;  // bytes moved out of the working buffer (code-block encoder)
    uint8_t* overflow_end;
    int32_t flushed;  // bytes moved to the overflow buffer
    uint32_t contexts[MQ_CONTEXTS];
};

struct mq_pass_state_t {
    uint32_t C;
    uint32_t A;
    int32_t B;
    int32_t CT;
    int32_t length;
    uint8_t valid;
};

struct mq_decoder_t {
    uint32_t C;
    uint32_t A;
    int32_t reserved;  // used by the code-block decoder
    int32_t B;         // last byte read
    int32_t CT;
    uint8_t* start;
    const uint8_t* ptr;
    int32_t length;
    uint32_t contexts[MQ_CONTEXTS];
};

// ---- Encoder -------------------------------------------------------------

// Starts a code-block's codeword at start (start[-1] must be writable).
void mq_encoder_init(mq_encoder_t* e, uint8_t* start);
void mq_reset_encoder_contexts(mq_encoder_t* e);

inline void mq_byteout(mq_encoder_t* e)
{
    if (e->B == 0xFF) {
        // The stuffed bit of the byte after 0xFF catches the carry.
        *e->position++ = 0xFF;
        e->B = static_cast<int32_t>(e->C >> 20);
        e->C &= 0xFFFFF;
        e->CT = 7;
        return;
    }
    e->B += static_cast<int32_t>(e->C >> 27);
    e->C &= 0x7FFFFFF;
    *e->position++ = static_cast<uint8_t>(e->B);
    if (e->B == 0xFF) {
        e->B = static_cast<int32_t>(e->C >> 20);
        e->C &= 0xFFFFF;
        e->CT = 7;
    } else {
        e->B = static_cast<int32_t>(e->C >> 19);
        e->C &= 0x7FFFF;
        e->CT = 8;
    }
}

inline void mq_renorm(mq_encoder_t* e)
{
    do {
        e->A <<= 1;
        e->C <<= 1;
        if (--e->CT == 0) mq_byteout(e);
    } while ((e->A & 0x8000) == 0);
}

// Codes decision d (0 or 1) in context ctx. Context 17 is the uniform context: a
// fixed estimate Qe 0x5601 with MPS 0 that never adapts.
inline void mq_encode(mq_encoder_t* e, int ctx, int d)
{
    uint32_t w = ctx == MQ_UNIFORM_CONTEXT ? 0x5601u : e->contexts[ctx];
    uint32_t qe = w & 0xFFFF;
    int mps = static_cast<int>((w >> 30) & 1);
    e->A -= qe;
    if (d == mps) {
        if (e->A & 0x8000) {
            e->C += qe;
            return;
        }
        if (e->A < qe)
            e->A = qe;
        else
            e->C += qe;
        if (ctx != MQ_UNIFORM_CONTEXT) e->contexts[ctx] = encProbStates[(w >> 23) & 0x7F];
    } else {
        if (e->A < qe)
            e->C += qe;
        else
            e->A = qe;
        if (ctx != MQ_UNIFORM_CONTEXT) e->contexts[ctx] = encProbStates[(w >> 16) & 0x7F];
    }
    mq_renorm(e);
}

// Committed length (position + flushed - start); -1 while nothing is committed.
int32_t getRealCompressedBufferLength(const mq_encoder_t* e);
int32_t getCompressedBufferLength(const mq_encoder_t* e);
int32_t getLazyLengthTruncVal(const mq_encoder_t* e);
void freeArithmeticEncoder(mq_encoder_t* e);

// Ends an MQ codeword segment (the standard's FLUSH); a pending 0xFF is dropped and
// the last stored byte becomes pending again. The pending byte belongs to the
// segment: its length is the committed length + 1.
void mq_terminate(mq_encoder_t* e);
// Predictable termination (ERTERM).
void mq_terminate_predictable(mq_encoder_t* e);
// Restart after a terminated MQ segment: the pending byte stays and is stored by
// the next byte-out in its place.
void mq_restart(mq_encoder_t* e);
// Stores the pending byte (end of the code-block's last pass); a pending 0xFF is
// not stored.
void mq_store_pending(mq_encoder_t* e);
// Saves the registers and the committed length after a pass.
void mq_save_pass_state(const mq_encoder_t* e, mq_pass_state_t* s);

// Raw (bypass) segments, ISO/IEC 15444-1 D.6.
// Begins a raw segment after a terminated MQ segment: the pending byte is stored
// and raw bits start in the next byte.
void mq_raw_begin_after_mq(mq_encoder_t* e);
// Begins a raw segment after a terminated raw segment: the next byte, no bit used.
void mq_raw_begin_after_raw(mq_encoder_t* e);
inline void mq_raw_put(mq_encoder_t* e, int bit)
{
    if (e->CT == 0) *e->position = 0;
    *e->position = static_cast<uint8_t>(*e->position | ((bit & 1) << (7 - e->CT)));
    if (++e->CT == 8) {
        uint8_t done = *e->position++;
        e->CT = done == 0xFF ? 1 : 0;  // after 0xFF the stuffed 0 takes the top bit
        if (e->CT) *e->position = 0;
    }
}
// Ends a raw segment: a byte with used bits is padded with 0, 1, 0, ... and counted.
void mq_raw_terminate(mq_encoder_t* e);
// Length measured after a raw pass that does not end its segment.
int32_t mq_raw_length(const mq_encoder_t* e);
// MQ coding resumes after a terminated raw segment (INITENC on its last byte).
void mq_restart_after_raw(mq_encoder_t* e);

// Shortest length at which the bytes read so far fix the code value inside the
// interval left at the end of a pass, for a decoder that pads with 0xFF. state is
// the pass's saved state, length its committed length, data the block's final
// bytes and total their count.
int32_t mq_truncation_length(const mq_pass_state_t* state, int32_t length, const uint8_t* data, int32_t total);

// ---- Decoder -------------------------------------------------------------

// Stores 0xFF 0xFF at codeword[length] and [length + 1] (the caller provides the two
// bytes) and runs INITDEC. The contexts are not touched.
void initializeArithDecoder(j2k_env* env, mq_decoder_t* d, uint8_t* codeword, int32_t length);
void reset_decoder_context_probabilities(j2k_env* env, mq_decoder_t* d);
void freeArithmeticDecoder(mq_decoder_t* d);

inline void mq_bytein(mq_decoder_t* d)
{
    if (d->B == 0xFF) {
        if (*d->ptr > 0x8F) {
            d->C += 0xFF;
            d->CT = 8;
        } else {
            d->B = *d->ptr++;
            d->C += static_cast<uint32_t>(d->B) << 1;
            d->CT = 7;
        }
    } else {
        d->B = *d->ptr++;
        d->C += static_cast<uint32_t>(d->B);
        d->CT = 8;
    }
}

inline void mq_renorm_dec(mq_decoder_t* d)
{
    do {
        if (d->CT == 0) mq_bytein(d);
        d->A <<= 1;
        d->C <<= 1;
        --d->CT;
    } while (d->A < 0x800000);
}

inline int mq_decode(mq_decoder_t* d, int ctx)
{
    uint32_t w = ctx == MQ_UNIFORM_CONTEXT ? (0x5601u << 8) : d->contexts[ctx];
    uint32_t qe = w & 0xFFFF00;
    int mps = static_cast<int>(w & 1);
    int bit;
    d->A -= qe;
    if (d->C < qe) {
        if (d->A < qe) {
            bit = mps;
            if (ctx != MQ_UNIFORM_CONTEXT) d->contexts[ctx] = decProbStates[(w >> 24) & 0x7F];
        } else {
            bit = 1 - mps;
            if (ctx != MQ_UNIFORM_CONTEXT) d->contexts[ctx] = decProbStates[(w >> 1) & 0x7F];
        }
        d->A = qe;
        mq_renorm_dec(d);
        return bit;
    }
    d->C -= qe;
    if (d->A >= 0x800000) return mps;
    if (d->A < qe) {
        bit = 1 - mps;
        if (ctx != MQ_UNIFORM_CONTEXT) d->contexts[ctx] = decProbStates[(w >> 1) & 0x7F];
    } else {
        bit = mps;
        if (ctx != MQ_UNIFORM_CONTEXT) d->contexts[ctx] = decProbStates[(w >> 24) & 0x7F];
    }
    mq_renorm_dec(d);
    return bit;
}

}  // namespace qxj2k
