/*
 * Partitions each band of the current tile into code-blocks and its resolution into precincts,
 * then files every block in its precinct's list, and releases those records again.
 * code_block_geometry derives the whole layout from the tile origin, subsampling, precinct
 * exponents and nominal block size; setup_band turns that layout into the code-block array and
 * into one zero-filled allocation holding the precinct array followed by every precinct's list.
 * Each setup and cleanup function walks a channel's band list starting after its head element. A
 * process-wide flag decides whether block coding uses its BMI2 form.
 */
#include "j2k/core/CodeBlocks.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/CpuFeatures.h"
#include "j2k/core/Transform.h"

namespace qxj2k {

namespace {

// Rounds toward minus infinity for positive b: floor_div(-3, 2) = -((3 + 1) / 2) = -2, where plain
// division would give -1. ceil_div follows by negation: ceil_div(-3, 2) = -floor_div(3, 2) = -1.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// Clearing the pointer after the free lets a second cleanup of the same block pass over it.
template <class T> void free_and_clear(j2k_env* env, T*& p)
{
    if (p) SafeFreeInternal(env, p);
    p = nullptr;
}

// Partition of one axis of a band into code-blocks anchored at multiples of size.
struct Axis {
    int64_t first;  // size of the first block
    int64_t count;  // blocks along the axis
};

// The first block ends at the next multiple of size past the band origin, and the rest are
// full-size apart from a clipped last one. Example: origin 5, size 4, band 10 wide gives mod 1,
// first 3, count ceil(7 / 4) + 1 = 3, so widths 3, 4, 3. An empty band gives first 0 and count 0.
// The double modulo keeps mod in [0, size) for negative origins.
Axis partition(int64_t band_origin, int64_t band_size, int64_t size)
{
    int64_t mod = ((band_origin % size) + size) % size;
    int64_t first = std::min(band_size, size - mod);
    if (first < 1) return {first, 0};
    return {first, ceil_div(band_size - first, size) + 1};
}

}  // namespace

band_geometry code_block_geometry(const coding_params* p, const channel_params* c, const subband_t* b)
{
    band_geometry g;
    // A subsampling factor of 0 is treated as 1.
    const int64_t xs = static_cast<int64_t>(c->x_subsampling ? c->x_subsampling : 1);
    const int64_t ys = static_cast<int64_t>(c->y_subsampling ? c->y_subsampling : 1);
    const int64_t tx0 = static_cast<int64_t>(p->tile_x_origin), ty0 = static_cast<int64_t>(p->tile_y_origin);
    // 1. Tile-channel rectangle (B-12).
    int64_t tcx0 = ceil_div(tx0, xs), tcx1 = ceil_div(tx0 + static_cast<int64_t>(p->cur_tile_width), xs);
    int64_t tcy0 = ceil_div(ty0, ys), tcy1 = ceil_div(ty0 + static_cast<int64_t>(p->cur_tile_height), ys);
    // 2. Resolution, precinct exponents and band offsets.
    g.ll = b->type == BAND_LL;
    const int L = b->level;
    // An LL band at level L belongs to resolution levels - L, while other bands at level L belong
    // to the next finer one. v is the number of halvings from the tile-channel to that resolution.
    const int r = g.ll ? c->levels - L : c->levels - L + 1;
    g.ppx = c->precinct_x_exp[r];
    g.ppy = c->precinct_y_exp[r];
    const int v = g.ll ? L : L - 1;
    g.xob = (b->type == BAND_HL || b->type == BAND_HH) ? 1 : 0;
    g.yob = (b->type == BAND_LH || b->type == BAND_HH) ? 1 : 0;
    // 3. Resolution rectangle and precinct grid (B-16).
    g.trx0 = ceil_div(tcx0, int64_t(1) << v);
    int64_t trx1 = ceil_div(tcx1, int64_t(1) << v);
    g.try0 = ceil_div(tcy0, int64_t(1) << v);
    int64_t try1 = ceil_div(tcy1, int64_t(1) << v);
    g.E = floor_div(g.trx0, int64_t(1) << g.ppx);
    g.K = floor_div(g.try0, int64_t(1) << g.ppy);
    // An empty resolution rectangle has no precincts, even though E and K are still set.
    g.prec_across = g.trx0 == trx1 ? 0 : ceil_div(trx1, int64_t(1) << g.ppx) - g.E;
    g.prec_down = g.try0 == try1 ? 0 : ceil_div(try1, int64_t(1) << g.ppy) - g.K;
    // 4. Band origin (B-15).
    int64_t half = L > 0 ? (int64_t(1) << (L - 1)) : 0;
    g.tbx0 = floor_div(tcx0 + (int64_t(1) << L) - 1 - g.xob * half, int64_t(1) << L);
    g.tby0 = floor_div(tcy0 + (int64_t(1) << L) - 1 - g.yob * half, int64_t(1) << L);
    // 5. Nominal code-block size (B-17, B-18): small precincts shrink the blocks.
    int ppx_band = g.ll ? g.ppx : std::max(0, g.ppx - 1);
    int ppy_band = g.ll ? g.ppy : std::max(0, g.ppy - 1);
    g.O = int64_t(1) << std::min<int>(c->cb_width_exp, ppx_band);
    g.U = int64_t(1) << std::min<int>(c->cb_height_exp, ppy_band);
    // 6. Partition.
    Axis cols = partition(g.tbx0, b->width, g.O), rows = partition(g.tby0, b->height, g.U);
    // Both counts are zeroed so that an empty axis leaves cb_count at 0.
    if (cols.count == 0 || rows.count == 0) cols.count = rows.count = 0;
    g.first_col = cols.first;
    g.first_row = rows.first;
    g.cb_across = cols.count;
    g.cb_down = rows.count;
    // 8. List capacity of every precinct. The blocks' grid (anchored at multiples of
    // O and U) refines the precincts' (multiples of 2^PPx' and 2^PPy' on the band), so
    // one precinct holds at most 2^PPx' / O blocks across and 2^PPy' / U down, and
    // never more than the band has. (Room for a whole band row in every precinct
    // made the lists grow with the square of the precinct count: 2 GB for 256 x 256
    // samples in 2 x 2 precincts.)
    g.cap_across = std::min<int64_t>(cols.count, (int64_t(1) << ppx_band) / g.O);
    g.cap_down = std::min<int64_t>(rows.count, (int64_t(1) << ppy_band) / g.U);
    g.list_capacity = g.cap_across * g.cap_down;
    return g;
}

namespace {

void setup_band(j2k_env* env, coding_params* p, channel_params* c, subband_t* b, int keep)
{
    const band_geometry g = code_block_geometry(p, c, b);
    const bool ll = g.ll;
    const int ppx = g.ppx, ppy = g.ppy, xob = g.xob, yob = g.yob;
    const int64_t trx0 = g.trx0, try0 = g.try0, E = g.E, K = g.K, tbx0 = g.tbx0, tby0 = g.tby0, O = g.O, U = g.U;
    const int64_t prec_across = g.prec_across, prec_down = g.prec_down;
    const Axis cols{g.first_col, g.cb_across}, rows{g.first_row, g.cb_down};
    // 7. Arrays.
    b->cb_across = static_cast<int32_t>(cols.count);
    b->cb_down = static_cast<int32_t>(rows.count);
    b->cb_count = b->cb_across * b->cb_down;
    // With keep, the existing array is reused and every block's geometry fields are overwritten
    // below.
    if (b->cb_count >= 1 && !keep)
        b->code_blocks =
            static_cast<code_block_t*>(tile_calloc(env, p, static_cast<size_t>(b->cb_count) * sizeof(code_block_t)));
    b->prec_across = static_cast<int32_t>(prec_across);
    b->prec_down = static_cast<int32_t>(prec_down);
    b->prec_count = b->prec_across * b->prec_down;
    // 8. The precinct array and every list lie in one zero-filled block (the array
    // first), released as the array.
    const int64_t capacity = g.list_capacity;
    b->precincts = nullptr;
    if (b->prec_count >= 1) {
        const size_t count = static_cast<size_t>(b->prec_count);
        const size_t list = capacity >= 1 ? static_cast<size_t>(capacity) : 0;
        // Exits with a memory error when the list entries plus the array would overflow size_t.
        if (list && count > (SIZE_MAX / sizeof(code_block_t*) - count) / list) ErrorExit(env, QX_J2K_E_MEMORY);
        auto* block = static_cast<unsigned char*>(
            tile_calloc(env, p, count * sizeof(precinct_blocks_t) + count * list * sizeof(code_block_t*)));
        b->precincts = reinterpret_cast<precinct_blocks_t*>(block);
        auto** lists = reinterpret_cast<code_block_t**>(block + count * sizeof(precinct_blocks_t));
        // With capacity 0 the list pointers stay null; any block routed to such a precinct then
        // fails the check in the loop below.
        if (list)
            for (size_t k = 0; k < count; ++k) b->precincts[k].blocks = lists + k * list;
    }
    // 9-10. Blocks and their precincts.
    int64_t ax = trx0 + (xob ^ (trx0 & 1)), ay = try0 + (yob ^ (try0 & 1));
    for (int64_t j = 0; j < rows.count; ++j)
        for (int64_t i = 0; i < cols.count; ++i) {
            code_block_t* cb = &b->code_blocks[j * cols.count + i];
            // Rows after the first start at multiples of U from the end of the first row, and the
            // last row is clipped to the band height.
            cb->row_offset = static_cast<int32_t>(j == 0 ? 0 : rows.first + (j - 1) * U);
            cb->height = static_cast<int32_t>(j == 0 ? rows.first : std::min<int64_t>(U, b->height - cb->row_offset));
            cb->column_offset = static_cast<int32_t>(i == 0 ? 0 : cols.first + (i - 1) * O);
            cb->width = static_cast<int32_t>(i == 0 ? cols.first : std::min<int64_t>(O, b->width - cb->column_offset));
            int64_t px, py;
            if (ll) {
                px = floor_div(cb->column_offset + trx0, int64_t(1) << ppx) - E;
                py = floor_div(cb->row_offset + try0, int64_t(1) << ppy) - K;
            } else {
                px = floor_div(ax + 2 * int64_t(cb->column_offset), int64_t(1) << ppx) - E;
                py = floor_div(ay + 2 * int64_t(cb->row_offset), int64_t(1) << ppy) - K;
            }
            // A block that falls outside the precinct grid, or a list that is already full, ends
            // the call with an internal error instead of writing out of range.
            if (px < 0 || py < 0 || px >= prec_across || py >= prec_down) ErrorExit(env, QX_J2K_E_INTERNAL);
            cb->precinct_index = static_cast<int32_t>(py * prec_across + px);
            precinct_blocks_t* pr = &b->precincts[cb->precinct_index];
            if (pr->block_count >= capacity) ErrorExit(env, QX_J2K_E_INTERNAL);
            // Blocks go in row-major order, so each list holds block rows from the top, left to
            // right.
            pr->blocks[pr->block_count++] = cb;
        }
    // 11. Blocks across and down of each precinct.
    for (int32_t k = 0; k < b->prec_count; ++k) {
        precinct_blocks_t* pr = &b->precincts[k];
        if (pr->block_count == 0) {
            pr->blocks_wide = pr->blocks_high = 0;
            continue;
        }
        const code_block_t* first = pr->blocks[0];
        const code_block_t* last = pr->blocks[pr->block_count - 1];
        // head is the width from the first block's column to the next multiple of O. Each further
        // O-wide column past head adds one. Example: O = 32, band position 40 gives head 24; a
        // span of 56 then yields (31 + 32) / 32 + 1 = 2 blocks wide.
        int64_t span = last->column_offset + last->width - first->column_offset;
        int64_t head = O - ((tbx0 + first->column_offset) % O + O) % O;
        pr->blocks_wide = static_cast<int32_t>((O - 1 + std::max<int64_t>(0, span - head)) / O + 1);
        span = last->row_offset + last->height - first->row_offset;
        head = U - ((tby0 + first->row_offset) % U + U) % U;
        pr->blocks_high = static_cast<int32_t>((U - 1 + std::max<int64_t>(0, span - head)) / U + 1);
    }
}

}  // namespace

void setup_channel_code_blocks(j2k_env* env, coding_params* p, channel_params* c, int keep_blocks)
{
    if (!c->subbands) return;
    for (subband_t* b = c->subbands->next; b; b = b->next) setup_band(env, p, c, b, keep_blocks);
}

void setup_code_blocks(j2k_env* env, coding_params* p, int keep_blocks)
{
    for (int ci = 0; ci < p->channel_count; ++ci) setup_channel_code_blocks(env, p, &p->channels[ci], keep_blocks);
}

void cleanup_precincts(j2k_env* env, coding_params* p)
{
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        if (!c->subbands) continue;
        for (subband_t* b = c->subbands->next; b; b = b->next) {
            // Freeing the array also frees the lists, because they share its allocation.
            tile_free(env, p, b->precincts);  // with the lists
            b->precincts = nullptr;
        }
    }
}

