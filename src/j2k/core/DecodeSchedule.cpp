/*
 * Decodes every code-block of the tile in four steps. It sizes per-block scratch from the largest
 * nominal block, builds dequantisation tables for the float bands and gathers one job per block.
 * It then runs the jobs in one of three ways: in order on the calling thread, on the shared worker
 * pool with one scratch per pool thread, or on short-lived threads that take job indices from an
 * atomic counter. Every failure status is raised on the calling thread.
 */
#include "j2k/core/DecodeSchedule.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "j2k/core/CodeBlockDecoder.h"
#include "j2k/core/Transform.h"
#include "j2k/core/WorkerPool.h"

namespace qxj2k {

namespace {

// Frees every table when the function leaves, on a normal return or on an ErrorExit throw alike.
struct Tables {
    j2k_env* env;
    std::vector<float*> tables;
    ~Tables()
    {
        for (float* t : tables)
            if (t) SafeFreeInternal(env, t);
    }
};

}  // namespace

void decode_codeblocks(j2k_env* env, coding_params* p)
{
    // Working sizes from the largest nominal block of any channel.
    int64_t state_bytes = 0, magnitude_bytes = 0;
    for (int ci = 0; ci < p->channel_count; ++ci) {
        const channel_params& c = p->channels[ci];
        // Exponents are capped at 20 so the shifts stay in range. For 64x64 blocks (exponents 6),
        // state is (67/4+2)*(2*64+4)*8 = 18*132*8 = 19008 bytes and magnitude is 64*64*8 = 32768
        // bytes.
        int64_t w = int64_t(1) << std::min<int>(c.cb_width_exp, 20);
        int64_t h = int64_t(1) << std::min<int>(c.cb_height_exp, 20);
        state_bytes = std::max(state_bytes, ((h + 3) / 4 + 2) * (2 * w + 4) * 8);
        magnitude_bytes = std::max(magnitude_bytes, w * h * 8);
    }

    Tables tables{env, {}};
    std::vector<decode_job_t> jobs;
    for (int ci = 0; ci < p->channel_count; ++ci) {
        channel_params* c = &p->channels[ci];
        if (!c->matrix || !c->subbands || c->not_wanted) continue;
        // Tables are built only for filter 0 outside fixed-point mode; other bands get a null
        // table with 0 entries.
        const bool float_bands = c->filter == 0 && !p->fixed_point;
        for (subband_t* b = c->subbands->next; b; b = b->next) {
            if (b->cb_count <= 0 || !b->code_blocks) continue;
            float* table = nullptr;
            int32_t entries = 0;
            if (float_bands) {
                table = build_dequantisation_table(env, b, c->roi_shift, &entries);
                if (table) tables.tables.push_back(table);
            }
            for (int32_t k = 0; k < b->cb_count; ++k)
                jobs.push_back({env, p, c, b, &b->code_blocks[k], ci,
                                static_cast<int32_t>(std::min<int64_t>(magnitude_bytes, INT32_MAX)),
                                static_cast<int32_t>(std::min<int64_t>(state_bytes, INT32_MAX)), table, entries,
                                nullptr, nullptr});
        }
    }
    if (jobs.empty()) return;

    // The thread count is at least 1 and at most one per job: 8 requested threads with 3 jobs give
    // 3.
    const int workers =
        static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(p->worker_threads, 1)), jobs.size()));
    if (workers < 2) {
        // One scratch is reused by every block, and Release frees it even when decode_codeblock
        // throws.
        cb_decode_work work;
        struct Release {
            j2k_env* env;
            cb_decode_work* w;
            ~Release()
            {
                j2k_capture_status([&] { release_decode_work(env, w); });
            }
        } release{env, &work};
        for (decode_job_t& job : jobs) {
            job.work = &work;
            decode_codeblock(job);
        }
        return;
    }

    if (p->worker_pool && p->worker_pool->size() > 1) {
        WorkerPool* pool = p->worker_pool;
        // The thread index passed to the callback picks the scratch, so there is one scratch per
        // pool thread.
        std::vector<cb_decode_work> works(static_cast<size_t>(pool->size()));
        struct Release {
            j2k_env* env;
            std::vector<cb_decode_work>& works;
            ~Release()
            {
                for (cb_decode_work& w : works) j2k_capture_status([&] { release_decode_work(env, &w); });
            }
        } release{env, works};
        int st = pool->run(jobs.size(), [&](size_t i, int thread) {
            decode_job_t job = jobs[i];
            job.work = &works[static_cast<size_t>(thread)];
            decode_codeblock(job);
        });
        // Release runs during the unwinding from ErrorExit, so the scratch is freed before the
        // status leaves.
        if (st) ErrorExit(env, st);
        return;
    }
    std::vector<int32_t> status(jobs.size(), 0);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto run = [&]() {
        cb_decode_work work;
        for (;;) {
            // The relaxed flag only stops threads from taking new blocks; a block already started
            // runs to its end.
            if (failed.load(std::memory_order_relaxed)) break;
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= jobs.size()) break;
            decode_job_t job = jobs[i];
            job.work = &work;
            int st = j2k_capture_status([&] { decode_codeblock(job); });
            if (st) {
                // Statuses are kept per job, so the loop after the join raises the first failure
                // in block order, not the first in time.
                status[i] = st;
                failed.store(true, std::memory_order_relaxed);
            }
        }
        j2k_capture_status([&] { release_decode_work(env, &work); });
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers - 1));
    for (int t = 1; t < workers; ++t) {
        try {
            threads.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // fewer threads: the others, the calling one included, share the blocks
        }
    }
    // The calling thread works too, so if no extra thread could start, it decodes every block
    // itself.
    run();
    for (std::thread& t : threads) t.join();
    for (int32_t st : status)
        if (st) ErrorExit(env, st);
}

}  // namespace qxj2k
