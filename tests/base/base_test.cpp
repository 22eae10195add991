#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <chrono>
#include <thread>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/base.hpp"

using namespace quirn;

TEST(Error, ChainIsPrintedOutermostFirst) {
    Error e = Error("No such file or directory (os error 2)").context("cannot read a.nef");
    EXPECT_EQ(e.message(), "cannot read a.nef");
    EXPECT_EQ(e.full(), "cannot read a.nef: No such file or directory (os error 2)");
    Result<int> r = Error("inner");
    Result<int> wrapped = std::move(r).context("outer");
    EXPECT_EQ(wrapped.error().full(), "outer: inner");
    Result<int> good = 3;
    EXPECT_EQ(std::move(good).context("unused").value(), 3);
}

namespace {
Result<int> half(int x) {
    if (x % 2) return Error(fmt::format("{} is odd", x));
    return x / 2;
}
Result<int> quarter(int x) {
    QUIRN_TRY(int h, half(x));
    QUIRN_TRY(int q, half(h));
    return q;
}
}  // namespace

TEST(Error, TryPassesTheFirstFailureOn) {
    EXPECT_EQ(quarter(12).value(), 3);
    EXPECT_EQ(quarter(6).error().full(), "3 is odd");
}

struct FloatCase {
    float value;
    const char* text;
};

