#include "j2k/core/J2kEnv.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qxj2k {

namespace {

constexpr size_t kHeader = sizeof(j2k_block_header);

// Small blocks come and go by the hundred thousand in a tiled encoding (tag
// trees, packet records): a released one stays on the list, marked spare (not
// live, so it is refused like any released block), and the next request of its
// size class takes it back without the system allocator or the live-address
// table. Only with the system allocator (a caller's allocator sees every block
// come back), and not under AddressSanitizer, which must see every release.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSpareBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSpareBlocks = false;
#else
constexpr bool kSpareBlocks = true;
#endif
#else
constexpr bool kSpareBlocks = true;
#endif
constexpr size_t kSpareMax = 2048;             // blocks kept per class
constexpr uint32_t kSpareClass = 0x80000000u;  // reserved word: allocated at its class's size

bool system_allocator(const j2k_env* env)
{
    const j2k_allocator* a = env->allocator;
    return !(a && a->allocate && a->release);
}

// Size class of a request (-1: none).
int spare_class(const j2k_env* env, size_t size)
{
    if (!kSpareBlocks || size == 0 || size > 16 * J2K_SPARE_CLASSES || !system_allocator(env)) return -1;
    return static_cast<int>((size - 1) / 16);
}

// A spare block of the class made live again, or null. Under the mutex.
void* take_spare(j2k_env* env, int cls, size_t size)
{
    std::vector<j2k_block_header*>& list = env->spare.lists[cls];
    if (list.empty()) return nullptr;
    j2k_block_header* h = list.back();
    list.pop_back();
    --env->spare.count;
    h->size = size;
    h->guard = J2K_GUARD_LIVE;
    return h + 1;
}

// A new tracked block of the class's full size, marked so. Under the mutex.
void* new_class_block(j2k_env* env, int cls, size_t size, bool clear)
{
    const size_t room = 16 * static_cast<size_t>(cls + 1);
    auto* h = static_cast<j2k_block_header*>(clear ? std::calloc(1, room + kHeader) : std::malloc(room + kHeader));
    if (!h) return nullptr;
    if (!tracked_link(env->blocks, env->allocator, h, size, J2K_GUARD_LIVE)) {
        std::free(h);
        return nullptr;
    }
    h->reserved = kSpareClass | static_cast<uint32_t>(cls);
    return h + 1;
}

// Keeps a live block of a size class as spare; false when it is not kept.
// Under the mutex.
bool keep_spare(j2k_env* env, void* block)
{
    if (!kSpareBlocks || !system_allocator(env)) return false;
    j2k_block_header* h = tracked_header(block);
    if (!(h->reserved & kSpareClass)) return false;
    const uint32_t cls = h->reserved & ~kSpareClass;
    if (cls >= static_cast<uint32_t>(J2K_SPARE_CLASSES) || env->spare.lists[cls].size() >= kSpareMax) return false;
    env->spare.lists[cls].push_back(h);
    ++env->spare.count;
    h->guard = J2K_GUARD_SPARE;
    return true;
}

// Gives every spare block back to the system. Under the mutex.
void release_spare(j2k_env* env)
{
    for (auto& list : env->spare.lists) {
        for (j2k_block_header* h : list) {
            h->guard = J2K_GUARD_LIVE;
            tracked_unlink(env->blocks, h + 1, J2K_GUARD_FREED);
            std::free(h);
        }
        list.clear();
        list.shrink_to_fit();
    }
    env->spare.count = 0;
}

}  // namespace

void ErrorExit(j2k_env*, int status) { throw J2kStatusException(status); }

void j2k_poll_abort(j2k_env* env)
{
    j2k_allocator* a = env->allocator;
    if (a && a->abort_poll && a->abort_poll(a->user_data) != 0) ErrorExit(env, QX_J2K_E_ABORTED);
}

void* QuelixMalloc(j2k_allocator* allocator, size_t size)
{
    bool user = allocator && allocator->allocate && allocator->release;
    return user ? allocator->allocate(allocator->user_data, size) : std::malloc(size);
}

void QuelixFree(j2k_allocator* allocator, void* block)
{
    if (!block) return;
    if (allocator && allocator->allocate && allocator->release)
        allocator->release(allocator->user_data, block);
    else
        std::free(block);
}

void* SafeMallocInternal(j2k_env* env, size_t size)
{
    if (size == 0) return nullptr;
    if (size > SIZE_MAX - kHeader) ErrorExit(env, QX_J2K_E_MEMORY);
    const int cls = spare_class(env, size);
    if (cls >= 0) {
        std::lock_guard<std::mutex> lock(env->mutex);
        if (void* p = take_spare(env, cls, size)) return p;
        if (void* p = new_class_block(env, cls, size, false)) return p;
        ErrorExit(env, QX_J2K_E_MEMORY);
    }
    {
        std::lock_guard<std::mutex> lock(env->mutex);
        auto* h = static_cast<j2k_block_header*>(QuelixMalloc(env->allocator, size + kHeader));
        if (h) {
            if (tracked_link(env->blocks, env->allocator, h, size, J2K_GUARD_LIVE)) return h + 1;
            QuelixFree(env->allocator, h);
        }
    }
    ErrorExit(env, QX_J2K_E_MEMORY);
}

