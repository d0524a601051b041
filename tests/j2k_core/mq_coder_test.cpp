/*
 * Tests the MQ arithmetic coder: the packed probability-state tables, random decision streams
 * encoded and decoded back, safe truncation points taken from saved pass states, separately
 * terminated segments, raw bypass segments and decoder start-up. random_decisions yields a
 * reproducible (context, bit) stream from a seed. decode copies a codeword into a vector two bytes
 * longer and replays the same context sequence through a freshly reset decoder. Every encoder here
 * writes from buf.data() + 1, so one byte lies before the codeword. The codeword is read only
 * after mq_terminate, mq_store_pending and getRealCompressedBufferLength, in that order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "TestEnv.h"
#include "j2k/core/MQCoder.h"

using namespace qxj2k;

namespace {

// An encoder state word keeps Qe in its low 16 bits.
uint32_t enc_qe(uint32_t w) { return w & 0xFFFF; }
// The encoder word's MPS sense is bit 30.
uint32_t enc_mps(uint32_t w) { return (w >> 30) & 1; }

// One coded decision: the context it is coded in and its binary value, replayed in the same order
// by decode.
struct Decision {
    int ctx;
    int bit;
};

// Random decisions over all 19 contexts; each context has its own bias so that
// the states move in both directions.
std::vector<Decision> random_decisions(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<Decision> out(n);
    for (Decision& d : out) {
        // Contexts are drawn uniformly from 0 to MQ_CONTEXTS - 1.
        d.ctx = static_cast<int>(rng() % MQ_CONTEXTS);
        // The bias rises with the context index: context 0 gets 2 % ones and context 18 gets 2 +
        // 18 * 5 = 92 %, so some states adapt towards MPS 0 and others towards MPS 1.
        int bias = 2 + d.ctx * 5;  // percent of ones
        d.bit = static_cast<int>(rng() % 100) < bias;
    }
    return out;
}

// Decodes decisions from codeword bytes (copied with two spare bytes).
std::vector<int> decode(const uint8_t* bytes, int32_t length, const std::vector<Decision>& ds, size_t count,
                        j2k_env* env)
{
    std::vector<uint8_t> copy(bytes, bytes + length);
    // The two extra bytes are scratch that initializeArithDecoder overwrites with 0xFF (see the
    // start-up test), while the decoder is still told the original length.
    copy.resize(static_cast<size_t>(length) + 2);
    mq_decoder_t d;
    // Contexts are reset before start-up so that they begin in the same states as the encoder's.
    reset_decoder_context_probabilities(env, &d);
    initializeArithDecoder(env, &d, copy.data(), length);
    std::vector<int> out;
    // Only the first count decisions are decoded, with the encoder's contexts in the same order;
    // any other context sequence would desynchronise the adaptive states.
    for (size_t i = 0; i < count; ++i) out.push_back(mq_decode(&d, ds[i].ctx));
    return out;
}

}  // namespace

TEST(MQCoderTest, TablesFollowTableC2)
{
    // Initial contexts as the coder sets them.
    EXPECT_EQ(0x0521u, enc_qe(INIT_ENC[0]));
    // Context 0 starts with MPS 0.
    EXPECT_EQ(0u, enc_mps(INIT_ENC[0]));
    for (int c = 1; c <= 16; ++c) EXPECT_EQ(0x5601u, enc_qe(INIT_ENC[c])) << c;
    EXPECT_EQ(1u, enc_mps(INIT_ENC[17]));
    EXPECT_EQ(0x0AC1u, enc_qe(INIT_ENC[18]));
    // Decoder contexts start at state indices: context 0 at 4, context 17 at 46, context 18 at 3.
    EXPECT_EQ(INIT_DEC[0], decProbStates[4]);
    EXPECT_EQ(INIT_DEC[17], decProbStates[46]);
    EXPECT_EQ(INIT_DEC[18], decProbStates[3]);
    // Both tables describe the same machine: Qe, MPS and both successors agree.
    for (int i = 0; i < 92; ++i) {
        // Field layouts compared: encoder word has Qe in bits 0-15, LPS successor in 16-22, MPS
        // successor in 23-29 and MPS in 30; decoder word has MPS in bit 0, LPS successor in 1-7,
        // Qe in 8-23 and MPS successor from bit 24.
        uint32_t e = encProbStates[i], d = decProbStates[i];
        EXPECT_EQ(enc_qe(e), (d >> 8) & 0xFFFF) << i;
        EXPECT_EQ(enc_mps(e), d & 1) << i;
        EXPECT_EQ((e >> 23) & 0x7F, d >> 24) << i;
        EXPECT_EQ((e >> 16) & 0x7F, (d >> 1) & 0x7F) << i;
        // States 0-45 carry MPS 0 and states 46-91 carry MPS 1, hence i / 46.
        EXPECT_EQ(static_cast<uint32_t>(i / 46), enc_mps(e)) << i;
    }
    // State 0 switches the MPS after an LPS; state 45 stays on itself after an MPS.
    EXPECT_EQ(1u + 46u, (encProbStates[0] >> 16) & 0x7F);
    // State 45 is the fixed point: its MPS successor is itself and its Qe is the smallest, 0x0001.
    EXPECT_EQ(45u, (encProbStates[45] >> 23) & 0x7F);
    EXPECT_EQ(0x0001u, enc_qe(encProbStates[45]));
}

TEST(MQCoderTest, RandomDecisionsRoundTripIncludingEverySafeTruncation)
{
    TestEnv e;
    for (unsigned seed : {1u, 2u, 3u}) {
        // A pass state is saved every 97 decisions, giving 61 saved states for 6000 decisions.
        const size_t n = 6000, pass = 97;
        auto ds = random_decisions(n, seed);
        std::vector<uint8_t> buf(n + 16);
        mq_encoder_t enc;
        mq_encoder_init(&enc, buf.data() + 1);
        std::vector<mq_pass_state_t> states;
        std::vector<size_t> ends;
        for (size_t i = 0; i < n; ++i) {
            mq_encode(&enc, ds[i].ctx, ds[i].bit);
            if ((i + 1) % pass == 0) {
                states.emplace_back();
                mq_save_pass_state(&enc, &states.back());
                ends.push_back(i + 1);
            }
        }
        mq_terminate(&enc);
        // Writes out the byte the coder still holds; the reported length is complete only after
        // this.
        mq_store_pending(&enc);
        int32_t total = getRealCompressedBufferLength(&enc);
        ASSERT_GT(total, 0);
        // A finished codeword must not end on 0xFF.
        EXPECT_NE(0xFF, enc.start[total - 1]);
        std::vector<int> expected;
        for (auto& d : ds) expected.push_back(d.bit);
        EXPECT_EQ(expected, decode(enc.start, total, ds, n, &e));

        int32_t previous = 0;
        for (size_t k = 0; k < states.size(); ++k) {
            // Each truncation length must grow with k, lie within the codeword, be at least the
            // length saved in the state, and decoding only that prefix must reproduce every
            // decision up to the save point.
            int32_t t = mq_truncation_length(&states[k], states[k].length, enc.start, total);
            EXPECT_GE(t, previous);
            EXPECT_LE(t, total);
            EXPECT_GE(t, states[k].length);
            previous = t;
            auto got = decode(enc.start, t, ds, ends[k], &e);
            ASSERT_EQ(std::vector<int>(expected.begin(), expected.begin() + ends[k]), got)
                << "seed " << seed << " pass " << k << " truncated at " << t;
        }
    }
}

// Pass states saved before the coder's first byte out have the length -1: their
// safe truncation is measured from the coder's initial byte, not from whatever
// precedes the codeword where it was copied (a code-block's data follows the
// allocator's bookkeeping).
TEST(MQCoderTest, EarlyTruncationsDoNotReadBeforeTheCodeword)
{
    TestEnv e;
    for (unsigned seed : {4u, 5u, 6u, 7u}) {
        const size_t n = 400;
        auto ds = random_decisions(n, seed);
        std::vector<uint8_t> buf(n + 16);
        mq_encoder_t enc;
        mq_encoder_init(&enc, buf.data() + 1);
        std::vector<mq_pass_state_t> states;
        std::vector<size_t> ends;
        // A state is saved after each of the first 24 decisions, before any byte has been written.
        for (size_t i = 0; i < 24; ++i) {
            mq_encode(&enc, ds[i].ctx, ds[i].bit);
            states.emplace_back();
            mq_save_pass_state(&enc, &states.back());
            ends.push_back(i + 1);
        }
        for (size_t i = 24; i < n; ++i) mq_encode(&enc, ds[i].ctx, ds[i].bit);
        mq_terminate(&enc);
        mq_store_pending(&enc);
        const int32_t total = getRealCompressedBufferLength(&enc);
        ASSERT_GT(total, 0);
        // The first saved state precedes the first byte out, so its length is -1.
        ASSERT_EQ(-1, states.front().length);
        std::vector<int> expected;
        for (auto& d : ds) expected.push_back(d.bit);
        // The byte just before the copied codeword is varied, 0xFF included; the truncation
        // lengths must not depend on it.
        for (uint8_t before : {0x00, 0x80, 0xA5, 0xFF}) {
            std::vector<uint8_t> copy(static_cast<size_t>(total) + 1);
            copy[0] = before;
            std::memcpy(copy.data() + 1, enc.start, static_cast<size_t>(total));
            for (size_t k = 0; k < states.size(); ++k) {
                const int32_t t = mq_truncation_length(&states[k], states[k].length, copy.data() + 1, total);
                // Each length must equal the one computed over the encoder's own buffer.
                EXPECT_EQ(mq_truncation_length(&states[k], states[k].length, enc.start, total), t)
                    << "seed " << seed << " decision " << ends[k] << " byte before " << int(before);
                auto got = decode(copy.data() + 1, t, ds, ends[k], &e);
                ASSERT_EQ(std::vector<int>(expected.begin(), expected.begin() + ends[k]), got);
            }
        }
    }
}

TEST(MQCoderTest, TerminatedSegmentsDecodeOnTheirOwn)
{
    TestEnv e;
    for (bool predictable : {false, true}) {
        const size_t n = 3000, pass = 150;
        auto ds = random_decisions(n, predictable ? 11 : 12);
        std::vector<uint8_t> buf(n + 16);
        mq_encoder_t enc;
        mq_encoder_init(&enc, buf.data() + 1);
        std::vector<int32_t> seg_end;
        for (size_t i = 0; i < n; ++i) {
            mq_encode(&enc, ds[i].ctx, ds[i].bit);
            if ((i + 1) % pass == 0) {
                // Each 150-decision segment ends with either termination; the test runs with each
                // in turn.
                predictable ? mq_terminate_predictable(&enc) : mq_terminate(&enc);
                if (i + 1 == n) {
                    mq_store_pending(&enc);
                    seg_end.push_back(getRealCompressedBufferLength(&enc));
                } else {
                    // Before mq_store_pending the reported length leaves out one byte, so a
                    // terminated segment ends one past it; the raw test below shows
                    // mq_raw_begin_after_mq reporting exactly this value.
                    seg_end.push_back(getRealCompressedBufferLength(&enc) + 1);
                    // Restarts the coder for the next segment.
                    mq_restart(&enc);
                }
            }
        }
        // Each segment: its own decoder, contexts carried on (no reset option).
        mq_decoder_t d;
        // One decoder is reset once and reused, so context states carry over from segment to
        // segment as they did in the encoder.
        reset_decoder_context_probabilities(&e, &d);
        int32_t from = 0;
        size_t i = 0;
        for (int32_t end : seg_end) {
            ASSERT_GT(end, from);
            EXPECT_NE(0xFF, enc.start[end - 1]) << "segment ending at " << end;
            std::vector<uint8_t> seg(enc.start + from, enc.start + end);
            // Two scratch bytes for the decoder's appended 0xFF bytes.
            seg.resize(seg.size() + 2);
            initializeArithDecoder(&e, &d, seg.data(), end - from);
            // Exactly pass decisions per segment, since 3000 is 20 segments of 150.
            for (size_t k = 0; k < pass; ++k, ++i) ASSERT_EQ(ds[i].bit, mq_decode(&d, ds[i].ctx)) << i;
            from = end;
        }
    }
}

TEST(MQCoderTest, CommittedLengthAndUniformContext)
{
    std::vector<uint8_t> buf(64);
    mq_encoder_t enc;
    mq_encoder_init(&enc, buf.data() + 1);
    // Five MPS decisions in context 1 produce no output byte.
    for (int i = 0; i < 5; ++i) mq_encode(&enc, 1, 0);  // MPS decisions, no byte-out yet
    // With no byte out the real length is -1 while getCompressedBufferLength gives 0.
    EXPECT_EQ(-1, getRealCompressedBufferLength(&enc));
    EXPECT_EQ(0, getCompressedBufferLength(&enc));
    EXPECT_EQ(INIT_ENC[17], enc.contexts[17]);
    // Mixed bits in MQ_UNIFORM_CONTEXT; the check expects context 17's state to stay at its
    // initial value.
    for (int i = 0; i < 200; ++i) mq_encode(&enc, MQ_UNIFORM_CONTEXT, i % 3 == 0);
    EXPECT_EQ(INIT_ENC[17], enc.contexts[17]);  // never adapts
}

TEST(MQCoderTest, RawSegmentsPadAndStuff)
{
    // Filling with 0xEE makes any byte the coder never wrote visible.
    std::vector<uint8_t> buf(64, 0xEE);
    mq_encoder_t enc;
    mq_encoder_init(&enc, buf.data() + 1);
    mq_encode(&enc, 0, 1);
    mq_terminate(&enc);
    int32_t mq_len = getRealCompressedBufferLength(&enc) + 1;
    mq_raw_begin_after_mq(&enc);
    EXPECT_EQ(mq_len, getRealCompressedBufferLength(&enc));
    // Eight ones make a 0xFF byte, so the next byte begins with a stuffed 0 and holds only seven
    // data bits.
    for (int i = 0; i < 8; ++i) mq_raw_put(&enc, 1);  // 0xFF
    for (int i = 0; i < 7; ++i) mq_raw_put(&enc, 0);  // seven data bits after the stuffed 0
    // Three ones start the third raw byte; mq_raw_length already counts that partly filled byte.
    for (int i = 0; i < 3; ++i) mq_raw_put(&enc, 1);  // three used bits
    EXPECT_EQ(mq_len + 3, mq_raw_length(&enc));
    mq_raw_terminate(&enc);
    EXPECT_EQ(mq_len + 3, getRealCompressedBufferLength(&enc));
    EXPECT_EQ(0xFF, enc.start[mq_len]);
    EXPECT_EQ(0x00, enc.start[mq_len + 1]);
    // The terminated last byte is 111 followed by the pad 01010: 0xE0 | 0x0A = 0xEA.
    EXPECT_EQ(0xE0 | (0x55 >> 3), enc.start[mq_len + 2]);  // 111 then 01010

    // A terminated raw segment followed by a new raw segment: next byte, no bit used.
    mq_raw_begin_after_raw(&enc);
    // A raw segment with no bits written adds no byte.
    mq_raw_terminate(&enc);  // nothing used: nothing emitted
    EXPECT_EQ(mq_len + 3, getRealCompressedBufferLength(&enc));
    // MQ coding resumes on the raw segment's last byte.
    mq_restart_after_raw(&enc);
    // MQ coding restarts with CT 12 and B set to the raw segment's last byte.
    EXPECT_EQ(12, enc.CT);
    EXPECT_EQ(0xE0 | (0x55 >> 3), enc.B);
    mq_encode(&enc, 3, 0);
    mq_terminate(&enc);
    mq_store_pending(&enc);
    // The raw segment's last byte keeps its value after MQ coding resumes, and MQ output follows
    // it.
    EXPECT_EQ(0xE0 | (0x55 >> 3), enc.start[mq_len + 2]);
    EXPECT_GE(getRealCompressedBufferLength(&enc), mq_len + 4);
}

TEST(MQCoderTest, DecoderInitialisationReadsTheAppendedBytes)
{
    TestEnv e;
    mq_decoder_t d;
    uint8_t one[3] = {0x12, 0, 0};
    // A one-byte codeword: start-up writes 0xFF into both bytes after it.
    initializeArithDecoder(&e, &d, one, 1);
    EXPECT_EQ(0xFF, one[1]);
    EXPECT_EQ(0xFF, one[2]);
    // C holds 0x12 followed by the appended 0xFF, shifted up by 7, with CT 1 and A 0x8000 shifted
    // up by 8.
    EXPECT_EQ(((0x12u << 8) | 0xFF) << 7, d.C);
    EXPECT_EQ(1, d.CT);
    EXPECT_EQ(0x800000u, d.A);
    uint8_t ff[3] = {0xFF, 0, 0};
    // 0xFF followed by the appended 0xFF is taken as a marker: the second byte is counted as 0xFF
    // but not consumed, so ptr stays at ff + 1.
    initializeArithDecoder(&e, &d, ff, 1);  // the appended 0xFF is a marker: nothing read
    EXPECT_EQ(((0xFFu << 8) + 0xFF) << 7, d.C);
    EXPECT_EQ(1, d.CT);
    EXPECT_EQ(ff + 1, d.ptr);
    uint8_t stuffed[4] = {0xFF, 0x12, 0, 0};
    initializeArithDecoder(&e, &d, stuffed, 2);
    // 0xFF followed by 0x12 is a stuffed pair: 0x12 enters one bit higher (2 * 0x12) since only
    // seven of its bits are data, leaving CT at 0.
    EXPECT_EQ(((0xFFu << 8) + 2 * 0x12) << 7, d.C);
    EXPECT_EQ(0, d.CT);
}
