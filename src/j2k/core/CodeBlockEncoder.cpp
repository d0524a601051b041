#include "j2k/core/CodeBlockEncoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "j2k/core/Bits.h"
#include "j2k/core/MQCoder.h"

namespace qxj2k {

// ---- context tables ----

namespace {

// Significance context of ISO/IEC 15444-1 Table D.1 from the counts of
// significant horizontal (h), vertical (v) and diagonal (d) neighbours.
constexpr uint8_t sig_context(int h, int v, int d, int kind)
{
    if (kind == 2) {  // HL: vertical and horizontal trade places
        int t = h;
        h = v;
        v = t;
    }
    if (kind == 3) {  // HH
        int hv = h + v;
        if (d >= 3) return 8;
        if (d == 2) return hv >= 1 ? 7 : 6;
        if (d == 1) return hv >= 2 ? 5 : hv == 1 ? 4 : 3;
        return hv >= 2 ? 2 : hv == 1 ? 1 : 0;
    }
    if (h == 2) return 8;
    if (h == 1) return v >= 1 ? 7 : d >= 1 ? 6 : 5;
    if (v == 2) return 4;
    if (v == 1) return 3;
    return d >= 2 ? 2 : d == 1 ? 1 : 0;
}

// Nine bits: 0 above-left, 1 above, 2 above-right, 3 left, 4 self, 5 right,
// 6 below-left, 7 below, 8 below-right.
constexpr std::array<uint8_t, 512> make_sig_table(int kind)
{
    std::array<uint8_t, 512> t{};
    for (int n = 0; n < 512; ++n) {
        int h = ((n >> 3) & 1) + ((n >> 5) & 1);
        int v = ((n >> 1) & 1) + ((n >> 7) & 1);
        int d = (n & 1) + ((n >> 2) & 1) + ((n >> 6) & 1) + ((n >> 8) & 1);
        t[n] = sig_context(h, v, d, kind);
    }
    return t;
}

constexpr auto kLL = make_sig_table(0);
constexpr auto kHL = make_sig_table(2);
constexpr auto kHH = make_sig_table(3);

// Sign context (Table D.3) from four (sign, significance) pairs in the order
// above, left, right, below (sign in the lower bit of each pair): the context in
// the low byte and the XOR bit in bit 8.
constexpr std::array<uint16_t, 256> make_sign_table()
{
    std::array<uint16_t, 256> t{};
    for (int n = 0; n < 256; ++n) {
        auto contribution = [n](int pair) {
            int sign = (n >> (2 * pair)) & 1, sig = (n >> (2 * pair + 1)) & 1;
            return sig ? (sign ? -1 : 1) : 0;
        };
        int v = contribution(0) + contribution(3), h = contribution(1) + contribution(2);
        v = v > 1 ? 1 : v < -1 ? -1 : v;
        h = h > 1 ? 1 : h < -1 ? -1 : h;
        int ctx = 9, x = 0;
        if (h == 1)
            ctx = v == 1 ? 13 : v == 0 ? 12 : 11;
        else if (h == 0)
            ctx = v == 0 ? 9 : 10, x = v == -1;
        else
            ctx = v == 1 ? 11 : v == 0 ? 12 : 13, x = 1;
        t[n] = static_cast<uint16_t>(ctx | (x << 8));
    }
    return t;
}

constexpr auto kSign = make_sign_table();

}  // namespace

#define QX_TABLE_512(t)                                                                                              \
    {                                                                                                                \
        QX_T64(t, 0), QX_T64(t, 64), QX_T64(t, 128), QX_T64(t, 192), QX_T64(t, 256), QX_T64(t, 320), QX_T64(t, 384), \
            QX_T64(t, 448)                                                                                           \
    }
#define QX_T8(t, o) t[o], t[o + 1], t[o + 2], t[o + 3], t[o + 4], t[o + 5], t[o + 6], t[o + 7]
#define QX_T64(t, o)                                                                                      \
    QX_T8(t, o), QX_T8(t, o + 8), QX_T8(t, o + 16), QX_T8(t, o + 24), QX_T8(t, o + 32), QX_T8(t, o + 40), \
        QX_T8(t, o + 48), QX_T8(t, o + 56)

const uint8_t LL_context_table[512] = QX_TABLE_512(kLL);
const uint8_t LH_context_table[512] = QX_TABLE_512(kLL);
const uint8_t HL_context_table[512] = QX_TABLE_512(kHL);
const uint8_t HH_context_table[512] = QX_TABLE_512(kHH);

const uint8_t* context_table_for(int32_t band_type)
{
    if (band_type == BAND_HL) return HL_context_table;
    if (band_type == BAND_HH) return HH_context_table;
    return LL_context_table;
}

namespace {
constexpr std::array<int32_t, 64> make_fs(bool lossless)
{
    std::array<int32_t, 64> t{};
    for (int i = 0; i < 64; ++i) t[i] = lossless ? 8192 + 256 * i + 2 * i * i : 6144 + 384 * i;
    return t;
}
constexpr std::array<int32_t, 256> make_fm(bool lossless)
{
    std::array<int32_t, 256> t{};
    for (int j = 0; j < 256; ++j) {
        int i = j % 128;
        t[j] = lossless ? 2 * (i - 64) * (i - 64) : (i < 64 ? 6144 - 128 * i : 128 * i - 10240);
    }
    return t;
}
constexpr auto kFsLossy = make_fs(false);
constexpr auto kFsLossless = make_fs(true);
constexpr auto kFmLossy = make_fm(false);
constexpr auto kFmLossless = make_fm(true);
}  // namespace

#define QX_TABLE_64(t) \
    {                  \
        QX_T64(t, 0)   \
    }
#define QX_TABLE_256(t)                                             \
    {                                                               \
        QX_T64(t, 0), QX_T64(t, 64), QX_T64(t, 128), QX_T64(t, 192) \
    }

const int32_t fs_lossy_table[64] = QX_TABLE_64(kFsLossy);
const int32_t fs_lossless_table[64] = QX_TABLE_64(kFsLossless);
const int32_t fm_lossy_table[256] = QX_TABLE_256(kFmLossy);
const int32_t fm_lossless_table[256] = QX_TABLE_256(kFmLossless);

#undef QX_TABLE_512
#undef QX_TABLE_256
#undef QX_TABLE_64
#undef QX_T64
#undef QX_T8

int slope_bin(double slope)
{
    if (slope <= 0x1p-40) return 0;
    if (slope >= 0x1p40) return SLOPE_BINS - 1;
    int h = static_cast<int>((std::log(slope) / SLOPE_BIN_SCALE + 0.5) * SLOPE_BINS);
    return std::min(std::max(h, 0), SLOPE_BINS - 1);
}

double bin_slope(int bin) { return std::exp((static_cast<double>(bin) / SLOPE_BINS - 0.5) * SLOPE_BIN_SCALE); }

// ---- the coder ----

#define QX_INLINE inline __attribute__((always_inline))

namespace {

// Neighbourhood word of one stripe column (ISO/IEC 15444-1 D.3 scan: stripes of
// four rows, column by column): significance of the 3 x 6 neighbourhood and the
// signs that the sign contexts need.
enum : uint32_t {
    kRowBelow = 15,  // bits 15-17: the row below the stripe (left, same, right)
    kSignAbove = 1u << 18,
    kSignBelow = 1u << 31,
    kSigMask = 0x3FFFFu,  // bits 0-17
};
constexpr uint32_t kOwnSign[4] = {1u << 19, 1u << 24, 1u << 25, 1u << 30};
constexpr uint32_t kLeftSign[4] = {1u << 20, 1u << 21, 1u << 26, 1u << 27};
constexpr uint32_t kRightSign[4] = {1u << 22, 1u << 23, 1u << 28, 1u << 29};
// The sign bits of the samples above and below row r.
constexpr uint32_t kAboveSign[4] = {kSignAbove, 1u << 19, 1u << 24, 1u << 25};
constexpr uint32_t kBelowSign[4] = {1u << 24, 1u << 25, 1u << 30, kSignBelow};

inline uint32_t self_bit(int r) { return 1u << (3 * r + 4); }
constexpr uint32_t kSelfBits = 0x2490;  // self bits of rows 0-3 (4, 7, 10, 13)

// The four self bits of a word as bits 0-3 (row r at bit r).
inline uint32_t self_rows(uint32_t wd)
{
    return ((wd >> 4) & 1) | ((wd >> 6) & 2) | ((wd >> 8) & 4) | ((wd >> 10) & 8);
}

// Pass flags of a stripe column: bits 0-3 coded in the current significance
// propagation pass, bits 4-7 refined before.
constexpr uint8_t kVisited = 0x0F;

struct Scratch {
    std::vector<uint32_t> mags;   // stripe by stripe: ((stripe * w) + x) * 4 + row
    std::vector<uint32_t> words;  // (stripes + 2) x (w + 2)
    std::vector<uint8_t> flags;   // stripes x w
    std::vector<uint8_t> out;     // codeword bytes; out[0] is the byte before the start
    std::vector<int32_t> measured;
    std::vector<uint8_t> raw;  // per pass record: a raw pass
};

thread_local Scratch tls;

// The MQ registers of one pass in locals (ISO/IEC 15444-1 C.2), so that the
// compiler keeps them in registers; written back when the pass ends.
struct MQReg {
    uint32_t A, C;
    int32_t B, CT;
    uint8_t* pos;
    uint32_t* ctx;
    uint32_t spare = 0;  // where a state that does not change is written
    explicit MQReg(mq_encoder_t& e) : A(e.A), C(e.C), B(e.B), CT(e.CT), pos(e.position), ctx(e.contexts) {}
    void save(mq_encoder_t& e) const
    {
        e.A = A;
        e.C = C;
        e.B = B;
        e.CT = CT;
        e.position = pos;
    }
    QX_INLINE void byteout()
    {
        if (B == 0xFF) {
            *pos++ = 0xFF;
            B = static_cast<int32_t>(C >> 20);
            C &= 0xFFFFF;
            CT = 7;
            return;
        }
        B += static_cast<int32_t>(C >> 27);
        C &= 0x7FFFFFF;
        *pos++ = static_cast<uint8_t>(B);
        if (B == 0xFF) {
            B = static_cast<int32_t>(C >> 20);
            C &= 0xFFFFF;
            CT = 7;
        } else {
            B = static_cast<int32_t>(C >> 19);
            C &= 0x7FFFF;
            CT = 8;
        }
    }
    // Shifts until A is at least 0x8000 again, a byte out each time CT runs out.
    QX_INLINE void renorm()
    {
        int n = __builtin_clz(A) - 16;
        while (n >= CT) {
            A <<= CT;
            C <<= CT;
            n -= CT;
            byteout();
        }
        A <<= n;
        C <<= n;
        CT -= n;
    }
    // One decision (ISO/IEC 15444-1 C.2.2-C.2.5) with one branch: whatever the
    // symbol, the interval's parts are exchanged where the symbol's part is the
    // smaller, and renormalisation (with the context's state change) is needed
    // exactly where A falls below 0x8000.
    QX_INLINE void encode(int cx, int d)
    {
        const uint32_t w = ctx[cx];
        const uint32_t qe = w & 0xFFFF;
        const uint32_t lps = static_cast<uint32_t>(d) ^ ((w >> 30) & 1);
        A -= qe;
        // Masks rather than conditions: the compiler would branch on them.
        const uint32_t upper = 0u - static_cast<uint32_t>(lps == static_cast<uint32_t>(A < qe));
        C += qe & upper;
        A = (A & upper) | (qe & ~upper);
        // Without a branch on it: renormalisation shifts by 0 where A is at least
        // 0x8000, and the state changes only where it shifts. The new state goes
        // to a spare word otherwise, so that the next decision in the same context
        // does not wait for the table.
        const uint32_t next = encProbStates[(w >> (23 - 7 * lps)) & 0x7F];
        *(A & 0x8000 ? &spare : &ctx[cx]) = next;
        renorm();
    }
    // The uniform context: Qe 0x5601 and MPS 0 for ever.
    QX_INLINE void uniform(int d)
    {
        const uint32_t qe = 0x5601;
        A -= qe;
        const uint32_t upper = 0u - static_cast<uint32_t>(static_cast<uint32_t>(d) == static_cast<uint32_t>(A < qe));
        C += qe & upper;
        A = (A & upper) | (qe & ~upper);
        renorm();
    }
    QX_INLINE void raw(int bit)
    {
        if (CT == 0) *pos = 0;
        *pos = static_cast<uint8_t>(*pos | ((bit & 1) << (7 - CT)));
        if (++CT == 8) {
            uint8_t done = *pos++;
            CT = done == 0xFF ? 1 : 0;
            if (CT) *pos = 0;
        }
    }
};

struct Coder {
    int32_t w, h, stripes, W2;
    uint32_t* mags;
    uint32_t* words;
    uint8_t* flags;
    const uint8_t* sig_table;
    bool causal;
    // Per row: the neighbourhood bits that count, and the pair of the sample below
    // (3: both, 0: neither; the row below the stripe is ignored when causal).
    uint32_t row_mask[4];
    uint32_t below_mask[4];
    mq_encoder_t mq;
    Scratch* scratch;