void* SafeCallocInternal(j2k_env* env, size_t size)
{
    j2k_allocator* a = env->allocator;
    if (a && a->allocate && a->release) {
        void* p = SafeMallocInternal(env, size);
        if (p) std::memset(p, 0, size);
        return p;
    }
    // The system allocator: calloc gets fresh pages zeroed without touching them.
    if (size == 0) return nullptr;
    if (size > SIZE_MAX - kHeader) ErrorExit(env, QX_J2K_E_MEMORY);
    const int cls = spare_class(env, size);
    if (cls >= 0) {
        std::lock_guard<std::mutex> lock(env->mutex);
        if (void* p = take_spare(env, cls, size)) {
            std::memset(p, 0, size);
            return p;
        }
        if (void* p = new_class_block(env, cls, size, true)) return p;
        ErrorExit(env, QX_J2K_E_MEMORY);
    }
    {
        std::lock_guard<std::mutex> lock(env->mutex);
        auto* h = static_cast<j2k_block_header*>(std::calloc(1, size + kHeader));
        if (h) {
            if (tracked_link(env->blocks, env->allocator, h, size, J2K_GUARD_LIVE)) return h + 1;
            std::free(h);
        }
    }
    ErrorExit(env, QX_J2K_E_MEMORY);
}

void* SafeReallocInternal(j2k_env* env, void* block, size_t size)
{
    size_t old_size = 0;
    bool live;
    {
        std::lock_guard<std::mutex> lock(env->mutex);
        live = tracked_live(env->blocks, block, J2K_GUARD_LIVE);
        if (live) old_size = tracked_header(block)->size;
    }
    if (!live) ErrorExit(env, QX_J2K_E_MEMORY);
    void* fresh = SafeMallocInternal(env, size);
    if (fresh) std::memcpy(fresh, block, old_size < size ? old_size : size);
    SafeFreeInternal(env, block);
    return fresh;
}

void* SafeGrowInternal(j2k_env* env, void* block, size_t size)
{
    if (!block) return SafeMallocInternal(env, size);
    size_t held = 0;
    {
        std::lock_guard<std::mutex> lock(env->mutex);
        if (tracked_live(env->blocks, block, J2K_GUARD_LIVE)) held = tracked_header(block)->size;
    }
    if (size <= held) return block;
    return SafeReallocInternal(env, block, held <= SIZE_MAX / 2 ? std::max(size, 2 * held) : size);
}

namespace {

// Unlinks a live block under the mutex; false for anything else.
bool take_block(j2k_env* env, void* block, size_t* size = nullptr)
{
    std::lock_guard<std::mutex> lock(env->mutex);
    if (!tracked_live(env->blocks, block, J2K_GUARD_LIVE)) return false;
    if (size) *size = tracked_header(block)->size;
    tracked_unlink(env->blocks, block, J2K_GUARD_FREED);
    return true;
}

}  // namespace

void SafeFreeInternal(j2k_env* env, void* block)
{
    {
        std::lock_guard<std::mutex> lock(env->mutex);
        if (tracked_live(env->blocks, block, J2K_GUARD_LIVE) && keep_spare(env, block)) return;
    }
    if (!take_block(env, block)) ErrorExit(env, QX_J2K_E_MEMORY);
    QuelixFree(env->allocator, tracked_header(block));
}

void* SafeMallocFunc(void* env, size_t size) { return SafeMallocInternal(static_cast<j2k_env*>(env), size); }

void SafeFreeFunc(void* env, void* block) { SafeFreeInternal(static_cast<j2k_env*>(env), block); }

void TrackerAdd(j2k_env* env, void* block, size_t size)
{
    bool ok = false;
    if (block) {
        std::lock_guard<std::mutex> lock(env->mutex);
        ok = tracked_link(env->blocks, env->allocator, tracked_header(block), size, J2K_GUARD_LIVE);
    }
    if (!ok) ErrorExit(env, QX_J2K_E_MEMORY);
}

void TrackerRemove(j2k_env* env, void* block)
{
    if (!take_block(env, block)) ErrorExit(env, QX_J2K_E_MEMORY);
}

void* TrackerRelease(j2k_env* env, void* block)
{
    size_t size = 0;
    if (!take_block(env, block, &size)) ErrorExit(env, QX_J2K_E_MEMORY);
    void* start = tracked_header(block);
    std::memmove(start, block, size);
    return start;
}

void Qx_StartupCompressionSystem(j2k_env* env)
{
    if (!tracked_start(env->blocks, env->allocator)) ErrorExit(env, QX_J2K_E_MEMORY);
}

void Qx_ShutdownCompressionSystem(j2k_env* env)
{
    {
        std::lock_guard<std::mutex> lock(env->mutex);
        release_spare(env);
    }
    if (!tracked_release_all(env->blocks, env->allocator, J2K_GUARD_LIVE)) ErrorExit(env, QX_J2K_E_MEMORY);
}

size_t j2k_tracked_block_count(j2k_env* env)
{
    std::lock_guard<std::mutex> lock(env->mutex);
    return env->blocks.live.size() - env->spare.count;
}

}  // namespace qxj2k
