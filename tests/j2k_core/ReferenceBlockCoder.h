// A plain tier-1 code-block encoder written straight from ISO/IEC 15444-1 Annex D,
// sample by sample on two-dimensional state arrays, over the MQ encoder and raw
// bit writer of MQCoder.h. The decoder tests code blocks with it: it shares no code
// and no state layout with the decoder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "j2k/core/CodingParams.h"
#include "j2k/core/MQCoder.h"

using namespace qxj2k;

// Set the input fields, call encode(), then read planes, passes, bytes and segments.
struct ReferenceBlockCoder {
    // Input.
    int width = 0, height = 0;
    int32_t band = BAND_LL;
    // bypass codes significance and refinement passes raw from pass index 10 on. reset resets the
    // MQ contexts after every pass, and terminate_each closes a segment after every pass. causal
    // hides the row below a stripe, and segmentation appends a four-bit symbol after each cleanup.
    bool bypass = false, reset = false, terminate_each = false, causal = false, segmentation = false;
    // The default of -1 never equals a plane index, so every symbol is then 1, 0, 1, 0.
    int bad_symbol_plane = -1;          // the cleanup of this plane writes 1, 0, 1, 1
    std::vector<int32_t> coefficients;  // row-major

    // Output.
    struct Segment {
        int32_t bytes;
        int32_t passes;
    };
    // The bit count of the largest magnitude; for example, a maximum of 5 (binary 101) gives 3.
    int planes = 0;  // coded bit-planes N
    // 3N - 2, because the top plane has only its cleanup pass; N = 3 gives 7.
    int passes = 0;
    std::vector<uint8_t> bytes;
    std::vector<Segment> segments;

    void encode();

private:
    // Per-sample flags, row-major: significant, coded in this plane's significance pass (cleared
    // after each cleanup), refined at least once, and negative.
    std::vector<uint8_t> sig_, visited_, refined_, neg_;
    std::vector<uint8_t> buffer_;
    mq_encoder_t e_{};
    // Offsets are counted from e_.start, and bytes is copied up to this end.
    int32_t closed_ = 0;     // end of the last closed segment
    int in_segment_ = 0;     // passes in the open segment
    bool raw_open_ = false;  // the open segment is raw
    bool last_raw_ = false;  // the last closed segment was raw

    int at(const std::vector<uint8_t>& a, int y, int x) const
    {
        // Samples outside the block read as 0, so edge samples see insignificant neighbours.
        return (x < 0 || y < 0 || x >= width || y >= height) ? 0 : a[y * width + x];
    }
    int mag(int y, int x) const { return std::abs(coefficients[y * width + x]); }
    // Neighbour (y + dy, x + dx) of (y, x) as the contexts see it.
    int seen(int y, int x, int dy, int dx) const
    {
        // In causal mode a stripe's last row (y % 4 == 3) sees nothing below it, diagonals
        // included.
        if (causal && dy == 1 && (y % 4) == 3) return 0;
        return at(sig_, y + dy, x + dx);
    }
    int sign_seen(int y, int x, int dy, int dx) const
    {
        // Returns +1 for a significant positive neighbour, -1 for a negative one and 0 when it is
        // unseen.
        if (!seen(y, x, dy, dx)) return 0;
        return at(neg_, y + dy, x + dx) ? -1 : 1;
    }
    int significance_context(int y, int x) const;
    void sign_context(int y, int x, int* ctx, int* xorbit) const;
    void put(int ctx, int bit, bool raw);
    void close_segment(bool last);
    void open_segment(bool raw);
};

inline int ReferenceBlockCoder::significance_context(int y, int x) const
{
    int h = seen(y, x, 0, -1) + seen(y, x, 0, 1);
    int v = seen(y, x, -1, 0) + seen(y, x, 1, 0);
    int d = seen(y, x, -1, -1) + seen(y, x, -1, 1) + seen(y, x, 1, -1) + seen(y, x, 1, 1);
    // h and v range over 0..2 and d over 0..4.
    if (band == BAND_HH) {
        // Table D.1, HH column.
        int hv = h + v;
        if (d >= 3) return 8;
        if (d == 2) return hv >= 1 ? 7 : 6;
        if (d == 1) return hv >= 2 ? 5 : hv == 1 ? 4 : 3;
        return hv >= 2 ? 2 : hv;
    }
    // HL uses the LL/LH table with the horizontal and vertical counts exchanged.
    if (band == BAND_HL) std::swap(h, v);
    static const int kTable[3][3][5] = {
        // [h][v][min(d, 2) or d]: Table D.1, LL and LH column
        {{0, 1, 2, 2, 2}, {3, 3, 3, 3, 3}, {4, 4, 4, 4, 4}},
        {{5, 6, 6, 6, 6}, {7, 7, 7, 7, 7}, {7, 7, 7, 7, 7}},
        {{8, 8, 8, 8, 8}, {8, 8, 8, 8, 8}, {8, 8, 8, 8, 8}},
    };
    // For example, h = 1, v = 0 and d = 2 gives context 6.
    return kTable[h][v][d];
}