    uint32_t& word(int s, int x) { return words[(s + 1) * W2 + x + 1]; }

    // Room for one more pass: every decision can emit at most two bytes.
    void reserve()
    {
        size_t used = static_cast<size_t>(mq.position - scratch->out.data());
        size_t need = used + 16 * static_cast<size_t>(w) * static_cast<size_t>(stripes) * 4 + 64;
        if (need > scratch->out.size()) {
            uint8_t* base = scratch->out.data();
            scratch->out.resize(need * 2);
            ptrdiff_t shift = scratch->out.data() - base;
            mq.start += shift;
            mq.position += shift;
        }
    }

    // Sample at row r of the stripe column whose word is *wp becomes significant.
    // Without branches (the row and the sign are as good as random): the words
    // of the stripes above and below take bits only for rows 0 and 3.
    QX_INLINE void make_significant(uint32_t* wp, int r, bool negative) const
    {
        const uint32_t neg = 0u - static_cast<uint32_t>(negative);
        wp[0] |= self_bit(r);
        wp[-1] |= (1u << (3 * r + 5)) | (kRightSign[r] & neg);
        wp[1] |= (1u << (3 * r + 3)) | (kLeftSign[r] & neg);
        const uint32_t top = 0u - static_cast<uint32_t>(r == 0), bottom = 0u - static_cast<uint32_t>(r == 3);
        uint32_t* up = wp - W2;
        up[-1] |= (1u << (kRowBelow + 2)) & top;
        up[0] |= ((1u << (kRowBelow + 1)) | (static_cast<uint32_t>(kSignBelow) & neg)) & top;
        up[1] |= (1u << kRowBelow) & top;
        uint32_t* down = wp + W2;
        down[-1] |= (1u << 2) & bottom;
        down[0] |= ((1u << 1) | (static_cast<uint32_t>(kSignAbove) & neg)) & bottom;
        down[1] |= 1u & bottom;
    }

