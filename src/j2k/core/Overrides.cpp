/*
 * Keeps two kinds of state: override lists, which are sorted singly linked lists behind a sentinel
 * head, and a growable array of comment records. push_generic_stack keeps tiles descending and
 * then channels descending, with -1 after any real index. For a non-negative tile this lets
 * select_stack_frame return the first match in the order (tile, channel), (tile, -1), (-1,
 * channel), (-1, -1). Comment records are appended by copying the bytes into a tracked block and
 * growing the array by one record; the caller's count and array change only after both steps
 * succeed.
 */
#include "j2k/core/Overrides.h"

#include <cstring>

namespace qxj2k {

void init_generic_stack(generic_stack* head)
{
    std::memset(head, 0, sizeof(*head));
    // The head's keys are larger than any real index, so push_generic_stack never inserts ahead of
    // the sentinel.
    head->tile = GENERIC_STACK_HEAD_KEY;
    head->channel = GENERIC_STACK_HEAD_KEY;
}

void push_generic_stack(generic_stack* head, generic_stack* entry)
{
    generic_stack* prev = head;
    // Walks past entries with strictly larger keys and stops at the first equal or smaller one, so
    // the new entry goes in front of entries with the same key.
    while (prev->next && (prev->next->tile > entry->tile ||
                          (prev->next->tile == entry->tile && prev->next->channel > entry->channel)))
        prev = prev->next;
    entry->next = prev->next;
    prev->next = entry;
}

generic_stack* select_stack_frame(generic_stack* first, int32_t tile, int32_t channel)
{
    for (generic_stack* e = first; e; e = e->next)
        if ((e->tile == tile || e->tile == -1) && (e->channel == channel || e->channel == -1)) return e;
    return nullptr;
}

void free_quelix_stack(j2k_env* env, generic_stack* first)
{
    while (first) {
        generic_stack* next = first->next;
        SafeFreeInternal(env, first);
        first = next;
    }
}

void reset_generic_stack(j2k_env* env, generic_stack* head)
{
    // The first entry is saved before init_generic_stack zeroes the head, because that memset also
    // clears head->next.
    generic_stack* first = head->next;
    init_generic_stack(head);
    free_quelix_stack(env, first);
}

generic_stack* new_generic_stack_entry(j2k_env* env, int32_t tile, int32_t channel)
{
    auto* e = static_cast<generic_stack*>(SafeCallocInternal(env, sizeof(generic_stack)));
    e->tile = tile;
    e->channel = channel;
    return e;
}

void internal_add_comment_TP(j2k_env* env, int32_t* count, j2k_comment** array, const uint8_t* bytes,
                             int32_t registration, int32_t length, int32_t main_header, int32_t tile, int32_t tile_part)
{
    // Any invalid argument is rejected before anything is allocated, so the list is not touched.
    if (registration < 0 || registration > 1 || length < 0 || *count < 0 || (length > 0 && !bytes))
        ErrorExit(env, QX_J2K_E_INVALID_PARAMETER);
    // Copy first, then grow, so that a failed allocation leaves the list as it was.
    auto* copy = static_cast<uint8_t*>(SafeMallocInternal(env, static_cast<size_t>(length)));
    if (length) std::memcpy(copy, bytes, static_cast<size_t>(length));
    // The array grows by exactly one record per call; for example, a count of 3 becomes 4 and the
    // new record is grown[3].
    size_t n = static_cast<size_t>(*count) + 1;
    auto* grown = static_cast<j2k_comment*>(SafeGrowInternal(env, *array, n * sizeof(j2k_comment)));
    j2k_comment& c = grown[n - 1];
    // Zeroing the record leaves tile and tile_part at 0 for main-header comments, which skip the
    // two assignments below.
    std::memset(&c, 0, sizeof(c));
    c.data = copy;
    c.registration = registration;
    c.length = length;
    c.main_header = main_header;
    if (!main_header) {
        c.tile = tile;
        // tile_part is narrowed to 8 bits, so only values 0-255 are kept as given.
        c.tile_part = static_cast<uint8_t>(tile_part);
    }
    *array = grown;
    *count = static_cast<int32_t>(n);
}

void internal_add_comment(j2k_env* env, int32_t* count, j2k_comment** array, const uint8_t* bytes, int32_t registration,
                          int32_t length, int32_t main_header)
{
    // Tile and tile-part are passed as 0; they are stored only when main_header is zero.
    internal_add_comment_TP(env, count, array, bytes, registration, length, main_header, 0, 0);
}

}  // namespace qxj2k
