/*
 * Re-packs a parsed codestream without an inverse wavelet transform. reformat_codestream runs the
 * parser in reformat mode with hooks pointing at a local writer record, and reformat_data writes
 * the parsed tile into that record. reformat_data picks the kept component range and the
 * resolution drop, and start_output fills the record's image-wide fields once, at the first tile
 * written. LevelDrop temporarily narrows and renumbers the kept channels' band lists, and each
 * code-block's layer records are padded to the output's layer count before the packets are
 * encoded. The writer record borrows the parse's channel array, and the Writer guard drops that
 * borrow before destroying the record.
 */
#include "j2k/core/Reformat.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "j2k/core/CodeBlocks.h"
#include "j2k/core/CodestreamParser.h"
#include "j2k/core/CodestreamWriter.h"
#include "j2k/core/Markers.h"
#include "j2k/core/PacketHeaders.h"
#include "j2k/core/Transform.h"

namespace qxj2k {

namespace {

// Rounds up, so 7 / 2 gives 4 and 8 / 2 gives 4; used for the first sample of a tile on a
// subsampled grid.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The components the output keeps: the channel range, within the colour level.
void kept_components(const coding_params* p, int32_t* first, int32_t* end)
{
    const int32_t C = p->channel_count;
    // A colour level of 1 keeps all C channels and each step above drops one more from the end,
    // never below 0: C = 3 with color_level 2 gives e = 2.
    int32_t e = std::max(0, C + 1 - std::max(1, p->color_level));
    int32_t f = 0;
    // A channel range can only narrow the colour-level range: C = 4, color_level 1, first 1, end 3
    // keeps channels 1 and 2, and an end at or before the first gives an empty range.
    if (p->first_channel >= 0) {
        f = std::min(p->first_channel, C);
        e = std::min(e, std::max(f, p->end_channel));
    }
    *first = f;
    *end = std::max(f, e);
}

// Resolution reduction of the kept components for the time of the writing: the band
// list starts d levels later with the levels renumbered, the subsampling grows by 2^d.
struct LevelDrop {
    channel_params* channels = nullptr;
    int32_t count = 0, d = 0;
    std::vector<uint64_t> sizes;  // tile width and height of each channel before
    ~LevelDrop() { undo(); }
    // Saves each channel's tile size and band-list head even when drop is 0, so undo (also run by
    // the destructor) always restores the head.
    void apply(j2k_env* env, const coding_params* p, channel_params* c0, int32_t n, int32_t drop)
    {
        channels = c0, count = n, d = drop;
        sizes.clear();
        for (int32_t i = 0; i < n; ++i) sizes.push_back(c0[i].tile_width), sizes.push_back(c0[i].tile_height);
        for (int32_t i = 0; i < n; ++i) {
            channel_params* c = &c0[i];
            c->saved_first_band = c->subbands ? c->subbands->next : nullptr;
        }
        if (!d) return;
        // The subsampling limit is checked for every channel before any channel is changed.
        for (int32_t i = 0; i < n; ++i)
            if ((c0[i].x_subsampling << d) > 255 || (c0[i].y_subsampling << d) > 255)
                ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
        for (int32_t i = 0; i < n; ++i) {
            channel_params* c = &c0[i];
            if (c->subbands) {
                subband_t* first = c->subbands->next;
                while (first && first->type != BAND_LL && first->level <= d) first = first->next;
                c->subbands->next = first;
                for (subband_t* b = first; b; b = b->next) b->level -= d;
            }
            c->levels = static_cast<uint8_t>(c->levels - d);
            c->x_subsampling <<= d;
            c->y_subsampling <<= d;
            // The tile on the coarser channel grid.
            const uint64_t tx0 = p->tile_x_origin, tx1 = tx0 + p->cur_tile_width;
            const uint64_t ty0 = p->tile_y_origin, ty1 = ty0 + p->cur_tile_height;
            // Example: tile x from 1 to 101 with the subsampling grown to 2 gives ceil(101 / 2) -
            // ceil(1 / 2) = 51 - 1 = 50 columns.
            c->tile_width = ceil_div(tx1, c->x_subsampling) - ceil_div(tx0, c->x_subsampling);
            c->tile_height = ceil_div(ty1, c->y_subsampling) - ceil_div(ty0, c->y_subsampling);
        }
    }
    // Reverses apply from the saved sizes and head; count is reset to 0, so a second call does
    // nothing.
    void undo()
    {
        for (int32_t i = 0; i < count; ++i) {
            channel_params* c = &channels[i];
            if (d) {
                if (c->subbands)
                    for (subband_t* b = c->subbands->next; b; b = b->next) b->level += d;
                c->levels = static_cast<uint8_t>(c->levels + d);
                c->x_subsampling >>= d;
                c->y_subsampling >>= d;
                c->tile_width = sizes[2 * static_cast<size_t>(i)];
                c->tile_height = sizes[2 * static_cast<size_t>(i) + 1];
            }
            if (c->subbands && c->saved_first_band) c->subbands->next = c->saved_first_band;
            c->saved_first_band = nullptr;
        }
        count = 0;
    }
};

// The writer's record takes over the parsed image and tile geometry at the first
// tile written.
void start_output(j2k_env* env, coding_params* p, coding_params* w, int32_t kept)
{
    const reformat_options& o = *p->reformat_settings;
    // A selected tile becomes the whole output image: its origin is the image offset, and origin
    // plus size is the image's far corner.
    if (p->selected_tile >= 0) {
        w->image_x_offset = p->tile_x_origin;
        w->image_y_offset = p->tile_y_origin;
        w->image_width = p->tile_x_origin + p->cur_tile_width;
        w->image_height = p->tile_y_origin + p->cur_tile_height;
        w->tile_x_offset = p->tile_x_origin;
        w->tile_y_offset = p->tile_y_origin;
        w->tile_width = p->cur_tile_width;
        w->tile_height = p->cur_tile_height;
        w->tiles_across = w->tiles_down = w->tile_count = 1;
    } else {
        w->image_x_offset = p->image_x_offset;
        w->image_y_offset = p->image_y_offset;
        w->image_width = p->image_width;
        w->image_height = p->image_height;
        w->tile_x_offset = p->tile_x_offset;
        w->tile_y_offset = p->tile_y_offset;
        w->tile_width = p->tile_width;
        w->tile_height = p->tile_height;
        w->tiles_across = p->tiles_across;
        w->tiles_down = p->tiles_down;
        w->tile_count = p->tile_count;
    }
    // A profile beyond 2 is not claimed for the re-packed codestream, whose
    // layers, resolutions and components may no longer meet it.
    w->rsiz = static_cast<uint16_t>(p->rsiz <= 2 ? p->rsiz : 0);
    w->mct_kind = p->mct_kind;
    w->group_size = p->group_size;
    w->group_count = p->group_count;
    w->fixed_point = 0;
    // Layers 0 .. L - q stay (an empty first layer when the selection keeps none):
    // the tile walk has already lowered the record's layer count to that.
    w->layer_count = static_cast<uint16_t>(std::max<int32_t>(1, p->layer_count));
    w->progression_order = static_cast<uint8_t>(
        o.progression_order >= 0 && o.progression_order <= 4 ? o.progression_order : p->progression_order);
    // 255 in the options keeps the input's marker choice, and -1 for plt or tlm keeps whether the
    // input had those segments.
    w->sop = o.sop == 255 ? p->sop : o.sop;
    w->eph = o.eph == 255 ? p->eph : o.eph;
    w->plt = o.plt >= 0 ? o.plt : p->plt_seen;
    w->tlm = o.tlm >= 0 ? o.tlm : p->tlm_seen;
    // The colour transform flag is carried only when exactly three components are kept; otherwise
    // it is 0.
    w->colour_transform =
        kept == 3
            ? static_cast<uint8_t>(o.color_option == 0 || o.color_option == 1 ? o.color_option : p->colour_transform)
            : 0;
    w->tile_partition_depth = 0;
    // Comments are copied into storage owned by the writer record, which the Writer guard frees.
    for (int32_t i = 0; i < p->comment_count; ++i) {
        const j2k_comment& c = p->comments[i];
        internal_add_comment_TP(env, &w->comment_count, &w->comments, c.data, c.registration, c.length, c.main_header,
                                c.tile, c.tile_part);
    }
    // One zeroed TLM entry per output tile.
    if (w->tlm) {
        w->tlm_tile_numbers = 0;
        w->tlm_capacity = w->tile_count;
        w->tlm_entries =
            static_cast<tlm_entry*>(SafeCallocInternal(env, static_cast<size_t>(w->tile_count) * sizeof(tlm_entry)));
    }
}

}  // namespace

void reformat_data(j2k_env* env, coding_params* p)
{
    coding_params* w = p->reformat_output;
    if (!w || !p->reformat_stream || !p->reformat_settings) ErrorExit(env, QX_J2K_E_INTERNAL);
    int32_t first, end;
    kept_components(p, &first, &end);
    // This tile writes nothing; if every tile returns here, reformat_codestream copies the input
    // through instead.
    if (end <= first) return;
    int32_t fewest = 33;
    // 33 lies above any channel's level count, so the minimum is always taken from the channels.
    for (int32_t i = 0; i < p->channel_count; ++i) fewest = std::min<int32_t>(fewest, p->channels[i].levels);
    // d is the number of resolution levels dropped, capped by the fewest levels of any channel:
    // resolution_level 3 with fewest 5 gives 2, level 0 or 1 gives 0, and a set resolution_option
    // gives none.
    const int32_t d = p->resolution_option ? 0 : std::min(std::max(1, p->resolution_level) - 1, fewest);
    // Only the first tile initialises the record; later tiles reuse its image-wide fields.
    if (!w->channels && w->tiles_written == 0) start_output(env, p, w, end - first);
    // Every tile must keep the same number of components.
    if (w->channel_count && w->channel_count != end - first) ErrorExit(env, QX_J2K_E_INTERNAL);
    // The record borrows the parse's channel records; the Writer guard clears this pointer before
    // destroying the record.
    w->channels = p->channels + first;
    w->channel_count = static_cast<uint16_t>(end - first);
    w->tile_x_origin = p->tile_x_origin;
    w->tile_y_origin = p->tile_y_origin;
    w->cur_tile_width = p->cur_tile_width;
    w->cur_tile_height = p->cur_tile_height;
    // A single selected tile is written as tile 0.
    const int32_t tile = p->selected_tile >= 0 ? 0 : p->tile_index;
    w->tile_index = tile;
    // The drop is undone by the destructor when this function returns, after the tile is written.
    LevelDrop drop;
    drop.apply(env, p, w->channels, w->channel_count, d);
    // The written codestream keeps the first tile's layer count. A tile whose own
    // coding style gives it fewer layers gets empty ones (its blocks hold one
    // record per layer it has); one with more cannot be written in it.
    const int32_t tile_layers = std::max<int32_t>(1, p->layer_count);
    if (tile_layers > w->layer_count) ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
    if (tile_layers < w->layer_count)
        for (int32_t i = 0; i < w->channel_count; ++i)
            for (subband_t* b = w->channels[i].subbands ? w->channels[i].subbands->next : nullptr; b; b = b->next)
                for (int32_t k = 0; k < b->cb_count; ++k) {
                    code_block_t& cb = b->code_blocks[k];
                    if (!cb.layers) continue;
                    // Zero-filled, so with 2 tile layers and 4 output layers the records for
                    // layers 2 and 3 stay zero.
                    auto* all = static_cast<cb_layer_t*>(
                        tile_calloc(env, p, static_cast<size_t>(w->layer_count) * sizeof(cb_layer_t)));
                    std::memcpy(all, cb.layers, static_cast<size_t>(tile_layers) * sizeof(cb_layer_t));
                    tile_free(env, p, cb.layers);
                    cb.layers = all;
                }
    // The most passes any code-block adds to one layer.
    int32_t most = 1;
    for (int32_t i = 0; i < w->channel_count; ++i)
        for (subband_t* b = w->channels[i].subbands ? w->channels[i].subbands->next : nullptr; b; b = b->next)
            for (int32_t k = 0; k < b->cb_count; ++k) {
                const code_block_t& cb = b->code_blocks[k];
                if (!cb.layers) continue;
                for (int32_t l = 0; l < w->layer_count; ++l) most = std::max(most, cb.layers[l].passes);
            }
    packet_table_t table = encode_packet_headers(env, w, most);
    // The flag is true only while no tile has been written yet.
    make_codestream(env, w, table, w->layer_count, p->reformat_stream, tile, w->tiles_written == 0, nullptr, nullptr,
                    0);
}

void reformat_codestream(j2k_env* env, const uint8_t* data, uint64_t length, coding_params* in,
                         const reformat_options& options, bytestream* out)
{
    // Value-initialised, so every field of the writer record starts at zero.
    coding_params w{};
    w.decode_mode = QX_J2K_PARSE_REFORMAT;
    struct Writer {
        j2k_env* env;
        coding_params* w;
        ~Writer()
        {
            // Runs on every exit from reformat_codestream, inside j2k_capture_status.
            j2k_capture_status([&] {
                w->channels = nullptr;  // the parse's records, not the writer's
                w->channel_count = 0;
                for (int32_t i = 0; w->comments && i < w->comment_count; ++i)
                    if (w->comments[i].data) SafeFreeInternal(env, w->comments[i].data);
                if (w->comments) SafeFreeInternal(env, w->comments);
                w->comments = nullptr;
                w->comment_count = 0;
                w->group_levels = nullptr;
                params_destroy(env, w);
            });
        }
    } writer{env, &w};
    // These hooks let the parse reach the writer record, the output and the options.
    in->decode_mode = QX_J2K_PARSE_REFORMAT;
    in->reformat_output = &w;
    in->reformat_stream = out;
    in->reformat_settings = &options;
    // The length before parsing shows afterwards whether anything was appended.
    const uint64_t before = bytestream_length(out);
    parse_j2k_file(env, data, length, in, nullptr);
    // The hooks are cleared before returning, so `in` no longer points at the local record.
    in->reformat_output = nullptr;
    in->reformat_stream = nullptr;
    if (w.tiles_written == 0) {
        // Nothing the selection keeps was written: the input stands for itself.
        uint64_t n = length;
        // A trailing EOC is dropped before copying so the output ends in exactly one: a 100-byte
        // input ending in FF D9 copies 98 bytes, then appends FF D9.
        if (n >= 2 && data[n - 2] == 0xFF && data[n - 1] == 0xD9) n -= 2;
        // If the output already grew during the parse, only the EOC is appended.
        if (bytestream_length(out) == before) bytestream_write_buffer(out, data, static_cast<uint32_t>(n));
        bytestream_write_byte(out, 0xFF);
        bytestream_write_byte(out, 0xD9);
        return;
    }
    write_last_marker(env, &w, out, w.tlm ? 1 : 0);
}

}  // namespace qxj2k