    // Rows (bits 0-3) that the significance propagation pass codes in a column:
    // not significant, with a significant neighbour.
    QX_INLINE uint32_t sp_rows(uint32_t wd) const
    {
        const uint32_t last = causal ? 0x3Fu : 0x1FFu;
        const uint32_t any = static_cast<uint32_t>((wd & 0x1FFu) != 0) |
                             (static_cast<uint32_t>((wd & (0x1FFu << 3)) != 0) << 1) |
                             (static_cast<uint32_t>((wd & (0x1FFu << 6)) != 0) << 2) |
                             (static_cast<uint32_t>((wd & (last << 9)) != 0) << 3);
        return any & ~self_rows(wd);
    }

    // Neighbourhood bits of row r (the row below ignored for row 3 when causal).
    QX_INLINE uint32_t neighbourhood(uint32_t wd, int r) const { return (wd >> (3 * r)) & row_mask[r]; }

    QX_INLINE int sign_index(uint32_t wd, int r) const
    {
        const uint32_t above_sign = (wd & kAboveSign[r]) != 0;
        const uint32_t below_sign = (wd & kBelowSign[r]) != 0;
        const uint32_t below_sig = (wd >> (3 * r + 7)) & 1;
        const uint32_t left_sign = (wd & kLeftSign[r]) != 0, right_sign = (wd & kRightSign[r]) != 0;
        return static_cast<int>((above_sign | (((wd >> (3 * r + 1)) & 1) << 1)) |
                                ((left_sign | (((wd >> (3 * r + 3)) & 1) << 1)) << 2) |
                                ((right_sign | (((wd >> (3 * r + 5)) & 1) << 1)) << 4) |
                                (((below_sign | (below_sig << 1)) & below_mask[r]) << 6));
    }

    QX_INLINE void encode_sign(MQReg& q, uint32_t wd, int r, bool raw) const
    {
        int negative = (wd & kOwnSign[r]) != 0;
        if (raw) {
            q.raw(negative);
            return;
        }
        uint16_t sc = kSign[sign_index(wd, r)];
        q.encode(sc & 0xFF, negative ^ (sc >> 8));
    }

    static QX_INLINE int32_t fs_index(uint32_t m, int p)
    {
        return static_cast<int32_t>((p >= 6 ? m >> (p - 6) : m << (6 - p)) & 0x3F);
    }
    static QX_INLINE int32_t fm_index(uint32_t m, int p)
    {
        uint64_t v = p >= 6 ? static_cast<uint64_t>(m) >> (p - 6) : static_cast<uint64_t>(m) << (6 - p);
        return static_cast<int32_t>(v & 0xFF);
    }

