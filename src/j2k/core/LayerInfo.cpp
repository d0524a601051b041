#include "j2k/core/LayerInfo.h"

#include <algorithm>
#include <cstring>

#include "j2k/core/CodeBlocks.h"

namespace qxj2k {

namespace {

struct LayerSet {
    tag_tree_t* inclusion[4];
    tag_tree_t* zero_planes[4];
    int32_t* passes;       // passes so far of every code-block of the precinct, in the trees' block
    int32_t passes_at[4];  // where each slot's blocks begin in it
    void* block;           // the trees and the passes
};

// The caches of one tile, hung on the packet-header decoder.
struct LayerInfoState {
    LayerSet single;
    int32_t single_of[3];  // channel, resolution and precinct of the single set
    // [channel][resolution] -> one set per precinct, made on use; a channel's row
    // of resolutions is followed by the precinct count of each.
    LayerSet*** sets;
    int32_t channels;
    int32_t resolutions;
    int32_t first_channel, last_channel;  // the channels with sets lie between them
    int32_t kept_resolution;              // RLCP: the resolution whose sets are kept (-1 none)
};

// The precinct counts of a channel's resolutions (after its row of sets).
int32_t* counts_of(LayerInfoState* st, int32_t channel)
{
    return reinterpret_cast<int32_t*>(st->sets[channel] + st->resolutions);
}

void free_set(j2k_env* env, packet_header_decoder_t* d, LayerSet* s)
{
    tile_free(env, d->params, s->block);
    s->block = nullptr;
    s->passes = nullptr;
    for (int sl = 0; sl < 4; ++sl) s->inclusion[sl] = s->zero_planes[sl] = nullptr;
}

void release(j2k_env* env, packet_header_decoder_t* d)
{
    DeleteNominalLayerInfo(env, d);
    DeleteLayerInfoLRCP(env, d);
    if (d->layer_info) SafeFreeInternal(env, d->layer_info);
    d->layer_info = nullptr;
    d->release_layer_info = nullptr;
}

LayerInfoState* state_of(j2k_env* env, packet_header_decoder_t* d)
{
    if (!d->layer_info) {
        auto* st = static_cast<LayerInfoState*>(SafeCallocInternal(env, sizeof(LayerInfoState)));
        st->kept_resolution = -1;
        d->layer_info = st;
        d->release_layer_info = release;
    }
    return static_cast<LayerInfoState*>(d->layer_info);
}

void select(packet_header_decoder_t* d, LayerSet* s)
{
    for (int sl = 0; sl < 4; ++sl) {
        d->inclusion[sl] = s->inclusion[sl];
        d->zero_planes[sl] = s->zero_planes[sl];
    }
    d->passes_so_far = s->passes;
    for (int sl = 0; sl < 4; ++sl) d->passes_at[sl] = s->passes_at[sl];
}

void make_set(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel, int32_t resolution,
              int32_t precinct, LayerSet* s)
{
    // One entry for each code-block of the precinct's bands (not the most any
    // precinct of the tile has: a tile of many small precincts and a few large ones
    // keeps a set for each of them).
    subband_t* bands[4];
    resolution_bands(&p->channels[channel], resolution, bands);
    size_t n = 0;
    for (int sl = 0; sl < 4; ++sl) {
        s->passes_at[sl] = static_cast<int32_t>(n);
        const subband_t* b = bands[sl];
        if (b && b->precincts && precinct >= 0 && precinct < b->prec_count)
            n += static_cast<size_t>(std::max(0, b->precincts[precinct].block_count));
    }
    if (n == 0) n = 1;
    void* passes = nullptr;
    s->block = packet_header_decoder_create_trees(env, d, p, channel, resolution, precinct, s->inclusion,
                                                  s->zero_planes, n * sizeof(int32_t), &passes);
    s->passes = static_cast<int32_t*>(passes);
}

// The cache slot of (channel, resolution, precinct).
LayerSet* cached_set(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel, int32_t resolution,
                     int32_t precinct)
{
    LayerInfoState* st = state_of(env, d);
    if (!st->sets) {
        st->channels = p->channel_count;
        st->resolutions = d->max_resolutions > 0 ? d->max_resolutions : 1;
        st->sets =
            static_cast<LayerSet***>(SafeCallocInternal(env, static_cast<size_t>(st->channels) * sizeof(LayerSet**)));
        st->first_channel = st->channels;
        st->last_channel = -1;
    }
    if (channel < 0 || channel >= st->channels || resolution < 0 || resolution >= st->resolutions || precinct < 0)
        ErrorExit(env, QX_J2K_E_INTERNAL);
    if (!st->sets[channel]) {
        st->sets[channel] = static_cast<LayerSet**>(
            SafeCallocInternal(env, static_cast<size_t>(st->resolutions) * (sizeof(LayerSet*) + sizeof(int32_t))));
        st->first_channel = std::min(st->first_channel, channel);
        st->last_channel = std::max(st->last_channel, channel);
    }
    LayerSet*& row = st->sets[channel][resolution];
    int32_t& count = counts_of(st, channel)[resolution];
    if (!row) {
        count = resolution_precincts(&p->channels[channel], resolution);
        if (count <= 0) ErrorExit(env, QX_J2K_E_INTERNAL);
        row = static_cast<LayerSet*>(SafeCallocInternal(env, static_cast<size_t>(count) * sizeof(LayerSet)));
    }
    if (precinct >= count) ErrorExit(env, QX_J2K_E_INTERNAL);
    LayerSet* s = &row[precinct];
    if (!s->passes) make_set(env, d, p, channel, resolution, precinct, s);
    return s;
}

void free_resolution(j2k_env* env, packet_header_decoder_t* d, LayerInfoState* st, int32_t resolution)
{
    if (!st->sets || resolution < 0 || resolution >= st->resolutions) return;
    for (int32_t c = st->first_channel; c <= st->last_channel; ++c) {
        if (!st->sets[c] || !st->sets[c][resolution]) continue;
        int32_t n = counts_of(st, c)[resolution];
        for (int32_t k = 0; k < n; ++k) free_set(env, d, &st->sets[c][resolution][k]);
        SafeFreeInternal(env, st->sets[c][resolution]);
        st->sets[c][resolution] = nullptr;
    }
}

}  // namespace

void SetLayerInfo(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel, int32_t resolution,
                  int32_t precinct)
{
    LayerInfoState* st = state_of(env, d);
    free_set(env, d, &st->single);
    make_set(env, d, p, channel, resolution, precinct, &st->single);
    st->single_of[0] = channel, st->single_of[1] = resolution, st->single_of[2] = precinct;
    select(d, &st->single);
}

void SetLayerInfoLRCP(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel, int32_t resolution,
                      int32_t precinct)
{
    select(d, cached_set(env, d, p, channel, resolution, precinct));
}

void SetLayerInfoRLCP(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t channel, int32_t resolution,
                      int32_t precinct)
{
    LayerInfoState* st = state_of(env, d);
    if (st->kept_resolution != resolution) {
        // The progression has moved to another resolution: its precincts are done.
        free_resolution(env, d, st, st->kept_resolution);
        st->kept_resolution = resolution;
    }
    select(d, cached_set(env, d, p, channel, resolution, precinct));
}

void DeleteNominalLayerInfo(j2k_env* env, packet_header_decoder_t* d)
{
    if (!d->layer_info) return;
    free_set(env, d, &static_cast<LayerInfoState*>(d->layer_info)->single);
}

void DeleteLayerInfoLRCP(j2k_env* env, packet_header_decoder_t* d)
{
    if (!d->layer_info) return;
    LayerInfoState* st = static_cast<LayerInfoState*>(d->layer_info);
    if (!st->sets) return;
    for (int32_t r = 0; r < st->resolutions; ++r) free_resolution(env, d, st, r);
    for (int32_t c = st->first_channel; c <= st->last_channel; ++c)
        if (st->sets[c]) SafeFreeInternal(env, st->sets[c]);
    SafeFreeInternal(env, st->sets);
    st->sets = nullptr;
}

void LayerInfoControllerPOC(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t, int32_t,
                            int32_t channel, int32_t, int32_t resolution, int32_t, int32_t precinct)
{
    SetLayerInfoLRCP(env, d, p, channel, resolution, precinct);
}

void LayerInfoController(j2k_env* env, packet_header_decoder_t* d, coding_params* p, int32_t order, int32_t layer,
                         int32_t channel, int32_t channel_count, int32_t resolution, int32_t most_levels,
                         int32_t precinct, int32_t first_channel)
{
    (void)first_channel;
    bool single = order == 2 || order == 3 || order == 4;
    if (order == 0 && channel_count == 1 && d->max_precincts == 1 && most_levels == 0) single = true;
    if (order == 1 && channel_count == 1 && d->max_precincts == 1) single = true;
    if (single) {
        // The set is made anew at a precinct's first layer, and at the first packet
        // that needs it: empty packets are read without a set (they change nothing
        // of their precinct), so after empty first layers the set still belongs to
        // the precinct before.
        LayerInfoState* st = state_of(env, d);
        if (layer == 0 || !st->single.passes || st->single_of[0] != channel || st->single_of[1] != resolution ||
            st->single_of[2] != precinct)
            SetLayerInfo(env, d, p, channel, resolution, precinct);
        else
            select(d, &st->single);
        return;
    }
    if (order == 0)
        SetLayerInfoLRCP(env, d, p, channel, resolution, precinct);
    else if (order == 1)
        SetLayerInfoRLCP(env, d, p, channel, resolution, precinct);
    else
        ErrorExit(env, QX_J2K_E_UNSUPPORTED_CODESTREAM);
}

}  // namespace qxj2k
