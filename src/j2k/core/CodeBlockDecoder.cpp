#include "j2k/core/CodeBlockDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "j2k/core/MQCoder.h"

namespace qxj2k {

namespace {

// ---- context tables ----

// index: bit 0 sign above, 1 significance above, 2/3 left, 4/5 right, 6/7 below.
constexpr uint8_t sign_context(int idx)
{
    auto contribution = [idx](int k) {
        int sig = (idx >> (2 * k + 1)) & 1, neg = (idx >> (2 * k)) & 1;
        return sig ? (neg ? -1 : 1) : 0;
    };
    int v = contribution(0) + contribution(3);
    int h = contribution(1) + contribution(2);
    v = v > 1 ? 1 : v < -1 ? -1 : v;
    h = h > 1 ? 1 : h < -1 ? -1 : h;
    int ctx = 0, x = 0;
    if (h == 0) {
        ctx = v == 0 ? 9 : 10;
        x = v < 0;
    } else {
        ctx = v == 0 ? 12 : (v == h ? 13 : 11);
        x = h < 0;
    }
    return static_cast<uint8_t>(ctx | (x << 4));
}

constexpr std::array<uint8_t, 256> make_sign_table()
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = sign_context(i);
    return t;
}

constexpr auto kSign = make_sign_table();

}  // namespace

#define QX_TABLE_8(t, i) t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], t[i + 5], t[i + 6], t[i + 7]
#define QX_TABLE_64(t, i)                                                                                        \
    QX_TABLE_8(t, i), QX_TABLE_8(t, i + 8), QX_TABLE_8(t, i + 16), QX_TABLE_8(t, i + 24), QX_TABLE_8(t, i + 32), \
        QX_TABLE_8(t, i + 40), QX_TABLE_8(t, i + 48), QX_TABLE_8(t, i + 56)
#define QX_TABLE_256(t) QX_TABLE_64(t, 0), QX_TABLE_64(t, 64), QX_TABLE_64(t, 128), QX_TABLE_64(t, 192)

const uint8_t SIGN_CONTEXT_TABLE[256] = {QX_TABLE_256(kSign)};

#undef QX_TABLE_256
#undef QX_TABLE_64
#undef QX_TABLE_8

#define QX_ALWAYS_INLINE __attribute__((always_inline))

