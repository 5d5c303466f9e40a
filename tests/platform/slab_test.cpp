// The tracking allocator: tags and counts, the live list, injected failures
// and their bookkeeping, and several threads allocating and releasing at
// once (run it under the tsan preset too).
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "slab.h"
#include "test_support.h"

namespace {

class Slab : public veldir_test::LeakChecked {};

struct TagCount {
    const char *source;
    int line;
    size_t blocks = 0;
    size_t bytes = 0;
};

TagCount CountTag(const char *source, int line) {
    TagCount count{source, line};
    slab_for_each_live(
        [](void *arg, const char *s, int l, size_t size) {
            auto *c = static_cast<TagCount *>(arg);
            if (std::strcmp(s, c->source) == 0 && l == c->line) {
                ++c->blocks;
                c->bytes += size;
            }
        },
        &count);
    return count;
}

TEST_F(Slab, CountsAndListsLiveBlocksByTag) {
    size_t blocks = slab_live_blocks();
    size_t bytes = slab_live_bytes();
    void *a = slab_dcalloc(1, 40, "slab_test_a", 11);
    void *b = slab_dcalloc(3, 8, "slab_test_a", 11);
    char *c = slab_dstrdup("four", "slab_test_c", 22);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(slab_live_blocks(), blocks + 3);
    EXPECT_EQ(slab_live_bytes(), bytes + 40 + 24 + 5);

    TagCount tag_a = CountTag("slab_test_a", 11);
    EXPECT_EQ(tag_a.blocks, 2u);
    EXPECT_EQ(tag_a.bytes, 64u);
    EXPECT_EQ(CountTag("slab_test_c", 22).blocks, 1u);

    std::string dump = veldir_test::LiveBlocks();
    EXPECT_NE(dump.find("slab_test_a:11 2 64\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("slab_test_c:22 1 5\n"), std::string::npos) << dump;
    EXPECT_EQ(slab_dump_live(nullptr), slab_live_blocks());

    slab_cbcontext_free(b, "slab_test", __LINE__);
    EXPECT_EQ(CountTag("slab_test_a", 11).blocks, 1u);
    slab_cbcontext_free(a, "slab_test", __LINE__);
    slab_cbcontext_free(c, "slab_test", __LINE__);
    EXPECT_EQ(slab_live_blocks(), blocks);
    EXPECT_EQ(slab_live_bytes(), bytes);
    EXPECT_EQ(CountTag("slab_test_a", 11).blocks, 0u);
}

TEST_F(Slab, BlocksAreZeroFilledCopiesAndAligned) {
    auto *block = static_cast<unsigned char *>(slab_dcalloc(4, 64, "slab_test", __LINE__));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(block[i], 0) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(max_align_t), 0u);
    std::memset(block, 0xFF, 256);
    slab_cbcontext_free(block, "slab_test", __LINE__);

    const char text[] = "Ann & The Band";
    char *copy = slab_dstrdup(text, "slab_test", __LINE__);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    slab_cbcontext_free(copy, "slab_test", __LINE__);

    void *empty = slab_dcalloc(0, 16, "slab_test", __LINE__);
    EXPECT_NE(empty, nullptr);
    slab_cbcontext_free(empty, "slab_test", __LINE__);
}

TEST_F(Slab, RefusesWhatCannotBeAllocated) {
    unsigned long calls = slab_alloc_calls();
    EXPECT_EQ(slab_dcalloc(SIZE_MAX / 2, 4, "slab_test", __LINE__), nullptr);
    EXPECT_EQ(slab_dcalloc(2, SIZE_MAX, "slab_test", __LINE__), nullptr);
    EXPECT_EQ(slab_dstrdup(nullptr, "slab_test", __LINE__), nullptr);
    EXPECT_EQ(slab_alloc_calls(), calls + 3) << "failed calls count too";
    EXPECT_EQ(slab_injected_failures(), 0u);
}

TEST_F(Slab, ReleaseOfNullDoesNothing) {
    size_t blocks = slab_live_blocks();
    slab_cbcontext_free(nullptr, "slab_test", __LINE__);
    EXPECT_EQ(slab_live_blocks(), blocks);
}

TEST_F(Slab, ReleaseOfAForeignBlockStopsTheProcess) {
    // Zeroed memory in front of the pointer, so the check reads no byte
    // outside this array.
    alignas(16) static unsigned char foreign[256];
    EXPECT_DEATH(slab_cbcontext_free(foreign + 128, "slab_test", 7),
                 "slab_test:7 .*no block of ours");
#if !defined(__SANITIZE_ADDRESS__)
    // A small block stays in the allocator's page after its release, so a
    // second release is recognised (under AddressSanitizer it comes from
    // malloc, and the sanitizer reports the second release itself).
    EXPECT_DEATH(
        {
            void *b = slab_dcalloc(1, 16, "slab_test", 8);
            slab_cbcontext_free(b, "slab_test", 9);
            slab_cbcontext_free(b, "slab_test", 10);
        },
        "slab_test:10 .*released already");
#endif
}

// Calls of the scenario, each allocating one block and releasing it when it
// got one; returns which of them failed (1-based).
std::vector<int> FailedCalls(int calls) {
    std::vector<int> failed;
    for (int i = 1; i <= calls; ++i) {
        void *block = i % 2 ? slab_dcalloc(1, 8, "slab_test", 1000 + i)
                            : slab_dstrdup("x", "slab_test", 1000 + i);
        if (block == nullptr) failed.push_back(i);
        slab_cbcontext_free(block, "slab_test", __LINE__);
    }
    return failed;
}

TEST_F(Slab, FailsTheNthCallFromNow) {
    struct {
        unsigned long n;
        int persistent;
        std::vector<int> failed;
    } cases[] = {
        {1, 0, {1}},       {3, 0, {3}}, {6, 0, {6}}, {7, 0, {}}, {1, 1, {1, 2, 3, 4, 5, 6}},
        {4, 1, {4, 5, 6}}, {0, 1, {}},
    };
    for (const auto &c : cases) {
        slab_fail_reset();
        FailedCalls(5);  // earlier calls do not count
        slab_fail_nth(c.n, c.persistent);
        EXPECT_EQ(FailedCalls(6), c.failed) << "n " << c.n << " persistent " << c.persistent;
        EXPECT_EQ(slab_injected_failures(), c.failed.size());
        char tag[64];
        slab_first_failure_tag(tag, sizeof tag);
        std::string expected =
            c.failed.empty() ? "" : "slab_test:" + std::to_string(1000 + c.failed.front());
        EXPECT_EQ(tag, expected);
    }
}

TEST_F(Slab, FailsEverythingUntilReset) {
    unsigned long calls = slab_alloc_calls();
    slab_fail_all();
    EXPECT_EQ(FailedCalls(4), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(slab_injected_failures(), 4u);
    EXPECT_EQ(slab_alloc_calls(), calls + 4);
    slab_fail_reset();
    EXPECT_EQ(slab_injected_failures(), 0u);
    char tag[64] = "stale";
    slab_first_failure_tag(tag, sizeof tag);
    EXPECT_STREQ(tag, "");
    EXPECT_TRUE(FailedCalls(4).empty());
}

TEST_F(Slab, CancellingLeavesNothingArmed) {
    slab_fail_nth(2, 1);
    slab_fail_nth(0, 0);
    EXPECT_TRUE(FailedCalls(4).empty());
    slab_fail_all();
    slab_fail_nth(0, 0);  // cancels the n-th failure only
    EXPECT_EQ(FailedCalls(2).size(), 2u);
}

// The sweep that every exhaustion test runs: count the calls of a scenario,
// then fail each call in turn, transiently and persistently.
TEST_F(Slab, CountThenFailEachCall) {
    unsigned long before = slab_alloc_calls();
    FailedCalls(5);
    unsigned long count = slab_alloc_calls() - before;
    ASSERT_EQ(count, 5u);
    for (unsigned long i = 1; i <= count; ++i) {
        for (int persistent : {0, 1}) {
            slab_fail_nth(i, persistent);
            std::vector<int> failed = FailedCalls(5);
            ASSERT_FALSE(failed.empty());
            EXPECT_EQ(failed.front(), static_cast<int>(i));
            EXPECT_EQ(failed.size(), persistent ? count - i + 1 : 1u);
            slab_fail_reset();
        }
    }
}

// Threads allocate, hand half of their blocks to a neighbour to release, and
// read the counts and the list while the others work.
TEST_F(Slab, SeveralThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    size_t blocks = slab_live_blocks();
    std::vector<std::vector<void *>> handed(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            std::vector<void *> mine;
            for (int i = 0; i < kRounds; ++i) {
                void *block = i % 2 ? slab_dstrdup("threaded", "slab_thread", t)
                                    : slab_dcalloc(1, 24, "slab_thread", t);
                ASSERT_NE(block, nullptr);
                mine.push_back(block);
                if (i % 64 == 0) {
                    (void)slab_live_blocks();
                    (void)slab_dump_live(nullptr);
                }
            }
            for (size_t i = 0; i < mine.size(); i += 2)
                slab_cbcontext_free(mine[i], "slab_thread", t);
            for (size_t i = 1; i < mine.size(); i += 2) handed[t].push_back(mine[i]);
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(slab_live_blocks(), blocks + kThreads * kRounds / 2);

    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (void *block : handed[(t + 1) % kThreads])
                slab_cbcontext_free(block, "slab_thread", t);
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(slab_live_blocks(), blocks);
    EXPECT_EQ(CountTag("slab_thread", 0).blocks, 0u);
}

// Small blocks are cut from pages and handed out again after release: a
// reused block must come back zeroed, keep its own bytes apart from its
// neighbours', and once everything is released the pages go back to malloc.
TEST_F(Slab, ReusedBlocksAreFreshAndReleasedPagesGoBack) {
    const size_t heap = mallinfo2().uordblks;
    std::vector<unsigned char *> blocks;
    for (int round = 0; round < 3; ++round) {
        // Sizes across every small class and beyond, many pages' worth.
        for (size_t i = 0; i < 20000; ++i) {
            const size_t size = 1 + i % 600;
            auto *b = static_cast<unsigned char *>(slab_dcalloc(1, size, "slab_pool", 1));
            ASSERT_NE(b, nullptr);
            for (size_t k = 0; k < size; ++k) ASSERT_EQ(b[k], 0) << "size " << size;
            std::memset(b, static_cast<int>(0x80 | size % 128), size);
            blocks.push_back(b);
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            const size_t size = 1 + i % 600;
            for (size_t k = 0; k < size; ++k)
                ASSERT_EQ(blocks[i][k], 0x80 | size % 128) << "block " << i << " overwritten";
        }
        // Every other block first, so that pages stay half used for a while.
        for (size_t i = 0; i < blocks.size(); i += 2) slab_cbcontext_free(blocks[i], "t", 1);
        for (size_t i = 1; i < blocks.size(); i += 2) slab_cbcontext_free(blocks[i], "t", 2);
        blocks.clear();
    }
    EXPECT_EQ(CountTag("slab_pool", 1).blocks, 0u);
    // A shard keeps a few empty pages; the megabytes used above are back.
    EXPECT_LT(mallinfo2().uordblks, heap + 256 * 1024);
}

// One thread allocates while another releases those blocks at the same time,
// so pages fill on one side as they empty on the other.
TEST_F(Slab, ReleaseOnAnotherThreadWhileTheOwnerAllocates) {
    const size_t blocks = slab_live_blocks();
    std::mutex m;
    std::condition_variable cv;
    std::deque<void *> queue;
    bool done = false;
    std::thread consumer([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return done || !queue.empty(); });
            if (queue.empty()) return;
            void *b = queue.front();
            queue.pop_front();
            lock.unlock();
            slab_cbcontext_free(b, "slab_consumer", 1);
        }
    });
    for (int i = 0; i < 50000; ++i) {
        void *b = i % 3 ? slab_dcalloc(1, 8 + i % 200, "slab_producer", 1)
                        : slab_dstrdup("handed over", "slab_producer", 2);
        ASSERT_NE(b, nullptr);
        {
            std::lock_guard<std::mutex> lock(m);
            queue.push_back(b);
        }
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    consumer.join();
    EXPECT_EQ(slab_live_blocks(), blocks);
}

// More threads at once than there are shards: some share a shard, and its
// pages, while all of them allocate and release.
TEST_F(Slab, MoreThreadsThanShardsAtOnce) {
    const size_t blocks = slab_live_blocks();
    constexpr int kThreads = 80;
    std::atomic<int> ready{0};
    std::atomic<bool> refused{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            std::vector<void *> mine;
            for (int i = 0; i < 1000; ++i) {
                void *b = slab_dcalloc(1, 8 + (i * 7 + t) % 300, "slab_crowd", t);
                if (b == nullptr) refused = true;
                mine.push_back(b);
                if (i % 3 == 0) {
                    slab_cbcontext_free(mine.front(), "slab_crowd", t);
                    mine.erase(mine.begin());
                }
            }
            for (void *b : mine) slab_cbcontext_free(b, "slab_crowd", t);
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_FALSE(refused.load());
    EXPECT_EQ(slab_live_blocks(), blocks);
}

// Threads come and go far more often than there are shards.
TEST_F(Slab, ManyShortLivedThreads) {
    size_t blocks = slab_live_blocks();
    std::vector<void *> kept(300);
    for (size_t i = 0; i < kept.size(); ++i) {
        std::thread([&, i] {
            kept[i] = slab_dstrdup("short", "slab_short", static_cast<int>(i));
        }).join();
    }
    EXPECT_EQ(slab_live_blocks(), blocks + kept.size());
    for (void *block : kept) slab_cbcontext_free(block, "slab_test", __LINE__);
    EXPECT_EQ(slab_live_blocks(), blocks);
}

}  // namespace