    // One sample of the significance propagation pass.
    template <bool RD>
    QX_INLINE void sp_sample(MQReg& q, uint32_t*& wp, uint32_t& wd, uint32_t& fl, const uint32_t* m, int r, int p,
                             bool raw, const int32_t* fs, int64_t& dist) const
    {
        if (wd & self_bit(r)) return;
        const uint32_t n = neighbourhood(wd, r);
        if (n == 0) return;
        const int bit = (m[r] >> p) & 1;
        if (raw)
            q.raw(bit);
        else
            q.encode(sig_table[n], bit);
        fl |= 1u << r;
        if (bit) {
            encode_sign(q, wd, r, raw);
            make_significant(wp, r, (wd & kOwnSign[r]) != 0);
            wd |= self_bit(r);
            if (RD) dist += fs[fs_index(m[r], p)];
        }
    }

    // Significance propagation pass of bit-plane p; returns the distortion sum.
    template <bool RD> int64_t significance(int p, bool raw, const int32_t* fs)
    {
        int64_t dist = 0;
        MQReg q(mq);
        for (int s = 0; s < stripes; ++s) {
            const int hs = std::min(4, h - 4 * s);
            uint32_t* wp = &words[(s + 1) * W2 + 1];
            const uint32_t* m = &mags[static_cast<size_t>(s) * w * 4];
            uint8_t* fp = &flags[static_cast<size_t>(s) * w];
            const uint32_t height_rows = (1u << hs) - 1;
            for (int x = 0; x < w; ++x, ++wp, m += 4, ++fp) {
                uint32_t wd = *wp;
                if ((wd & kSigMask) == 0) continue;
                if (raw) {
                    uint32_t fl = *fp;
                    for (int r = 0; r < hs; ++r) sp_sample<RD>(q, wp, wd, fl, m, r, p, true, fs, dist);
                    *fp = static_cast<uint8_t>(fl);
                    continue;
                }
                // The rows to code, in scan order; a sample that becomes significant
                // gives the rows after it a neighbour.
                uint32_t rows = sp_rows(wd) & height_rows;
                if (!rows) continue;
                uint32_t fl = *fp;
                do {
                    const int r = __builtin_ctz(rows);
                    const int bit = (m[r] >> p) & 1;
                    q.encode(sig_table[neighbourhood(wd, r)], bit);
                    fl |= 1u << r;
                    if (bit) {
                        encode_sign(q, wd, r, false);
                        make_significant(wp, r, (wd & kOwnSign[r]) != 0);
                        wd |= self_bit(r);
                        if (RD) dist += fs[fs_index(m[r], p)];
                        rows = sp_rows(wd) & height_rows & (~1u << r);
                    } else {
                        rows &= rows - 1;
                    }
                } while (rows);
                *fp = static_cast<uint8_t>(fl);
            }
        }
        q.save(mq);
        return dist;
    }

    template <bool RD>
    QX_INLINE void mr_sample(MQReg& q, uint32_t wd, uint32_t& fl, const uint32_t* m, int r, int p, bool raw,
                             const int32_t* fm, int64_t& dist) const
    {
        if (!(wd & self_bit(r)) || (fl & (1u << r))) return;
        const int bit = (m[r] >> p) & 1;
        if (raw) {
            q.raw(bit);
        } else {
            int ctx = 16;
            if (!(fl & (0x10u << r))) ctx = (neighbourhood(wd, r) & ~0x10u) ? 15 : 14;
            q.encode(ctx, bit);
        }
        fl |= 0x10u << r;
        if (RD) dist += fm[fm_index(m[r], p)];
    }

    template <bool RD> int64_t refinement(int p, bool raw, const int32_t* fm)
    {
        int64_t dist = 0;
        MQReg q(mq);
        for (int s = 0; s < stripes; ++s) {
            const int hs = std::min(4, h - 4 * s);
            const uint32_t* wp = &words[(s + 1) * W2 + 1];
            const uint32_t* m = &mags[static_cast<size_t>(s) * w * 4];
            uint8_t* fp = &flags[static_cast<size_t>(s) * w];
            const uint32_t height_rows = (1u << hs) - 1;
            for (int x = 0; x < w; ++x, ++wp, m += 4, ++fp) {
                const uint32_t wd = *wp;
                if ((wd & kSelfBits) == 0) continue;
                uint32_t fl = *fp;
                // Significant samples not coded in this plane's significance pass.
                uint32_t rows = self_rows(wd) & ~fl & height_rows;
                if (!rows) continue;
                if (raw) {
                    for (int r = 0; r < hs; ++r) mr_sample<RD>(q, wd, fl, m, r, p, true, fm, dist);
                    *fp = static_cast<uint8_t>(fl);
                    continue;
                }
                do {
                    const int r = __builtin_ctz(rows);
                    rows &= rows - 1;
                    const int bit = (m[r] >> p) & 1;
                    const int first = (neighbourhood(wd, r) & ~0x10u) ? 15 : 14;
                    q.encode(fl & (0x10u << r) ? 16 : first, bit);
                    fl |= 0x10u << r;
                    if (RD) dist += fm[fm_index(m[r], p)];
                } while (rows);
                *fp = static_cast<uint8_t>(fl);
            }
        }
        q.save(mq);
        return dist;
    }

