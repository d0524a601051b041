/*
 * Keeps a doubly linked list of block headers between two zeroed sentinel blocks, with an
 * open-addressed address set recording which caller pointers are live. tracked_start must run
 * before blocks are linked. tracked_link stores header plus one, the caller's address, in the set
 * and splices the header before the tail. tracked_live checks the set before reading any header.
 * The release walks free blocks, keep list and set in step, and stop at the tail sentinel.
 */
#include "j2k/core/TrackedList.h"

#include <cstdlib>
#include <cstring>

#include "j2k/core/J2kEnv.h"

namespace qxj2k {

namespace {
constexpr size_t kHeader = sizeof(j2k_block_header);
}

address_set::~address_set() { std::free(table_); }

bool address_set::grow()
{
    // Doubling from 64 keeps the capacity a power of two, which slot() and every probe wrap (&
    // (capacity_ - 1)) rely on.
    const size_t capacity = capacity_ ? capacity_ * 2 : 64;
    // calloc zero-fills, so every new slot starts as nullptr, the empty marker.
    auto** table = static_cast<const void**>(std::calloc(capacity, sizeof(void*)));
    // On failure the old table, capacity and count are untouched, so the set stays usable.
    if (!table) return false;
    const void** old = table_;
    const size_t old_capacity = capacity_;
    table_ = table;
    capacity_ = capacity;
    // Re-homes each old entry under the new mask. used_ is unchanged, and no duplicate check is
    // needed because the old table held each address once.
    for (size_t i = 0; i < old_capacity; ++i) {
        if (!old[i]) continue;
        size_t k = slot(old[i]);
        while (table_[k]) k = (k + 1) & (capacity_ - 1);
        table_[k] = old[i];
    }
    std::free(old);
    return true;
}

bool address_set::insert(const void* a)
{
    // At most half full, so that runs stay short.
    if (2 * (used_ + 1) > capacity_ && !grow()) return false;
    // Growing before probing keeps an empty slot, so this loop ends. Example: at capacity 64 with
    // 32 entries, the next insert gives 2 * 33 > 64 and grows to 128.
    size_t k = slot(a);
    while (table_[k]) {
        // A duplicate is accepted without counting it twice.
        if (table_[k] == a) return true;
        k = (k + 1) & (capacity_ - 1);
    }
    table_[k] = a;
    ++used_;
    return true;
}

size_t address_set::count(const void* a) const
{
    // A never-filled or cleared set has no table to probe.
    if (!capacity_) return 0;
    // Stopping at the first empty slot is correct only because erase closes gaps, keeping each
    // entry reachable from its home slot.
    for (size_t k = slot(a); table_[k]; k = (k + 1) & (capacity_ - 1))
        if (table_[k] == a) return 1;
    return 0;
}

void address_set::erase(const void* a)
{
    if (!capacity_) return;
    const size_t mask = capacity_ - 1;
    size_t k = slot(a);
    while (table_[k] && table_[k] != a) k = (k + 1) & mask;
    // Absent address: nothing changes.
    if (!table_[k]) return;
    // Entries after the hole that would no longer be found move into it.
    size_t hole = k;
    for (size_t j = (k + 1) & mask; table_[j]; j = (j + 1) & mask) {
        const size_t home = slot(table_[j]);
        // Movable when its home is not inside (hole, j] (cyclically).
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            // Example at capacity 8: with hole 2, an entry at 4 whose home is 1 gives 3 >= 2 and
            // moves to 2. With home 3 it gives 1 < 2 and stays, because probing from 3 never
            // passes slot 2.
            table_[hole] = table_[j];
            hole = j;
        }
    }
    // The last vacated slot becomes empty and ends the run.
    table_[hole] = nullptr;
    --used_;
}

void address_set::clear()
{
    // Returns to the zero-capacity state; the next insert allocates 64 slots.
    std::free(table_);
    table_ = nullptr;
    capacity_ = used_ = 0;
}

bool tracked_start(tracked_list& l, j2k_allocator* a)
{
    // Idempotent: a list with a head already has both sentinels.
    if (l.head) return true;
    auto* head = static_cast<j2k_block_header*>(QuelixMalloc(a, kHeader));
    auto* tail = head ? static_cast<j2k_block_header*>(QuelixMalloc(a, kHeader)) : nullptr;
    // On either failure nothing is kept and the list stays unstarted; head is freed here, and it
    // may be null if the first allocation failed.
    if (!tail) {
        QuelixFree(a, head);
        return false;
    }
    // The sentinels are never entered into live, so tracked_live rejects them.
    std::memset(head, 0, kHeader);
    std::memset(tail, 0, kHeader);
    head->next = tail;
    tail->prev = head;
    l.head = head;
    l.tail = tail;
    return true;
}

bool tracked_link(tracked_list& l, j2k_allocator* a, j2k_block_header* h, size_t size, uint32_t guard)
{
    if (!tracked_start(l, a)) return false;
    // The set records h + 1, the address given to the caller, so that tracked_header recovers h.
    // If the set cannot grow, h is left unlinked and untouched.
    if (!l.live.insert(h + 1)) return false;
    h->size = size;
    h->guard = guard;
    h->reserved = l.stamp;
    // h's own links are set before the neighbours are repointed at it, so it lands between the old
    // last block and the tail.
    h->next = l.tail;
    h->prev = l.tail->prev;
    l.tail->prev->next = h;
    l.tail->prev = h;
    return true;
}

bool tracked_live(const tracked_list& l, void* block, uint32_t guard)
{
    // Short-circuits, so the header is read only for an address the set knows.
    return block && l.live.count(block) && tracked_header(block)->guard == guard;
}

void tracked_unlink(tracked_list& l, void* block, uint32_t released_guard)
{
    j2k_block_header* h = tracked_header(block);
    l.live.erase(block);
    // The memory is not freed; h keeps its old next and prev.
    h->guard = released_guard;
    h->prev->next = h->next;
    h->next->prev = h->prev;
}

void tracked_release_stamped(tracked_list& l, j2k_allocator* a, uint32_t guard, uint32_t released_guard, uint32_t since,
                             uint32_t latest)
{
    if (!l.head) return;
    // Unsigned wraparound turns the test below into a cyclic range check. Example: since = 2^32 -
    // 2 and latest = 1 give span 3. Stamp 0 gives 2 and is released; stamp 5 gives 7 and stays.
    const uint32_t span = latest - since;
    j2k_block_header* h = l.head->next;
    while (h && h != l.tail) {
        // Read before h can be freed.
        j2k_block_header* next = h->next;
        if (h->guard == guard && l.live.count(h + 1) && static_cast<uint32_t>(h->reserved - since) <= span) {
            tracked_unlink(l, h + 1, released_guard);
            QuelixFree(a, h);
        }
        h = next;
    }
}

bool tracked_release_all(tracked_list& l, j2k_allocator* a, uint32_t guard)
{
    if (!l.head) return true;
    j2k_block_header* h = l.head->next;
    while (h && h != l.tail) {
        j2k_block_header* next = h->next;
        // The freed prefix is dropped by relinking the head straight to the bad block; the set
        // keeps the addresses still listed.
        if (h->guard != guard || !l.live.count(h + 1)) {
            l.head->next = h;
            h->prev = l.head;
            return false;
        }
        l.live.erase(h + 1);
        QuelixFree(a, h);
        h = next;
    }
    // The sentinels go last; a later tracked_start can then build a fresh list.
    QuelixFree(a, l.tail);
    QuelixFree(a, l.head);
    l.head = l.tail = nullptr;
    l.live.clear();
    return true;
}

}  // namespace qxj2k
