#include "j2k/core/ParallelEncoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "j2k/core/CodeBlockEncoder.h"

namespace qxj2k {

double slope_threshold(const uint64_t* histogram, uint64_t samples, float target, double current)
{
    if (target == -2.0f || target <= 0) return current;
    const double budget = std::floor(static_cast<double>(target) * static_cast<double>(samples) * 0.125);
    uint64_t sum = 0;
    for (int k = SLOPE_BINS - 1; k >= 0; --k) {
        sum += histogram[k];
        if (static_cast<double>(sum) > budget) return bin_slope(k);
    }
    return current;
}

namespace {

struct Task {
    channel_params* channel;
    subband_t* band;
    int32_t index;
};

// Work of one call: the tasks of the current channel, the shared accounting and
// the workers that take tasks from it.
struct Batch {
    j2k_env* env;
    coding_params* p;
    int32_t layer;
    float target;
    int32_t threads;
    int32_t need_rd;
    encode_accounting acc;
    std::atomic<double> threshold{0};
    std::vector<Task> tasks;
    std::atomic<size_t> next{0};
    // Batch hand-over between the calling thread and the workers.
    std::mutex m;
    std::condition_variable cv;
    uint64_t generation = 0;  // advanced for every batch of tasks
    int running = 0;          // workers still on the current batch
    bool stop = false;
    int status = 0;  // first failure of the batch

    void run_tasks()
    {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= tasks.size()) return;
            {
                std::lock_guard<std::mutex> g(m);
                if (status) return;
            }
            const Task& t = tasks[i];
            encode_job_t job;
            job.env = env;
            job.params = p;
            job.channel = t.channel;
            job.band = t.band;
            job.block = &t.band->code_blocks[t.index];
            job.index = t.index;
            job.context_table = context_table_for(t.band->type);
            job.layer = layer;
            job.threshold = threshold.load();
            job.accounting = &acc;
            job.threads = threads;
            job.need_rd = need_rd;
            int s = j2k_capture_status([&] {
                encode_one_codeblock(&job);
                if (target != -2.0f) {
                    std::unique_lock<std::mutex> lock(acc.lock, std::defer_lock);
                    if (threads > 1) lock.lock();
                    threshold.store(slope_threshold(acc.histogram, acc.samples, target, threshold.load()));
                }
            });
            if (s) {
                std::lock_guard<std::mutex> g(m);
                if (!status) status = s;
            }
        }
    }

    void worker()
    {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return stop || generation != seen; });
                if (stop) return;
                seen = generation;
            }
            run_tasks();
            {
                std::lock_guard<std::mutex> l(m);
                if (--running == 0) cv.notify_all();
            }
        }
    }
};

}  // namespace

void encode_codeblocks(j2k_env* env, coding_params* p, int32_t layer)
{
    // Not value-initialised: the slope histogram (64 KB) is cleared only where a
    // target needs it, not for every tile of a tiled encoding.
    std::unique_ptr<Batch> batch(new Batch);
    Batch& b = *batch;
    b.env = env;
    b.p = p;
    b.threads = std::max(1, p->worker_threads);
    // The target layer: the last one, unless the tile is written layer by layer.
    const bool by_layer = p->progression_order == 0 && p->tile_partition_depth != 0;
    b.layer = by_layer ? layer : p->layer_count - 1;
    b.target = p->layer_targets && b.layer >= 0 && b.layer < p->layer_count ? p->layer_targets[b.layer] : -2.0f;
    // Without resumption every block is coded whole in its first call: blocks must
    // not stop early against the target of an earlier layer.
    if (by_layer && b.layer < p->layer_count - 1) b.target = -2.0f;
    if (p->code_all_passes) b.target = -2.0f;
    // Distortion estimates serve the layer search and PSNR targets only.
    b.need_rd = p->psnr_target != 0;
    for (int32_t l = 0; l < p->layer_count && !b.need_rd; ++l)
        if (!p->layer_targets || p->layer_targets[l] != -2.0f) b.need_rd = 1;
    b.acc.slopes = b.target != -2.0f;
    if (b.acc.slopes) std::fill(std::begin(b.acc.histogram), std::end(b.acc.histogram), 0);
    b.acc.samples = 0;
    b.acc.distortion = 0;

    std::vector<std::thread> workers;
    if (b.threads > 1) {
        for (int32_t t = 0; t < b.threads - 1; ++t) {
            try {
                workers.emplace_back([&b] { b.worker(); });
            } catch (...) {
                break;  // fewer workers: the calling thread codes what is left
            }
        }
        if (workers.empty()) b.threads = 1;
    }
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> l(b.m);
            b.stop = true;
        }
        b.cv.notify_all();
        for (auto& t : workers) t.join();
        workers.clear();
    };

    int status = 0;
    for (int32_t ci = 0; ci < p->channel_count && !status; ++ci) {
        channel_params* c = &p->channels[ci];
        if (!c->subbands) continue;
        // ROI shift: the largest magnitude bit-plane count of the channel's bands.
        if (p->roi_mask) {
            int shift = 0;
            for (subband_t* sb = c->subbands->next; sb; sb = sb->next)
                shift = std::max(shift, c->guard_bits + sb->exponent - 1);
            c->roi_shift = static_cast<uint8_t>(std::max(0, shift));
        }
        b.tasks.clear();
        for (subband_t* sb = c->subbands->next; sb; sb = sb->next)
            for (int32_t k = 0; k < sb->cb_count; ++k) b.tasks.push_back({c, sb, k});
        b.next = 0;
        b.acc.distortion = 0;
        if (!workers.empty()) {
            {
                std::lock_guard<std::mutex> l(b.m);
                b.running = static_cast<int>(workers.size());
                ++b.generation;
            }
            b.cv.notify_all();
            b.run_tasks();
            std::unique_lock<std::mutex> l(b.m);
            b.cv.wait(l, [&] { return b.running == 0; });
            status = b.status;
        } else {
            b.run_tasks();
            status = b.status;
        }
        c->available_distortion += b.acc.distortion;
    }
    finish();
    if (status) ErrorExit(env, status);
}

}  // namespace qxj2k