namespace {

// ---- MQ and raw decoding on local registers ----
//
// C holds the standard's C / 256 and A the standard's A * 256 (the layout of the
// MQ decoder record), so Qe is compared and subtracted shifted left by 8. The
// decision is ISO/IEC 15444-1 C.3.2 with its conditional exchange.
//
// Two readers of the bytes: MqLazy reads a byte when the renormalisation runs out
// of bits, exactly as C.3.4 does, so that B and the byte pointer say how far the
// decoder has read (the damage test of a truncated contribution needs that);
// MqAhead keeps C in 64 bits with 16 to 48 bits read ahead, so that a decision
// rarely waits for a byte (the jump into the byte-in mispredicted on about one
// decision in eight). Both give the same decisions.

struct MqLazy {
    uint32_t C, A;
    int32_t CT;
    uint32_t B;
    const uint8_t* ptr;
};

// MqAhead has no B: the last byte read is always ptr[-1] (a marker is not passed),
// and a register less keeps A out of memory in the passes.
struct MqAhead {
    uint64_t C;  // the lazy form's C << 40: its top 24 bits at 40-63, CT bits below
    uint32_t A;
    int32_t CT;
    const uint8_t* ptr;
};

QX_ALWAYS_INLINE inline void mq_in(MqLazy& m)
{
    if (m.B == 0xFF) {
        uint32_t n = *m.ptr;
        if (n > 0x8F) {
            m.C += 0xFF;
            m.CT = 8;
        } else {
            m.B = n;
            ++m.ptr;
            m.C += n << 1;
            m.CT = 7;
        }
    } else {
        m.B = *m.ptr++;
        m.C += m.B;
        m.CT = 8;
    }
}

QX_ALWAYS_INLINE inline void mq_norm(MqLazy& m)
{
    do {
        if (m.CT == 0) mq_in(m);
        m.A <<= 1;
        m.C <<= 1;
        --m.CT;
    } while (m.A < 0x800000);
}

// RENORMD by n bits (the leading zeros of A above bit 23): one shift when no
// byte-in falls inside it.
QX_ALWAYS_INLINE inline void mq_shift(MqLazy& m, int n)
{
    if (__builtin_expect(n <= m.CT, 1)) {
        m.A <<= n;
        m.C <<= n;
        m.CT -= n;
    } else {
        mq_norm(m);
    }
}

// The byte-in rules of mq_in, each byte placed below the CT pending bits, until
// more than 32 bits are pending (a marker or the terminator feeds 1 bits and stays
// where it is).
QX_ALWAYS_INLINE inline void mq_fill(MqAhead& m)
{
    do {
        if (m.ptr[-1] == 0xFF) {
            const uint32_t n = *m.ptr;
            if (n > 0x8F) {
                m.C += uint64_t(0xFF) << (40 - m.CT);
                m.CT += 8;
            } else {
                ++m.ptr;
                m.C += uint64_t(n) << (41 - m.CT);
                m.CT += 7;
            }
        } else {
            m.C += uint64_t(*m.ptr++) << (40 - m.CT);
            m.CT += 8;
        }
    } while (m.CT <= 32);
}

// A shift is at most 15 bits (Qe >= 1), so 16 pending bits always suffice.
QX_ALWAYS_INLINE inline void mq_shift(MqAhead& m, int n)
{
    m.A <<= n;
    m.C <<= n;
    m.CT -= n;
    if (__builtin_expect(m.CT < 16, 0)) mq_fill(m);
}

QX_ALWAYS_INLINE inline void mq_begin(MqLazy& m, const mq_decoder_t& d)
{
    m.C = d.C;
    m.A = d.A;
    m.CT = d.CT;
    m.B = static_cast<uint32_t>(d.B);
    m.ptr = d.ptr;
}

QX_ALWAYS_INLINE inline void mq_begin(MqAhead& m, const mq_decoder_t& d)
{
    m.C = uint64_t(d.C) << 40;
    m.A = d.A;
    m.CT = d.CT;
    m.ptr = d.ptr;
    mq_fill(m);
}

// The decoder has read the first byte of the appended terminator (or a 0xFF that
// ends the data), so its last bit-plane may rest on bits that are not there.
QX_ALWAYS_INLINE inline bool mq_past_end(const MqLazy& m) { return m.B == 0xFF && *m.ptr == 0xFF; }
// Never asked: a block with a truncated contribution is decoded with MqLazy.
QX_ALWAYS_INLINE inline bool mq_past_end(const MqAhead&) { return false; }

// Qe shifted to C's scale.
QX_ALWAYS_INLINE inline uint32_t c_scale(const MqLazy&, uint32_t qe) { return qe; }
QX_ALWAYS_INLINE inline uint64_t c_scale(const MqAhead&, uint32_t qe) { return uint64_t(qe) << 40; }

// Without branches on the data: in high-entropy contexts most decisions
// renormalise and the sub-interval test is a coin toss, so selects beat jumps. The
// decision is the MPS exactly when the code value's sub-interval test and the
// conditional exchange test agree; the state moves on only when A is
// renormalised.
//
// SKEWED (a context whose estimate is usually far from even, such as the run-length
// context): the MPS without renormalisation is taken by a jump, which such contexts
// predict well.
template <bool SKEWED = false, class M> QX_ALWAYS_INLINE inline int mq_dec(M& m, uint32_t& cx)
{
    using CW = decltype(m.C);
    const uint32_t w = cx;
    const uint32_t qe = w & 0xFFFF00;
    const CW qc = c_scale(m, qe);
    const uint32_t a = m.A - qe;
    const bool lower = m.C < qc;
    const bool renorm = lower | (a < 0x800000);
    if (SKEWED && __builtin_expect(!renorm, 1)) {
        m.C -= qc;
        m.A = a;
        return static_cast<int>(w & 1);
    }
    const bool mps = lower == (a < qe);
    // Masks rather than conditional expressions: the compiler turned the update of C
    // into a jump, which mispredicted on about every third decision.
    const uint32_t keep = 0u - static_cast<uint32_t>(lower);
    m.C -= qc & ~(CW(0) - static_cast<CW>(lower));
    m.A = (qe & keep) | (a & ~keep);
    const uint32_t next = decProbStates[mps ? (w >> 24) : ((w >> 1) & 0x7F)];
    cx = renorm ? next : w;
    mq_shift(m, __builtin_clz(m.A) - 8);
    return static_cast<int>((w & 1) ^ static_cast<uint32_t>(!mps));
}

// A decision of the uniform context: fixed Qe 0x5601, MPS 0, no state.
template <class M> QX_ALWAYS_INLINE inline int mq_uniform(M& m)
{
    using CW = decltype(m.C);
    const uint32_t qe = 0x560100;
    const CW qc = c_scale(m, qe);
    const uint32_t a = m.A - qe;
    const bool lower = m.C < qc;
    if (!(lower | (a < 0x800000))) {
        m.C -= qc;
        m.A = a;
        return 0;
    }
    const bool exchange = a < qe;
    m.C -= qc & ~(CW(0) - static_cast<CW>(lower));
    m.A = lower ? qe : a;
    mq_shift(m, __builtin_clz(m.A) - 8);
    return lower != exchange;
}

// Raw (bypass) bits: most significant first; after an 0xFF byte a 0 top bit of the
// next byte is a stuffed bit; bits at or beyond the end read as 1.
struct Raw {
    const uint8_t* p;
    const uint8_t* end;
    uint32_t c;
    int32_t ct;
    bool past_end;
};

QX_ALWAYS_INLINE inline int raw_bit(Raw& r)
{
    if (r.ct == 0) {
        if (r.p >= r.end) {
            r.past_end = true;
            return 1;
        }
        uint32_t prev = r.c;
        r.c = *r.p++;
        r.ct = 8;
        if (prev == 0xFF && (r.c & 0x80) == 0) r.ct = 7;
    }
    --r.ct;
    return static_cast<int>((r.c >> r.ct) & 1);
}

// ---- block state ----
//
// One pair of words per stripe column (a stripe is four rows), with a margin
// column on each side and a margin stripe above and below. The neighbourhood word:
//   bits 0-2   significance of the row above the stripe (left, same, right column)
//   bits 3-5   row 0 (left, itself, right); 6-8 row 1; 9-11 row 2; 12-14 row 3
//   bits 15-17 the row below the stripe (left, same, right)
//   bit 18 sign above row 0; 19 sign of row 0; 20, 21 signs of the left neighbours
//   of rows 0, 1; 22, 23 of the right neighbours; 24 sign of row 1; 25 of row 2;
//   26, 27 left neighbours of rows 2, 3; 28, 29 right ones; 30 sign of row 3;
//   31 sign below row 3.
// A sign bit is set only together with its significance bit, so row r's 3 x 3
// neighbourhood is bits 3r .. 3r + 8 and every context is one table lookup.
// The flag word: bits 0-3 the row was coded by this bit-plane's significance
// propagation pass (cleared by the cleanup pass); bits 4-7 the row was refined.

struct Col {
    uint32_t nb;
    uint32_t fl;
};

constexpr uint32_t sig_bit(int r) { return 1u << (3 * r + 4); }
constexpr uint32_t kSigAll = sig_bit(0) | sig_bit(1) | sig_bit(2) | sig_bit(3);
constexpr uint32_t kSigBits = 0x3FFFF;
constexpr uint32_t kSigBitsCausal = 0x7FFF;  // without the row below the stripe
constexpr int kOwnSign[4] = {19, 24, 25, 30};
constexpr int kLeftSign[4] = {20, 21, 26, 27};   // set in the right neighbour's word
constexpr int kRightSign[4] = {22, 23, 28, 29};  // set in the left neighbour's word
constexpr int kSignShift[4] = {18, 19, 24, 25};

template <class T> struct Block {
    Col* st;  // stripe 0, column 0
    ptrdiff_t stride;
    T* mag;  // 4 words per stripe column
    int W, H, S;
    const uint8_t* sig;
    int32_t* full;  // per stripe: columns whose four rows are significant
    uint32_t cx[MQ_CONTEXTS];
};

QX_ALWAYS_INLINE inline void become_significant(Col* c, uint32_t& nb, int r, uint32_t sg, ptrdiff_t stride)
{
    nb |= sig_bit(r) | (sg << kOwnSign[r]);
    c[-1].nb |= (1u << (3 * r + 5)) | (sg << kRightSign[r]);
    c[1].nb |= (1u << (3 * r + 3)) | (sg << kLeftSign[r]);
    if (r == 0) {
        Col* a = c - stride;
        a[-1].nb |= 1u << 17;
        a[0].nb |= (1u << 16) | (sg << 31);
        a[1].nb |= 1u << 15;
    } else if (r == 3) {
        Col* b = c + stride;
        b[-1].nb |= 1u << 2;
        b[0].nb |= (1u << 1) | (sg << 18);
        b[1].nb |= 1u;
    }
}

template <bool CAUSAL> QX_ALWAYS_INLINE inline uint32_t sig_index(uint32_t nb, int r)
{
    uint32_t idx = (nb >> (3 * r)) & 0x1EF;
    if (CAUSAL && r == 3) idx &= 0x2F;
    return idx;
}

template <bool CAUSAL> QX_ALWAYS_INLINE inline uint32_t sign_index(uint32_t nb, int r)
{
    uint32_t idx = ((nb >> (3 * r)) & 0xAA) | ((nb >> kSignShift[r]) & 0x55);
    if (CAUSAL && r == 3) idx &= 0x3F;
    return idx;
}

template <class T, bool CAUSAL, class M>
QX_ALWAYS_INLINE inline uint32_t decode_sign(Block<T>& b, M& m, uint32_t nb, int r)
{
    const uint8_t e = SIGN_CONTEXT_TABLE[sign_index<CAUSAL>(nb, r)];
    return static_cast<uint32_t>(mq_dec(m, b.cx[e & 15])) ^ (e >> 4);
}

// ---- significance propagation ----

template <class T, bool CAUSAL, bool RAW, class M>
QX_ALWAYS_INLINE inline void sig_row(Block<T>& b, M& m, Raw& rw, Col* c, uint32_t& nb, uint32_t& fl, T* mg, int r,
                                     T value)
{
    // One test: not significant yet and a significant neighbour.
    const uint32_t idx = sig_index<CAUSAL>(nb, r);
    if (((nb >> (3 * r + 4)) & 1) | (idx == 0)) return;
    fl |= 1u << r;
    int bit = RAW ? raw_bit(rw) : mq_dec(m, b.cx[b.sig[idx]]);
    if (!bit) return;
    uint32_t sg = RAW ? static_cast<uint32_t>(raw_bit(rw)) : decode_sign<T, CAUSAL>(b, m, nb, r);
    mg[r] = value;
    become_significant(c, nb, r, sg, b.stride);
}

// The passes work on local copies of the coder and the block record, so that the
// registers and contexts are not reloaded after every store to the state words;
// the copies go back at the end of the pass (nothing in a pass raises a status).
template <class T, bool CAUSAL, bool RAW, class M> void pass_significance(Block<T>& block, M& coder, Raw& raw, int p)
{
    Block<T> b = block;
    M m = coder;
    Raw rw = raw;
    const T value = static_cast<T>(T(3) << (p - 1));
    for (int s = 0; s < b.S; ++s) {
        Col* c = b.st + s * b.stride;
        T* mg = b.mag + static_cast<size_t>(s) * b.W * 4;
        const int rows = std::min(4, b.H - 4 * s);
        if (b.full[s] == b.W) continue;  // every sample of the stripe is significant
        for (int j = 0; j < b.W; ++j, ++c, mg += 4) {
            uint32_t nb = c->nb;
            if ((nb & (CAUSAL ? kSigBitsCausal : kSigBits)) == 0) continue;
            if ((nb & kSigAll) == kSigAll) continue;  // every row significant already
            uint32_t fl = c->fl;
            if (rows == 4) {
                sig_row<T, CAUSAL, RAW>(b, m, rw, c, nb, fl, mg, 0, value);
                sig_row<T, CAUSAL, RAW>(b, m, rw, c, nb, fl, mg, 1, value);
                sig_row<T, CAUSAL, RAW>(b, m, rw, c, nb, fl, mg, 2, value);
                sig_row<T, CAUSAL, RAW>(b, m, rw, c, nb, fl, mg, 3, value);
            } else {
                for (int r = 0; r < rows; ++r) sig_row<T, CAUSAL, RAW>(b, m, rw, c, nb, fl, mg, r, value);
            }
            if ((nb & kSigAll) == kSigAll) ++b.full[s];
            c->nb = nb;
            c->fl = fl;
        }
    }
    std::memcpy(block.cx, b.cx, sizeof(b.cx));
    coder = m;
    raw = rw;
}

// ---- magnitude refinement ----

template <class T, bool CAUSAL, bool RAW, class M>
QX_ALWAYS_INLINE inline void ref_row(Block<T>& b, M& m, Raw& rw, uint32_t nb, uint32_t fl, T* mg, int r, T flip, int p)
{
    int bit;
    if (RAW) {
        bit = raw_bit(rw);
    } else {
        const uint32_t mask = (CAUSAL && r == 3) ? 0x5E00u : (0x1EFu << (3 * r));
        // 16 once refined, else 14 or 15 by the neighbourhood (arithmetic, not a jump).
        const uint32_t refined = (fl >> (4 + r)) & 1;
        const uint32_t ctx = 14 + (refined << 1) + (static_cast<uint32_t>((nb & mask) != 0) & (refined ^ 1));
        bit = mq_dec(m, b.cx[ctx]);
    }
    mg[r] = static_cast<T>((mg[r] ^ flip) ^ (static_cast<T>(bit) << p));
}

template <class T, bool CAUSAL, bool RAW, class M> void pass_refinement(Block<T>& block, M& coder, Raw& raw, int p)
{
    Block<T> b = block;
    M m = coder;
    Raw rw = raw;
    const T flip = static_cast<T>(T(3) << (p - 1));
    for (int s = 0; s < b.S; ++s) {
        Col* c = b.st + s * b.stride;
        T* mg = b.mag + static_cast<size_t>(s) * b.W * 4;
        for (int j = 0; j < b.W; ++j, ++c, mg += 4) {
            const uint32_t nb = c->nb;
            if (!(nb & kSigAll)) continue;
            const uint32_t fl = c->fl;
            // Rows significant before this plane's significance pass (rows past the
            // block's end are never significant).
            const uint32_t todo = (((nb >> 4) & 1) | ((nb >> 6) & 2) | ((nb >> 8) & 4) | ((nb >> 10) & 8)) & ~fl & 15u;
            if (todo == 15) {
                ref_row<T, CAUSAL, RAW>(b, m, rw, nb, fl, mg, 0, flip, p);
                ref_row<T, CAUSAL, RAW>(b, m, rw, nb, fl, mg, 1, flip, p);
                ref_row<T, CAUSAL, RAW>(b, m, rw, nb, fl, mg, 2, flip, p);
                ref_row<T, CAUSAL, RAW>(b, m, rw, nb, fl, mg, 3, flip, p);
            } else {
                // One loop over the rows to refine: a jump per row mispredicted.
                for (uint32_t t = todo; t; t &= t - 1)
                    ref_row<T, CAUSAL, RAW>(b, m, rw, nb, fl, mg, __builtin_ctz(t), flip, p);
            }
            c->fl = fl | (todo << 4);
        }
    }
    std::memcpy(block.cx, b.cx, sizeof(b.cx));
    coder = m;
    raw = rw;
}

// ---- cleanup ----

template <class T, bool CAUSAL, class M>
QX_ALWAYS_INLINE inline void clean_row(Block<T>& b, M& m, Col* c, uint32_t& nb, uint32_t fl, T* mg, int r, T value)
{
    if ((nb & sig_bit(r)) || (fl & (1u << r))) return;
    if (!mq_dec(m, b.cx[b.sig[sig_index<CAUSAL>(nb, r)]])) return;
    uint32_t sg = decode_sign<T, CAUSAL>(b, m, nb, r);
    mg[r] = value;
    become_significant(c, nb, r, sg, b.stride);
}

// Returns false when the segmentation symbol (if asked for) is wrong.
template <class T, bool CAUSAL, class M> bool pass_cleanup(Block<T>& block, M& coder, int p, bool segmentation)
{
    Block<T> b = block;
    M m = coder;
    const T value = static_cast<T>(T(3) << (p - 1));
    for (int s = 0; s < b.S; ++s) {
        Col* c = b.st + s * b.stride;
        T* mg = b.mag + static_cast<size_t>(s) * b.W * 4;
        const int rows = std::min(4, b.H - 4 * s);
        if (b.full[s] == b.W) {
            // Nothing left to code; only the marks of the significance pass go.
            for (int j = 0; j < b.W; ++j) c[j].fl &= ~15u;
            continue;
        }
        for (int j = 0; j < b.W; ++j, ++c, mg += 4) {
            uint32_t nb = c->nb;
            const uint32_t fl = c->fl;
            if (rows == 4) {
                // Rows significant or coded by this plane's significance pass are done.
                const uint32_t done =
                    ((nb >> 4) & 1) | ((nb >> 6) & 2) | ((nb >> 8) & 4) | ((nb >> 10) & 8) | (fl & 15);
                if (done == 15) {
                    c->fl = fl & ~15u;
                    continue;
                }
                int r0 = 0;
                // Run-length mode: nothing significant around and nothing coded yet (a
                // sample coded by this plane's significance pass has a significant
                // neighbour, so the word test covers the coded flags too).
                if ((nb & (CAUSAL ? kSigBitsCausal : kSigBits)) == 0) {
                    if (!mq_dec<true>(m, b.cx[MQ_RUN_CONTEXT])) continue;
                    int r = mq_uniform(m) << 1;
                    r |= mq_uniform(m);
                    uint32_t sg = decode_sign<T, CAUSAL>(b, m, nb, r);
                    mg[r] = value;
                    become_significant(c, nb, r, sg, b.stride);
                    r0 = r + 1;
                }
                switch (r0) {
                case 0: clean_row<T, CAUSAL>(b, m, c, nb, fl, mg, 0, value); [[fallthrough]];
                case 1: clean_row<T, CAUSAL>(b, m, c, nb, fl, mg, 1, value); [[fallthrough]];
                case 2: clean_row<T, CAUSAL>(b, m, c, nb, fl, mg, 2, value); [[fallthrough]];
                case 3: clean_row<T, CAUSAL>(b, m, c, nb, fl, mg, 3, value); break;
                default: break;
                }
            } else {
                for (int r = 0; r < rows; ++r) clean_row<T, CAUSAL>(b, m, c, nb, fl, mg, r, value);
            }
            if ((nb & kSigAll) == kSigAll) ++b.full[s];
            c->nb = nb;
            c->fl = fl & ~15u;
        }
    }
    bool ok = true;
    if (segmentation) {
        int symbol = mq_uniform(m) << 3;
        symbol |= mq_uniform(m) << 2;
        symbol |= mq_uniform(m) << 1;
        symbol |= mq_uniform(m);
        ok = symbol == 0xA;
    }
    std::memcpy(block.cx, b.cx, sizeof(b.cx));
    coder = m;
    return ok;
}

// ---- segments ----

using Piece = cb_piece;
using Segment = cb_segment;

// Codeword segment of pass k in the bypass style: passes 0-9 share the first MQ
// segment; from pass 10 on each significance and refinement pair shares a raw
// segment and each cleanup pass has an MQ segment.
int32_t bypass_segment(int32_t k)
{
    if (k < 10) return 0;
    int32_t c = (k - 10) / 3, t = (k - 10) % 3;
    return t == 2 ? 2 + 2 * c : 1 + 2 * c;
}

enum PassType { kCleanup, kSignificance, kRefinement };
// Pass 0 is a cleanup pass; then significance, refinement, cleanup for every plane.
inline PassType pass_type(int32_t k)
{
    if (k == 0) return kCleanup;
    int32_t t = (k - 1) % 3;
    return t == 0 ? kSignificance : t == 1 ? kRefinement : kCleanup;
}

void* grow(j2k_env* env, void*& block, size_t& size, size_t need)
{
    if (size < need) {
        if (block) SafeFreeInternal(env, block);
        block = nullptr;
        size = 0;
        block = SafeMallocInternal(env, need);
        size = need;
    }
    return block;
}

struct DecodeContext {
    const decode_job_t* job;
    int32_t N;       // coded bit-planes
    int32_t shift;   // ROI shift
    int32_t damage;  // 0, or the decoder status code of the damage found
    int32_t last_p;  // bit position of the pass that was taken back
    bool decoded;    // something was decoded
};

// Finds the segments, decodes the passes and returns through ctx what happened.
template <class T, class M>
void run_passes(DecodeContext& ctx, Block<T>& b, uint8_t* data, const std::vector<Segment>& segs,
                const std::vector<int32_t>& layer_of_pass, int32_t total_passes)
{
    const decode_job_t& job = *ctx.job;
    j2k_env* env = job.env;
    const channel_params* ch = job.channel;
    coding_params* params = job.params;
    const code_block_t* cb = job.block;
    const bool bypass = ch->bypass != 0;
    const bool causal = ch->vertically_causal != 0;
    const bool reset = ch->reset_contexts != 0;
    const bool segsym = ch->segmentation_symbols != 0;
    const bool precision_limit = ch->filter == 0 && params->fixed_point;
    const int32_t N = ctx.N, s = ctx.shift;
    const int32_t plane_limit = N > s ? s + 16 : 16;

    M m{};
    Raw rw{};
    int32_t seg_index = -1;  // segment the decoder reads
    bool raw_active = false;
    size_t next_seg = 0;
    uint8_t saved[2] = {0, 0};
    int32_t saved_at = -1;
    uint8_t empty[4];
    auto restore = [&]() {
        if (saved_at >= 0) {
            data[saved_at] = saved[0];
            data[saved_at + 1] = saved[1];
            saved_at = -1;
        }
    };

    std::memcpy(b.cx, INIT_DEC, sizeof(b.cx));
    int32_t layer_seen = -1;
    for (int32_t k = 0; k < total_passes; ++k) {
        const int32_t layer = layer_of_pass[k];
        if (layer != layer_seen) {
            j2k_poll_abort(env);
            layer_seen = layer;
        }
        const int32_t p = (3 * N - k) / 3;
        if (precision_limit && N - p + 1 > plane_limit) break;
        const PassType type = pass_type(k);
        const bool raw = bypass && k >= 10 && type != kCleanup;

        // The segment that holds pass k.
        while (next_seg < segs.size() && segs[next_seg].end_pass <= k) ++next_seg;
        int32_t want = (next_seg < segs.size() && segs[next_seg].first_pass <= k) ? static_cast<int32_t>(next_seg) : -1;
        if (want != seg_index || want == -1 || raw != raw_active) {
            restore();
            const uint8_t* start;
            int32_t length;
            uint8_t* writable;
            if (want >= 0) {
                const Segment& g = segs[want];
                writable = data + g.start;
                length = g.end - g.start;
                saved_at = g.end;
                saved[0] = data[g.end];
                saved[1] = data[g.end + 1];
            } else {
                writable = empty;
                length = 0;
            }
            start = writable;
            if (raw) {
                rw.p = start;
                rw.end = start + length;
                rw.c = 0;
                rw.ct = 0;
                rw.past_end = false;
                // Keep the terminator written for the damage test's sake.
                writable[length] = 0xFF;
                writable[length + 1] = 0xFF;
            } else {
                mq_decoder_t d;
                initializeArithDecoder(env, &d, writable, length);
                mq_begin(m, d);
            }
            seg_index = want;
            raw_active = raw;
            if (want == -1) seg_index = -2;  // an empty segment is never reused
        }

        bool ok = true;
        if (type == kCleanup) {
            ok = causal ? pass_cleanup<T, true>(b, m, p, segsym) : pass_cleanup<T, false>(b, m, p, segsym);
        } else if (type == kSignificance) {
            if (raw)
                causal ? pass_significance<T, true, true>(b, m, rw, p) : pass_significance<T, false, true>(b, m, rw, p);
            else
                causal ? pass_significance<T, true, false>(b, m, rw, p)
                       : pass_significance<T, false, false>(b, m, rw, p);
        } else {
            if (raw)
                causal ? pass_refinement<T, true, true>(b, m, rw, p) : pass_refinement<T, false, true>(b, m, rw, p);
            else
                causal ? pass_refinement<T, true, false>(b, m, rw, p) : pass_refinement<T, false, false>(b, m, rw, p);
        }
        ctx.decoded = true;

        // Damage: a wrong segmentation symbol, or a truncated contribution whose
        // decoder stands on the appended terminator.
        int32_t code = 0;
        if (!ok) {
            code = 2;
        } else if (layer >= 0 && cb->layers[layer].truncated) {
            if (raw ? rw.past_end : mq_past_end(m)) code = 1;
        }
        if (code) {
            if (params->error_handling == 1) {
                restore();
                ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
            }
            set_decoder_status(params, code);
            ctx.damage = code;
            ctx.last_p = p;
            break;
        }
        if (reset) std::memcpy(b.cx, INIT_DEC, sizeof(b.cx));
    }
    restore();
}

// Takes back bit-plane p: samples that became significant there return to 0, the
// others to their value before the plane.
template <class T> void take_back(Block<T>& b, int32_t p)
{
    const T fresh = static_cast<T>(T(3) << (p - 1));
    const T below = static_cast<T>(T(1) << (p - 1)), at = static_cast<T>(T(1) << p);
    for (int s = 0; s < b.S; ++s) {
        const Col* c = b.st + s * b.stride;
        T* mg = b.mag + static_cast<size_t>(s) * b.W * 4;
        for (int j = 0; j < b.W * 4; ++j) {
            // Only significant samples hold a magnitude.
            if (!((c[j >> 2].nb >> (3 * (j & 3) + 4)) & 1)) continue;
            const T v = mg[j];
            if (!v) continue;
            mg[j] = v == fresh ? 0 : static_cast<T>((v & ~below) | at);
        }
    }
}

// ---- reconstruction ----

// neg ? -x : x without a jump.
inline float with_sign(float x, uint32_t neg)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    bits ^= neg << 31;
    std::memcpy(&x, &bits, sizeof(x));
    return x;
}

