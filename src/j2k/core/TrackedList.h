// The list of tracked blocks behind both tracked allocators: the JPEG 2000
// library's (J2kEnv.h) and the box library's (jpx/JpxEnv.h). Each block is a
// 32-byte header followed by the caller's bytes; the list runs between a head and a
// tail block, new blocks go just before the tail. The guard words differ between
// the two allocators, so they are arguments here. No function raises a status:
// each answers false and the allocator decides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxj2k {

struct j2k_allocator;

// Header in front of every tracked block (32 bytes).
struct j2k_block_header {
    j2k_block_header* next;
    j2k_block_header* prev;
    uint64_t size;
    uint32_t guard;
    uint32_t reserved;
};
static_assert(sizeof(j2k_block_header) == 32, "tracked block header is 32 bytes");

// A set of addresses in one open-addressed table (linear probing, deletion by
// moving the later entries of a run back): no allocation per entry, which a
// node-based set pays on every block.
class address_set {
public:
    address_set() = default;
    address_set(const address_set&) = delete;
    address_set& operator=(const address_set&) = delete;
    ~address_set();
    // False when the table cannot grow.
    bool insert(const void* a);
    void erase(const void* a);
    size_t count(const void* a) const;
    size_t size() const { return used_; }
    void clear();

private:
    size_t slot(const void* a) const
    {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(a) >> 4) * 0x9E3779B97F4A7C15ull) & (capacity_ - 1);
    }
    bool grow();
    const void** table_ = nullptr;  // nullptr: an empty slot
    size_t capacity_ = 0;           // a power of two, or 0
    size_t used_ = 0;
};

struct tracked_list {
    j2k_block_header* head = nullptr;
    j2k_block_header* tail = nullptr;
    // Addresses of the live blocks, so that a pointer the allocator did not hand out
    // is recognised without reading memory in front of it.
    address_set live;
    // Written into each new block's header (reserved word): the box library marks the
    // blocks of each entry call with it.
    uint32_t stamp = 0;
};

inline j2k_block_header* tracked_header(void* block)
{
    return reinterpret_cast<j2k_block_header*>(static_cast<unsigned char*>(block) - sizeof(j2k_block_header));
}

// Makes the head and tail blocks (nothing when they exist).
bool tracked_start(tracked_list& l, j2k_allocator* a);
// Links the block whose header is h before the tail, with its size and guard.
bool tracked_link(tracked_list& l, j2k_allocator* a, j2k_block_header* h, size_t size, uint32_t guard);
// True when block is a listed block whose guard is still the live guard.
bool tracked_live(const tracked_list& l, void* block, uint32_t guard);
// Unlinks a live block and marks it released (its memory stays).
void tracked_unlink(tracked_list& l, void* block, uint32_t released_guard);
// Releases the live blocks whose stamp lies in [since, latest] (modulo 2^32), marking
// them with the released guard; head, tail and every other block stay.
void tracked_release_stamped(tracked_list& l, j2k_allocator* a, uint32_t guard, uint32_t released_guard, uint32_t since,
                             uint32_t latest);
// Releases every block, head and tail included. A block whose guard is not the live
// guard stops the walk: the blocks before it are released, it and the rest stay
// listed behind the head, and the answer is false.
bool tracked_release_all(tracked_list& l, j2k_allocator* a, uint32_t guard);

}  // namespace qxj2k
