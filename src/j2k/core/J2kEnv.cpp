#include "j2k/core/J2kEnv.h"

#include <cstdlib>
#include <cstring>

namespace qxj2k {

namespace {

constexpr size_t kHeader = sizeof(j2k_block_header);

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
    if (!tracked_release_all(env->blocks, env->allocator, J2K_GUARD_LIVE)) ErrorExit(env, QX_J2K_E_MEMORY);
}

size_t j2k_tracked_block_count(j2k_env* env)
{
    std::lock_guard<std::mutex> lock(env->mutex);
    return env->blocks.live.size();
}

}  // namespace qxj2k