template <class T, class Out, class F> void write_out(Block<T>& b, const decode_job_t& job, F value)
{
    const subband_t* band = job.band;
    const code_block_t* cb = job.block;
    Out** rows = reinterpret_cast<Out**>(job.channel->matrix);
    const ptrdiff_t cs = band->col_step;
    for (int rr = 0; rr < b.H; ++rr) {
        const int s = rr >> 2, r = rr & 3;
        const Col* c = b.st + s * b.stride;
        const T* mg = b.mag + static_cast<size_t>(s) * b.W * 4 + r;
        Out* out = rows[band->first_row + static_cast<ptrdiff_t>(band->row_step) * (cb->row_offset + rr)] +
                   band->first_col + cs * cb->column_offset;
        const int sb = kOwnSign[r], sig = 3 * r + 4;
        for (int j = 0; j < b.W; ++j) {
            // The magnitude words of samples that never became significant are not
            // cleared between blocks. Without jumps (the signs are as good as
            // random): value() gives 0 for v = 0, whose sign is dropped.
            const uint32_t nb = c[j].nb;
            const T v = mg[static_cast<size_t>(j) * 4] & (T(0) - static_cast<T>((nb >> sig) & 1));
            out[cs * j] = value(v, (nb >> sb) & static_cast<uint32_t>(v != 0));
        }
    }
}

