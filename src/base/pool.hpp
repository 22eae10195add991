// The one process-wide worker pool and the parallel loops every module runs on it.
// Results are collected in index order; the first failure stops further items.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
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
        R r = f(i);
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
// recorded, the one of the lowest index is returned.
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
