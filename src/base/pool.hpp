// The one process-wide worker pool and the parallel loops every module runs on it.
// Results are collected in index order; the first failure stops further items.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace quirn {

// Builds the pool with `threads` workers; 0 means the pool's default (all processors).
// Without a call the pool has its default size.
Status init_pool(size_t threads);

// Number of workers the pool runs with.
size_t pool_threads();

namespace detail {
// Runs body(begin, end) over stretches of [0, n) on the pool and waits for all.
void pool_run(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body);
}  // namespace detail

// Calls f(i) for every i in [0, n) on the pool; waits for all.
template <class F>
void parallel_for(size_t n, F&& f, size_t grain = 1) {
    detail::pool_run(n, grain, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) f(i);
    });
}

// Calls f(begin, end) for the pieces [0, piece), [piece, 2 * piece), ... of [0, n) on
// the pool (the last one shorter); waits for all. The cuts are fixed by n and piece
// alone, not by the pool.
template <class F>
void parallel_for_pieces(size_t n, size_t piece, F&& f) {
    piece = std::max<size_t>(piece, 1);
    const size_t pieces = (n + piece - 1) / piece;
    parallel_for(pieces, [&](size_t p) { f(p * piece, std::min(n, (p + 1) * piece)); });
}

// Calls f(i) for every i in [0, n), at most `slots` at once, starting them in index
// order; waits for all. The parallel loops inside f still spread over the whole pool,
// so few items in flight keep their memory small without idling the workers.
template <class F>
void parallel_for_in_flight(size_t n, size_t slots, F&& f) {
    std::atomic<size_t> next{0};
    parallel_for(std::min(n, std::max<size_t>(slots, 1)), [&](size_t) {
        for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) f(i);
    });
}

// Calls work(i) for every i in [0, n), at most `slots` at once, starting them in index
// order as parallel_for_in_flight does, and hands each result to then(i, result) once
// the results before it have been handed over: one call of `then` at a time, in index
// order, on any of the slots' threads; waits for all. Results done ahead of their turn
// wait, and no item starts while 2 * slots are started and not yet handed over, so a
// slow item holds back the later ones rather than letting their results pile up. An
// exception in work or then stops every slot and is passed on once all have stopped.
template <class W, class Then, class T = std::invoke_result_t<W&, size_t>>
void parallel_for_in_order(size_t n, size_t slots, W&& work, Then&& then) {
    slots = std::max<size_t>(slots, 1);
    std::vector<std::optional<T>> results(n);
    std::mutex mu;
    std::condition_variable turn;
    size_t started = 0, handed = 0;  // items started, and handed over, in index order
    bool handing = false;            // whether a slot is handing results over
    std::exception_ptr thrown;
    parallel_for(std::min(n, slots), [&](size_t) {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            turn.wait(lock, [&] { return thrown || started >= n || started < handed + 2 * slots; });
            if (thrown || started >= n) return;
            const size_t i = started++;
            lock.unlock();
            bool handing_here = false;
            try {
                T r = work(i);
                lock.lock();
                results[i].emplace(std::move(r));
                // One slot at a time hands over whatever is next in order; a result that
                // arrives meanwhile is seen by it before it stops.
                if (handing) continue;
                handing = handing_here = true;
                while (!thrown && handed < n && results[handed]) {
                    const size_t k = handed;
                    T ready = std::move(*results[k]);
                    results[k].reset();
                    lock.unlock();
                    then(k, std::move(ready));
                    lock.lock();
                    ++handed;
                    turn.notify_all();
                }
                handing = false;
            } catch (...) {
                if (!lock.owns_lock()) lock.lock();
                if (!thrown) thrown = std::current_exception();
                if (handing_here) handing = false;
                turn.notify_all();
                return;
            }
        }
    });
    if (thrown) std::rethrow_exception(thrown);
}

// Maps [0, n) through f (returning T) on the pool; results in index order.
template <class F, class T = std::invoke_result_t<F&, size_t>>
std::vector<T> parallel_map(size_t n, F&& f, size_t grain = 1) {
    std::vector<std::optional<T>> slots(n);
    detail::pool_run(n, grain, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) slots[i].emplace(f(i));
    });
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

