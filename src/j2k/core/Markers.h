// Marker segments of a JPEG 2000 codestream (ISO/IEC 15444-1 Annex A, and the
// MCC and CBD segments of ISO/IEC 15444-2 Annex A) in both directions:
//   - writing: the main header, the tile-part header segments, and the smallest
//     COD/COC and QCD/QCC sets for the main header and for each tile;
//   - reading: one reader per segment, for the parse loop of the decoder. A reader
//     is called with the stream standing just after the two marker bytes; it checks
//     the segment length against the segment's fixed part and against the data
//     that remain BEFORE it allocates or copies anything, and that the segment ends
//     where its length says. A malformed segment raises status 24
//     (QX_J2K_E_BAD_CODESTREAM), a value this library does not decode status 2
//     (QX_J2K_E_UNSUPPORTED_CODESTREAM).
//
// All multi-byte fields are big-endian. Nothing here runs on worker threads.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"
#include "j2k/core/ByteStream.h"
#include "j2k/core/CodingParams.h"

namespace qxj2k {

// Marker codes.
enum : uint16_t {
    J2K_SOC = 0xFF4F,
    J2K_SIZ = 0xFF51,
    J2K_COD = 0xFF52,
    J2K_COC = 0xFF53,
    J2K_TLM = 0xFF55,
    J2K_PLM = 0xFF57,
    J2K_PLT = 0xFF58,
    J2K_QCD = 0xFF5C,
    J2K_QCC = 0xFF5D,
    J2K_RGN = 0xFF5E,
    J2K_POC = 0xFF5F,
    J2K_PPM = 0xFF60,
    J2K_PPT = 0xFF61,
    J2K_CRG = 0xFF63,
    J2K_COM = 0xFF64,
    J2K_MCC = 0xFF75,
    J2K_CBD = 0xFF78,
    J2K_SOT = 0xFF90,
    J2K_SOP = 0xFF91,
    J2K_EPH = 0xFF92,
    J2K_SOD = 0xFF93,
    J2K_EOC = 0xFFD9,
};

// Limits of the standard that the readers enforce and the writers rely on.
constexpr int J2K_MAX_LEVELS = 32;
constexpr int J2K_MAX_COMPONENTS = 16384;
constexpr int J2K_MAX_ROI_SHIFT = 37;  // bit-planes of a 38-bit magnitude range
// Longest comment a COM segment carries (Lcom is 16 bits and counts 4 bytes more).
constexpr int32_t J2K_MAX_COMMENT = 65531;

// ---- Capabilities (Rsiz) -------------------------------------------------

// Rsiz of a codestream: the capability option 0-2, or 0x8100 (ISO/IEC 15444-2
// capabilities with the multi-component transform) when that transform is used.
// The parser reads it back with rsiz_capabilities; writer and parser share this
// one encoding.
uint16_t rsiz_from_capabilities(int capability, bool multi_component_transform);
// Capability 0-2 and the transform flag of an Rsiz; false for an Rsiz this
// library does not decode. The profiles beyond 2 that restrict a plain
// codestream (Rsiz 3 for digital cinema 2K and the like) answer capability 0.
bool rsiz_capabilities(uint16_t rsiz, int* capability, bool* multi_component_transform);

// ---- Marker lists ----------------------------------------------------------
//
// Entries are tracked blocks kept in singly linked lists ordered by tile (scope),
// larger first, then by component, larger first (-1 last); among equal keys the
// newest comes first. A search for (tile, component) takes the first entry whose
// tile is the tile or -1 and whose component is the component or -1: the tile's
// own entry for the component, the tile's default, the main header's entry for the
// component, the main header's default.

struct coding_style_entry {
    coding_style_entry* next;
    int32_t tile;       // -1 main header; the writer keeps the tile index, the parser 0
    int32_t component;  // -1 default (COD), else the component (COC)
    uint8_t sop;
    uint8_t eph;
    uint8_t terminate_each_pass;
    uint8_t predictable_termination;
    uint8_t reset_contexts;
    uint8_t levels;
    uint8_t progression;
    uint8_t vertically_causal;
    uint16_t layers;
    uint8_t bypass;
    uint8_t xcb;  // code-block width exponent (the codestream's value + 2)
    uint8_t ycb;
    uint8_t segmentation_symbols;
    uint8_t transform;  // 0 = 9/7 irreversible, 1 = 5/3 reversible
    uint8_t colour_transform;
    uint8_t transform_kind;
    uint8_t* precinct_widths;   // levels + 1 PPx exponents (own tracked copy)
    uint8_t* precinct_heights;  // levels + 1 PPy exponents
};

struct quantization_entry {
    quantization_entry* next;
    int32_t tile;
    int32_t component;
    int32_t style;  // 0 none, 1 scalar derived, 2 scalar expounded
    uint8_t guard_bits;
    uint64_t count;       // step entries
    uint16_t* exponents;  // LL first, then the three detail bands of each level, coarsest first
    uint16_t* mantissas;  // null for style 0 when read
    float step_scale;     // channel's bin-width scale (1.0 when read)
};

struct roi_shift_entry {
    roi_shift_entry* next;
    int32_t tile;
    int32_t component;
    uint8_t shift;
};

struct progression_change_entry {
    uint8_t first_resolution;
    uint16_t first_component;
    uint16_t end_layer;
    uint8_t end_resolution;
    uint16_t end_component;
    uint8_t progression;
};

struct progression_change_list {
    progression_change_list* next;  // lists are appended in order of appearance
    int32_t count;
    progression_change_entry* entries;
};

struct packed_header_segment {
    packed_header_segment* next;
    int32_t tile;        // -1 PPM, 0 PPT
    int32_t component;   // ordering key: minus the Z index, so that lower Z comes first
    uint64_t first;      // position of the first header byte (after L and Z)
    uint64_t end;        // position of the segment's end
    uint64_t block_end;  // PPM: end of the headers of the current tile-part
};

struct packet_length_segment {
    packet_length_segment* next;  // appended in order of appearance
    int32_t tile;
    uint8_t* bytes;     // copy of the segment's length bytes
    uint32_t count;     // Lplt - 3
    uint32_t position;  // read position
    uint8_t z;
};

// Ordered insertion and lookup over any of the entry types above.
template <class Entry> void push_marker_entry(Entry** head, Entry* e)
{
    Entry** at = head;
    while (*at && ((*at)->tile > e->tile || ((*at)->tile == e->tile && (*at)->component > e->component)))
        at = &(*at)->next;
    e->next = *at;
    *at = e;
}

template <class Entry> Entry* select_marker_entry(Entry* first, int32_t tile, int32_t component)
{
    for (Entry* e = first; e; e = e->next)
        if ((e->tile == tile || e->tile == -1) && (e->component == component || e->component == -1)) return e;
    return nullptr;
}

// Frees every entry (with its arrays) of the lists of the record.
void free_coding_style_list(j2k_env* env, coding_style_entry** head);
void free_quantization_list(j2k_env* env, quantization_entry** head);
void free_roi_shift_list(j2k_env* env, roi_shift_entry** head);
void free_progression_change_list(j2k_env* env, progression_change_list** head);
void free_packed_header_list(j2k_env* env, packed_header_segment** head);
void free_packet_length_list(j2k_env* env, packet_length_segment** head);
// Removes and frees the entries of one scope (tile key) from the front of each list.
void remove_scope_coding_styles(j2k_env* env, coding_style_entry** head, int32_t tile);
void remove_scope_quantizations(j2k_env* env, quantization_entry** head, int32_t tile);
void remove_scope_roi_shifts(j2k_env* env, roi_shift_entry** head, int32_t tile);
// Every marker list of the record (writer's header state and parser's lists).
void free_marker_lists(j2k_env* env, coding_params* p);

// ---- Writing ---------------------------------------------------------------

// SOC, SIZ, COD, COC per component entry, QCD, QCC per component entry, CRG, the
// TLM segments (placeholders; the position of the first is remembered in the
// record), CBD and MCC. ssiz: one Ssiz byte per component; registrations: two
// 16-bit offsets per component, or null when all are zero. push_minimal_COx_set
// and push_minimal_QCx_set must have run for the main header.
void write_main_header(j2k_env* env, bytestream* s, coding_params* p, const uint8_t* ssiz,
                       const uint16_t* registrations);
// The COD/COC (QCD/QCC) segments that belong exactly to the scope (-1 = main header).
void write_COx_markers(j2k_env* env, bytestream* s, coding_style_entry* list, int32_t channels, int32_t tile);
void write_quantization_headers(j2k_env* env, bytestream* s, quantization_entry* list, int32_t channels, int32_t tile);
// Bytes the two writers above would write, markers included.
uint32_t length_COx_markers(coding_style_entry* list, int32_t channels, int32_t tile);
uint32_t length_quantization_headers(quantization_entry* list, int32_t channels, int32_t tile);
// Adds the smallest coding-style (quantization) set of the scope to the record's
// list; for a tile, nothing when the main header's set already describes it.
// Nothing either when the list already holds entries of the scope (a set is made
// once). Status 999 when no main-header entry applies to a component.
void push_minimal_COx_set(j2k_env* env, coding_params* p, int32_t tile);
void push_minimal_QCx_set(j2k_env* env, coding_params* p, int32_t tile);
// One COM segment; status 203 for a comment longer than J2K_MAX_COMMENT bytes.
void write_COM_marker(j2k_env* env, bytestream* s, const uint8_t* bytes, int32_t length, int32_t registration);
// One SOT segment; *position receives the position of its marker.
void write_SOT_marker(bytestream* s, uint32_t tile, uint32_t psot, uint32_t tpsot, uint32_t tnsot, uint64_t* position);
void write_RGN_marker(bytestream* s, uint8_t shift, int32_t channels, int32_t component);
// One TLM segment of count entries starting at entries; see tlm_entry_bytes.
void write_TLM_marker(bytestream* s, uint8_t z, uint32_t count, const tlm_entry* entries, int tile_numbers,
                      uint64_t* position);
// SIZ bytes of one component: depth - 1, bit 7 for signed samples.
inline uint8_t ssiz_of(uint8_t depth_byte)
{
    return static_cast<uint8_t>((((depth_byte & 0x7F) - 1) & 0x7F) | (depth_byte & 0x80));
}
void write_EOC_marker(bytestream* s);
// Bytes of one TLM entry: 4 (Ptlm only) or 6 (Ttlm and Ptlm).
inline uint32_t tlm_entry_bytes(int tile_numbers) { return tile_numbers ? 6 : 4; }
// Entries per TLM segment: 16382 without tile numbers, 10921 with.
inline uint32_t tlm_entries_per_segment(int tile_numbers) { return (65535 - 4) / tlm_entry_bytes(tile_numbers); }
// Bytes of the TLM segments of the main header (0 when the tile TOC is off).
uint64_t length_TLM_markers(const coding_params* p);
// Rewrites every TLM segment at the remembered position with the recorded lengths
// (the stream must still hold the main header); the write position is kept.
void rewrite_TLM_markers(j2k_env* env, bytestream* s, coding_params* p);

// ---- Reading ---------------------------------------------------------------
//
// scope: -1 for a main-header segment, 0 for a tile-part header segment.

// SIZ: image, tile and component fields of the record and its channel records
// (max(Csiz, extra_channels) of them, allocated here, entries beyond Csiz copying
// the last component). Checks Rsiz, Csiz (1..16384), XRsiz/YRsiz (1..255), the
// depths, the geometry of ISO/IEC 15444-1 A.5.1 and a tile count that fits 16 bits.
void read_SIZ_marker(j2k_env* env, coding_params* p, bytestream* s, int32_t extra_channels);
// COD and COC (marker tells which): a coding_style_entry of the scope.
void read_COx_marker(j2k_env* env, coding_params* p, bytestream* s, uint16_t marker, int32_t scope);
// QCD and QCC: a quantization_entry of the scope.
void read_QCD_marker(j2k_env* env, coding_params* p, bytestream* s, uint16_t marker, int32_t scope);
void read_RGN_marker(j2k_env* env, coding_params* p, bytestream* s, int32_t scope);
// POC: appended to the main-header list (scope -1) or the tile list (scope 0).
// header names the header that holds the segment (-1 the main header, else the
// position of its tile-part's SOT marker): a header holds one POC segment, so the
// changes of its POC segments together may be at most what one segment's length
// can carry (9,361 entries, 7,281 with two-byte component numbers); more is status
// 24.
constexpr int64_t kPocMainHeader = -1;
void read_POC_marker(j2k_env* env, coding_params* p, bytestream* s, int32_t scope, int64_t header = kPocMainHeader);
// PPM (scope -1) and PPT (scope 0): positions of the packed headers.
void read_PPM_marker(j2k_env* env, coding_params* p, bytestream* s, uint16_t marker);
// PLT: a packet_length_segment with a copy of the length bytes; PLM: passed over.
void read_PLM_marker(j2k_env* env, coding_params* p, bytestream* s, uint16_t marker);
// TLM: the entries are checked and dropped; the record's TLM count is the entry
// count of the last segment read.
void read_TLM_marker(j2k_env* env, coding_params* p, bytestream* s);
void read_CRG_marker(j2k_env* env, coding_params* p, bytestream* s);
// COM: a comment record (registration values above 1 are kept as binary, 0).
void read_COM_marker(j2k_env* env, coding_params* p, bytestream* s, int32_t main_header, int32_t tile,
                     int32_t tile_part);
void read_MCC_marker(j2k_env* env, coding_params* p, bytestream* s);
void read_CBD_marker(j2k_env* env, coding_params* p, bytestream* s);
// Reads a segment length and moves past the segment (status 24 when it does not fit).
void skip_unknown_marker_segment(j2k_env* env, bytestream* s);

// Stream helpers of the readers.
inline uint64_t stream_position(const bytestream* s) { return s->room; }
inline uint64_t stream_left(const bytestream* s) { return s->size > s->room ? s->size - s->room : 0; }
uint16_t read_word(bytestream* s);
uint32_t read_dword(bytestream* s);

}  // namespace qxj2k
