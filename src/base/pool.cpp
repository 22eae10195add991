#include "base/pool.hpp"

#include <fmt/format.h>

#include <memory>
#include <new>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

// Debian's oneTBB is not built for ThreadSanitizer, so the hand-over of work to the
// workers and back happens out of its sight. Under it, the hand-over is stated: the
// caller releases before the loop and acquires after it, each stretch acquires what the
// caller released and releases what it did. Stretches are not ordered among themselves.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define QUIRN_TSAN_ACQUIRE(p) __tsan_acquire(p)
#define QUIRN_TSAN_RELEASE(p) __tsan_release(p)
#else
#define QUIRN_TSAN_ACQUIRE(p) ((void)(p))
#define QUIRN_TSAN_RELEASE(p) ((void)(p))
#endif

namespace quirn {
namespace {

std::mutex g_pool_mutex;
std::shared_ptr<tbb::task_arena> g_arena;  // the pool; built on first use

std::shared_ptr<tbb::task_arena> arena() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (!g_arena) {
        g_arena = std::make_shared<tbb::task_arena>();
        g_arena->initialize();
    }
    return g_arena;
}

}  // namespace

Status init_pool(size_t threads) {
    if (threads > 4096) return Error(fmt::format("cannot build a pool of {} threads", threads));
    try {
        auto a = threads == 0 ? std::make_shared<tbb::task_arena>()
                              : std::make_shared<tbb::task_arena>(static_cast<int>(threads));
        a->initialize();
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        g_arena = std::move(a);
    } catch (const std::exception& e) {
        return Error(fmt::format("cannot build the worker pool: {}", e.what()));
    }
    return {};
}

size_t pool_threads() { return static_cast<size_t>(arena()->max_concurrency()); }

namespace detail {

void pool_run(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    auto a = arena();
    char start = 0, done = 0;  // only their addresses are used
    QUIRN_TSAN_RELEASE(&start);
    // Isolated: a worker that waits for a nested loop takes only that loop's items, never
    // another item of an outer loop; else one worker could hold several regions at once.
    a->execute([&] {
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                              [&](const tbb::blocked_range<size_t>& r) {
                                  QUIRN_TSAN_ACQUIRE(&start);
                                  body(r.begin(), r.end());
                                  QUIRN_TSAN_RELEASE(&done);
                              });
        });
    });
    QUIRN_TSAN_ACQUIRE(&done);
}

}  // namespace detail
}  // namespace quirn