inline void ReferenceBlockCoder::sign_context(int y, int x, int* ctx, int* xorbit) const
{
    auto clamp = [](int s) { return s > 1 ? 1 : s < -1 ? -1 : s; };
    int h = clamp(sign_seen(y, x, 0, -1) + sign_seen(y, x, 0, 1));
    int v = clamp(sign_seen(y, x, -1, 0) + sign_seen(y, x, 1, 0));
    // Table D.3: rows H = 1, 0, -1; columns V = 1, 0, -1.
    static const int kCtx[3][3] = {{13, 12, 11}, {10, 9, 10}, {11, 12, 13}};
    // For example, h = 1 and v = 0 gives context 12 with xor 0, while h = -1 and v = -1 gives
    // context 13 with xor 1.
    static const int kXor[3][3] = {{0, 0, 0}, {0, 0, 1}, {1, 1, 1}};
    *ctx = kCtx[1 - h][1 - v];
    *xorbit = kXor[1 - h][1 - v];
}

inline void ReferenceBlockCoder::put(int ctx, int bit, bool raw)
{
    if (raw)
        mq_raw_put(&e_, bit);
    else
        mq_encode(&e_, ctx, bit);
}

inline void ReferenceBlockCoder::open_segment(bool raw)
{
    // How the new segment starts depends on whether the previous segment was raw or MQ-coded.
    if (raw)
        last_raw_ ? mq_raw_begin_after_raw(&e_) : mq_raw_begin_after_mq(&e_);
    else
        last_raw_ ? mq_restart_after_raw(&e_) : mq_restart(&e_);
    raw_open_ = raw;
}

inline void ReferenceBlockCoder::close_segment(bool last)
{
    int32_t end;
    if (raw_open_) {
        mq_raw_terminate(&e_);
        end = getRealCompressedBufferLength(&e_);
    } else {
        mq_terminate(&e_);
        if (last) {
            // Only the final MQ segment stores its pending bytes before its length is measured.
            // Earlier MQ segments count one byte beyond the reported length.
            mq_store_pending(&e_);
            end = getRealCompressedBufferLength(&e_);
        } else {
            end = getRealCompressedBufferLength(&e_) + 1;
        }
    }
    // A segment's length is its end minus the end of the previous segment.
    segments.push_back({end - closed_, in_segment_});
    closed_ = end;
    in_segment_ = 0;
    last_raw_ = raw_open_;
}