template <class T> void reconstruct(Block<T>& b, const DecodeContext& ctx)
{
    const decode_job_t& job = *ctx.job;
    const channel_params* ch = job.channel;
    const subband_t* band = job.band;
    const int32_t s = ctx.shift, N = ctx.N;
    const T region =
        s > 0 && s + 1 < static_cast<int32_t>(sizeof(T) * 8) ? static_cast<T>(T(1) << (s + 1)) : static_cast<T>(~T(0));
    const int region_shift = s > 0 ? s : 0;
    if (ch->filter == 1) {
        auto magnitude = [=](T v) -> uint32_t {
            return static_cast<uint32_t>(s > 0 && v >= region ? v >> (region_shift + 1) : v >> 1);
        };
        if (ch->coeff16)
            write_out<T, int16_t>(b, job, [=](T v, uint32_t neg) {
                uint32_t mg = magnitude(v);
                return static_cast<int16_t>(static_cast<uint16_t>((mg ^ (0u - neg)) + neg));
            });
        else
            write_out<T, int32_t>(b, job, [=](T v, uint32_t neg) {
                uint32_t mg = magnitude(v);
                return static_cast<int32_t>((mg ^ (0u - neg)) + neg);
            });
        return;
    }
    if (job.params->fixed_point) {
        float f = band->step * band->weight * std::ldexp(1.0f, ch->fixed_exponent);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof(bits));
        const int e = static_cast<int>((bits >> 23) & 0xFF);
        const uint64_t mant = ((bits & 0x7FFFFF) + 0x800100u) >> 9;
        const int s2 = N > s ? s : 0;
        const int d = std::max(0, N - s2 - 15);
        const int P = 141 - (d + e);
        write_out<T, int16_t>(b, job, [=](T v, uint32_t neg) -> int16_t {
            if (!v) return 0;
            int sh = (s > 0 && v >= region) ? d + region_shift : d;
            uint64_t x = sh >= 64 ? 0 : static_cast<uint64_t>(v) >> sh;
            uint64_t t = x * mant;
            int64_t mg;
            if (P >= 64)
                mg = 0;
            else if (P >= 0)
                mg = static_cast<int64_t>(t >> P);
            else
                mg = 32768;
            if (mg > 32768) mg = 32768;
            int64_t out = neg ? -mg - 1 : mg;
            if (out > 32767) out = 32767;
            if (out < -32768) out = -32768;
            return static_cast<int16_t>(out);
        });
        return;
    }
    const float weight = band->weight != 0.0f ? band->weight : 1.0f;
    const float w = band->step / (2.0f * weight);
    const float* table = job.table;
    if (table && N + 1 <= 30 && (int64_t(1) << (N + 1)) <= job.table_entries) {
        write_out<T, float>(b, job, [=](T v, uint32_t neg) { return with_sign(table[static_cast<size_t>(v)], neg); });
        return;
    }
    write_out<T, float>(b, job, [=](T v, uint32_t neg) {
        float x = (s > 0 && v >= region) ? w * static_cast<float>(v >> region_shift) : w * static_cast<float>(v);
        return with_sign(x, neg);
    });
}

}  // namespace
}  // namespace qxj2k

