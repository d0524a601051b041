#include "j2k/core/TrackedList.h"

#include <cstring>

#include "j2k/core/J2kEnv.h"

namespace qxj2k {

namespace {
constexpr size_t kHeader = sizeof(j2k_block_header);
}

bool tracked_start(tracked_list& l, j2k_allocator* a)
{
    if (l.head) return true;
    auto* head = static_cast<j2k_block_header*>(QuelixMalloc(a, kHeader));
    auto* tail = head ? static_cast<j2k_block_header*>(QuelixMalloc(a, kHeader)) : nullptr;
    if (!tail) {
        QuelixFree(a, head);
        return false;
    }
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
    try {
        l.live.insert(h + 1);
    } catch (...) {
        return false;
    }
    h->size = size;
    h->guard = guard;
    h->reserved = l.stamp;
    h->next = l.tail;
    h->prev = l.tail->prev;
    l.tail->prev->next = h;
    l.tail->prev = h;
    return true;
}

bool tracked_live(const tracked_list& l, void* block, uint32_t guard)
{
    return block && l.live.count(block) && tracked_header(block)->guard == guard;
}

void tracked_unlink(tracked_list& l, void* block, uint32_t released_guard)
{
    j2k_block_header* h = tracked_header(block);
    l.live.erase(block);
    h->guard = released_guard;
    h->prev->next = h->next;
    h->next->prev = h->prev;
}

void tracked_release_stamped(tracked_list& l, j2k_allocator* a, uint32_t guard, uint32_t released_guard, uint32_t since,
                             uint32_t latest)
{
    if (!l.head) return;
    const uint32_t span = latest - since;
    j2k_block_header* h = l.head->next;
    while (h && h != l.tail) {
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
        if (h->guard != guard || !l.live.count(h + 1)) {
            l.head->next = h;
            h->prev = l.head;
            return false;
        }
        l.live.erase(h + 1);
        QuelixFree(a, h);
        h = next;
    }
    QuelixFree(a, l.tail);
    QuelixFree(a, l.head);
    l.head = l.tail = nullptr;
    l.live.clear();
    return true;
}

}  // namespace qxj2k
