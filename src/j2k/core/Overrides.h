// Per-tile and per-channel option overrides and the list of comment records.
#pragma once

#include <cstdint>

#include "j2k/core/J2kEnv.h"

namespace qxj2k {

// One override entry. Tile and channel -1 mean every tile / every channel.
struct generic_stack {
    generic_stack* next;
    int32_t tile;
    int32_t channel;
    int32_t value[4];  // word-valued options
    uint8_t bytes[4];  // byte-valued options (error resilience: SOP, EPH, segmentation symbols)
    float real;        // float-valued options (bin-width scale, transform weight)
};

// Key of the sentinel that opens each list; larger than any real index.
constexpr int32_t GENERIC_STACK_HEAD_KEY = 65537;

// Makes head an empty list's sentinel.
void init_generic_stack(generic_stack* head);
// Inserts entry keeping tile descending, then channel descending (-1 last); the
// newest entry comes first among equal keys.
void push_generic_stack(generic_stack* head, generic_stack* entry);
// First entry whose tile is tile or -1 and whose channel is channel or -1.
generic_stack* select_stack_frame(generic_stack* first, int32_t tile, int32_t channel);
// Frees every entry of a list starting at first (entries are tracked blocks).
void free_quelix_stack(j2k_env* env, generic_stack* first);
// Frees the entries behind a sentinel and makes it empty again.
void reset_generic_stack(j2k_env* env, generic_stack* head);
// A new tracked entry, cleared, with the given keys.
generic_stack* new_generic_stack_entry(j2k_env* env, int32_t tile, int32_t channel);

// One COM record.
struct j2k_comment {
    uint8_t* data;         // tracked copy of the bytes
    int32_t registration;  // 0 binary, 1 text
    int32_t length;
    int32_t main_header;  // non-zero: main-header comment
    int32_t tile;         // tile-part comments only
    uint8_t tile_part;    // tile-part comments only
};

// Appends a record with a tracked copy of the bytes. A registration other than
// 0 or 1, a negative length or missing bytes raise status 203 and change nothing.
void internal_add_comment(j2k_env* env, int32_t* count, j2k_comment** array, const uint8_t* bytes, int32_t registration,
                          int32_t length, int32_t main_header);
void internal_add_comment_TP(j2k_env* env, int32_t* count, j2k_comment** array, const uint8_t* bytes,
                             int32_t registration, int32_t length, int32_t main_header, int32_t tile,
                             int32_t tile_part);

}  // namespace qxj2k