namespace detail {
// The collecting and stop rule of the mapping loops below; `run(item)` hands every
// index to `item` on the pool.
template <class F, class Run, class R = std::invoke_result_t<F&, size_t>>
auto try_map(size_t n, F& f, Run&& run) -> Result<std::vector<std::remove_cvref_t<decltype(std::declval<R>().value())>>> {
    using T = std::remove_cvref_t<decltype(std::declval<R>().value())>;
    std::vector<std::optional<T>> slots(n);
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<Error> failure;
    size_t failed_at = n;
    // Returns false once the loop is to stop.
    auto item = [&](size_t i) -> bool {
        if (stop.load(std::memory_order_relaxed)) return false;
        R r = catch_out_of_memory([&]() -> R { return f(i); });
        if (r) {
            slots[i].emplace(std::move(r).value());
            return true;
        }
        stop.store(true, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mu);
        if (i < failed_at) {
            failed_at = i;
            failure.emplace(std::move(r).error());
        }
        return false;
    };
    run(item);
    if (failure) return std::move(*failure);
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}
}  // namespace detail

// Maps [0, n) through f (returning Result<T>) on the pool. Once an item fails no
// further item starts; items under way finish and are dropped. Of the failures
// recorded, the one of the lowest index is returned. An item that runs out of memory
// fails with out_of_memory_error.
template <class F>
auto try_parallel_map(size_t n, F&& f, size_t grain = 1) {
    return detail::try_map(n, f, [&](auto& item) {
        detail::pool_run(n, grain, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i)
                if (!item(i)) return;
        });
    });
}

// The same with at most `slots` items at once, started in index order (see
// parallel_for_in_flight).
template <class F>
auto try_parallel_map_in_flight(size_t n, size_t slots, F&& f) {
    return detail::try_map(n, f, [&](auto& item) {
        std::atomic<size_t> next{0};
        parallel_for(std::min(n, std::max<size_t>(slots, 1)), [&](size_t) {
            for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1))
                if (!item(i)) return;
        });
    });
}

// parallel_for_in_order with work(i) returning Result<T> and then(i, T) returning
// Status, with the stop rule of try_parallel_map: once either fails no further work
// starts and no further `then` runs; of the failures recorded, the one of the lowest
// index is returned. Running out of memory in either is a failure as above.
template <class W, class Then>
Status try_parallel_for_in_order(size_t n, size_t slots, W&& work, Then&& then) {
    using R = std::invoke_result_t<W&, size_t>;
    using T = std::remove_cvref_t<decltype(std::declval<R>().value())>;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<Error> failure;
    size_t failed_at = n;
    auto fail = [&](size_t i, Error e) {
        stop.store(true, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mu);
        if (i < failed_at) {
            failed_at = i;
            failure.emplace(std::move(e));
        }
    };
    parallel_for_in_order(
        n, slots,
        [&](size_t i) -> std::optional<T> {
            if (stop.load(std::memory_order_relaxed)) return std::nullopt;
            R r = catch_out_of_memory([&]() -> R { return work(i); });
            if (!r) {
                fail(i, std::move(r).error());
                return std::nullopt;
            }
            return std::optional<T>(std::move(r).value());
        },
        [&](size_t i, std::optional<T> v) {
            if (!v || stop.load(std::memory_order_relaxed)) return;
            Status s = catch_out_of_memory([&]() -> Status { return then(i, std::move(*v)); });
            if (!s) fail(i, std::move(s).error());
        });
    if (failure) return std::move(*failure);
    return {};
}

// Runs f(i) (returning Status) for [0, n) on the pool with the same stop rule.
template <class F>
Status try_parallel_for(size_t n, F&& f, size_t grain = 1) {
    auto r = try_parallel_map(
        n,
        [&](size_t i) -> Result<bool> {
            Status s = f(i);
            if (!s) return std::move(s).error();
            return true;
        },
        grain);
    if (!r) return std::move(r).error();
    return {};
}

}  // namespace quirn
