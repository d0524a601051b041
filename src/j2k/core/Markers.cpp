/*
 * Writes and reads the marker segments of JPEG 2000 main and tile headers, and keeps the per-scope
 * entry lists in coding_params. On the encoder side, push_minimal_COx_set and push_minimal_QCx_set
 * group components with equal settings, so each scope needs one default entry plus per-component
 * entries only for the rest. write_COx_markers and write_quantization_headers then emit exactly
 * that scope's entries, and the length_* functions predict their byte counts. The TLM segments are
 * written with the main header and overwritten in place by rewrite_TLM_markers once the tile
 * lengths are known. On the decoder side, every read_* opens its segment with a bounds-checked
 * length, validates each field, pushes a new entry, and stops through ErrorExit on malformed or
 * unsupported input.
 */
#include "j2k/core/Markers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "j2k/core/Overrides.h"
#include "j2k/core/Transform.h"

namespace qxj2k {

namespace {

// Nulls the pointer after freeing it, so an entry whose arrays were never allocated can go through
// the same free path.
template <class T> void free_if(j2k_env* env, T*& p)
{
    if (p) SafeFreeInternal(env, p);
    p = nullptr;
}

// Marker fields are big-endian: put16 and put32 emit the high part first.
void put8(bytestream* s, uint32_t v) { bytestream_write_byte(s, static_cast<uint8_t>(v)); }
void put16(bytestream* s, uint32_t v)
{
    put8(s, v >> 8);
    put8(s, v);
}
void put32(bytestream* s, uint32_t v)
{
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
}
// Component index of COC, QCC, RGN: 8 bits, 16 when there are more than 256.
void put_component(bytestream* s, int32_t channels, int32_t c)
{
    if (channels > 256)
        put16(s, static_cast<uint32_t>(c));
    else
        put8(s, static_cast<uint32_t>(c));
}

// Precinct exponent 15 is what read_SPcox fills in when no precinct bytes are present. Any other
// exponent forces the COD/COC to carry one byte per resolution, that is levels + 1 bytes.
bool user_precincts(const coding_style_entry* e)
{
    for (int r = 0; r <= e->levels; ++r)
        if (e->precinct_widths[r] != 15 || e->precinct_heights[r] != 15) return true;
    return false;
}

uint8_t style_byte(const coding_style_entry* e)
{
    // Bits 0-5 in this order; read_SPcox decodes the same bit positions.
    return static_cast<uint8_t>((e->bypass ? 1 : 0) | (e->reset_contexts ? 2 : 0) | (e->terminate_each_pass ? 4 : 0) |
                                (e->vertically_causal ? 8 : 0) | (e->predictable_termination ? 16 : 0) |
                                (e->segmentation_symbols ? 32 : 0));
}

void write_SPcox(bytestream* s, const coding_style_entry* e, bool precincts)
{
    put8(s, e->levels);
    // Code-block exponents are stored minus 2, and read_SPcox adds the 2 back.
    put8(s, static_cast<uint32_t>(e->xcb - 2));
    put8(s, static_cast<uint32_t>(e->ycb - 2));
    put8(s, style_byte(e));
    put8(s, e->transform);
    if (precincts)
        for (int r = 0; r <= e->levels; ++r)
            put8(s, static_cast<uint32_t>((e->precinct_heights[r] << 4) | (e->precinct_widths[r] & 0x0F)));
}

void write_COD(bytestream* s, const coding_style_entry* e)
{
    bool up = user_precincts(e);
    put16(s, J2K_COD);
    // Lcod is 12 plus one byte per resolution when precincts are listed. length_COx_markers adds
    // the 2 marker bytes to get 14.
    put16(s, 12 + (up ? e->levels + 1u : 0u));
    // Scod: bit 0 for listed precincts, bit 1 for SOP, bit 2 for EPH. read_COx_marker rejects any
    // higher bit.
    put8(s, (up ? 1u : 0u) | (e->sop ? 2u : 0u) | (e->eph ? 4u : 0u));
    put8(s, e->progression);
    put16(s, e->layers);
    // The byte is 4 for the wavelet-based component transform, or 0/1 for the colour transform.
    // These are the three values read_COx_marker accepts.
    put8(s, e->transform_kind ? e->transform_kind : e->colour_transform);
    write_SPcox(s, e, up);
}

void write_COC(bytestream* s, const coding_style_entry* e, int32_t channels)
{
    bool up = user_precincts(e);
    put16(s, J2K_COC);
    // Lcoc is 9, or 10 when the component index takes 16 bits, plus the precinct bytes.
    put16(s, (channels > 256 ? 10u : 9u) + (up ? e->levels + 1u : 0u));
    put_component(s, channels, e->component);
    put8(s, up ? 1u : 0u);
    write_SPcox(s, e, up);
}

uint32_t quant_body_length(const quantization_entry* e)
{
    // Style 0 takes one byte per band, style 1 a single 16-bit value, and style 2 two bytes per
    // band.
    if (e->style == 0) return static_cast<uint32_t>(e->count);
    if (e->style == 1) return 2;
    return static_cast<uint32_t>(2 * e->count);
}

void write_QCx(bytestream* s, const quantization_entry* e, int32_t channels)
{
    bool qcc = e->component >= 0;
    // An entry with a component index is a QCC and carries an extra 1- or 2-byte index. A QCD has
    // none.
    uint32_t extra = qcc ? (channels > 256 ? 2u : 1u) : 0u;
    put16(s, qcc ? J2K_QCC : J2K_QCD);
    put16(s, 3 + extra + quant_body_length(e));
    if (qcc) put_component(s, channels, e->component);
    // The guard bits take the top three bits of Sqcx and the style the low five, matching sq >> 5
    // and sq & 0x1F on read.
    put8(s, static_cast<uint32_t>(e->guard_bits) * 32 + static_cast<uint32_t>(e->style));
    // Style 1 writes only the first exponent/mantissa pair, in line with quant_body_length's 2
    // bytes.
    uint64_t n = e->style == 1 ? 1 : e->count;
    for (uint64_t k = 0; k < n; ++k) {
        if (e->style == 0)
            put8(s, static_cast<uint32_t>(e->exponents[k]) << 3);
        else
            put16(s, (static_cast<uint32_t>(e->exponents[k]) << 11) | (e->mantissas[k] & 0x7FF));
    }
}

// ---- smallest sets ----

coding_style_entry make_coding_style(const coding_params* p, const channel_params* c)
{
    coding_style_entry e{};
    e.sop = p->sop;
    e.eph = p->eph;
    e.progression = p->progression_order;
    e.layers = p->layer_count;
    e.colour_transform = p->colour_transform;
    e.transform_kind = p->mct_kind;
    e.terminate_each_pass = c->terminate_each_pass;
    e.predictable_termination = c->predictable_termination;
    e.reset_contexts = c->reset_contexts;
    e.levels = c->levels;
    e.vertically_causal = c->vertically_causal;
    e.bypass = c->bypass;
    e.xcb = c->cb_width_exp;
    e.ycb = c->cb_height_exp;
    e.segmentation_symbols = c->segmentation_symbols;
    e.transform = c->filter;
    // The precinct arrays are the channel's own. push_coding_style copies them before an entry is
    // listed.
    e.precinct_widths = c->precinct_x_exp;
    e.precinct_heights = c->precinct_y_exp;
    return e;
}

// Component-level fields equal (COD/COC values of ISO/IEC 15444-1 A.6.1 and A.6.2).
bool same_component_style(const coding_style_entry& a, const coding_style_entry& b)
{
    // levels is compared first, so the memcmp lengths below are the same for both entries.
    if (a.transform != b.transform || a.levels != b.levels || a.xcb != b.xcb || a.ycb != b.ycb ||
        a.bypass != b.bypass || a.reset_contexts != b.reset_contexts ||
        a.terminate_each_pass != b.terminate_each_pass || a.vertically_causal != b.vertically_causal ||
        a.predictable_termination != b.predictable_termination || a.segmentation_symbols != b.segmentation_symbols)
        return false;
    return std::memcmp(a.precinct_widths, b.precinct_widths, a.levels + 1u) == 0 &&
           std::memcmp(a.precinct_heights, b.precinct_heights, a.levels + 1u) == 0;
}

void push_coding_style(j2k_env* env, coding_params* p, const coding_style_entry& v, int32_t tile, int32_t component)
{
    auto* e = static_cast<coding_style_entry*>(SafeCallocInternal(env, sizeof(coding_style_entry)));
    *e = v;
    e->next = nullptr;
    e->tile = tile;
    e->component = component;
    // The entry owns fresh precinct arrays, which free_coding_style_list later frees.
    e->precinct_widths = static_cast<uint8_t*>(SafeMallocInternal(env, v.levels + 1u));
    e->precinct_heights = static_cast<uint8_t*>(SafeMallocInternal(env, v.levels + 1u));
    std::memcpy(e->precinct_widths, v.precinct_widths, v.levels + 1u);
    std::memcpy(e->precinct_heights, v.precinct_heights, v.levels + 1u);
    push_marker_entry(&p->coding_styles, e);
}

// Groups of components: every component not yet grouped opens a group and takes
// in every later ungrouped component that `same` accepts. Returns the members of
// the largest group (the first opened on a tie).
template <class Same> std::vector<int> largest_group(int n, Same same)
{
    // Each later component is compared only with the group's opener, so `same` need not be
    // transitive. For example, with n = 4 and only same(0, 2) true, the groups are {0, 2}, {1},
    // {3}, and {0, 2} is returned.
    std::vector<int> group_of(n, -1);
    std::vector<std::vector<int>> groups;
    for (int c = 0; c < n; ++c) {
        if (group_of[c] >= 0) continue;
        group_of[c] = static_cast<int>(groups.size());
        groups.push_back({c});
        for (int d = c + 1; d < n; ++d)
            if (group_of[d] < 0 && same(c, d)) {
                group_of[d] = group_of[c];
                groups.back().push_back(d);
            }
    }
    // The strict > keeps the earliest group on a tie.
    size_t best = 0;
    for (size_t g = 1; g < groups.size(); ++g)
        if (groups[g].size() > groups[best].size()) best = g;
    return groups.empty() ? std::vector<int>() : groups[best];
}

// Quantization values a channel of the current tile would be written with.
struct QuantValues {
    int32_t style;
    uint8_t guard;
    float scale;
    std::vector<uint16_t> exponents, mantissas;
};

// Collects the band values from the LL record backwards, stopping at the BAND_HEAD record. Style 1
// keeps only the LL value.
QuantValues quant_values(const channel_params* c)
{
    QuantValues q;
    q.style = c->quant_style;
    q.guard = c->guard_bits;
    q.scale = c->binwidth_scale;
    const subband_t* b = c->subbands;
    while (b && b->next) b = b->next;  // LL, the last record
    // The exponent list follows the band order from LL onwards. This is the order write_QCx emits
    // and the order a member with fewer levels reads as a prefix.
    for (; b && b->type != BAND_HEAD; b = b->prev) {
        q.exponents.push_back(static_cast<uint16_t>(b->exponent));
        q.mantissas.push_back(static_cast<uint16_t>(b->mantissa));
        if (q.style == 1) break;
    }
    return q;
}

// b can use the values of a: same style and guard bits; for no quantization b's
// exponents are a prefix of a's (a member with fewer levels reads the first
// entries), otherwise the same values.
bool quant_covers(const QuantValues& a, const QuantValues& b)
{
    // The check is not symmetric for style 0: quant_covers(a, b) can hold while quant_covers(b, a)
    // does not. Callers that only need a match try both orders.
    if (a.style != b.style || a.guard != b.guard) return false;
    if (a.style == 0)
        return b.exponents.size() <= a.exponents.size() &&
               std::equal(b.exponents.begin(), b.exponents.end(), a.exponents.begin());
    return a.exponents == b.exponents && a.mantissas == b.mantissas;
}

// The entry's step_scale is not part of the comparison; quant_covers ignores the scale too.
bool entry_covers(const quantization_entry* e, const QuantValues& b)
{
    QuantValues a;
    a.style = e->style;
    a.guard = e->guard_bits;
    a.exponents.assign(e->exponents, e->exponents + e->count);
    a.mantissas.assign(e->mantissas, e->mantissas + e->count);
    return quant_covers(a, b);
}

void push_quantization(j2k_env* env, coding_params* p, const QuantValues& v, int32_t tile, int32_t component)
{
    auto* e = static_cast<quantization_entry*>(SafeCallocInternal(env, sizeof(quantization_entry)));
    e->tile = tile;
    e->component = component;
    e->style = v.style;
    e->guard_bits = v.guard;
    e->step_scale = v.scale;
    e->count = v.exponents.size();
    // A channel without bands would produce a marker with no body, which read_QCD_marker rejects.
    // It is stopped here as an internal error.
    if (e->count == 0) ErrorExit(env, QX_J2K_E_INTERNAL);
    e->exponents = static_cast<uint16_t*>(SafeMallocInternal(env, e->count * 2));
    e->mantissas = static_cast<uint16_t*>(SafeMallocInternal(env, e->count * 2));
    std::memcpy(e->exponents, v.exponents.data(), e->count * 2);
    std::memcpy(e->mantissas, v.mantissas.data(), e->count * 2);
    push_marker_entry(&p->quantizations, e);
}

coding_style_entry* main_default_style(j2k_env* env, coding_params* p)
{
    // select_marker_entry can hand back an entry of another scope, so the tile and component are
    // checked. If no main-header COD exists yet, it is built and selected again.
    coding_style_entry* d = select_marker_entry(p->coding_styles, -1, -1);
    if (!d || d->tile != -1 || d->component != -1) {
        push_minimal_COx_set(env, p, -1);
        d = select_marker_entry(p->coding_styles, -1, -1);
    }
    if (!d || d->tile != -1 || d->component != -1) ErrorExit(env, QX_J2K_E_INTERNAL);
    return d;
}

}  // namespace

// ---- capabilities ----

uint16_t rsiz_from_capabilities(int capability, bool mct)
{
    // An MCT codestream is written as 0x8100, the only Part 2 value rsiz_capabilities accepts.
    // Otherwise only the low two capability bits are kept.
    return mct ? 0x8100 : static_cast<uint16_t>(capability & 3);
}

bool rsiz_capabilities(uint16_t rsiz, int* capability, bool* mct)
{
    // Values 0, 1 and 2 map directly to the capability.
    if (rsiz < 3) {
        *capability = rsiz;
        *mct = false;
        return true;
    }
    // The other profiles of ISO/IEC 15444-1 (digital cinema, long-term storage,
    // broadcast, IMF) only restrict a plain codestream: decoded as capability 0.
    // Bit 15 (ISO/IEC 15444-2 extensions) and bit 14 (high-throughput blocks)
    // ask for coding tools that are not here.
    if ((rsiz & 0xC000) == 0) {
        *capability = 0;
        *mct = false;
        return true;
    }
    // Only the exact value 0x8100 passes. Any other value with bit 15 or 14 set is refused by the
    // return below.
    if (rsiz == 0x8100) {
        *capability = 0;
        *mct = true;
        return true;
    }
    return false;
}

// ---- lists ----

void free_coding_style_list(j2k_env* env, coding_style_entry** head)
{
    // Each entry is unlinked before it is freed, so *head is null when the loop ends.
    while (*head) {
        coding_style_entry* e = *head;
        *head = e->next;
        free_if(env, e->precinct_widths);
        free_if(env, e->precinct_heights);
        SafeFreeInternal(env, e);
    }
}

void free_quantization_list(j2k_env* env, quantization_entry** head)
{
    while (*head) {
        quantization_entry* e = *head;
        *head = e->next;
        free_if(env, e->exponents);
        free_if(env, e->mantissas);
        SafeFreeInternal(env, e);
    }
}

void free_roi_shift_list(j2k_env* env, roi_shift_entry** head)
{
    while (*head) {
        roi_shift_entry* e = *head;
        *head = e->next;
        SafeFreeInternal(env, e);
    }
}

void free_progression_change_list(j2k_env* env, progression_change_list** head)
{
    while (*head) {
        progression_change_list* e = *head;
        *head = e->next;
        free_if(env, e->entries);
        SafeFreeInternal(env, e);
    }
}

void free_packed_header_list(j2k_env* env, packed_header_segment** head)
{
    while (*head) {
        packed_header_segment* e = *head;
        *head = e->next;
        SafeFreeInternal(env, e);
    }
}

void free_packet_length_list(j2k_env* env, packet_length_segment** head)
{
    while (*head) {
        packet_length_segment* e = *head;
        *head = e->next;
        free_if(env, e->bytes);
        SafeFreeInternal(env, e);
    }
}

namespace {
template <class Entry, class Release> void remove_scope(j2k_env* env, Entry** head, int32_t tile, Release release)
{
    // Walking through the link pointers lets the head and inner entries be removed the same way.
    Entry** at = head;
    while (*at) {
        if ((*at)->tile == tile) {
            Entry* e = *at;
            *at = e->next;
            // The removed entry is cut off from the rest, so the list-freeing function frees only
            // this one entry.
            e->next = nullptr;
            release(env, &e);
        } else {
            at = &(*at)->next;
        }
    }
}
}  // namespace

void remove_scope_coding_styles(j2k_env* env, coding_style_entry** head, int32_t tile)
{
    remove_scope(env, head, tile, free_coding_style_list);
}
void remove_scope_quantizations(j2k_env* env, quantization_entry** head, int32_t tile)
{
    remove_scope(env, head, tile, free_quantization_list);
}
void remove_scope_roi_shifts(j2k_env* env, roi_shift_entry** head, int32_t tile)
{
    remove_scope(env, head, tile, free_roi_shift_list);
}

void free_marker_lists(j2k_env* env, coding_params* p)
{
    free_coding_style_list(env, &p->coding_styles);
    free_quantization_list(env, &p->quantizations);
    free_roi_shift_list(env, &p->roi_shifts);
    free_progression_change_list(env, &p->main_progression_changes);
    free_progression_change_list(env, &p->tile_progression_changes);
    free_packed_header_list(env, &p->packed_headers);
    free_packet_length_list(env, &p->packet_lengths);
}

// ---- writing ----

void write_main_header(j2k_env* env, bytestream* s, coding_params* p, const uint8_t* ssiz,
                       const uint16_t* registrations)
{
    const int32_t C = p->channel_count;
    // SIZ is 38 bytes plus 3 per component; 3 components give 47.
    if (C < 1 || C > J2K_MAX_COMPONENTS) ErrorExit(env, QX_J2K_E_INTERNAL);
    put16(s, J2K_SOC);
    put16(s, J2K_SIZ);
    put16(s, 38 + 3u * static_cast<uint32_t>(C));
    // The capability is written through rsiz_from_capabilities, so an MCT image always declares
    // 0x8100.
    put16(s, rsiz_from_capabilities(p->rsiz, p->mct_kind != 0));
    put32(s, static_cast<uint32_t>(p->image_width));
    put32(s, static_cast<uint32_t>(p->image_height));
    put32(s, static_cast<uint32_t>(p->image_x_offset));
    put32(s, static_cast<uint32_t>(p->image_y_offset));
    put32(s, static_cast<uint32_t>(p->tile_width));
    put32(s, static_cast<uint32_t>(p->tile_height));
    put32(s, static_cast<uint32_t>(p->tile_x_offset));
    put32(s, static_cast<uint32_t>(p->tile_y_offset));
    put16(s, static_cast<uint32_t>(C));
    for (int32_t c = 0; c < C; ++c) {
        put8(s, ssiz[c]);
        put8(s, static_cast<uint32_t>(p->channels[c].x_subsampling));
        put8(s, static_cast<uint32_t>(p->channels[c].y_subsampling));
    }
    // Only main-header entries (scope -1) are written here.
    write_COx_markers(env, s, p->coding_styles, C, -1);
    write_quantization_headers(env, s, p->quantizations, C, -1);
    if (registrations) {
        put16(s, J2K_CRG);
        // CRG carries two 16-bit offsets per component: length 2 + 4C.
        put16(s, 2 + 4u * static_cast<uint32_t>(C));
        for (int32_t c = 0; c < C; ++c) {
            put16(s, registrations[2 * c]);
            put16(s, registrations[2 * c + 1]);
        }
    }
    if (p->tlm && p->tlm_entries) {
        // Entries are split over segments of at most `per` entries, each with its own Ztlm index.
        // For example, 10 entries with per = 4 give segments 0, 1 and 2 holding 4, 4 and 2.
        uint32_t per = tlm_entries_per_segment(p->tlm_tile_numbers);
        uint32_t left = static_cast<uint32_t>(p->tlm_capacity);
        const tlm_entry* e = p->tlm_entries;
        for (uint32_t z = 0; left > 0; ++z) {
            uint32_t n = std::min(left, per);
            uint64_t position = 0;
            write_TLM_marker(s, static_cast<uint8_t>(z), n, e, p->tlm_tile_numbers, &position);
            // Only the first segment's offset is kept. rewrite_TLM_markers rewrites all the
            // segments from there, in the same split.
            if (z == 0) p->tlm_position = position;
            e += n;
            left -= n;
        }
    }
    if (p->mct_kind) {
        put16(s, J2K_CBD);
        put16(s, 5);
        // Bit 15 says that one depth byte applies to all C components; read_CBD_marker requires
        // it.
        put16(s, 0x8000u | static_cast<uint32_t>(C));
        put8(s, ssiz[0]);
        // MCC: one wavelet-based collection (type 3) per group of channels.
        const bool wide = C > 256;
        const int32_t N = p->group_size > 0 ? p->group_size : C;
        // g = ceil(C / N). With C = 10 and N = 4 there are 3 collections, and the last holds 2
        // components.
        const int32_t g = (C + N - 1) / N;
        put16(s, J2K_MCC);
        // 9 fixed bytes, 12 per collection (type, two counts, levels, two bytes and Omcc), and
        // each component listed twice. With C = 10 and g = 3 that gives 9 + 36 + 20 = 65.
        put16(s, 9 + 12u * static_cast<uint32_t>(g) + (wide ? 4u : 2u) * static_cast<uint32_t>(C));
        put16(s, 0);  // Zmcc
        put8(s, 0);   // Imcc
        put16(s, 0);  // Ymcc
        put16(s, static_cast<uint32_t>(g));
        for (int32_t i = 0; i < g; ++i) {
            int32_t n = std::min(N, C - i * N);
            put8(s, 3);
            for (int k = 0; k < 2; ++k) {  // input, then output components
                put16(s, static_cast<uint32_t>(n) | (wide ? 0x8000u : 0u));
                // The channel count passed in only picks the index width: 257 gives 16 bits, 1
                // gives 8, matching the wide flag. The indices run consecutively, as
                // read_MCC_marker requires.
                for (int32_t j = 0; j < n; ++j) put_component(s, wide ? 257 : 1, i * N + j);
            }
            put8(s, p->group_levels ? p->group_levels[i] : 0);
            put8(s, 0);
            // Every collection uses channel 0's wavelet filter.
            put8(s, p->channels[0].filter);
            put32(s, 0);  // Omcc
        }
    }
}

void write_COx_markers(j2k_env*, bytestream* s, coding_style_entry* list, int32_t channels, int32_t tile)
{
    // The COD comes before the COCs. The scope check leaves out fallback entries, so a tile header
    // never repeats main-header markers.
    coding_style_entry* d = select_marker_entry(list, tile, -1);
    if (d && d->tile == tile && d->component == -1) write_COD(s, d);
    for (int32_t c = 0; c < channels; ++c) {
        coding_style_entry* e = select_marker_entry(list, tile, c);
        if (e && e->tile == tile && e->component == c) write_COC(s, e, channels);
    }
}

void write_quantization_headers(j2k_env*, bytestream* s, quantization_entry* list, int32_t channels, int32_t tile)
{
    quantization_entry* d = select_marker_entry(list, tile, -1);
    if (d && d->tile == tile && d->component == -1) write_QCx(s, d, channels);
    for (int32_t c = 0; c < channels; ++c) {
        quantization_entry* e = select_marker_entry(list, tile, c);
        if (e && e->tile == tile && e->component == c) write_QCx(s, e, channels);
    }
}

uint32_t length_COx_markers(coding_style_entry* list, int32_t channels, int32_t tile)
{
    uint32_t n = 0;
    coding_style_entry* d = select_marker_entry(list, tile, -1);
    // Marker and length bytes are included: the COD takes 2 + 12, plus precinct bytes, in step
    // with write_COD.
    if (d && d->tile == tile && d->component == -1) n += 14 + (user_precincts(d) ? d->levels + 1u : 0u);
    for (int32_t c = 0; c < channels; ++c) {
        coding_style_entry* e = select_marker_entry(list, tile, c);
        if (e && e->tile == tile && e->component == c)
            n += (channels > 256 ? 12u : 11u) + (user_precincts(e) ? e->levels + 1u : 0u);
    }
    return n;
}

uint32_t length_quantization_headers(quantization_entry* list, int32_t channels, int32_t tile)
{
    uint32_t n = 0;
    quantization_entry* d = select_marker_entry(list, tile, -1);
    // QCD takes 2 marker bytes, the 2-byte length and Sqcx, plus the body. QCC adds its component
    // index bytes.
    if (d && d->tile == tile && d->component == -1) n += 5 + quant_body_length(d);
    for (int32_t c = 0; c < channels; ++c) {
        quantization_entry* e = select_marker_entry(list, tile, c);
        if (e && e->tile == tile && e->component == c) n += 5 + (channels > 256 ? 2u : 1u) + quant_body_length(e);
    }
    return n;
}

namespace {
template <class Entry> bool scope_listed(Entry* list, int32_t tile)
{
    for (Entry* e = list; e; e = e->next)
        if (e->tile == tile) return true;
    return false;
}
}  // namespace

void push_minimal_COx_set(j2k_env* env, coding_params* p, int32_t tile)
{
    // A scope that already has any coding-style entry is left unchanged, so calling this again
    // does nothing.
    if (scope_listed(p->coding_styles, tile)) return;  // made once per scope
    const int n = p->channel_count;
    std::vector<coding_style_entry> v(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) v[c] = make_coding_style(p, &p->channels[c]);
    // With no channels, nothing is listed.
    if (n == 0) return;
    if (tile != -1) {
        // A tile needs its own entries only if it differs from the main header. main_default_style
        // creates the main set first if it is missing.
        coding_style_entry* d = main_default_style(env, p);
        bool same = d->sop == p->sop && d->eph == p->eph && d->progression == p->progression_order &&
                    d->layers == p->layer_count && d->colour_transform == p->colour_transform &&
                    d->transform_kind == p->mct_kind;
        for (int c = 0; same && c < n; ++c) {
            // The lookup may return the main COD instead of a COC. Either one is the style the
            // component would be decoded with.
            coding_style_entry* m = select_marker_entry(p->coding_styles, -1, c);
            if (!m) ErrorExit(env, QX_J2K_E_INTERNAL);
            same = same_component_style(*m, v[c]);
        }
        if (same) return;
    }
    // The largest group of equal components shares one default entry. Its first member supplies
    // the values, and every non-member gets a per-component entry.
    std::vector<int> chosen = largest_group(n, [&v](int a, int b) { return same_component_style(v[a], v[b]); });
    for (int c = 0; c < n; ++c) {
        bool member = std::find(chosen.begin(), chosen.end(), c) != chosen.end();
        // Members after the first are skipped. The first member is listed with component -1 as the
        // scope default.
        if (member && c != chosen[0]) continue;
        push_coding_style(env, p, v[c], tile, member ? -1 : c);
    }
}

void push_minimal_QCx_set(j2k_env* env, coding_params* p, int32_t tile)
{
    // A scope that already has any quantization entry is left unchanged, so a second call does
    // nothing.
    if (scope_listed(p->quantizations, tile)) return;  // made once per scope
    const int n = p->channel_count;
    if (n == 0) return;
    std::vector<QuantValues> v(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
        // Only styles 0 to 2 can be written; read_QCD_marker refuses anything above 2.
        if (p->channels[c].quant_style < 0 || p->channels[c].quant_style > 2) ErrorExit(env, QX_J2K_E_INTERNAL);
        v[c] = quant_values(&p->channels[c]);
        if (v[c].exponents.empty()) ErrorExit(env, QX_J2K_E_INTERNAL);
    }
    if (tile != -1) {
        quantization_entry* d = select_marker_entry(p->quantizations, -1, -1);
        // The main set is created first, so the comparison below has main entries to look up.
        if (!d || d->tile != -1) push_minimal_QCx_set(env, p, -1);
        bool same = true;
        for (int c = 0; same && c < n; ++c) {
            quantization_entry* m = select_marker_entry(p->quantizations, -1, c);
            if (!m) ErrorExit(env, QX_J2K_E_INTERNAL);
            // With style 0 a tile channel can reuse the main values when its exponents are a
            // prefix of them.
            same = entry_covers(m, v[c]);
        }
        if (same) return;
    }
    // Members share the values of the group's widest member.
    std::vector<int> chosen =
        largest_group(n, [&v](int a, int b) { return quant_covers(v[a], v[b]) || quant_covers(v[b], v[a]); });
    // For style 0 the member with the longest exponent list usually covers all the others, which
    // lets members with fewer levels read a prefix of its values.
    int widest = chosen.empty() ? 0 : chosen[0];
    for (int c : chosen)
        if (v[c].exponents.size() > v[widest].exponents.size()) widest = c;
    for (int c : chosen)
        if (!quant_covers(v[widest], v[c])) {
            // Members that only match each other pairwise: keep the first one's values
            // and give the others their own entries below.
            widest = chosen[0];
            break;
        }
    for (int c = 0; c < n; ++c) {
        // A member counts only if the chosen values cover it. chosen[0] always qualifies, either
        // because it is the group's values itself or because the widest member covers every
        // member. Members left uncovered fall through to their own QCC.
        bool member = std::find(chosen.begin(), chosen.end(), c) != chosen.end() && quant_covers(v[widest], v[c]);
        if (member && c != chosen[0]) continue;
        if (member)
            push_quantization(env, p, v[widest], tile, -1);
        else
            push_quantization(env, p, v[c], tile, c);
    }
}

void write_COM_marker(j2k_env* env, bytestream* s, const uint8_t* bytes, int32_t length, int32_t registration)
{
    // Lcom is 4 plus the bytes: the length field and the 2-byte registration value Rcom.
    if (length < 0 || length > J2K_MAX_COMMENT) ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    put16(s, J2K_COM);
    put16(s, 4 + static_cast<uint32_t>(length));
    put16(s, static_cast<uint32_t>(registration));
    if (length) bytestream_write_buffer(s, bytes, static_cast<uint32_t>(length));
}

void write_SOT_marker(bytestream* s, uint32_t tile, uint32_t psot, uint32_t tpsot, uint32_t tnsot, uint64_t* position)
{
    // The offset is recorded before the marker, so the caller knows where this SOT starts.
    if (position) *position = bytestream_length(s);
    put16(s, J2K_SOT);
    put16(s, 10);
    put16(s, tile);
    put32(s, psot);
    put8(s, tpsot);
    put8(s, tnsot);
}

void write_RGN_marker(bytestream* s, uint8_t shift, int32_t channels, int32_t component)
{
    put16(s, J2K_RGN);
    put16(s, channels > 256 ? 6 : 5);
    put_component(s, channels, component);
    put8(s, 0);
    put8(s, shift);
}

void write_TLM_marker(bytestream* s, uint8_t z, uint32_t count, const tlm_entry* entries, int tile_numbers,
                      uint64_t* position)
{
    if (position) *position = bytestream_length(s);
    put16(s, J2K_TLM);
    put16(s, 4 + count * tlm_entry_bytes(tile_numbers));
    put8(s, z);
    // Stlm: 0x40 means no tile numbers and 32-bit lengths; 0x60 adds 16-bit tile numbers.
    // read_TLM_marker decodes these bits as ST and SP.
    put8(s, tile_numbers ? 0x60 : 0x40);
    for (uint32_t k = 0; k < count; ++k) {
        if (tile_numbers) put16(s, static_cast<uint32_t>(entries[k].tile));
        put32(s, static_cast<uint32_t>(entries[k].length));
    }
}

void write_EOC_marker(bytestream* s) { put16(s, J2K_EOC); }

uint64_t length_TLM_markers(const coding_params* p)
{
    if (!p->tlm || !p->tlm_entries || p->tlm_capacity <= 0) return 0;
    uint32_t per = tlm_entries_per_segment(p->tlm_tile_numbers);
    // Each segment costs 6 bytes: the marker, Ltlm, Ztlm and Stlm. For example, 10 entries in
    // segments of 4 make 3 segments, giving 18 bytes plus 10 entry sizes.
    uint64_t segments = (static_cast<uint64_t>(p->tlm_capacity) + per - 1) / per;
    return segments * 6 + static_cast<uint64_t>(p->tlm_capacity) * tlm_entry_bytes(p->tlm_tile_numbers);
}

void rewrite_TLM_markers(j2k_env* env, bytestream* s, coding_params* p)
{
    if (!p->tlm || !p->tlm_entries) return;
    uint64_t end = bytestream_length(s);
    uint64_t length = length_TLM_markers(p);
    (void)env;
    if (p->tlm_position + length > end) return;  // the main header left with an earlier piece
    // Move back, write, and restore the write position.
    uint64_t room = s->room;
    s->room = s->size - p->tlm_position;
    uint32_t per = tlm_entries_per_segment(p->tlm_tile_numbers);
    uint32_t left = static_cast<uint32_t>(p->tlm_capacity);
    const tlm_entry* e = p->tlm_entries;
    for (uint32_t z = 0; left > 0; ++z) {
        uint32_t n = std::min(left, per);
        write_TLM_marker(s, static_cast<uint8_t>(z), n, e, p->tlm_tile_numbers, nullptr);
        e += n;
        left -= n;
    }
    s->room = room;
}

// ---- reading ----

uint16_t read_word(bytestream* s)
{
    // Each byte is read in its own statement. Two reads inside one expression would leave their
    // order unspecified.
    uint16_t hi = bytestream_read(s);
    return static_cast<uint16_t>((hi << 8) | bytestream_read(s));
}

uint32_t read_dword(bytestream* s)
{
    uint32_t hi = read_word(s);
    return (hi << 16) | read_word(s);
}

namespace {

// Segment bounds: the length field is read and checked against the fixed part
// (minimum) and the data left; the end is remembered for the final check.
struct Segment {
    uint64_t start;  // position of the length field
    uint32_t length;
};

Segment open_segment(j2k_env* env, bytestream* s, uint32_t minimum)
{
    Segment g;
    // start is the offset of the length field, and the length counts itself, so the segment ends
    // at start + length.
    g.start = stream_position(s);
    if (stream_left(s) < 2) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    g.length = read_word(s);
    // The limit is stream_left + 2 because the two length bytes have already been consumed. With
    // 45 bytes left, a length of 47 passes and 48 fails.
    if (g.length < 2 || g.length < minimum || g.length > stream_left(s) + 2) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    return g;
}

void close_segment(j2k_env* env, bytestream* s, const Segment& g)
{
    // The segment must be consumed exactly; a field left unread or read past the end is an error.
    if (stream_position(s) != g.start + g.length) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

int32_t read_component(j2k_env* env, const coding_params* p, bytestream* s)
{
    // Uses the same 8- or 16-bit width as put_component on write.
    int32_t c = p->channel_count > 256 ? read_word(s) : bytestream_read(s);
    if (c >= p->channel_count) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    return c;
}

// SPcod/SPcoc and the precinct bytes into an entry.
void read_SPcox(j2k_env* env, bytestream* s, coding_style_entry* e, bool precincts)
{
    e->levels = bytestream_read(s);
    uint8_t xcb = bytestream_read(s), ycb = bytestream_read(s);
    uint8_t style = bytestream_read(s);
    e->transform = bytestream_read(s);
    // Exponents of at most 10 each, with a sum of at most 12, bound the code-block area at 4096
    // samples.
    if (e->levels > J2K_MAX_LEVELS || (xcb & 0xF0) || (ycb & 0xF0) || xcb > 8 || ycb > 8 || xcb + ycb > 8)
        ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    if (style & 0xC0) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    if (e->transform > 1) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    e->xcb = static_cast<uint8_t>(xcb + 2);
    e->ycb = static_cast<uint8_t>(ycb + 2);
    e->bypass = style & 1;
    e->reset_contexts = (style >> 1) & 1;
    e->terminate_each_pass = (style >> 2) & 1;
    e->vertically_causal = (style >> 3) & 1;
    e->predictable_termination = (style >> 4) & 1;
    e->segmentation_symbols = (style >> 5) & 1;
    e->precinct_widths = static_cast<uint8_t*>(SafeMallocInternal(env, e->levels + 1u));
    e->precinct_heights = static_cast<uint8_t*>(SafeMallocInternal(env, e->levels + 1u));
    for (int r = 0; r <= e->levels; ++r) {
        // Without precinct bytes, every resolution gets exponent 15, the same default
        // user_precincts tests for.
        uint8_t b = precincts ? bytestream_read(s) : 0xFF;
        e->precinct_widths[r] = precincts ? (b & 0x0F) : 15;
        e->precinct_heights[r] = precincts ? (b >> 4) : 15;
        // Only resolution 0 may have a zero precinct exponent.
        if (r > 0 && (e->precinct_widths[r] == 0 || e->precinct_heights[r] == 0))
            ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    }
}

}  // namespace

void read_SIZ_marker(j2k_env* env, coding_params* p, bytestream* s, int32_t extra_channels)
{
    // 41 is the fixed part plus one component. A second SIZ, found through the already allocated
    // channels, is rejected.
    Segment g = open_segment(env, s, 41);
    if ((g.length - 38) % 3 != 0 || p->channels) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    uint16_t rsiz = read_word(s);
    int capability = 0;
    bool mct = false;
    if (!rsiz_capabilities(rsiz, &capability, &mct)) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    uint64_t X = read_dword(s), Y = read_dword(s), XO = read_dword(s), YO = read_dword(s);
    uint64_t XT = read_dword(s), YT = read_dword(s), XTO = read_dword(s), YTO = read_dword(s);
    uint32_t C = read_word(s);
    if (C < 1 || C > J2K_MAX_COMPONENTS || C != (g.length - 38u) / 3) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    // ISO/IEC 15444-1 A.5.1: a non-empty image, tiles that meet it.
    if (X == 0 || Y == 0 || XO >= X || YO >= Y || XT == 0 || YT == 0 || XTO > XO || YTO > YO || XTO + XT <= XO ||
        YTO + YT <= YO)
        ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    // The decoder's region ends at 2^31 - 1 on the reference grid (a region end of
    // 2147483647 stands for "no region"): an image reaching past it is not decoded.
    if (X > INT32_MAX || Y > INT32_MAX) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    // Tiles across is ceil((X - XTO) / XT). For example, X = 1000, XTO = 0 and XT = 256 give 4.
    // The product must fit the 16-bit tile index of SOT.
    uint64_t across = ceil_div(X - XTO, XT), down = ceil_div(Y - YTO, YT);
    if (across * down > 65535) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    p->rsiz = rsiz;
    p->image_width = X;
    p->image_height = Y;
    p->image_x_offset = XO;
    p->image_y_offset = YO;
    p->tile_width = p->cur_tile_width = XT;
    p->tile_height = p->cur_tile_height = YT;
    p->tile_x_offset = XTO;
    p->tile_y_offset = YTO;
    p->tiles_across = static_cast<int32_t>(across);
    p->tiles_down = static_cast<int32_t>(down);
    p->tile_count = static_cast<int32_t>(across * down);
    if (mct) {
        p->mct_kind = 4;
        p->fixed_point = 0;
    }
    // Depths above 16 bits are refused, or above 17 with the multi-component transform.
    const int depth_limit = mct ? 17 : 16;
    // At least C records are allocated. When extra_channels asks for more, each extra record
    // repeats the last component's values.
    uint32_t records = std::max<uint32_t>(C, extra_channels > 0 ? static_cast<uint32_t>(extra_channels) : 0);
    if (records > J2K_MAX_COMPONENTS) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    // Component bytes are checked before the records are allocated.
    std::vector<uint8_t> comp(3 * C);
    for (uint32_t c = 0; c < 3 * C; ++c) comp[c] = bytestream_read(s);
    close_segment(env, s, g);
    for (uint32_t c = 0; c < C; ++c) {
        if ((comp[3 * c] & 0x7F) + 1 > depth_limit) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
        if (comp[3 * c + 1] == 0 || comp[3 * c + 2] == 0) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    }
    p->channels = static_cast<channel_params*>(SafeCallocInternal(env, records * sizeof(channel_params)));
    p->channel_count = static_cast<uint16_t>(C);
    for (uint32_t c = 0; c < records; ++c) {
        uint32_t k = std::min(c, C - 1);
        uint8_t ssiz = comp[3 * k];
        channel_params& ch = p->channels[c];
        // Depth and sign bit are kept as written. For example, Ssiz 0x87 (8 bits, signed) is
        // stored as 0x88.
        ch.first_depth = ch.second_depth = static_cast<uint8_t>((((ssiz & 0x7F) + 1) & 0x7F) | (ssiz & 0x80));
        ch.x_subsampling = comp[3 * k + 1];
        ch.y_subsampling = comp[3 * k + 2];
        // Components of 13 bits or more turn fixed_point off.
        if ((ssiz & 0x7F) >= 12) p->fixed_point = 0;
    }
}

void read_COx_marker(j2k_env* env, coding_params* p, bytestream* s, uint16_t marker, int32_t scope)
{
    const bool cod = marker == J2K_COD;
    Segment g = open_segment(env, s, cod ? 12 : (p->channel_count > 256 ? 10 : 9));
    auto* e = static_cast<coding_style_entry*>(SafeCallocInternal(env, sizeof(coding_style_entry)));
    e->tile = scope;
    e->component = -1;
    bool precincts;
    // The entry is listed only once it is complete; until then a failure frees it.
    struct Guard {
        j2k_env* env;
        coding_style_entry* e;
        ~Guard()
        {
            if (e) free_coding_style_list(env, &e);
        }
    } guard{env, e};
    if (cod) {
        uint8_t scod = bytestream_read(s);
        // Only bits 0-2 of Scod are defined, matching write_COD.
        if (scod & 0xF8) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
        precincts = scod & 1;
        e->sop = (scod >> 1) & 1;
        e->eph = (scod >> 2) & 1;
        e->progression = bytestream_read(s);
        e->layers = read_word(s);
        uint8_t mct = bytestream_read(s);
        if (e->progression > 4 || e->layers == 0) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
        if (mct != 0 && mct != 1 && mct != 4) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
        e->colour_transform = mct == 1;
        e->transform_kind = mct == 4 ? 4 : 0;
    } else {
        e->component = read_component(env, p, s);
        uint8_t scoc = bytestream_read(s);
        if (scoc & 0xFE) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
        precincts = scoc & 1;
    }
    uint32_t fixed = cod ? 12 : (p->channel_count > 256 ? 10 : 9);
    uint8_t levels = 0;
    {
        // The level count decides the segment length: check before reading on.
        uint64_t at = stream_position(s);
        // Reads the level count ahead without consuming it, so the declared length is checked
        // before any allocation sized by it. For example, a COD with precincts and 5 levels must
        // be 18 bytes.
        levels = at < s->size ? s->buffer[at] : 0;
    }
    if (levels > J2K_MAX_LEVELS) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    if (g.length != fixed + (precincts ? levels + 1u : 0u)) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    read_SPcox(env, s, e, precincts);
    close_segment(env, s, g);
    // Ownership passes to the list, and the guard no longer frees the entry.
    guard.e = nullptr;
    push_marker_entry(&p->coding_styles, e);
}

void read_QCD_marker(j2k_env* env, coding_params* p, bytestream* s, uint16_t marker, int32_t scope)
{
    const bool qcc = marker == J2K_QCC;
    const uint32_t cbytes = qcc ? (p->channel_count > 256 ? 2u : 1u) : 0u;
    Segment g = open_segment(env, s, 4 + cbytes);
    int32_t component = qcc ? read_component(env, p, s) : -1;
    uint8_t sq = bytestream_read(s);
    int32_t style = sq & 0x1F;
    if (style >= 3) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    // The body is the length minus the 2 length bytes, Sqcx, and the component index. For example,
    // a QCC with an 8-bit index, style 2 and length 20 has 16 body bytes, which makes 8 bands.
    uint32_t body = g.length - 3 - cbytes;
    uint64_t count = style == 0 ? body : body / 2;
    // At most 3 bands per level plus LL are allowed. Style 1 must carry exactly one value.
    if ((style != 0 && body % 2 != 0) || count == 0 || count > 3 * J2K_MAX_LEVELS + 1 || (style == 1 && count != 1))
        ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    auto* e = static_cast<quantization_entry*>(SafeCallocInternal(env, sizeof(quantization_entry)));
    e->tile = scope;
    e->component = component;
    e->style = style;
    e->guard_bits = static_cast<uint8_t>(sq >> 5);
    e->count = count;
    e->step_scale = 1.0f;
    e->exponents = static_cast<uint16_t*>(SafeCallocInternal(env, count * 2));
    e->mantissas = static_cast<uint16_t*>(SafeCallocInternal(env, count * 2));
    for (uint64_t k = 0; k < count; ++k) {
        if (style == 0) {
            // The exponent sits in the top 5 bits of a style-0 byte, the inverse of write_QCx's <<
            // 3.
            e->exponents[k] = static_cast<uint16_t>(bytestream_read(s) >> 3);
        } else {
            uint16_t v = read_word(s);
            e->exponents[k] = static_cast<uint16_t>(v >> 11);
            e->mantissas[k] = static_cast<uint16_t>(v & 0x7FF);
        }
    }
    // The entry is freed before ErrorExit, because it is not listed yet.
    if (stream_position(s) != g.start + g.length) {
        quantization_entry* dead = e;
        free_quantization_list(env, &dead);
        ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    }
    push_marker_entry(&p->quantizations, e);
}

void read_RGN_marker(j2k_env* env, coding_params* p, bytestream* s, int32_t scope)
{
    const bool wide = p->channel_count > 256;
    Segment g = open_segment(env, s, wide ? 6 : 5);
    // RGN has a fixed length: 5, or 6 with 16-bit component indices.
    if (g.length != (wide ? 6u : 5u)) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    int32_t c = read_component(env, p, s);
    uint8_t style = bytestream_read(s), shift = bytestream_read(s);
    close_segment(env, s, g);
    // Only style 0 is accepted, with the shift bounded by J2K_MAX_ROI_SHIFT.
    if (style != 0 || shift > J2K_MAX_ROI_SHIFT) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    auto* e = static_cast<roi_shift_entry*>(SafeCallocInternal(env, sizeof(roi_shift_entry)));
    e->tile = scope;
    e->component = c;
    e->shift = shift;
    push_marker_entry(&p->roi_shifts, e);
}

void read_POC_marker(j2k_env* env, coding_params* p, bytestream* s, int32_t scope, int64_t header)
{
    const bool wide = p->channel_count > 256;
    const uint32_t size = wide ? 9 : 7;
    Segment g = open_segment(env, s, 2 + size);
    if ((g.length - 2) % size != 0) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    // Each change takes 7 bytes, or 9 with 16-bit component fields.
    uint32_t n = (g.length - 2) / size;
    // The changes of one header (a segment met again counts once).
    if (header != p->poc_header) {
        p->poc_header = header;
        p->poc_header_entries = 0;
        p->poc_header_last = -1;
    }
    // A segment is counted once per header, by its offset, so reading the same segment again does
    // not add its changes twice.
    if (static_cast<int64_t>(g.start) > p->poc_header_last) {
        p->poc_header_entries += n;
        p->poc_header_last = static_cast<int64_t>(g.start);
    }
    // Caps the header's total at what a single segment length can carry: (65535 - 2) / 7 = 9361
    // changes of 7 bytes.
    if (p->poc_header_entries > (65535 - 2) / size) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    auto* list = static_cast<progression_change_list*>(SafeCallocInternal(env, sizeof(progression_change_list)));
    list->count = static_cast<int32_t>(n);
    list->entries =
        static_cast<progression_change_entry*>(SafeCallocInternal(env, n * sizeof(progression_change_entry)));
    bool bad = false;
    for (uint32_t k = 0; k < n; ++k) {
        progression_change_entry& e = list->entries[k];
        e.first_resolution = bytestream_read(s);
        e.first_component = wide ? read_word(s) : bytestream_read(s);
        e.end_layer = read_word(s);
        e.end_resolution = bytestream_read(s);
        e.end_component = wide ? read_word(s) : bytestream_read(s);
        // In 8-bit form, an end component of 0 stands for 256.
        if (!wide && e.end_component == 0) e.end_component = 256;
        e.progression = bytestream_read(s);
        if (e.progression > 4) bad = true;
    }
    if (bad || stream_position(s) != g.start + g.length) {
        free_progression_change_list(env, &list);
        ErrorExit(env, bad ? QX_J2K_E_UNSUPPORTED_CODESTREAM : QX_J2K_E_BAD_CODESTREAM);
    }
    // Changes are appended at the tail, which keeps their codestream order.
    progression_change_list** at = scope == -1 ? &p->main_progression_changes : &p->tile_progression_changes;
    while (*at) at = &(*at)->next;
    *at = list;
}

void read_PPM_marker(j2k_env* env, coding_params* p, bytestream* s, uint16_t marker)
{
    Segment g = open_segment(env, s, 3);
    uint8_t z = bytestream_read(s);
    auto* e = static_cast<packed_header_segment*>(SafeCallocInternal(env, sizeof(packed_header_segment)));
    // PPM entries belong to the main header (-1); PPT entries get tile 0. The Z index is kept
    // negated in the component field.
    e->tile = marker == J2K_PPM ? -1 : 0;
    e->component = -static_cast<int32_t>(z);
    // Only stream offsets of the body are kept; the packed headers stay in the stream buffer.
    e->first = stream_position(s);
    e->end = g.start + g.length;
    s->room = e->end;
    push_marker_entry(&p->packed_headers, e);
}

void read_PLM_marker(j2k_env* env, coding_params* p, bytestream* s, uint16_t marker)
{
    Segment g = open_segment(env, s, 3);
    // PLM segments are skipped without being read.
    if (marker == J2K_PLM) {
        s->room = g.start + g.length;
        return;
    }
    uint8_t z = bytestream_read(s);
    uint32_t count = g.length - 3;
    auto* e = static_cast<packet_length_segment*>(SafeCallocInternal(env, sizeof(packet_length_segment)));
    e->tile = 0;
    e->z = z;
    e->count = count;
    if (count) {
        e->bytes = static_cast<uint8_t*>(SafeMallocInternal(env, count));
        std::memcpy(e->bytes, s->buffer + stream_position(s), count);
    }
    s->room = g.start + g.length;
    // A tail pointer appends in constant time and keeps the PLT segments in codestream order.
    if (p->packet_lengths)
        p->packet_lengths_last->next = e;
    else
        p->packet_lengths = e;
    p->packet_lengths_last = e;
}

void read_TLM_marker(j2k_env* env, coding_params* p, bytestream* s)
{
    Segment g = open_segment(env, s, 4);
    bytestream_read(s);  // Ztlm
    uint8_t stlm = bytestream_read(s);
    // ST (bits 4-5) gives the tile number bytes, where 3 is invalid, and SP (bit 6) chooses 2- or
    // 4-byte lengths. All other bits must be 0.
    uint32_t st = (stlm >> 4) & 3, sp = (stlm >> 6) & 1;
    if (st == 3 || (stlm & 0x8F)) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    uint32_t size = st + 2 + 2 * sp;
    if ((g.length - 4) % size != 0) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    // Only the entry count is kept; the entries themselves are skipped.
    p->tlm_count = static_cast<int32_t>((g.length - 4) / size);
    s->room = g.start + g.length;
}

void read_CRG_marker(j2k_env* env, coding_params* p, bytestream* s)
{
    Segment g = open_segment(env, s, 2);
    // CRG must hold exactly two 16-bit values per component.
    if (g.length != 2 + 4u * p->channel_count) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    for (int c = 0; c < p->channel_count; ++c) {
        p->channels[c].registration_x = static_cast<int16_t>(read_word(s));
        p->channels[c].registration_y = static_cast<int16_t>(read_word(s));
    }
    close_segment(env, s, g);
}

void read_COM_marker(j2k_env* env, coding_params* p, bytestream* s, int32_t main_header, int32_t tile,
                     int32_t tile_part)
{
    Segment g = open_segment(env, s, 4);
    uint16_t registration = read_word(s);
    int32_t length = static_cast<int32_t>(g.length) - 4;
    const uint8_t* bytes = s->buffer + stream_position(s);
    // Registration values above 1 are stored as 0. The text is passed as a pointer into the stream
    // buffer, with length Lcom - 4.
    internal_add_comment_TP(env, &p->comment_count, &p->comments, bytes, registration > 1 ? 0 : registration, length,
                            main_header, tile, tile_part);
    s->room = g.start + g.length;
}

void read_MCC_marker(j2k_env* env, coding_params* p, bytestream* s)
{
    Segment g = open_segment(env, s, 9);
    for (int k = 0; k < 5; ++k) bytestream_read(s);  // Zmcc, Imcc, Ymcc
    uint32_t collections = read_word(s);
    // A transform uses between 1 and channel_count collections.
    if (collections == 0 || collections > static_cast<uint32_t>(std::max<int>(1, p->channel_count)))
        ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    std::vector<uint8_t> levels(collections);
    uint32_t n_max = 0;
    for (uint32_t i = 0; i < collections; ++i) {
        if (stream_left(s) < 1 || stream_position(s) >= g.start + g.length) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
        uint8_t type = bytestream_read(s);
        if (p->mct_kind == 4 && type != 3) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
        uint32_t counts[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            uint16_t nm = read_word(s);
            bool wide = nm & 0x8000;
            uint32_t n = nm & 0x7FFF;
            if (n == 0 || n > static_cast<uint32_t>(p->channel_count)) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
            if (k == 0) n_max = std::max(n_max, n);
            counts[k] = n;
            if (stream_position(s) + n * (wide ? 2u : 1u) > g.start + g.length) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
            for (uint32_t j = 0; j < n; ++j) {
                uint32_t c = wide ? read_word(s) : bytestream_read(s);
                // Collection i must list the consecutive components i * n_max onwards, the same
                // layout that write_main_header produces with groups of N.
                if (c != j + n_max * i) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
            }
        }
        // Every collection needs equal input and output counts.
        if (counts[0] != counts[1]) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
        levels[i] = bytestream_read(s);
        bytestream_read(s);
        bytestream_read(s);
        read_dword(s);  // Omcc
        if (levels[i] > J2K_MAX_LEVELS) ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
    }
    close_segment(env, s, g);
    if (p->group_levels) SafeFreeInternal(env, p->group_levels);
    p->group_levels = static_cast<uint8_t*>(SafeMallocInternal(env, collections));
    std::memcpy(p->group_levels, levels.data(), collections);
    p->group_count = static_cast<int32_t>(collections);
    // The largest input count becomes the group size that write_main_header uses as N.
    p->group_size = static_cast<int32_t>(n_max);
}

void read_CBD_marker(j2k_env* env, coding_params* p, bytestream* s)
{
    Segment g = open_segment(env, s, 5);
    if (g.length != 5) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    uint16_t n = read_word(s);
    uint8_t bd = bytestream_read(s);
    close_segment(env, s, g);
    // Bit 15 (one depth for all components) is required, along with a count equal to the component
    // count. Bits 4-6 of the depth byte must be 0.
    if (!(n & 0x8000) || (n & 0x7FFF) != p->channel_count || (bd & 0x70))
        ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    for (int c = 0; c < p->channel_count; ++c)
        p->channels[c].second_depth = static_cast<uint8_t>((((bd & 0x7F) + 1) & 0x7F) | (bd & 0x80));
}

void skip_unknown_marker_segment(j2k_env* env, bytestream* s)
{
    Segment g = open_segment(env, s, 2);
    // The segment is passed over through s->room, the same way the PLM, TLM and COM readers leave
    // their bodies.
    s->room = g.start + g.length;
}

}  // namespace qxj2k