namespace qxj2k {

namespace {

void fill_pieces(const decode_job_t& job, cb_decode_work* w, int32_t* total_passes)
{
    const code_block_t* cb = job.block;
    const channel_params* ch = job.channel;
    const int mode = ch->terminate_each_pass ? 1 : ch->bypass ? 3 : 2;
    auto& pieces = w->pieces;
    pieces.clear();
    int32_t K = 0;
    const int32_t L = job.params->layer_count;
    for (int32_t l = 0; l < L; ++l) {
        const cb_layer_t& ly = cb->layers[l];
        const int32_t avail = ly.data ? std::max(0, ly.bytes) : 0;
        const int32_t n = std::max(0, ly.passes);
        if (mode == 2) {
            if (avail > 0 || n > 0) pieces.push_back({l, ly.data, avail, K, n});
        } else {
            int32_t off = 0, k = K;
            for (int32_t idx = K + 1; idx <= K + n && idx < cb->num_passes && cb->passes; ++idx) {
                const pass_record_t& rec = cb->passes[idx];
                int32_t passes = mode == 1 ? 1 : rec.segment_passes;
                if (passes <= 0) continue;
                int32_t len = std::min(std::max(0, rec.bytes), avail - off);
                pieces.push_back({l, ly.data + off, len, k, passes});
                off += len;
                k += passes;
            }
        }
        K += n;
        if (K > 0x40000000) break;
    }
    *total_passes = K;
}

void fill_segments(const decode_job_t& job, cb_decode_work* w, int32_t total_passes)
{
    const channel_params* ch = job.channel;
    const int mode = ch->terminate_each_pass ? 1 : ch->bypass ? 3 : 2;
    auto& segs = w->segments;
    segs.clear();
    int32_t off = 0;
    int32_t current = -1;
    for (const Piece& pc : w->pieces) {
        int32_t id = mode == 2 ? 0 : mode == 1 ? pc.first_pass : bypass_segment(pc.first_pass);
        if (segs.empty() || id != current) {
            segs.push_back({off, off, pc.first_pass, pc.first_pass});
            current = id;
        }
        Segment& g = segs.back();
        g.end += pc.bytes;
        g.end_pass = std::max(g.end_pass, pc.first_pass + pc.passes);
        off += pc.bytes;
    }
    if (mode == 2 && !segs.empty()) {
        segs.resize(1);
        segs[0].first_pass = 0;
        segs[0].end_pass = total_passes;
    }
}

template <class T>
void decode_planes(const decode_job_t& job, cb_decode_work* w, DecodeContext& ctx, int32_t total_passes)
{
    j2k_env* env = job.env;
    code_block_t* cb = job.block;
    Block<T> b;
    b.W = cb->width;
    b.H = cb->height;
    b.S = (b.H + 3) / 4;
    b.stride = b.W + 2;
    const size_t cols = static_cast<size_t>(b.S + 2) * static_cast<size_t>(b.stride);
    const size_t state_bytes = cols * sizeof(Col) + static_cast<size_t>(b.S) * sizeof(int32_t);
    Col* state = static_cast<Col*>(grow(env, w->state, w->state_size, state_bytes));
    std::memset(state, 0, state_bytes);
    b.st = state + b.stride + 1;
    b.full = reinterpret_cast<int32_t*>(state + cols);
    const size_t samples = static_cast<size_t>(b.S) * b.W * 4;
    b.mag = static_cast<T*>(grow(env, w->magnitudes, w->magnitude_size, samples * sizeof(T)));
    const int32_t type = job.band->type;
    b.sig = type == BAND_HL ? HL_context_table : type == BAND_HH ? HH_context_table : LL_context_table;

    // Passes: K grows by every layer's passes; none at or beyond 3N - 2.
    const int32_t decodable = std::min(total_passes, 3 * ctx.N - 2);
    auto& layer_of_pass = w->layer_of_pass;
    layer_of_pass.assign(static_cast<size_t>(std::max(decodable, 0)), -1);
    int32_t K = 0;
    for (int32_t l = 0; l < job.params->layer_count && K < decodable; ++l) {
        int32_t n = std::max(0, cb->layers[l].passes);
        for (int32_t k = K; k < K + n && k < decodable; ++k) layer_of_pass[k] = l;
        K += n;
    }
    // Reading ahead changes no decision, only how far the reader stands; a block
    // whose data the codestream cut short needs the exact place (damage test).
    bool cut = false;
    for (int32_t l = 0; l < job.params->layer_count; ++l) cut |= cb->layers[l].truncated != 0;
    uint8_t* data = static_cast<uint8_t*>(w->data);
    if (cut)
        run_passes<T, MqLazy>(ctx, b, data, w->segments, layer_of_pass, decodable);
    else
        run_passes<T, MqAhead>(ctx, b, data, w->segments, layer_of_pass, decodable);
    if (ctx.damage) take_back<T>(b, ctx.last_p);
    reconstruct<T>(b, ctx);
}

// The passes are compiled twice: for any x86-64, and for processors with BMI1,
// BMI2 and LZCNT (Haswell, Excavator and later), where the renormalisation's
// leading-zero count and its shifts take one instruction each (shlx rather than a
// shift by CL, lzcnt rather than bsr and a subtraction); a lossless block decodes
// about 4 % faster. Everything a form calls is inlined into it, so that each is
// compiled for its processor; both give the same samples.
#if defined(__x86_64__) && defined(__GNUC__)
template <class T>
__attribute__((flatten)) void decode_planes_any(const decode_job_t& job, cb_decode_work* w, DecodeContext& ctx,
                                                int32_t total_passes)
{
    decode_planes<T>(job, w, ctx, total_passes);
}

template <class T>
__attribute__((flatten, target("bmi,bmi2,lzcnt"))) void decode_planes_bmi2(const decode_job_t& job, cb_decode_work* w,
                                                                           DecodeContext& ctx, int32_t total_passes)
{
    decode_planes<T>(job, w, ctx, total_passes);
}

template <class T>
void decode_planes_here(const decode_job_t& job, cb_decode_work* w, DecodeContext& ctx, int32_t total_passes)
{
    if (block_coding_uses_bmi2())
        decode_planes_bmi2<T>(job, w, ctx, total_passes);
    else
        decode_planes_any<T>(job, w, ctx, total_passes);
}
#else
template <class T>
void decode_planes_here(const decode_job_t& job, cb_decode_work* w, DecodeContext& ctx, int32_t total_passes)
{
    decode_planes<T>(job, w, ctx, total_passes);
}
#endif

}  // namespace

void release_decode_work(j2k_env* env, cb_decode_work* w)
{
    if (w->state) SafeFreeInternal(env, w->state);
    if (w->magnitudes) SafeFreeInternal(env, w->magnitudes);
    if (w->data) SafeFreeInternal(env, w->data);
    w->state = w->magnitudes = nullptr;
    w->data = nullptr;
    w->state_size = w->magnitude_size = w->data_size = 0;
}

namespace {

// Writes zeros over the block's area, unless the matrix was allocated cleared.
template <class E> void zero_rows(const decode_job_t& job)
{
    const subband_t* band = job.band;
    const code_block_t* cb = job.block;
    E** rows = reinterpret_cast<E**>(job.channel->matrix);
    const ptrdiff_t cs = band->col_step;
    for (int32_t r = 0; r < cb->height; ++r) {
        E* out = rows[band->first_row + static_cast<ptrdiff_t>(band->row_step) * (cb->row_offset + r)] +
                 (band->first_col + cs * cb->column_offset);
        if (cs == 1) {
            std::memset(out, 0, sizeof(E) * static_cast<size_t>(cb->width));
        } else {
            for (int32_t j = 0; j < cb->width; ++j) out[cs * j] = E(0);
        }
    }
}

void zero_area(const decode_job_t& job)
{
    if (job.channel->matrix_zeroed) return;
    const bool wide = job.channel->filter == 1 ? !job.channel->coeff16 : !job.params->fixed_point;
    if (wide)
        zero_rows<uint32_t>(job);
    else
        zero_rows<uint16_t>(job);
}

}  // namespace

void decode_codeblock(const decode_job_t& job)
{
    code_block_t* cb = job.block;
    if (cb->zero_bitplanes == -1) cb->zero_bitplanes = cb->bitplanes;
    if (!job.channel->matrix || cb->width <= 0 || cb->height <= 0) return;
    const int32_t N = cb->bitplanes - cb->zero_bitplanes;
    if (N < 1 || N > 62 || job.params->layer_count < 1 || !cb->layers) {
        zero_area(job);
        return;
    }
    int64_t total = 0;
    for (int32_t l = 0; l < job.params->layer_count; ++l) total += std::max(0, cb->layers[l].bytes);
    if (total == 0) {
        zero_area(job);
        return;
    }

    cb_decode_work own;
    cb_decode_work* w = job.work ? job.work : &own;
    struct Release {
        j2k_env* env;
        cb_decode_work* w;
        ~Release()
        {
            if (w) release_decode_work(env, w);
        }
    } release{job.env, job.work ? nullptr : &own};

    int32_t total_passes = 0;
    fill_pieces(job, w, &total_passes);
    fill_segments(job, w, total_passes);
    size_t bytes = 0;
    for (const Piece& pc : w->pieces) bytes += static_cast<size_t>(pc.bytes);
    uint8_t* data = static_cast<uint8_t*>(grow(job.env, w->data, w->data_size, bytes + 8));
    size_t off = 0;
    for (const Piece& pc : w->pieces) {
        if (pc.bytes > 0) std::memcpy(data + off, pc.src, static_cast<size_t>(pc.bytes));
        off += static_cast<size_t>(pc.bytes);
    }
    std::memset(data + off, 0, 8);

    DecodeContext ctx{&job, N, job.channel->roi_shift, 0, 0, false};
    if (N <= 30)
        decode_planes_here<uint32_t>(job, w, ctx, total_passes);
    else
        decode_planes_here<uint64_t>(job, w, ctx, total_passes);
}

void decode_one_codeblock(decode_job_t* job)
{
    j2k_env* env = job->env;
    int32_t* status = job->status;
    decode_job_t copy = *job;
    copy.work = nullptr;
    int st = j2k_capture_status([&] { decode_codeblock(copy); });
    SafeFreeInternal(env, job);
    if (st) {
        if (status)
            *status = st;
        else
            ErrorExit(env, st);
    }
}

void setup_next_decode_block(subband_t** cursor, int32_t* band_index, int32_t* block_index, float** tables,
                             subband_t** band_out, code_block_t** block_out, float** table_out)
{
    subband_t* b = *cursor;
    if (!b) {
        *band_out = nullptr;
        *block_out = nullptr;
        *table_out = nullptr;
        return;
    }
    if (*block_index < b->cb_count - 1) {
        ++*block_index;
    } else {
        do {
            b = b->next;
            ++*band_index;
        } while (b && b->cb_count <= 0);
        *cursor = b;
        *block_index = 0;
        if (!b) {
            *band_out = nullptr;
            *block_out = nullptr;
            *table_out = nullptr;
            return;
        }
    }
    *band_out = b;
    *block_out = &b->code_blocks[*block_index];
    *table_out = tables ? tables[*band_index] : nullptr;
}

float* build_dequantisation_table(j2k_env* env, const subband_t* band, int roi_shift, int32_t* entries)
{
    *entries = 0;
    int32_t a = 0;
    for (int32_t i = 0; i < band->cb_count; ++i) {
        const code_block_t& cb = band->code_blocks[i];
        int32_t zero = cb.zero_bitplanes == -1 ? cb.bitplanes : cb.zero_bitplanes;
        a = std::max(a, cb.bitplanes - zero + 1);
    }
    if (a < 1 || a > 9) return nullptr;
    const int32_t n = 1 << a;
    auto* t = static_cast<float*>(SafeMallocInternal(env, static_cast<size_t>(n) * sizeof(float)));
    const float weight = band->weight != 0.0f ? band->weight : 1.0f;
    const float w = band->step / (2.0f * weight);
    t[0] = 0.0f;
    for (int32_t v = 1; v < n; ++v) {
        bool region = roi_shift > 0 && roi_shift < a && v >= (1 << (roi_shift + 1));
        t[v] = w * static_cast<float>(region ? v >> roi_shift : v);
    }
    *entries = n;
    return t;
}

}  // namespace qxj2k
