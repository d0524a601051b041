/*
 * Builds the MQ coder's probability-state tables at compile time and implements the coder's
 * non-inline steps. The rows of ISO/IEC 15444-1 Table C.2 are packed into one 32-bit word per
 * (state, MPS) pair, in one layout for the encoder and another for the decoder. The inline coding
 * routines in the header read and update these words. The encoder functions start, terminate and
 * restart codeword segments, switch to and from raw (bypass) segments, and measure committed
 * lengths. mq_truncation_length finds a pass's shortest usable length from its saved state. The
 * decoder side runs INITDEC over a buffer padded with two 0xFF bytes.
 */
#include "j2k/core/MQCoder.h"

#include <array>
#include <cstring>

namespace qxj2k {

namespace {

// ISO/IEC 15444-1 Table C.2: Qe, NMPS, NLPS and SWITCH of states 0..46.
struct QeRow {
    // Qe is the 16-bit probability estimate; the other three fields are the next state after an
    // MPS, the next state after an LPS, and whether an LPS flips the MPS.
    uint16_t qe;
    uint8_t nmps, nlps, sw;
};
constexpr QeRow kTableC2[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// Index of (state, MPS) in the 92-word tables.
constexpr uint32_t index_of(uint32_t state, uint32_t mps) { return state + 46 * mps; }
// The index reached after an LPS. When SWITCH is set, the MPS flips, so the index lands in the
// other half of the table. For example, with SWITCH set and MPS 0, the result is nlps + 46.
constexpr uint32_t lps_index(uint32_t state, uint32_t mps)
{
    return index_of(kTableC2[state].nlps, kTableC2[state].sw ? 1 - mps : mps);
}

// Packs the next-state indices together with Qe. An index is at most 91, so it fits in the 7-bit
// fields at bits 16-22 and 23-29, and mq_encode can follow a transition with a single table
// lookup.
constexpr uint32_t enc_word(uint32_t state, uint32_t mps)
{
    return kTableC2[state].qe | (lps_index(state, mps) << 16) | (index_of(kTableC2[state].nmps, mps) << 23) |
           (mps << 30);
}
// Qe sits at bits 8..23 so that it lines up with the decoder's A and C, which are scaled by 256.
// mq_decode masks it with 0xFFFF00 and never shifts it.
constexpr uint32_t dec_word(uint32_t state, uint32_t mps)
{
    return (index_of(kTableC2[state].nmps, mps) << 24) | (uint32_t(kTableC2[state].qe) << 8) |
           (lps_index(state, mps) << 1) | mps;
}

// Fills all 92 slots, 46 states for each MPS value. Row 46 of kTableC2 never enters these tables.
template <uint32_t (*Word)(uint32_t, uint32_t)> constexpr std::array<uint32_t, 92> make_table()
{
    std::array<uint32_t, 92> t{};
    for (uint32_t mps = 0; mps < 2; ++mps)
        for (uint32_t s = 0; s < 46; ++s) t[index_of(s, mps)] = Word(s, mps);
    return t;
}

constexpr auto kEnc = make_table<enc_word>();
constexpr auto kDec = make_table<dec_word>();

}  // namespace

// Spells out every element so that the constexpr std::array can initialise plain const arrays that
// have external linkage and are declared extern in the header.
#define MQ_TABLE_92(t)                                                                                               \
    {                                                                                                                \
        t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15], t[16], \
            t[17], t[18], t[19], t[20], t[21], t[22], t[23], t[24], t[25], t[26], t[27], t[28], t[29], t[30], t[31], \
            t[32], t[33], t[34], t[35], t[36], t[37], t[38], t[39], t[40], t[41], t[42], t[43], t[44], t[45], t[46], \
            t[47], t[48], t[49], t[50], t[51], t[52], t[53], t[54], t[55], t[56], t[57], t[58], t[59], t[60], t[61], \
            t[62], t[63], t[64], t[65], t[66], t[67], t[68], t[69], t[70], t[71], t[72], t[73], t[74], t[75], t[76], \
            t[77], t[78], t[79], t[80], t[81], t[82], t[83], t[84], t[85], t[86], t[87], t[88], t[89], t[90], t[91]  \
    }

const uint32_t encProbStates[92] = MQ_TABLE_92(kEnc);
const uint32_t decProbStates[92] = MQ_TABLE_92(kDec);

// Initial context words, with context 0 in state 4 and context 18 in state 3. mq_encode never
// reads the word for context 17; it uses the fixed value 0x5601 instead.
const uint32_t INIT_ENC[MQ_CONTEXTS] = {enc_word(4, 0), enc_word(0, 0), enc_word(0, 0), enc_word(0, 0), enc_word(0, 0),
                                        enc_word(0, 0), enc_word(0, 0), enc_word(0, 0), enc_word(0, 0), enc_word(0, 0),
                                        enc_word(0, 0), enc_word(0, 0), enc_word(0, 0), enc_word(0, 0), enc_word(0, 0),
                                        enc_word(0, 0), enc_word(0, 0), enc_word(4, 1), enc_word(3, 0)};

// The decoder's initial words, in the same state assignment. As on the encoder side, mq_decode
// never reads context 17's word.
const uint32_t INIT_DEC[MQ_CONTEXTS] = {dec_word(4, 0), dec_word(0, 0), dec_word(0, 0), dec_word(0, 0), dec_word(0, 0),
                                        dec_word(0, 0), dec_word(0, 0), dec_word(0, 0), dec_word(0, 0), dec_word(0, 0),
                                        dec_word(0, 0), dec_word(0, 0), dec_word(0, 0), dec_word(0, 0), dec_word(0, 0),
                                        dec_word(0, 0), dec_word(0, 0), dec_word(0, 1), dec_word(3, 0)};

void mq_encoder_init(mq_encoder_t* e, uint8_t* start)
{
    // A starts at 0x8000 and CT at 12, so the first byte-out happens after 12 shifts of C, as in
    // INITENC.
    e->A = 0x8000;
    e->C = 0;
    e->CT = 12;
    e->B = 0;
    e->start = start;
    // Starts one byte before the codeword. The first byte-out stores the initial pending byte 0 at
    // start[-1], and the committed length then reads -1 until real bytes follow.
    e->position = start - 1;
    e->overflow = e->overflow_end = nullptr;
    e->flushed = 0;
    mq_reset_encoder_contexts(e);
}

void mq_reset_encoder_contexts(mq_encoder_t* e) { std::memcpy(e->contexts, INIT_ENC, sizeof(INIT_ENC)); }

int32_t getRealCompressedBufferLength(const mq_encoder_t* e)
{
    // This is -1 right after init, because position is start - 1. flushed adds the bytes already
    // moved to the overflow buffer.
    return static_cast<int32_t>(e->position - e->start) + e->flushed;
}

int32_t getCompressedBufferLength(const mq_encoder_t* e)
{
    int32_t n = getRealCompressedBufferLength(e);
    // Clamps the -1 of an empty codeword to 0.
    return n < 0 ? 0 : n;
}

// Returns 4 when CT is at most 4, and 3 otherwise.
int32_t getLazyLengthTruncVal(const mq_encoder_t* e) { return e->CT <= 4 ? 4 : 3; }

void freeArithmeticEncoder(mq_encoder_t*) {}

namespace {

// A pending 0xFF never ends a segment: the last stored byte becomes pending again.
void drop_pending_ff(mq_encoder_t* e)
{
    // A stored byte can be taken back here because B is kept outside the buffer. Stepping position
    // back turns the last stored byte into the pending byte again.
    if (e->B == 0xFF) {
        --e->position;
        e->B = *e->position;
    }
}

}  // namespace

void mq_terminate(mq_encoder_t* e)
{
    // The standard's SETBITS. It sets the low 16 bits of C. If that pushes C to or past the
    // interval top C + A, it clears bit 15 so that C stays inside the interval.
    uint32_t top = e->C + e->A;
    e->C |= 0xFFFF;
    if (e->C >= top) e->C -= 0x8000;
    // Two shift-and-byte-out rounds push the set bits out through the pending byte, as in FLUSH.
    e->C <<= e->CT;
    mq_byteout(e);
    e->C <<= e->CT;
    mq_byteout(e);
    drop_pending_ff(e);
}

void mq_terminate_predictable(mq_encoder_t* e)
{
    // ERTERM emits just enough bytes to push out 12 - CT more bits. CT drops to 7 after a 0xFF,
    // which is why the loop subtracts CT each round instead of using a fixed count.
    int n = 12 - e->CT;
    while (n > 0) {
        e->C <<= e->CT;
        mq_byteout(e);
        n -= e->CT;
    }
    drop_pending_ff(e);
}

void mq_restart(mq_encoder_t* e)
{
    // B is left untouched: the pending byte of the terminated segment is stored by the next
    // byte-out.
    e->A = 0x8000;
    e->C = 0;
    e->CT = 12;
}

void mq_store_pending(mq_encoder_t* e)
{
    // A pending 0xFF is never stored, so a codeword never ends in 0xFF.
    if (e->B != 0xFF) *e->position++ = static_cast<uint8_t>(e->B);
}

void mq_save_pass_state(const mq_encoder_t* e, mq_pass_state_t* s)
{
    s->C = e->C;
    s->A = e->A;
    s->B = e->B;
    s->CT = e->CT;
    // Uses the committed length, which leaves out the pending byte. mq_truncation_length takes
    // this value as its starting length.
    s->length = getRealCompressedBufferLength(e);
    s->valid = 1;
}

void mq_raw_begin_after_mq(mq_encoder_t* e)
{
    // The pending byte of the terminated MQ segment has to reach the buffer before raw bits
    // overwrite position.
    mq_store_pending(e);
    *e->position = 0;
    e->CT = 0;
}

void mq_raw_begin_after_raw(mq_encoder_t* e)
{
    *e->position = 0;
    e->CT = 0;
}

void mq_raw_terminate(mq_encoder_t* e)
{
    if (e->CT >= 1) {
        *e->position = static_cast<uint8_t>(*e->position | (0x55 >> e->CT));
        ++e->position;
    }
    e->CT = 0;
}

// Counts a partly filled raw byte as one byte.
int32_t mq_raw_length(const mq_encoder_t* e) { return getRealCompressedBufferLength(e) + (e->CT > 0 ? 1 : 0); }

void mq_restart_after_raw(mq_encoder_t* e)
{
    e->A = 0x8000;
    e->C = 0;
    // INITENC on the last byte of the raw segment: that byte becomes the pending byte again. After
    // 0xFF, CT is 13 so that the next byte out keeps the stuffed bit.
    --e->position;
    e->B = *e->position;
    e->CT = e->B == 0xFF ? 13 : 12;
}

int32_t mq_truncation_length(const mq_pass_state_t* state, int32_t length, const uint8_t* data, int32_t total)
{
    int32_t L = length;
    // Shifting by CT moves the carry of both interval ends, C and C + A, to bit 27. F and G are
    // the pending byte plus that carry for the lower and upper end.
    uint32_t lo = state->C << state->CT;
    uint32_t hi = (state->C + state->A) << state->CT;
    int32_t B = state->B;
    int32_t F = B + static_cast<int32_t>((lo >> 27) & 1);
    int32_t G = B + static_cast<int32_t>((hi >> 27) & 1);
    // A pending 0xFF whose two ends straddle 127/128 already separates the interval, so no further
    // byte is needed.
    if (B == 0xFF && F <= 127 && G > 127) return L;
    lo &= ~(1u << 27);
    hi &= ~(1u << 27);
    // Consumes final codeword bytes until the upper end's value G reaches 256 while the lower
    // end's value F stays at or below 255 after a byte other than 0xFF. The length stops short of
    // that only when the data runs out.
    while ((G < 256 || F > 255 || B == 0xFF) && L < total) {
        // Position -1 is the coder's initial byte, 0, which precedes the codeword
        // (a pass state saved before the first byte out has the length -1).
        int32_t c = L < 0 ? 0 : data[L];
        ++L;
        B = c;
        int s = 8, r = 19;
        uint32_t mask = 0x7FFFF00;
        // After a 0xFF only 7 bits follow, so the shift, the take-off position and the mask all
        // move by one bit.
        if (c == 0xFF) s = 7, r = 20, mask = 0x7FFFF80;
        // F and G become each end's value relative to the byte just read, extended by the next
        // bits of lo and hi.
        F = static_cast<int32_t>((static_cast<uint32_t>(F - c) << s) | (lo >> r));
        G = static_cast<int32_t>((static_cast<uint32_t>(G - c) << s) | (hi >> r));
        lo = (lo << s) & mask;
        hi = (hi << s) & mask;
        if (c == 0xFF && F <= 127 && G >= 128) break;
    }
    // A state saved before any byte out has length -1. If no byte was consumed, the length is
    // reported as 0.
    return L == -1 ? 0 : L;
}

void initializeArithDecoder(j2k_env*, mq_decoder_t* d, uint8_t* codeword, int32_t length)
{
    // The two trailing 0xFF bytes make mq_bytein see a marker at the end. From then on it feeds 1
    // bits without reading past the buffer.
    codeword[length] = 0xFF;
    codeword[length + 1] = 0xFF;
    d->start = codeword;
    d->length = length;
    const uint8_t* p = codeword;
    uint32_t b0 = *p++;
    d->C = b0 << 8;
    d->B = static_cast<int32_t>(b0);
    // C is kept at 1/256 of the standard's value, so the standard's B << 16 becomes B << 8 here.
    // The <<7 with CT = 8 - 7 = 1 mirrors INITDEC's BYTEIN followed by C <<= 7.
    if (b0 != 0xFF) {
        uint32_t b1 = *p++;
        d->C = (d->C | b1) << 7;
        d->CT = 1;
        d->B = static_cast<int32_t>(b1);
    } else if (*p < 0x90) {
        uint32_t b1 = *p++;
        d->C = (d->C + 2 * b1) << 7;
        d->CT = 0;
        d->B = static_cast<int32_t>(b1);
    } else {
        // A marker follows the first 0xFF. The byte is not consumed, 0xFF is fed instead, and CT =
        // 8 - 7.
        d->C = (d->C + 0xFF) << 7;
        d->CT = 1;
    }
    d->ptr = p;
    // 0x8000 scaled by 256.
    d->A = 0x800000;
}

void reset_decoder_context_probabilities(j2k_env*, mq_decoder_t* d)
{
    std::memcpy(d->contexts, INIT_DEC, sizeof(INIT_DEC));
}

void freeArithmeticDecoder(mq_decoder_t*) {}

}  // namespace qxj2k
