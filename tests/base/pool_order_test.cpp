// The loops that hand results over in index order: the order holds however the items
// finish, the results held back stay within their bound, and a failure or an exception
// stops them without leaving a slot waiting forever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/pool.hpp"

namespace quirn {
namespace {

// Item i takes longer the smaller i is within each group of eight, so that later items
// are done first.
void slow_for(size_t i) { std::this_thread::sleep_for(std::chrono::milliseconds(2 * (7 - i % 8))); }

TEST(PoolInOrder, HandsOverInIndexOrderWithinTheBound) {
    for (size_t threads : {size_t{1}, size_t{4}, size_t{8}}) {
        ASSERT_TRUE(init_pool(threads).ok());
        for (size_t slots : {size_t{1}, size_t{3}, size_t{8}}) {
            std::vector<size_t> order;
            std::atomic<size_t> started{0};
            std::atomic<size_t> handed{0};
            std::atomic<size_t> most_ahead{0};
            parallel_for_in_order(
                40, slots,
                [&](size_t i) {
                    const size_t ahead = started.fetch_add(1) + 1 - handed.load();
                    size_t seen = most_ahead.load();
                    while (ahead > seen && !most_ahead.compare_exchange_weak(seen, ahead)) {
                    }
                    slow_for(i);
                    return i * 10;
                },
                [&](size_t i, size_t value) {
                    EXPECT_EQ(value, i * 10);
                    order.push_back(i);  // one call at a time
                    handed.fetch_add(1);
                });
            std::vector<size_t> expected(40);
            for (size_t i = 0; i < 40; ++i) expected[i] = i;
            EXPECT_EQ(order, expected) << threads << " threads, " << slots << " slots";
            EXPECT_LE(most_ahead.load(), 2 * slots) << threads << " threads, " << slots << " slots";
        }
    }
    ASSERT_TRUE(init_pool(0).ok());
}

TEST(PoolInOrder, FirstFailureInOrderStopsTheRest) {
    ASSERT_TRUE(init_pool(4).ok());
    std::vector<size_t> handed;
    std::atomic<size_t> worked{0};
    const Status s = try_parallel_for_in_order(
        100, 4,
        [&](size_t i) -> Result<size_t> {
            worked.fetch_add(1);
            slow_for(i);
            // Cannot start before item 9 is handed over: 4 slots let at most 8 ahead.
            if (i == 21) return Error("item 21 fails");
            return i;
        },
        [&](size_t i, size_t) -> Status {
            handed.push_back(i);
            if (i == 9) throw std::bad_alloc();
            return {};
        });
    ASSERT_FALSE(s.ok());
    // Item 9 ran out of memory as it was handed over: the earliest failure.
    EXPECT_EQ(s.error().full(), "out of memory");
    EXPECT_EQ(handed, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_LT(worked.load(), 100u);
    ASSERT_TRUE(init_pool(0).ok());
}

TEST(PoolInOrder, AnExceptionIsPassedOnOnceEverySlotHasStopped) {
    ASSERT_TRUE(init_pool(4).ok());
    std::atomic<size_t> worked{0};
    EXPECT_THROW(parallel_for_in_order(
                     100, 4,
                     [&](size_t i) {
                         worked.fetch_add(1);
                         slow_for(i);
                         if (i == 5) throw std::runtime_error("item 5");
                         return i;
                     },
                     [&](size_t, size_t) {}),
                 std::runtime_error);
    EXPECT_LT(worked.load(), 100u);
    ASSERT_TRUE(init_pool(0).ok());
}

}  // namespace
}  // namespace quirn
