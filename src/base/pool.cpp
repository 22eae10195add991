#include "base/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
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
// What the worker library may run at once, kept at the pool's size: it then lets the
// pool have all its workers, also where an earlier pool was smaller.
std::unique_ptr<tbb::global_control> g_parallelism;

// Past this many the worker library may start threads only as it needs them.
constexpr int kStartedWorkers = 255;

// Starts every worker of the pool now, from this thread and outside any loop: the
// library starts its threads only when work comes, from the threads that hand it out,
// and one that fails to start there (memory ran out) can leave a loop waiting for ever
// for work that is never done. Each worker takes a task that holds it until all have
// come, so that all are running at once. A thread that cannot be started throws what
// the library throws: here, or on a worker, where it ends the process.
void start_workers(tbb::task_arena& a) {
    const int workers = std::min(a.max_concurrency() - 1, kStartedWorkers);
    if (workers <= 0) return;
    // One gate for the process, never freed: a task handed out by a start that failed
    // may run later, and then only sees that its round is over. (The tasks carry no more
    // than the round's number, so that nothing else of theirs passes between threads
    // out of the sanitizer's sight.)
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        uint64_t round = 0;
        int in = 0;
        bool open = false;
    };
    static Gate& gate = *new Gate;
    uint64_t round;
    {
        std::lock_guard lock(gate.mutex);
        round = ++gate.round;
        gate.in = 0;
        gate.open = false;
    }
    auto open = [&] {
        {
            std::lock_guard lock(gate.mutex);
            gate.open = true;
        }
        gate.cv.notify_all();
    };
    try {
        for (int i = 0; i < workers; ++i)
            a.enqueue([round] {
                std::unique_lock lock(gate.mutex);
                if (gate.round != round) return;
                ++gate.in;
                gate.cv.notify_all();
                gate.cv.wait(lock, [&] { return gate.open || gate.round != round; });
            });
    } catch (...) {
        open();  // the tasks already handed out end when they run
        throw;
    }
    {
        std::unique_lock lock(gate.mutex);
        gate.cv.wait(lock, [&] { return gate.in == workers; });
    }
    open();
}

// A pool of `threads` (0: one a processor) with all its workers started. Throws what the
// library throws when it cannot build one.
std::shared_ptr<tbb::task_arena> build_pool(size_t threads) {
    const int n = threads == 0 ? tbb::info::default_concurrency() : static_cast<int>(threads);
    g_parallelism.reset();
    g_parallelism =
        std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(n));
    auto a = std::make_shared<tbb::task_arena>(n);
    a->initialize();
    start_workers(*a);
    return a;
}

// The pool, built on first use with its default size; a thread that cannot be started
// then ends the process as the worker library's failures do.
std::shared_ptr<tbb::task_arena> arena() {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (!g_arena) g_arena = build_pool(0);
    return g_arena;
}

}  // namespace

Status init_pool(size_t threads) {
    if (threads > 4096) return Error(fmt::format("cannot build a pool of {} threads", threads));
    try {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        g_arena = build_pool(threads);
    } catch (const std::runtime_error& e) {
        // How the worker library says that a thread could not be started.
        if (std::strncmp(e.what(), "pthread_create", 14) == 0)
            return Error("out of memory (cannot start a worker thread)");
        return Error(fmt::format("cannot build the worker pool: {}", e.what()));
    } catch (const std::bad_alloc& e) {
        return out_of_memory_error(e);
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