TEST(Format, ShortestFloatWithOneDecimal) {
    const FloatCase cases[] = {
        {512.0f, "512.0"}, {2.1484375f, "2.1484375"}, {1.0f, "1.0"}, {2.0f, "2.0"},
        {1.5f, "1.5"},     {1e-5f, "1e-5"},           {2.5e16f, "2.5e16"},
        {1e16f, "1e16"},   {9.999999e15f, "9999999000000000.0"},
        {1e-4f, "0.0001"}, {0.0f, "0.0"},             {-0.0f, "-0.0"},
        {0.1f, "0.1"},     {-3.25f, "-3.25"},         {1.2345e-7f, "1.2345e-7"},
        {16383.0f, "16383.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
    EXPECT_EQ(format_float(std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(format_float(std::numeric_limits<float>::infinity()), "inf");
    const float black[] = {512, 512, 512, 512};
    EXPECT_EQ(format_list(black), "[512.0, 512.0, 512.0, 512.0]");
    const float wb[] = {2, 1, 1.5};
    EXPECT_EQ(format_list(wb), "[2.0, 1.0, 1.5]");
    EXPECT_EQ(format_list({}), "[]");
}

TEST(Format, PlainFloat) {
    const FloatCase cases[] = {
        {16383.0f, "16383"}, {15871.5f, "15871.5"}, {0.0f, "0"},        {0.1f, "0.1"},
        {1e20f, "100000000000000000000"},           {1e-7f, "0.0000001"}, {-2.5f, "-2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_plain(c.value), c.text) << c.text;
}

TEST(Format, RoundToEvenAndExponent) {
    EXPECT_EQ(format_round0(16105.4f), "16105");
    EXPECT_EQ(format_round0(0.5), "0");
    EXPECT_EQ(format_round0(1.5), "2");
    EXPECT_EQ(format_round0(2.5), "2");
    EXPECT_EQ(format_round0(2.5000002f), "3");
    EXPECT_EQ(format_exp2(0.000123f), "1.23e-4");
    EXPECT_EQ(format_exp2(0.005f), "5.00e-3");
    EXPECT_EQ(format_exp2(0.0), "0.00e0");
    EXPECT_EQ(format_exp2(12345.0), "1.23e4");
    EXPECT_EQ(format_exp2(1.0), "1.00e0");
    EXPECT_EQ(format_exp2(-0.0025), "-2.50e-3");
}

TEST(Format, PercentIsTruncated) {
    EXPECT_EQ(format_percent(0.9997), "99.9%");
    EXPECT_EQ(format_percent(1.0), "100.0%");
    EXPECT_EQ(format_percent(0.25), "25.0%");
    EXPECT_EQ(format_percent(0.0), "0.0%");
}

TEST(Format, LossyUtf8) {
    EXPECT_EQ(lossy_utf8("plain"), "plain");
    EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("a\xE2\x82"), "a\xEF\xBF\xBD");  // cut sequence: one replacement
    EXPECT_EQ(lossy_utf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

TEST(Pool, OrderedResultsAndFirstFailure) {
    auto squares = parallel_map(1000, [](size_t i) { return i * i; });
    for (size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i);

    std::atomic<int> started{0};
    auto r = try_parallel_map(10000, [&](size_t i) -> Result<size_t> {
        started++;
        if (i == 3) return Error("item 3 failed");
        return i;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "item 3 failed");
    auto good = try_parallel_map(5, [](size_t i) -> Result<size_t> { return i + 1; });
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value(), (std::vector<size_t>{1, 2, 3, 4, 5}));
}

// The pieces are cut at multiples of the piece whatever the pool, and cover every item once.
TEST(Pool, PiecesCutAtMultiplesOfThePiece) {
    for (size_t n : {0, 1, 16, 17, 100})
        for (size_t piece : {0, 1, 3, 16, 200}) {
            std::vector<std::atomic<int>> seen(n);
            std::mutex mu;
            std::vector<std::pair<size_t, size_t>> cuts;
            parallel_for_pieces(n, piece, [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) seen[i]++;
                std::lock_guard<std::mutex> lock(mu);
                cuts.emplace_back(b, e);
            });
            const size_t step = std::max<size_t>(piece, 1);
            std::sort(cuts.begin(), cuts.end());
            ASSERT_EQ(cuts.size(), (n + step - 1) / step) << n << " in pieces of " << piece;
            for (size_t k = 0; k < cuts.size(); ++k)
                EXPECT_EQ(cuts[k], std::make_pair(k * step, std::min(n, (k + 1) * step))) << n << ", " << piece;
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
        }
}

TEST(Pool, SizeFollowsInit) {
    ASSERT_TRUE(init_pool(3).ok());
    EXPECT_EQ(pool_threads(), 3u);
    ASSERT_TRUE(init_pool(0).ok());
    EXPECT_GE(pool_threads(), 1u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The threads of this process, or none where the system does not show them.
std::optional<size_t> threads_running() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/task", ec), end;
    if (ec) return std::nullopt;
    size_t n = 0;
    for (; it != end; it.increment(ec)) ++n;
    return n;
}

// Every worker runs as soon as the pool is made, also a pool larger than the processors
// and than the pool before it: none is left to start in the middle of a loop.
TEST(Pool, WorkersRunOnceThePoolIsMade) {
    if (!threads_running()) GTEST_SKIP() << "the system does not show the threads of a process";
    const size_t big = 2 * std::max(1u, std::thread::hardware_concurrency()) + 3;
    for (size_t threads : {size_t{3}, big}) {
        ASSERT_TRUE(init_pool(threads).ok());
        EXPECT_GE(*threads_running(), threads) << threads << " threads";
        EXPECT_EQ(pool_threads(), threads);
    }
    ASSERT_TRUE(init_pool(0).ok());
}

// A worker that cannot be started (no room for its stack) is memory that ran out, told
// when the pool is made.
TEST(PoolDeathTest, AWorkerThatCannotStartIsMemoryThatRanOut) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A pool without workers sets the worker library up; then room for a little
            // more than the process holds, not for a thread's stack.
            if (!init_pool(1)) std::_Exit(1);
            size_t kb = 0;
            std::FILE* f = std::fopen("/proc/self/status", "r");
            if (f == nullptr) std::_Exit(0);
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "VmSize: %zu kB", &kb) == 1) break;
            std::fclose(f);
            struct rlimit lim {};
            lim.rlim_cur = lim.rlim_max = (kb + 2048) * 1024;
            if (kb == 0 || setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(0);
            const Status s = init_pool(8);
            std::fputs(s ? "built" : s.error().full().c_str(), stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^(out of memory \\(cannot start a worker thread\\))?$");
}

TEST(Os, AbsolutePathIsNormalised) {
    auto p = absolute_path("a/../b/./c");
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->is_absolute());
    EXPECT_EQ(p->filename(), "c");
    EXPECT_EQ(p->parent_path().filename(), "b");
    EXPECT_FALSE(absolute_path("").ok());
}

TEST(Os, ReadFileGivesEveryByteOfSmallAndLargeFiles) {
    // Large files are read in stretches on the pool: sizes around the stretches' bounds,
    // and one read by a single worker.
    const auto dir = std::filesystem::temp_directory_path() / ("quirn_read_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    constexpr size_t kMiB = size_t{1} << 20;
    for (size_t size : {size_t{0}, size_t{1}, 16 * kMiB - 1, 16 * kMiB, 21 * kMiB + 3}) {
        std::vector<uint8_t> want(size);
        uint32_t x = static_cast<uint32_t>(size);
        for (auto& b : want) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        const auto path = dir / fmt::format("f{}", size);
        std::FILE* f = open_for_writing(path);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(write_all(f, want.data(), want.size()).ok());
        ASSERT_EQ(std::fclose(f), 0);
        for (size_t threads : {size_t{0}, size_t{1}}) {
            ASSERT_TRUE(init_pool(threads).ok());
            auto got = read_file(path);
            ASSERT_TRUE(got.ok()) << size;
            ASSERT_EQ(got->size, size);
            EXPECT_EQ(0, size == 0 ? 0 : std::memcmp(got->data.get(), want.data(), size)) << size;
        }
    }
    ASSERT_TRUE(init_pool(0).ok());
    // A folder and a missing file are refused with the system's reason.
    auto folder = read_file(dir);
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().full().find("cannot read"), std::string::npos);
    EXPECT_FALSE(read_file(dir / "missing").ok());
    std::filesystem::remove_all(dir);
}

// A stop signal removes the registered files, and only those still registered, says
// so, and ends the process by that signal.
TEST(OsDeathTest, StopSignalsRemoveRegisteredFiles) {
    namespace fs = std::filesystem;
    const fs::path d = fs::temp_directory_path() / ("quirn_stop_" + std::to_string(::getpid()));
    fs::create_directories(d);
    auto touch = [](const fs::path& p) { std::fclose(std::fopen(p.c_str(), "wb")); };
    for (int sig : {SIGINT, SIGTERM}) {
        touch(d / "a.part");
        touch(d / "b.part");
        touch(d / "c.dng");
        EXPECT_EXIT(
            {
                install_stop_handlers();
                register_temporary(d / "a.part");
                const int b = register_temporary(d / "b.part");
                register_temporary(d / "c.dng");
                unregister_temporary(b);  // b is finished: it stays
                std::raise(sig);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(sig), sig == SIGINT ? "error: interrupted" : "error: terminated");
        EXPECT_FALSE(fs::exists(d / "a.part"));
        EXPECT_TRUE(fs::exists(d / "b.part"));
        EXPECT_FALSE(fs::exists(d / "c.dng"));
    }
    // Sixteen slots; a full table says so and the owner alone removes its file.
    std::vector<int> slots;
    for (int k = 0; k < 16; ++k) slots.push_back(register_temporary(d / fmt::format("f{}", k)));
    EXPECT_EQ(register_temporary(d / "one too many"), -1);
    for (int s : slots) {
        EXPECT_GE(s, 0);
        unregister_temporary(s);
    }
    const int again = register_temporary(d / "again");
    EXPECT_GE(again, 0);
    unregister_temporary(again);
    fs::remove_all(d);
}

// A child gives what its function returned, from its own copy of the process; none when
// it crashed or ran past its time (it is killed then).
TEST(Os, ChildProcessAnswers) {
    static int mark = 0;
    mark = 1;
    const auto seen = run_in_child([] { return mark == 1 ? 0 : 9; }, std::chrono::seconds(60));
    if (!seen) GTEST_SKIP() << "no child process here: " << seen.error().full();
    EXPECT_EQ(*seen, std::optional<int>(0));
    EXPECT_EQ(*run_in_child([] { return mark = 7; }, std::chrono::seconds(60)), std::optional<int>(7));
    EXPECT_EQ(mark, 1);
    // Ended by a signal (one that no sanitizer turns into an exit).
    const auto killed = run_in_child(
        [] {
            std::raise(SIGKILL);
            return 0;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(*killed, std::nullopt);
    const auto stuck = run_in_child(
        [] {
            for (;;) ::pause();
            return 0;
        },
        std::chrono::milliseconds(200));
    EXPECT_EQ(*stuck, std::nullopt);
}

// A child stopped by a signal ends by it, leaving the files that the stop handlers of
// its parent would remove.
TEST(OsDeathTest, ChildStoppedLeavesTheParentsFiles) {
    namespace fs = std::filesystem;
    const fs::path d = fs::temp_directory_path() / ("quirn_child_" + std::to_string(::getpid()));
    fs::create_directories(d);
    const fs::path part = d / "a.part";
    std::fclose(std::fopen(part.c_str(), "wb"));
    EXPECT_EXIT(
        {
            install_stop_handlers();
            register_temporary(part);
            for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
                static int chosen;
                chosen = sig;
                const auto r = run_in_child(
                    [] {
                        std::raise(chosen);
                        return 0;
                    },
                    std::chrono::seconds(60));
                if (!r) std::_Exit(0);  // no child process here
                if (r->has_value() || !fs::exists(part)) std::_Exit(10 + sig);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^$");
    fs::remove_all(d);
}

// At most the given number of items run at once; results and the failure rule are
// those of the unbounded map.
TEST(Pool, MapInFlightKeepsToItsSlots) {
    ASSERT_TRUE(init_pool(8));
    std::atomic<int> running{0}, most{0};
    auto r = try_parallel_map_in_flight(40, 3, [&](size_t i) -> Result<size_t> {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        return i * i;
    });
    ASSERT_TRUE(r.ok());
    EXPECT_LE(most.load(), 3);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ((*r)[i], i * i);
    auto bad = try_parallel_map_in_flight(40, 3, [&](size_t i) -> Result<size_t> {
        if (i == 7 || i == 9) return Error(fmt::format("item {}", i));
        return i;
    });
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "item 7");
    ASSERT_TRUE(init_pool(0));
}