    template <bool RD> int64_t cleanup(int p, bool segmark, const int32_t* fs)
    {
        int64_t dist = 0;
        MQReg q(mq);
        const uint32_t run_mask = causal ? 0x7FFFu : kSigMask;
        for (int s = 0; s < stripes; ++s) {
            const int hs = std::min(4, h - 4 * s);
            uint32_t* wp = &words[(s + 1) * W2 + 1];
            const uint32_t* m = &mags[static_cast<size_t>(s) * w * 4];
            const uint8_t* fp = &flags[static_cast<size_t>(s) * w];
            const uint32_t height_rows = (1u << hs) - 1;
            for (int x = 0; x < w; ++x, ++wp, m += 4, ++fp) {
                uint32_t wd = *wp;
                const uint32_t fl = *fp;
                uint32_t from = 0;  // the first row not coded by run mode
                if (hs == 4) {
                    if ((wd & run_mask) == 0 && (fl & kVisited) == 0) {
                        // Run mode: four insignificant samples without significant neighbours.
                        const uint32_t bits = ((m[0] >> p) & 1) | (((m[1] >> p) & 1) << 1) | (((m[2] >> p) & 1) << 2) |
                                              (((m[3] >> p) & 1) << 3);
                        if (bits == 0) {
                            q.encode(MQ_RUN_CONTEXT, 0);
                            continue;
                        }
                        const int first = __builtin_ctz(bits);
                        q.encode(MQ_RUN_CONTEXT, 1);
                        q.uniform(first >> 1);
                        q.uniform(first & 1);
                        encode_sign(q, wd, first, false);
                        make_significant(wp, first, (wd & kOwnSign[first]) != 0);
                        wd |= self_bit(first);
                        if (RD) dist += fs[fs_index(m[first], p)];
                        from = static_cast<uint32_t>(first) + 1;
                    }
                }
                // Samples neither significant nor coded in the significance pass.
                uint32_t rows = ~(self_rows(wd) | fl) & height_rows & (0xFu << from);
                while (rows) {
                    const int r = __builtin_ctz(rows);
                    rows &= rows - 1;
                    const int bit = (m[r] >> p) & 1;
                    q.encode(sig_table[neighbourhood(wd, r)], bit);
                    if (bit) {
                        encode_sign(q, wd, r, false);
                        make_significant(wp, r, (wd & kOwnSign[r]) != 0);
                        wd |= self_bit(r);
                        if (RD) dist += fs[fs_index(m[r], p)];
                    }
                }
            }
        }
        if (segmark) {
            q.uniform(1);
            q.uniform(0);
            q.uniform(1);
            q.uniform(0);
        }
        q.save(mq);
        return dist;
    }
};

// Quantised magnitude of one coefficient (Part of step 2).
template <class T> inline uint32_t magnitude_of(T x, double scale, uint32_t limit)
{
    double a = std::fabs(static_cast<double>(x)) * scale;
    if (a >= static_cast<double>(limit)) return limit;
    return static_cast<uint32_t>(a);
}

void account(encode_job_t* job, code_block_t* cb, double distortion)
{
    encode_accounting* acc = job->accounting;
    if (!acc) return;
    std::unique_lock<std::mutex> lock(acc->lock, std::defer_lock);
    if (job->threads > 1) lock.lock();
    for (int32_t r = 1; acc->slopes && r <= cb->last_pass && cb->passes; ++r)
        acc->histogram[slope_bin(cb->passes[r].slope)] += static_cast<uint64_t>(std::max(0, cb->passes[r].bytes));
    acc->samples += static_cast<uint64_t>(cb->width) * static_cast<uint64_t>(cb->height);
    acc->distortion += distortion;
}

void set_slope(pass_record_t& r)
{
    if (r.bytes >= 1 && r.distortion > 0) {
        r.valid = 1;
        r.slope = r.distortion / r.bytes;
    } else {
        r.valid = 0;
        r.slope = 0;
    }
}

}  // namespace

void smooth_cb_slope(code_block_t* cb)
{
    pass_record_t* rec = cb->passes;
    const int32_t n = cb->num_passes;
    if (!rec || n < 2) return;
    // 1-2. Trailing records that add bytes (or distortion) after the last valid
    // one are merged into one truncation point.
    int32_t c = 0;
    for (int32_t r = n - 1; r >= 1; --r)
        if (rec[r].valid) {
            c = r;
            break;
        }
    int32_t d = c;
    for (int32_t r = n - 1; r > c; --r)
        if (rec[r].bytes != 0 || rec[r].distortion > 0) {
            d = r;
            break;
        }
    if (d != c) {
        double dist = 0, bytes = 0;
        for (int32_t r = c + 1; r <= d; ++r) dist += rec[r].distortion, bytes += rec[r].bytes;
        if (bytes > 0) {
            rec[d].slope = dist / bytes;
            rec[d].valid = 1;
        } else {
            rec[d].slope = 0;
        }
    }
    // 3. Convex hull: valid slopes strictly decrease.
    for (;;) {
        int32_t e = 1;
        while (e < n && !rec[e].valid) ++e;
        bool changed = false;
        while (e < n) {
            int32_t g = e + 1;
            while (g < n && !rec[g].valid) ++g;
            if (g >= n) break;
            if (rec[g].slope > rec[e].slope) {
                rec[e].valid = 0;
                double dist = 0, bytes = 0;
                // From the truncation point before e up to g.
                int32_t from = e;
                while (from > 1 && !rec[from - 1].valid) --from;
                for (int32_t r = from; r <= g; ++r) dist += rec[r].distortion, bytes += rec[r].bytes;
                rec[g].slope = bytes > 0 ? dist / bytes : 0;
                changed = true;
                break;
            }
            e = g;
        }
        if (!changed) break;
    }
}

namespace {

int encode_block(encode_job_t* job)
{
    j2k_env* env = job->env;
    coding_params* p = job->params;
    channel_params* c = job->channel;
    subband_t* band = job->band;
    code_block_t* cb = job->block;
    if (cb->complete || cb->num_passes > 0) {
        // Nothing more to code in this call (a block stopped in the layer-by-layer
        // mode is not resumed here; see the driver).
        account(job, cb, 0);
        return 0;
    }
    const int32_t w = cb->width, h = cb->height;
    cb->last_pass = 0;
    cb->data = nullptr;
    cb->data_length = 0;
    if (w <= 0 || h <= 0) {
        cb->zero_bitplanes = cb->bitplanes;
        cb->complete = 1;
        account(job, cb, 0);
        return 0;
    }
    // 2. Magnitudes and signs.
    const int s_roi = c->roi_shift;
    const int mb = std::min(std::max(cb->bitplanes, 0), 31);
    const int planes_total = std::min(mb + s_roi, 31);
    const uint32_t limit = mb > 0 ? static_cast<uint32_t>((uint64_t(1) << std::min(mb, 31 - s_roi)) - 1) : 0;
    Scratch& sc = tls;
    Coder cd;
    cd.w = w;
    cd.h = h;
    cd.stripes = (h + 3) / 4;
    cd.W2 = w + 2;
    cd.causal = c->vertically_causal != 0;
    for (int r = 0; r < 4; ++r) {
        cd.row_mask[r] = r == 3 && cd.causal ? 0x3Fu : 0x1FFu;
        cd.below_mask[r] = r == 3 && cd.causal ? 0u : 3u;
    }
    cd.sig_table = job->context_table ? job->context_table : context_table_for(band->type);
    cd.scratch = &sc;
    sc.mags.resize(static_cast<size_t>(cd.stripes) * w * 4);
    sc.words.assign(static_cast<size_t>(cd.stripes + 2) * cd.W2, 0);
    sc.flags.assign(static_cast<size_t>(cd.stripes) * w, 0);
    cd.mags = sc.mags.data();
    cd.words = sc.words.data();
    cd.flags = sc.flags.data();

    const int64_t row0 = band->first_row + static_cast<int64_t>(cb->row_offset) * band->row_step;
    const int64_t col0 = band->first_col + static_cast<int64_t>(cb->column_offset) * band->col_step;
    // The mask is laid out (and grown through the transform) on channel 0's
    // coefficients; every channel of the same tile size shares that layout, so
    // its region of interest is scaled up too: the colour of the region, not
    // only its brightness, comes first. A subsampled channel has no mask of
    // its own and is coded as background.
    const channel_params& c0 = p->channels[0];
    const bool use_mask =
        s_roi > 0 && p->roi_mask && c->tile_width == c0.tile_width && c->tile_height == c0.tile_height;
    uint32_t all = 0;
    double scale = 1.0;
    double residual = 0;  // squared error in units of the step, every pass decoded
    if (c->filter != 1) {
        if (p->fixed_point) {
            // The 16-bit transform leaves a coefficient at 2^-gain times the band's table
            // weight of its value (the per-level shifts of the filter), so the magnitude
            // in units of the band's step (ISO/IEC 15444-1 E.1) is |x| 2^gain / (weight
            // step). The step follows from the band's exponent and mantissa.
            const int gain = band->type == BAND_HH ? 2 : band->type == BAND_LL ? 0 : 1;
            const int R = (c->first_depth & 0x7F) + gain;
            const double delta = std::ldexp(1.0 + band->mantissa / 2048.0, R - band->exponent);
            scale = std::ldexp(1.0, gain - fixed_point_prescale(c)) / (static_cast<double>(band->weight) * delta);
        } else
            scale = static_cast<double>(band->weight) / band->step;
        if (!(scale > 0) || !std::isfinite(scale)) scale = 0;
    }
    // Rows past the block's height in its last stripe hold no magnitude.
    for (int32_t r = h; r < cd.stripes * 4; ++r)
        for (int32_t x = 0; x < w; ++x) cd.mags[(static_cast<size_t>(r >> 2) * w + x) * 4 + (r & 3)] = 0;
    const float fscale = static_cast<float>(scale);
    const float flimit = static_cast<float>(limit);
    // Irreversible magnitudes keep a few bits of their fraction below the last
    // coded plane: the distortion of each pass is then measured on the real
    // values, not on values already rounded to the step (the passes of the
    // lowest planes, where high rates truncate, were estimated blind).
    const int frac =
        c->filter != 1 && !p->fixed_point && job->need_rd && !use_mask ? std::max(0, std::min(6, 31 - mb)) : 0;
    const uint32_t fmask = (1u << frac) - 1;
    const float fmul = std::ldexp(1.0f, frac);
    for (int32_t r = 0; r < h; ++r) {
        const int64_t mrow = row0 + static_cast<int64_t>(r) * band->row_step;
        const int s = r >> 2, rr = r & 3;
        uint32_t* mrow_out = &cd.mags[static_cast<size_t>(s) * w * 4 + rr];
        uint32_t* words_row = &cd.word(s, 0);
        const uint32_t sign_bit = kOwnSign[rr];
        const int64_t cs = band->col_step;
        if (c->filter == 1 && !c->coeff16) {
            const int32_t* in = reinterpret_cast<int32_t**>(c->matrix)[mrow] + col0;
            for (int32_t x = 0; x < w; ++x) {
                const int32_t v = in[x * cs];
                uint32_t a = static_cast<uint32_t>(v < 0 ? -static_cast<int64_t>(v) : v);
                uint32_t m = a > limit ? limit : a;
                mrow_out[static_cast<size_t>(x) * 4] = m;
                all |= m;
                words_row[x] |= sign_bit & (0u - static_cast<uint32_t>(v < 0 && m));
            }
        } else if (c->filter == 1) {
            const int16_t* in = reinterpret_cast<int16_t**>(c->matrix)[mrow] + col0;
            for (int32_t x = 0; x < w; ++x) {
                const int32_t v = in[x * cs];
                uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
                uint32_t m = a > limit ? limit : a;
                mrow_out[static_cast<size_t>(x) * 4] = m;
                all |= m;
                if (v < 0 && m) words_row[x] |= sign_bit;
            }
        } else if (p->fixed_point) {
            const int16_t* in = reinterpret_cast<int16_t**>(c->matrix)[mrow] + col0;
            for (int32_t x = 0; x < w; ++x) {
                const int32_t v = in[x * cs];
                float a = static_cast<float>(v < 0 ? -v : v) * fscale;
                uint32_t m = a >= flimit ? limit : static_cast<uint32_t>(a);
                mrow_out[static_cast<size_t>(x) * 4] = m;
                all |= m;
                if (v < 0 && m) words_row[x] |= sign_bit;
            }
        } else {
            const float* in = reinterpret_cast<float**>(c->matrix)[mrow] + col0;
            // With measure: the error that remains once every pass is decoded (a
            // coefficient comes back at the middle of its step, or as zero below
            // the first step).
            auto convert = [&](auto measure) {
                float left[2] = {0, 0};
                for (int32_t x = 0; x < w; ++x) {
                    const float v = in[x * cs];
                    const float a = std::fabs(v) * fscale;
                    const bool over = a >= flimit;
                    const uint32_t q = over ? limit : static_cast<uint32_t>(a);
                    const uint32_t m = over ? (limit << frac) | fmask : static_cast<uint32_t>(a * fmul);
                    mrow_out[static_cast<size_t>(x) * 4] = m;
                    all |= m;
                    if (v < 0 && q) words_row[x] |= sign_bit;
                    if constexpr (decltype(measure)::value) {
                        const float d = a - (q ? static_cast<float>(q) + 0.5f : 0.0f);
                        left[x & 1] += d * d;
                    }
                }
                residual += left[0] + left[1];
            };
            if (p->residual_wanted)
                convert(std::true_type());
            else
                convert(std::false_type());
        }
        if (use_mask)
            for (int32_t x = 0; x < w; ++x) {
                uint32_t& m = mrow_out[static_cast<size_t>(x) * 4];
                if (m && p->roi_mask[mrow][col0 + x * cs]) {
                    m <<= s_roi;
                    all |= m;
                }
            }
    }
    all >>= frac;
    cb->bitplanes = planes_total;
    // In the units of the pass distortions (the band's weight squared times
    // squared steps); a region of interest's shifted magnitudes are not counted.
    cb->residual_distortion = use_mask ? 0.0 : residual * band->distortion_weight * band->distortion_weight;
    // 3. Bit-planes.
    if (all == 0) {
        cb->zero_bitplanes = cb->bitplanes;
        cb->num_passes = 0;
        cb->passes = nullptr;
        cb->layers = nullptr;
        cb->complete = 1;
        account(job, cb, 0);
        return 0;
    }
    const int top = log2floor(all);
    cb->zero_bitplanes = cb->bitplanes - 1 - top;
    const int P = top + 1;
    const int32_t passes = 3 * P - 2;
    cb->num_passes = passes + 1;
    cb->passes =
        static_cast<pass_record_t*>(SafeCallocInternal(env, static_cast<size_t>(passes + 1) * sizeof(pass_record_t)));
    cb->layers = static_cast<cb_layer_t*>(
        SafeCallocInternal(env, static_cast<size_t>(std::max<int>(1, p->layer_count)) * sizeof(cb_layer_t)));
    cb->passes[0].valid = 1;
    static thread_local std::vector<mq_pass_state_t> states;
    states.assign(static_cast<size_t>(passes + 1), mq_pass_state_t{});
    const double wgt = band->distortion_weight;
    double dscale = wgt * wgt * std::ldexp(1.0, 2 * P - 15);

    sc.out.resize(std::max<size_t>(sc.out.size(), 4096));
    mq_encoder_init(&cd.mq, sc.out.data() + 1);
    sc.measured.assign(static_cast<size_t>(passes + 1), 0);
    sc.raw.assign(static_cast<size_t>(passes + 1), 0);

    const bool bypass = c->bypass != 0, termall = c->terminate_each_pass != 0;
    const bool predictable = c->predictable_termination != 0, reset = c->reset_contexts != 0;
    const bool lossless_plane0 = c->filter == 1;
    const int early_count = static_cast<int>(p->predictor_offset);
    int below = 0;
    double total_distortion = 0;
    int32_t prev_measured = 0;
    int32_t last = passes;  // last pass record coded
    // State of the coder between passes: 0 MQ running, 1 MQ terminated (pending byte
    // held), 2 raw segment open, 3 raw segment terminated.
    int state = 0;
    for (int32_t k = 0; k < passes; ++k) {
        const int type = k % 3;  // 0 cleanup, 1 significance, 2 refinement
        const int plane = (3 * P - k) / 3 - 1;
        const bool raw = bypass && k >= 10 && type != 0;
        cd.reserve();
        // Start of the pass: restart after a terminated segment.
        if (raw) {
            if (state == 0 || state == 1)
                mq_raw_begin_after_mq(&cd.mq);
            else if (state == 3)
                mq_raw_begin_after_raw(&cd.mq);
        } else {
            if (state == 1)
                mq_restart(&cd.mq);
            else if (state == 2 || state == 3)
                mq_restart_after_raw(&cd.mq);
        }
        if (reset && !raw) mq_reset_encoder_contexts(&cd.mq);
        if (type == 1) {
            dscale /= 4;
            for (auto& f : sc.flags) f &= static_cast<uint8_t>(~kVisited);
        }
        const bool lossless = lossless_plane0 && plane == 0;
        const int32_t* fs = lossless ? fs_lossless_table : fs_lossy_table;
        const int32_t* fm = lossless ? fm_lossless_table : fm_lossy_table;
        const bool seg = c->segmentation_symbols != 0;
        int64_t sum;
        const int bit = plane + frac;  // the plane's bit in the stored magnitudes
        if (job->need_rd)
            sum = type == 0   ? cd.cleanup<true>(bit, seg, fs)
                  : type == 1 ? cd.significance<true>(bit, raw, fs)
                              : cd.refinement<true>(bit, raw, fm);
        else
            sum = type == 0   ? cd.cleanup<false>(bit, seg, fs)
                  : type == 1 ? cd.significance<false>(bit, raw, fs)
                              : cd.refinement<false>(bit, raw, fm);
        double dist = dscale * static_cast<double>(sum);
        total_distortion += dist;
        // Segment ends and measured lengths.
        int32_t measured;
        pass_record_t& rec = cb->passes[k + 1];
        const bool last_pass = k + 1 == passes;
        if (raw) {
            sc.raw[k + 1] = 1;
            if (type == 2 || termall) {
                mq_raw_terminate(&cd.mq);
                measured = getRealCompressedBufferLength(&cd.mq);
                rec.terminated = 1;
                state = 3;
            } else {
                measured = mq_raw_length(&cd.mq);
                state = 2;
            }
        } else if (termall || last_pass || (bypass && k > 8 && type == 0)) {
            if (predictable)
                mq_terminate_predictable(&cd.mq);
            else
                mq_terminate(&cd.mq);
            rec.terminated = 1;
            if (last_pass) {
                mq_store_pending(&cd.mq);
                measured = getRealCompressedBufferLength(&cd.mq);
            } else {
                measured = getRealCompressedBufferLength(&cd.mq) + 1;
            }
            state = 1;
        } else {
            mq_save_pass_state(&cd.mq, &states[k + 1]);
            measured = getCompressedBufferLength(&cd.mq);
            state = 0;
        }
        sc.measured[k + 1] = measured;
        rec.distortion = dist;
        rec.bytes = measured - prev_measured;
        prev_measured = measured;
        set_slope(rec);
        // Early stop against the slope threshold.
        if (job->threshold > 0 && early_count > 0 && rec.valid && rec.slope < job->threshold && !last_pass) {
            if (++below >= early_count) {
                last = k + 1;
                break;
            }
        }
    }
    // A stop before the last pass ends the codeword here.
    if (last < passes) {
        if (state == 0) {
            if (predictable)
                mq_terminate_predictable(&cd.mq);
            else
                mq_terminate(&cd.mq);
            mq_store_pending(&cd.mq);
        } else if (state == 1) {
            mq_store_pending(&cd.mq);
        } else if (state == 2) {
            mq_raw_terminate(&cd.mq);
        }
        cb->passes[last].terminated = 1;
        sc.measured[last] = getRealCompressedBufferLength(&cd.mq);
        cb->num_passes = last + 1;
    }
    const int32_t total = getRealCompressedBufferLength(&cd.mq);
    cb->last_pass = cb->last_terminated = last;
    cb->complete = 1;
    // 7. Coded data.
    if (total > 0) {
        cb->data = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(total)));
        std::memcpy(cb->data, cd.mq.start, static_cast<size_t>(total));
    }
    cb->data_length = std::max(0, total);
    // 8-9. Truncation lengths: terminated passes end where they were measured; the
    // others at the shortest length that fixes their interval, never ending on 0xFF
    // and never before the previous point.
    int32_t prev = 0;
    for (int32_t r = 1; r <= last; ++r) {
        pass_record_t& rec = cb->passes[r];
        int32_t T;
        if (rec.terminated || r == last) {
            T = sc.measured[r];
        } else if (sc.raw[r]) {
            T = sc.measured[r];
        } else {
            T = mq_truncation_length(&states[r], states[r].length, cb->data, total);
            if (T > 0 && T <= total && cb->data[T - 1] == 0xFF) --T;
        }
        T = std::min(std::max(T, prev), std::max(total, 0));
        rec.bytes = T - prev;
        prev = T;
        set_slope(rec);
    }
    // A pass that adds no bytes but lowers the distortion is the better truncation
    // point of the two: the one before it gives way.
    for (int32_t r = 2; r <= last; ++r) {
        pass_record_t& rec = cb->passes[r];
        if (rec.bytes == 0 && rec.distortion > 0) {
            int32_t q = r - 1;
            while (q >= 1 && !cb->passes[q].valid) --q;
            if (q >= 1) {
                cb->passes[q].valid = 0;
                rec.valid = 1;
            }
        }
    }
    // Slopes of the merged points are recomputed by the hull below.
    for (int32_t r = 1; r <= last; ++r) {
        pass_record_t& rec = cb->passes[r];
        if (!rec.valid) continue;
        int32_t from = r;
        while (from > 1 && !cb->passes[from - 1].valid) --from;
        double dist = 0, bytes = 0;
        for (int32_t q = from; q <= r; ++q) dist += cb->passes[q].distortion, bytes += cb->passes[q].bytes;
        if (bytes > 0 && dist > 0)
            rec.slope = dist / bytes;
        else
            rec.valid = 0, rec.slope = 0;
    }
    smooth_cb_slope(cb);
    // The complete codeword is always a truncation point.
    if (!cb->passes[last].valid) {
        int32_t q = last - 1;
        while (q >= 1 && !cb->passes[q].valid) --q;
        double dist = 0, bytes = 0;
        for (int32_t r = q + 1; r <= last; ++r) dist += cb->passes[r].distortion, bytes += cb->passes[r].bytes;
        cb->passes[last].valid = 1;
        cb->passes[last].slope = bytes > 0 ? dist / bytes : (q >= 1 ? cb->passes[q].slope * 0.5 : 1e-30);
        if (q >= 1 && bytes <= 0) {
            cb->passes[last].slope = cb->passes[q].slope;
            cb->passes[q].valid = 0;
        }
    }
    account(job, cb, total_distortion);
    return 0;
}

// The coder is compiled twice: for any x86-64, and for processors with BMI1, BMI2
// and LZCNT (Haswell, Excavator and later), where the renormalisation's
// leading-zero count and its shifts take one instruction each (lossless blocks
// code about 4 % faster). Everything a form calls is inlined into it, so that each
// is compiled for its processor; both write the same bytes.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((flatten)) int encode_block_any(encode_job_t* job) { return encode_block(job); }

__attribute__((flatten, target("bmi,bmi2,lzcnt"))) int encode_block_bmi2(encode_job_t* job)
{
    return encode_block(job);
}
#endif

}  // namespace

int encode_one_codeblock(encode_job_t* job)
{
#if defined(__x86_64__) && defined(__GNUC__)
    return block_coding_uses_bmi2() ? encode_block_bmi2(job) : encode_block_any(job);
#else
    return encode_block(job);
#endif
}

}  // namespace qxj2k