inline void ReferenceBlockCoder::encode()
{
    const int n = width * height;
    sig_.assign(n, 0), visited_.assign(n, 0), refined_.assign(n, 0), neg_.assign(n, 0);
    int maxmag = 0;
    for (int i = 0; i < n; ++i) maxmag = std::max(maxmag, std::abs(coefficients[i]));
    planes = 0;
    while ((maxmag >> planes) != 0) ++planes;
    // An all-zero block has no planes and no passes, and returns with empty output.
    passes = planes ? 3 * planes - 2 : 0;
    bytes.clear(), segments.clear();
    if (!planes) return;
    buffer_.assign(static_cast<size_t>(n) * (planes + 4) + 4096, 0);
    // The encoder writes from one byte into the buffer.
    mq_encoder_init(&e_, buffer_.data() + 1);
    closed_ = 0, in_segment_ = 0, raw_open_ = false, last_raw_ = false;

    // A pass is raw only with bypass, from pass index 10 on, and never for a cleanup pass (kind
    // 0).
    auto raw_pass = [&](int k, int kind) { return bypass && k >= 10 && kind != 0; };
    // In raw passes the sign bit is written as is; otherwise it is XORed with the predicted bit.
    // The negative flag is stored so that later neighbours see the sign.
    auto code_sign = [&](int y, int x, bool raw) {
        int ctx, xb;
        sign_context(y, x, &ctx, &xb);
        int s = coefficients[y * width + x] < 0;
        put(ctx, raw ? s : s ^ xb, raw);
        neg_[y * width + x] = static_cast<uint8_t>(s);
    };
    int k = 0;
    for (int p = planes - 1; p >= 0; --p) {
        for (int kind : {1, 2, 0}) {  // significance, refinement, cleanup
            if (p == planes - 1 && kind != 0) continue;
            bool raw = raw_pass(k, kind);
            // The first pass uses the segment opened by mq_encoder_init. A later pass opens a new
            // segment only after the previous one was closed.
            if (k > 0 && in_segment_ == 0) open_segment(raw);
            for (int y0 = 0; y0 < height; y0 += 4)
                for (int x = 0; x < width; ++x) {
                    int y = y0;
                    // Run-length coding applies only to full stripes of four rows.
                    if (kind == 0 && y0 + 4 <= height) {
                        // Run-length mode: four insignificant, uncoded samples in context 0.
                        bool run = true;
                        for (int r = 0; r < 4 && run; ++r)
                            run = !sig_[(y0 + r) * width + x] && !visited_[(y0 + r) * width + x] &&
                                  significance_context(y0 + r, x) == 0;
                        if (run) {
                            int first = -1;
                            for (int r = 0; r < 4 && first < 0; ++r)
                                if ((mag(y0 + r, x) >> p) & 1) first = r;
                            put(MQ_RUN_CONTEXT, first >= 0, false);
                            if (first < 0) continue;
                            // The position of the first 1 bit follows in two uniform bits; for
                            // example, first = 2 gives 1 then 0. Coding resumes normally on the
                            // row after it.
                            put(MQ_UNIFORM_CONTEXT, first >> 1, false);
                            put(MQ_UNIFORM_CONTEXT, first & 1, false);
                            code_sign(y0 + first, x, false);
                            sig_[(y0 + first) * width + x] = 1;
                            y = y0 + first + 1;
                        }
                    }
                    for (; y < std::min(y0 + 4, height); ++y) {
                        int i = y * width + x;
                        int bit = (mag(y, x) >> p) & 1;
                        if (kind == 1) {
                            // Only insignificant samples with a nonzero context are coded here.
                            // visited_ makes the refinement and cleanup passes of this plane skip
                            // them.
                            if (sig_[i] || significance_context(y, x) == 0) continue;
                            visited_[i] = 1;
                            put(significance_context(y, x), bit, raw);
                            if (bit) code_sign(y, x, raw), sig_[i] = 1;
                        } else if (kind == 2) {
                            if (!sig_[i] || visited_[i]) continue;
                            // Context 14 is a first refinement with no significant neighbour, 15 a
                            // first refinement with one, and 16 any later refinement.
                            int ctx = refined_[i] ? 16 : 14;
                            if (!refined_[i]) {
                                int any = 0;
                                for (int dy = -1; dy <= 1; ++dy)
                                    for (int dx = -1; dx <= 1; ++dx)
                                        if (dy || dx) any |= seen(y, x, dy, dx);
                                if (any) ctx = 15;
                            }
                            put(ctx, bit, raw);
                            refined_[i] = 1;
                        } else {
                            if (sig_[i] || visited_[i]) continue;
                            put(significance_context(y, x), bit, false);
                            if (bit) code_sign(y, x, false), sig_[i] = 1;
                        }
                    }
                }
            if (kind == 0) {
                // visited_ is cleared so the next plane's passes start afresh.
                for (auto& v : visited_) v = 0;
                if (segmentation) {
                    int symbol = p == bad_symbol_plane ? 0xB : 0xA;
                    for (int b = 3; b >= 0; --b) put(MQ_UNIFORM_CONTEXT, (symbol >> b) & 1, false);
                }
            }
            ++in_segment_;
            ++k;
            bool last = k == passes;
            // With bypass, pass count k = 10 closes a segment. After that only k % 3 == 2 and k %
            // 3 == 0 close one. For example, k = 11 (raw significance) stays open, k = 12 (raw
            // refinement) closes, and k = 13 (cleanup) closes alone.
            bool end = last || terminate_each || (bypass && (k == 10 || (k > 10 && (k - 10) % 3 != 1)));
            if (end) close_segment(last);
            if (reset) mq_reset_encoder_contexts(&e_);
        }
    }
    // The output is everything up to the end of the last closed segment, so it equals the sum of
    // the segment lengths.
    bytes.assign(e_.start, e_.start + closed_);
}
