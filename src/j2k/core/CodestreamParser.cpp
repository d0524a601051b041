#include "j2k/core/CodestreamParser.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "j2k/core/Arrays.h"
#include "j2k/core/CodeBlocks.h"
#include "j2k/core/Markers.h"
#include "j2k/core/Reformat.h"
#include "j2k/core/TileDecoder.h"
#include "j2k/core/TileParts.h"
#include "j2k/core/Transform.h"
#include "j2k/core/WorkerPool.h"

namespace qxj2k {

namespace {

// Status of a tile without a coding style for it or one of its components
// (QX_J2K_E_MISSING_DATA of the library's status table).
constexpr int kMissingCodingStyle = 3;

enum State : uint32_t {
    kStart = 0,
    kAfterSoc = 0xFF4F,
    kMainHeader = 0xFF51,
    kTilePartHeader = 0xFF90,
    kTilePartData = 0xFF93,
    kEnd = 0xFFFF,
};

// Components are most often not subsampled: a division by 1 is left out.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 1 ? a : b ? a / b + (a % b != 0) : 0; }

struct Parser {
    j2k_env* env;
    coding_params* p;
    bytestream s;
    uint16_t* layers_out;
    State state = kStart;
    int32_t last_isot = -1;  // Isot of the last SOT read
};

void bad(Parser& ps) { ErrorExit(ps.env, QX_J2K_E_BAD_CODESTREAM); }

void require(Parser& ps, bool allowed)
{
    if (!allowed) bad(ps);
}

bool in_header(const Parser& ps) { return ps.state == kMainHeader || ps.state == kTilePartHeader; }
int32_t scope_of(const Parser& ps) { return ps.state == kMainHeader ? -1 : 0; }

// The tile's area on the reference grid (ISO/IEC 15444-1 B.3).
void tile_area(const coding_params* p, int32_t tile, uint64_t* x0, uint64_t* y0, uint64_t* x1, uint64_t* y1)
{
    uint64_t q = static_cast<uint64_t>(tile) / static_cast<uint64_t>(p->tiles_across);
    uint64_t r = static_cast<uint64_t>(tile) % static_cast<uint64_t>(p->tiles_across);
    *x0 = std::max(p->tile_x_offset + r * p->tile_width, p->image_x_offset);
    *x1 = std::min(p->tile_x_offset + (r + 1) * p->tile_width, p->image_width);
    *y0 = std::max(p->tile_y_offset + q * p->tile_height, p->image_y_offset);
    *y1 = std::min(p->tile_y_offset + (q + 1) * p->tile_height, p->image_height);
}

// Whether [t0, t1) meets [r0, r1) by the rule of the decoder: the tile's end is
// compared as if it were inside the tile.
bool meets(uint64_t t0, uint64_t t1, uint64_t r0, uint64_t r1)
{
    return (r0 <= t0 && t0 < r1) || (r0 <= t1 && t1 < r1) || (t0 < r0 && t1 >= r1);
}

void read_siz(Parser& ps)
{
    coding_params* p = ps.p;
    read_SIZ_marker(ps.env, p, &ps.s, p->palette_columns);
    // The region is clipped to the image.
    p->region_x0 = std::max(p->region_x0, p->image_x_offset);
    p->region_y0 = std::max(p->region_y0, p->image_y_offset);
    p->region_x1 = std::min(p->region_x1, p->image_width);
    p->region_y1 = std::min(p->region_y1, p->image_height);
    if (p->tile_count <= 0 || p->tiles) bad(ps);
    p->tiles =
        static_cast<tile_entry*>(SafeCallocInternal(ps.env, static_cast<size_t>(p->tile_count) * sizeof(tile_entry)));
    p->tiles_left = 0;
    for (int32_t t = 0; t < p->tile_count; ++t) {
        uint64_t x0, y0, x1, y1;
        tile_area(p, t, &x0, &y0, &x1, &y1);
        bool in = meets(x0, x1, p->region_x0, p->region_x1) && meets(y0, y1, p->region_y0, p->region_y1);
        p->tiles[t].in_region = in;
        p->tiles_left += in;
    }
    if (p->service_mode == QX_J2K_SERVICE_LOCATE_PRECINCT)
        p->selected_tile = static_cast<int32_t>(p->precinct_id % static_cast<uint32_t>(p->tile_count));
    p->quant_flags = static_cast<uint8_t*>(SafeCallocInternal(ps.env, p->channel_count));
}

void skip_to(Parser& ps, uint64_t position) { cs_seek(&ps.s, position); }

// Information mode at the first SOT: the COM segments that follow SOT segments
// directly (or follow another such COM) are collected with their tile and part.
void find_comments_in_tps(Parser& ps)
{
    bytestream* s = &ps.s;
    coding_params* p = ps.p;
    cs_seek(s, cs_position(s) - 2);
    while (cs_remaining(s) >= 2) {
        uint32_t word = cs_read16(s);
        if (word == 0xFFD9) break;
        if (word != 0xFF90) continue;
        j2k_poll_abort(ps.env);
        if (cs_remaining(s) < 10) break;
        uint16_t Lsot, Isot;
        int64_t Psot, pos;
        uint8_t TPsot, TNsot;
        read_SOT_marker_values(s, &Lsot, &Isot, &Psot, &TPsot, &TNsot, &pos);
        while (cs_remaining(s) >= 2) {
            uint64_t at = cs_position(s);
            uint32_t m = cs_read16(s);
            if ((m >> 8) != 0xFF || m == 0xFF93) {
                cs_seek(s, at);
                break;
            }
            if (m != 0xFF64) {
                cs_seek(s, at);
                break;
            }
            read_COM_marker(ps.env, p, s, 0, Isot, TPsot);
        }
    }
}

// Drops the tile-scope entries a tile-part header left in the lists.
void drop_tile_scope(Parser& ps)
{
    coding_params* p = ps.p;
    remove_scope_coding_styles(ps.env, &p->coding_styles, 0);
    remove_scope_quantizations(ps.env, &p->quantizations, 0);
    remove_scope_roi_shifts(ps.env, &p->roi_shifts, 0);
    free_progression_change_list(ps.env, &p->tile_progression_changes);
    free_packet_length_list(ps.env, &p->packet_lengths);
    // PPT entries (scope 0) sit at the head of the packed-header list.
    while (p->packed_headers && p->packed_headers->tile == 0) {
        packed_header_segment* e = p->packed_headers;
        p->packed_headers = e->next;
        SafeFreeInternal(ps.env, e);
    }
}

void read_sot(Parser& ps)
{
    coding_params* p = ps.p;
    if (p->decode_mode == QX_J2K_PARSE_INFO) {
        find_comments_in_tps(ps);
        setup_decoder(ps.env, p, ps.layers_out);
        cleanup_decoder(ps.env, p, &ps.s, 0);
        ps.state = kEnd;
        return;
    }
    ++p->tile_part_seq;
    require(ps, ps.state == kMainHeader || ps.state == kTilePartData);
    ps.state = kTilePartHeader;
    if (cs_remaining(&ps.s) < 10) bad(ps);
    uint16_t Lsot, Isot;
    int64_t Psot, pos;
    uint8_t TPsot, TNsot;
    read_SOT_marker_values(&ps.s, &Lsot, &Isot, &Psot, &TPsot, &TNsot, &pos);
    if (Lsot != 10 || Isot >= p->tile_count || Psot < 14) bad(ps);
    ps.last_isot = Isot;
    maybe_add_tilepart_to_list(ps.env, p, Isot, Psot, TPsot, TNsot, pos);
    tile_part_entry& tp = p->tile_parts[p->tile_part_seq];
    tile_entry& t = p->tiles[Isot];
    const uint64_t end = static_cast<uint64_t>(pos) + static_cast<uint64_t>(Psot);
    if (!tp.consumed && !t.decoded && t.in_region) {
        if (TPsot != 0) {
            skip_to(ps, end);
            ps.state = kTilePartData;
        } else if (p->selected_tile >= 0 && Isot != p->selected_tile) {
            if (p->selected_tile >= p->tile_count) ErrorExit(ps.env, QX_J2K_E_INVALID_PARAMETER);
        } else {
            tp.consumed = 1;
            --p->tiles_left;
            p->plt_seen = 0;
            uint64_t x0, y0, x1, y1;
            tile_area(p, Isot, &x0, &y0, &x1, &y1);
            p->tile_x_origin = x0;
            p->tile_y_origin = y0;
            p->cur_tile_width = x1 - x0;
            p->cur_tile_height = y1 - y0;
            p->tile_index = Isot;
            p->decoding_tile = Isot;
            p->current_tile_part = 0;
        }
    } else if (p->tiles_left > 0) {
        skip_to(ps, end);
        ps.state = kTilePartData;
    } else {
        ps.state = kEnd;
    }
}

// Whether the tile whose first tile-part header has just ended (the stream stands
// after its SOD marker) holds packets: bytes after the SOD of one of its tile-parts
// (other than an SOT or EOC marker, with which no packet begins: a tile-part that
// runs to the end of the data may end on EOC), or packet headers packed into its
// PPT segments or its tile-parts' blocks of the PPM segments. Its later tile-parts
// are found as the packet walk would find them (and registered); the record's place
// in the tile-part table and the stream are left as they were. A later header that
// is not well formed counts as holding packets: the walk reports it.
bool tile_holds_packets(Parser& ps)
{
    coding_params* p = ps.p;
    bytestream* s = &ps.s;
    bool ppm = false;
    for (const packed_header_segment* e = p->packed_headers; e; e = e->next) {
        if (e->tile == 0) return true;  // PPT of the first tile-part
        ppm = true;
    }
    const uint64_t length = p->codestream_length;
    auto holds = [&](int64_t seq, uint64_t at) {
        const tile_part_entry& e = p->tile_parts[seq];
        const uint64_t end =
            std::min<uint64_t>(static_cast<uint64_t>(e.start) + static_cast<uint64_t>(e.length), length);
        if (ppm && tile_part_has_packed_headers(ps.env, p, seq)) return true;
        if (at >= end) return false;
        const uint8_t* d = p->codestream + at;
        return at + 2 > end || !(d[0] == 0xFF && (d[1] == 0x90 || d[1] == 0xD9));
    };
    if (holds(p->tile_part_seq, cs_position(s))) return true;
    const int64_t seq = p->tile_part_seq;
    const int32_t tile = p->decoding_tile, part = p->current_tile_part;
    const uint64_t at = cs_position(s);
    bool found = false;
    for (int32_t next = 1; next <= 255 && !found; ++next) {
        const int64_t i = find_tile(ps.env, p, s, tile, next);
        if (i < 0) break;
        cs_seek(s, static_cast<uint64_t>(p->tile_parts[i].start) + 12);
        bool header_ended = false;
        while (!found && !header_ended) {
            if (cs_remaining(s) < 2) break;
            const uint64_t m = cs_read16(s);
            if ((m >> 8) != 0xFF || m == J2K_PPT) {
                found = true;
            } else if (m == J2K_SOD) {
                header_ended = true;
            } else if (m < 0xFF30 || m > 0xFF3F) {
                if (m == J2K_EOC || cs_remaining(s) < 2) {
                    found = true;
                } else {
                    const uint64_t segment = cs_position(s);
                    cs_seek(s, segment + cs_read16(s));
                }
            }
        }
        found = found || (header_ended && holds(i, cs_position(s)));
    }
    cs_seek(s, at);
    p->tile_part_seq = seq;
    p->decoding_tile = tile;
    p->current_tile_part = part;
    return found;
}

// The parse goes on after the first tile-part of the tile just read (its later
// tile-parts are passed over as consumed).
void continue_after_tile(coding_params* p, bytestream* s)
{
    if (p->tiles && p->tile_index >= 0 && p->tile_index < p->tile_count && p->tiles[p->tile_index].has_tile_parts) {
        int64_t first = p->tiles[p->tile_index].first_tile_part;
        const tile_part_entry& e = p->tile_parts[first];
        p->tile_part_seq = first;
        cs_seek(s, static_cast<uint64_t>(e.start) + static_cast<uint64_t>(e.length));
    }
}

void read_sod(Parser& ps)
{
    coding_params* p = ps.p;
    require(ps, ps.state == kTilePartHeader);
    ps.state = kTilePartData;
    if (p->selected_tile < 0 || ps.last_isot == p->selected_tile) {
        // A tile none of whose tile-parts holds a packet: nothing of it was coded, and
        // the data ended where its first packet was expected (strict decoding: status
        // 24). It costs nothing more: no set-up, no walk. Decoding gives it no samples
        // (it stays black, as a tile without tile-parts does), except that the first
        // tile decoded makes the output planes.
        p->blank_tile = 0;
        if (p->service_mode == 0 && p->decode_mode != QX_J2K_PARSE_PRECINCTS && !tile_holds_packets(ps)) {
            tile_part_defect(ps.env, p, 1);
            if (p->decode_mode != QX_J2K_PARSE_DECODE || p->output_planes_made) {
                drop_tile_scope(ps);
                continue_after_tile(p, &ps.s);
                if (p->selected_tile >= 0) ps.state = kEnd;
                return;
            }
            p->blank_tile = 1;
        }
        setup_decoder(ps.env, p, ps.layers_out);
        int result = 0;
        if (p->decode_mode == QX_J2K_PARSE_PRECINCTS) {
            int32_t count = 0;
            uint32_t* ids = nullptr;
            get_precincts_in_region(ps.env, p, &count, &ids);
            if (count > 0 && ids) {
                size_t n = static_cast<size_t>(p->precinct_list_count) + static_cast<size_t>(count);
                // Grows geometrically: a list of many tiles is not copied once per tile.
                auto* grown = static_cast<uint32_t*>(SafeGrowInternal(ps.env, p->precinct_list, n * sizeof(uint32_t)));
                std::memcpy(grown + p->precinct_list_count, ids, static_cast<size_t>(count) * sizeof(uint32_t));
                p->precinct_list = grown;
                p->precinct_list_count = static_cast<int32_t>(n);
            }
            if (ids) SafeFreeInternal(ps.env, ids);
        } else {
            result = decompress_data(ps.env, p, &ps.s, p->tile_layers);
            if (p->decode_mode == QX_J2K_PARSE_REFORMAT) reformat_data(ps.env, p);
        }
        cleanup_decoder(ps.env, p, &ps.s, result);
        if (p->selected_tile >= 0) ps.state = kEnd;
        free_packet_length_list(ps.env, &p->packet_lengths);
        return;
    }
    // Another tile than the selected one: go to the selected tile's first tile-part.
    drop_tile_scope(ps);
    int64_t found = find_tile(ps.env, p, &ps.s, p->selected_tile, 0);
    if (found < 0) ErrorExit(ps.env, QX_J2K_E_EMPTY_LEVEL);
    p->tile_part_seq = found - 1;
    cs_seek(&ps.s, static_cast<uint64_t>(p->tile_parts[found].start));
}

}  // namespace

void decode_selection_defaults(coding_params* p)
{
    p->selected_tile = -1;
    p->progression_level = 1;
    p->quality_level = 1;
    p->color_level = 1;
    p->color_option = -1;
    p->resolution_level = 1;
    p->first_channel = -1;
    p->end_channel = -1;
    p->region_x0 = p->region_y0 = 0;
    p->region_x1 = p->region_y1 = INT_MAX;
    p->mct_resolution = -1;
    p->tile_part_seq = -1;
}

void parse_j2k_file(j2k_env* env, const uint8_t* data, uint64_t length, coding_params* p, uint16_t* layers_out)
{
    Parser ps;
    ps.env = env;
    ps.p = p;
    ps.layers_out = layers_out ? layers_out : &p->tile_layers;
    bytestream_init(env, &ps.s);
    bytestream_open_for_read(&ps.s, data, length);
    p->codestream = data;
    p->codestream_length = length;
    p->tlm_seen = 0;
    p->tile_arena_on = 1;
    // The marker lists are released however the parse ends.
    struct Lists {
        j2k_env* env;
        coding_params* p;
        ~Lists()
        {
            j2k_capture_status([&] {
                free_marker_lists(env, p);
                if (p->packed_headers) SafeFreeInternal(env, p->packed_headers);
                p->packed_headers = nullptr;
                if (p->ppm_bytes) SafeFreeInternal(env, p->ppm_bytes);
                if (p->ppm_blocks) SafeFreeInternal(env, p->ppm_blocks);
                p->ppm_bytes = nullptr;
                p->ppm_blocks = nullptr;
                p->ppm_block_count = 0;
                for (int c = 0; p->channels && c < p->channel_count; ++c)
                    p->channels[c].precinct_x_exp = p->channels[c].precinct_y_exp = nullptr;
                if (p->shape_first) SafeFreeInternal(env, p->shape_first);  // with shape_members
                p->shape_first = p->shape_members = nullptr;
                p->shape_count = p->shape_capacity = 0;
                p->channel_setup_kept = 0;
            });
        }
    } lists{env, p};
    // One bounded pool of decoding threads for the whole parse.
    std::unique_ptr<WorkerPool> pool;
    if (p->worker_threads >= 2 && !p->worker_pool && p->decode_mode == QX_J2K_PARSE_DECODE) {
        pool.reset(new WorkerPool(std::min(p->worker_threads, 256)));
        p->worker_pool = pool.get();
    }
    struct PoolLink {
        coding_params* p;
        WorkerPool* own;
        ~PoolLink()
        {
            if (own && p->worker_pool == own) p->worker_pool = nullptr;
        }
    } pool_link{p, pool.get()};

    while (ps.state != kEnd && cs_position(&ps.s) < length) {
        uint32_t word = cs_read16(&ps.s);
        if ((word >> 8) != 0xFF) {
            if ((p->error_handling == 1 || cs_position(&ps.s) < length) &&
                p->service_mode != QX_J2K_SERVICE_JPIP_CLIENT)
                ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
            if (get_decoder_status(p) != 2) set_decoder_status(p, 1);
            break;
        }
        j2k_poll_abort(env);
        if (word >= 0xFF30 && word <= 0xFF3F) continue;
        switch (word) {
        case J2K_SOC:
            require(ps, ps.state == kStart);
            ps.state = kAfterSoc;
            break;
        case J2K_SIZ:
            require(ps, ps.state == kAfterSoc);
            read_siz(ps);
            ps.state = kMainHeader;
            break;
        case J2K_COD:
        case J2K_COC:
            require(ps, in_header(ps));
            read_COx_marker(env, p, &ps.s, static_cast<uint16_t>(word), scope_of(ps));
            break;
        case J2K_TLM:
            require(ps, ps.state == kMainHeader);
            read_TLM_marker(env, p, &ps.s);
            p->tlm_seen = 1;
            break;
        case J2K_PLM:
            require(ps, ps.state == kMainHeader);
            read_PLM_marker(env, p, &ps.s, J2K_PLM);
            break;
        case J2K_PLT:
            require(ps, ps.state == kTilePartHeader);
            read_PLM_marker(env, p, &ps.s, J2K_PLT);
            p->plt_seen = 1;
            break;
        case J2K_QCD:
        case J2K_QCC:
            require(ps, in_header(ps));
            read_QCD_marker(env, p, &ps.s, static_cast<uint16_t>(word), scope_of(ps));
            break;
        case J2K_RGN:
            require(ps, in_header(ps));
            read_RGN_marker(env, p, &ps.s, scope_of(ps));
            break;
        case J2K_POC:
            require(ps, in_header(ps));
            read_POC_marker(env, p, &ps.s, scope_of(ps),
                            ps.state == kMainHeader ? kPocMainHeader : p->tile_parts[p->tile_part_seq].start);
            break;
        case J2K_PPM:
            require(ps, ps.state == kMainHeader);
            read_PPM_marker(env, p, &ps.s, J2K_PPM);
            break;
        case J2K_PPT:
            require(ps, ps.state == kTilePartHeader);
            read_PPM_marker(env, p, &ps.s, J2K_PPT);
            break;
        case J2K_CRG:
            require(ps, ps.state == kMainHeader);
            read_CRG_marker(env, p, &ps.s);
            break;
        case J2K_COM:
            require(ps, in_header(ps));
            read_COM_marker(env, p, &ps.s, ps.state == kMainHeader ? 1 : 0, ps.state == kMainHeader ? -1 : ps.last_isot,
                            ps.state == kMainHeader || p->tile_part_seq < 0 ? 0 : p->tile_parts[p->tile_part_seq].part);
            break;
        case J2K_MCC:
            require(ps, in_header(ps));
            read_MCC_marker(env, p, &ps.s);
            break;
        case J2K_CBD:
            require(ps, in_header(ps));
            read_CBD_marker(env, p, &ps.s);
            break;
        case J2K_SOT: read_sot(ps); break;
        case J2K_SOP: {
            require(ps, ps.state == kTilePartData);
            if (cs_remaining(&ps.s) < 4 || cs_read16(&ps.s) != 4) bad(ps);
            cs_read16(&ps.s);
            break;
        }
        case J2K_EPH: require(ps, ps.state == kTilePartData); break;
        case J2K_SOD: read_sod(ps); break;
        case J2K_EOC:
            require(ps, ps.state == kTilePartData);
            ps.state = kEnd;
            break;
        default: skip_unknown_marker_segment(env, &ps.s); break;
        }
    }
    // A tile-part longer than the data is a codestream cut short, also when the
    // packets that were read happened to be whole.
    if (p->tile_part_overrun && get_decoder_status(p) == 0 && p->decode_mode != QX_J2K_PARSE_INFO)
        tile_part_defect(env, p, 1);
    // A tile of the decoded area that has no tile-part at all is missing from a
    // codestream that otherwise ended where it should (one cut short already
    // said so).
    if (p->decode_mode == QX_J2K_PARSE_DECODE && p->selected_tile < 0 && p->tiles_left > 0 && p->service_mode == 0 &&
        get_decoder_status(p) == 0)
        tile_part_defect(env, p, 2);
}

void setup_decoder(j2k_env* env, coding_params* p, uint16_t* layers_out)
{
    coding_style_entry* def = select_marker_entry(p->coding_styles, 0, -1);
    while (def && def->component != -1) def = select_marker_entry(def->next, 0, -1);
    if (!def) ErrorExit(env, kMissingCodingStyle);
    p->sop = def->sop;
    p->eph = def->eph;
    p->progression_order = def->progression;
    p->colour_transform = def->colour_transform;
    p->layer_count = def->layers;
    p->tile_layers = def->layers;
    if (layers_out) *layers_out = def->layers;
    const bool info = p->decode_mode == QX_J2K_PARSE_INFO;
    // Segments of the tile's own header that apply to its channels (they stand at
    // the head of their lists).
    const bool tile_scope = (p->coding_styles && p->coding_styles->tile == 0) ||
                            (p->quantizations && p->quantizations->tile == 0) ||
                            (p->roi_shifts && p->roi_shifts->tile == 0);
    // A tile of many channels sets them up once when the tiles before it left
    // nothing to change (coding_params::channel_setup_kept).
    const bool kept = !info && p->channel_setup_kept && !tile_scope && p->cur_tile_width == p->kept_tile_width &&
                      p->cur_tile_height == p->kept_tile_height;
    p->channel_setup_kept = 0;

    int32_t fewest = 33;
    bool subsampled = false;
    if (!kept) {
        if (p->quant_flags) std::memset(p->quant_flags, 0, p->channel_count);
        for (int32_t i = 0; i < p->channel_count; ++i) {
            coding_style_entry* e = select_marker_entry(p->coding_styles, 0, i);
            if (!e) ErrorExit(env, kMissingCodingStyle);
            channel_params* c = &p->channels[i];
            c->filter = e->transform;
            c->levels = e->levels;
            c->cb_width_exp = e->xcb;
            c->cb_height_exp = e->ycb;
            c->predictable_termination = e->predictable_termination;
            c->reset_contexts = e->reset_contexts;
            c->precinct_x_exp = e->precinct_widths;
            c->precinct_y_exp = e->precinct_heights;
            c->terminate_each_pass = e->terminate_each_pass;
            c->segmentation_symbols = e->segmentation_symbols;
            c->bypass = e->bypass;
            if (!info) c->vertically_causal = e->vertically_causal;
            fewest = std::min<int32_t>(fewest, c->levels);
            subsampled = subsampled || c->x_subsampling > 1 || c->y_subsampling > 1;
        }
        if (info) return;
    }

    // Merged selections: the progression level limits the outermost loop; the
    // resolution reduction is at most the fewest levels of any component.
    p->quality_level = std::max(1, p->quality_level);
    p->resolution_level = std::max(1, p->resolution_level);
    p->color_level = std::max(1, p->color_level);
    p->progression_level = std::max(1, p->progression_level);
    switch (p->progression_order) {
    case 0: p->quality_level = std::max(p->quality_level, p->progression_level); break;
    case 1:
    case 2: p->resolution_level = std::max(p->resolution_level, p->progression_level); break;
    case 4: p->color_level = std::max(p->color_level, p->progression_level); break;
    default: break;
    }
    // The reduction is at most the fewest levels that the main header gives any
    // component (the tile's own when the main header has no coding style for every
    // component), the same for every tile. A tile whose own COD or COC has fewer
    // levels than that cannot be brought to the resolution of the others and is
    // refused, as OpenJPEG and Grok refuse it, rather than decoded at another size.
    // (A kept set-up was checked by the tile before.)
    if (p->resolution_option == 0 && !kept) {
        int32_t limit = 33;
        for (int32_t i = 0; i < p->channel_count && limit >= 0; ++i) {
            const coding_style_entry* m = select_marker_entry(p->coding_styles, -1, i);
            limit = m ? std::min<int32_t>(limit, m->levels) : -1;
        }
        if (limit < 0) limit = fewest;
        if (p->resolution_level > limit + 1) p->resolution_level = limit + 1;
        if (p->resolution_level > fewest + 1) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    }

    p->max_bitplanes = 0;
    p->channels_set_up = 0;
    p->set_up_first = INT32_MAX;
    p->set_up_last = -1;
    p->contributions = 0;
    p->zero_tile = 0;
    if (!kept) {
        for (int32_t i = 0; i < p->channel_count; ++i) {
            channel_params* c = &p->channels[i];
            uint64_t dx = c->x_subsampling ? c->x_subsampling : 1;
            uint64_t dy = c->y_subsampling ? c->y_subsampling : 1;
            c->tile_width = ceil_div(p->tile_x_origin + p->cur_tile_width, dx) - ceil_div(p->tile_x_origin, dx);
            c->tile_height = ceil_div(p->tile_y_origin + p->cur_tile_height, dy) - ceil_div(p->tile_y_origin, dy);
        }
        assign_channel_shapes(env, p);
    }
    // The tile's need is counted from its channels' sizes and coding styles before
    // anything of it is made, the channels that are set up later included (a kept
    // set-up was counted for a tile of the same need).
    if (!kept) check_tile_memory(env, p);
    if (!kept) {
        for (int32_t i = 0; i < p->channel_count; ++i) {
            channel_params* c = &p->channels[i];
            free_subband_list(env, c);
            quantization_entry* q = select_marker_entry(p->quantizations, 0, i);
            if (!q) ErrorExit(env, QX_J2K_E_MISSING_QUANTIZATION);
            const int32_t L = c->levels;
            if (q->style == 1 ? q->count < 1 : q->count < static_cast<uint64_t>(3 * L + 1))
                ErrorExit(env, QX_J2K_E_BAD_CODESTREAM);
            c->guard_bits = q->guard_bits;
            c->quant_style = q->style;
            if (p->quant_flags && (q->component == i || i == 0))
                p->quant_flags[i] = static_cast<uint8_t>(1 | (q->style == 1 ? 2 : 0));
            c->roi_shift = 0;
            for (roi_shift_entry* r = p->roi_shifts; r; r = r->next)
                if (r->component == i) {
                    c->roi_shift = r->shift;
                    break;
                }
        }
    }
    // A channel's bands, code-blocks and precincts are made when the packet walk
    // first meets a packet of it that holds something (setup_channel_bands): a tile
    // whose packets reach few of its channels sets up only those, and a channel that
    // none reaches decodes as zero coefficients without them. Reformatting writes
    // every channel's blocks again.
    if (p->decode_mode == QX_J2K_PARSE_REFORMAT)
        for (int32_t i = 0; i < p->channel_count; ++i) setup_channel_bands(env, p, i);
    // What the channels got holds for the next tile when nothing it came from can
    // change: the tile's header added nothing to the main header's segments, no
    // channel is subsampled (their tile sizes are the tile's), and neither a
    // resolution reduction (which leaves the channels with the tile sizes at the
    // decoded resolution), a reformatting nor a palette rewrites the records.
    const int32_t dropped = p->resolution_option ? 0 : std::min(p->resolution_level - 1, fewest);
    if ((kept || (!tile_scope && !subsampled && dropped == 0)) && p->decode_mode != QX_J2K_PARSE_REFORMAT &&
        p->palette_columns <= 1) {
        p->channel_setup_kept = 1;
        p->kept_tile_width = p->cur_tile_width;
        p->kept_tile_height = p->cur_tile_height;
    }
}

void setup_channel_bands(j2k_env* env, coding_params* p, int32_t i)
{
    channel_params* c = &p->channels[i];
    if (c->subbands) return;
    ++p->channels_set_up;
    p->set_up_first = std::min(p->set_up_first, i);
    p->set_up_last = std::max(p->set_up_last, i);
    c->subbands = (p->fixed_point && c->filter == 0) ? make_subband_list_ZS_FXPT(env, p, i, 3)
                                                     : make_subband_list(env, p, i, true);
    // The entry that applies was checked at the tile's set-up.
    const quantization_entry* q = select_marker_entry(p->quantizations, 0, i);
    if (!q) ErrorExit(env, QX_J2K_E_MISSING_QUANTIZATION);
    const int32_t L = c->levels;
    const int depth = c->first_depth & 0x7F;
    subband_t* last = c->subbands;
    while (last->next) last = last->next;
    int32_t k = 0;
    for (subband_t* b = last; b && b->type != BAND_HEAD; b = b->prev, ++k) {
        int32_t e, m;
        if (q->style == 1) {
            e = static_cast<int32_t>(q->exponents[0]) - L + b->level;
            m = q->mantissas ? q->mantissas[0] : 0;
            if (e < 0) e = 0;
        } else {
            e = q->exponents[k];
            m = (q->style == 0 || !q->mantissas) ? 0 : q->mantissas[k];
        }
        if (c->filter == 1) m = 0;
        b->exponent = e;
        b->mantissa = m;
        int gain = b->type == BAND_LL ? 0 : b->type == BAND_HH ? 2 : 1;
        int R = p->fixed_point ? 12 : depth + gain;
        b->step = static_cast<float>(std::ldexp(1.0 + m / 2048.0, R - e));
    }
    setup_channel_code_blocks(env, p, c, 0);
    // Bit-planes of every block and the number of its pass records; layer and pass
    // records are made as packets include the block.
    for (subband_t* b = c->subbands->next; b; b = b->next) {
        const int32_t Mb = b->exponent + c->guard_bits + c->roi_shift - 1;
        for (int32_t j = 0; j < b->cb_count; ++j) {
            code_block_t* cb = &b->code_blocks[j];
            cb->bitplanes = Mb;
            cb->zero_bitplanes = 0;
            cb->layers = nullptr;
            cb->passes = nullptr;
            cb->num_passes = 0;
            if (c->terminate_each_pass || c->bypass) {
                int32_t n = Mb;
                if (c->filter == 1 && c->terminate_each_pass) n = std::max(Mb, (c->first_depth & 0x7F) + 4);
                // Record 0 stands for nothing coded, then one per pass up to 3 n - 2.
                cb->num_passes = std::max(1, 3 * n - 1);
            }
        }
        p->max_bitplanes = std::max(p->max_bitplanes, Mb);
    }
}

void cleanup_decoder(j2k_env* env, coding_params* p, bytestream* s, int decoded)
{
    // The channels' precinct exponents point into the coding-style entries that
    // applied to them: the tile's own go here, the main header's at the end of the
    // parse.
    const bool tile_styles = p->coding_styles && p->coding_styles->tile == 0;
    remove_scope_coding_styles(env, &p->coding_styles, 0);
    if (tile_styles)
        for (int c = 0; p->channels && c < p->channel_count; ++c)
            p->channels[c].precinct_x_exp = p->channels[c].precinct_y_exp = nullptr;
    if (p->decode_mode == QX_J2K_PARSE_INFO) return;
    remove_scope_quantizations(env, &p->quantizations, 0);
    remove_scope_roi_shifts(env, &p->roi_shifts, 0);
    free_progression_change_list(env, &p->tile_progression_changes);
    while (p->packed_headers && p->packed_headers->tile == 0) {
        packed_header_segment* e = p->packed_headers;
        p->packed_headers = e->next;
        SafeFreeInternal(env, e);
    }
    if (p->packed_bytes) SafeFreeInternal(env, p->packed_bytes);
    p->packed_bytes = nullptr;
    p->packed_length = p->packed_position = 0;
    // A zero tile has no coefficient matrices, and only the channels that its
    // packets set up have bands and blocks: the loops go over those alone.
    const int32_t first = p->zero_tile ? p->set_up_first : 0;
    const int32_t end = !p->channels ? 0 : p->zero_tile ? p->set_up_last + 1 : p->channel_count;
    if (p->channels_set_up)
        for (int32_t ci = first; ci < end; ++ci) {
            cleanup_channel_code_blocks(env, p, &p->channels[ci]);
            release_channel_code_block_arrays(env, p, &p->channels[ci]);
        }
    tile_arena_reset(p);  // nothing of the tile is left in it
    for (int32_t ci = first; ci < end; ++ci) {
        channel_params* c = &p->channels[ci];
        // Blocks' layer and pass records were made as the packets included them.
        tile_free_matrix(env, p, c->matrix);
        free_subband_list(env, c);
    }
    p->channels_set_up = 0;
    if (decoded && p->resolution_option == 0 && p->levels_dropped > 0) {
        const int32_t d = p->levels_dropped;
        for (int ci = 0; ci < p->channel_count; ++ci) {
            channel_params* c = &p->channels[ci];
            c->levels = static_cast<uint8_t>(c->levels + d);
            c->x_subsampling >>= d;
            c->y_subsampling >>= d;
        }
    }
    p->levels_dropped = 0;
    if (p->palette_columns > 1)
        for (int ci = 1; ci < p->palette_columns && ci < p->channel_count; ++ci) {
            p->channels[ci].x_subsampling = p->channels[0].x_subsampling;
            p->channels[ci].y_subsampling = p->channels[0].y_subsampling;
        }
    continue_after_tile(p, s);
}

void free_decoder_results(j2k_env* env, coding_params* p)
{
    auto free_if = [env](auto*& ptr) {
        if (ptr) SafeFreeInternal(env, ptr);
        ptr = nullptr;
    };
    free_if(p->tiles);
    free_if(p->tile_parts);
    p->tile_part_capacity = 0;
    p->tile_parts_present = 0;
    free_if(p->level_positions);
    free_if(p->located_pieces);
    free_if(p->needed_components);
    free_if(p->needed_list);
    free_if(p->precinct_list);
    free_if(p->quant_flags);
    free_if(p->packed_bytes);
    for (int32_t i = 0; p->comments && i < p->comment_count; ++i) free_if(p->comments[i].data);
    free_if(p->comments);
    p->comment_count = 0;
    for (int ci = 0; p->channels && ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        if (c->output) {
            if (!c->output_in_caller)
                Free2D(env, c->output);
            else
                SafeFreeInternal(env, c->output);
            c->output = nullptr;
        }
    }
}

}  // namespace qxj2k