void release_channel_code_block_arrays(j2k_env* env, coding_params* p, channel_params* c)
{
    if (!c->subbands) return;
    for (subband_t* b = c->subbands->next; b; b = b->next) {
        tile_free(env, p, b->code_blocks);
        b->code_blocks = nullptr;
    }
}

void release_code_block_arrays(j2k_env* env, coding_params* p)
{
    for (int ci = 0; p->channels && ci < p->channel_count; ++ci)
        release_channel_code_block_arrays(env, p, &p->channels[ci]);
}

void cleanup_channel_code_blocks(j2k_env* env, coding_params* p, channel_params* c)
{
    if (!c->subbands) return;
    for (subband_t* b = c->subbands->next; b; b = b->next) {
        if (b->code_blocks)
            for (int32_t k = 0; k < b->cb_count; ++k) {
                code_block_t* cb = &b->code_blocks[k];
                // Pass and layer records go back to tile memory, while the codeword, work and
                // pass-state buffers go through SafeFreeInternal.
                tile_free(env, p, cb->passes);
                cb->passes = nullptr;
                free_and_clear(env, cb->data);
                tile_free(env, p, cb->layers);
                cb->layers = nullptr;
                free_and_clear(env, cb->work);
                free_and_clear(env, cb->pass_states);
            }
        tile_free(env, p, b->precincts);  // with the lists
        b->precincts = nullptr;
    }
}

void cleanup_code_blocks(j2k_env* env, coding_params* p)
{
    for (int ci = 0; ci < p->channel_count; ++ci) cleanup_channel_code_blocks(env, p, &p->channels[ci]);
}

namespace {

// A relaxed atomic is used because the flag only selects between two forms that produce the same
// output.
std::atomic<bool> g_portable_block_coding{false};

}  // namespace

bool block_coding_uses_bmi2()
{
#if defined(__x86_64__) && defined(__GNUC__)
    // The BMI2 form runs only in x86-64 GCC-compatible builds, only when the processor reports
    // BMI2 and LZCNT, and only when the portable form has not been requested.
    return Quelix::CpuHasBmi2AndLzcnt() && !g_portable_block_coding.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void set_portable_block_coding(bool portable) { g_portable_block_coding.store(portable); }

}  // namespace qxj2k
