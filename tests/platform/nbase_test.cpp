// The single functions: debug handles, the host name, the bounded search.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nbase.h"
#include "test_support.h"

namespace {

// Pins down the contracts callers rely on: a debug name maps to one non-negative handle from
// whichever thread asks, the host name falls back to "localhost", and strnstr honours its length
// limit. Each test stands alone and shares no data through the fixture. The search is checked
// twice, first by a table of offsets, then on an unterminated heap block.
class Nbase : public veldir_test::LeakChecked {};

TEST_F(Nbase, DebugHandlesAreStablePerName) {
    int veldir = debug_gethandle("veldir");
    EXPECT_GE(veldir, 0);
    EXPECT_EQ(debug_gethandle("veldir"), veldir);
    int other = debug_gethandle("nbase_test_other");
    EXPECT_GE(other, 0);
    EXPECT_NE(other, veldir);
    EXPECT_LT(debug_gethandle(nullptr), 0);
}

TEST_F(Nbase, DebugHandlesAgreeAcrossThreads) {
    std::vector<int> handles(8, -1);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is never resized meanwhile, so no
    // lock is needed; the joins make the results visible here.
    for (size_t i = 0; i < handles.size(); ++i)
        threads.emplace_back([&, i] { handles[i] = debug_gethandle("nbase_test_threads"); });
    for (auto &t : threads) t.join();
    for (int h : handles) EXPECT_EQ(h, handles[0]);
}

TEST_F(Nbase, HostnameIsTheHosts) {
    char expected[HOST_NAME_MAX + 1] = {};
    // Passing one byte less keeps the final zero as terminator even if the name fills the buffer.
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    const char *name = nbase_hostname();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, expected[0] ? expected : "localhost");
    // Compares pointers, not text.
    EXPECT_EQ(nbase_hostname(), name) << "the same text every time";
}

TEST_F(Nbase, StrnstrFindsOnlyWithinTheBound) {
    const char *url = "http://127.0.0.2:8200/AlbumArt/JPEG_TN/1-25.jpg";
    // Here 31, so a bound of 38 just holds the seven-character match and 37 does not.
    size_t at = std::strstr(url, "JPEG_TN") - url;
    struct {
        const char *text;
        const char *find;
        size_t length;
        long expected;  // offset, or -1 for none
    } cases[] = {
        {url, "JPEG_TN", std::strlen(url), static_cast<long>(at)},
        {url, "JPEG_TN", at + 7, static_cast<long>(at)},
        {url, "JPEG_TN", at + 6, -1},  // the match would end past the bound
        {url, "JPEG_TN", 0, -1},
        {url, "", 0, 0},
        {"aaab", "aab", 4, 1},
        {"abc", "abcd", 100, -1},
        {"ab\0JPEG_TN", "JPEG_TN", 10, -1},  // stops at the text's NUL
        {"JPEG_TN", "JPEG_TN", SIZE_MAX, 0},
    };
    for (const auto &c : cases) {
        char *found = strnstr(c.text, c.find, c.length);
        // Turns the pointer into an offset, with -1 for null.
        long offset = found ? found - c.text : -1;
        EXPECT_EQ(offset, c.expected) << c.find << " in " << c.text << " within " << c.length;
    }
    EXPECT_EQ(strnstr(nullptr, "a", 1), nullptr);
    EXPECT_EQ(strnstr("a", nullptr, 1), nullptr);
}

TEST_F(Nbase, StrnstrReadsNoFurtherThanTheBound) {
    // A block of exactly length bytes, not NUL-terminated.
    const std::string text = "xxxxJPEG_T";
    // Sized exactly, so a memory checker can catch a read of index 10.
    std::unique_ptr<char[]> block(new char[text.size()]);
    std::memcpy(block.get(), text.data(), text.size());
    EXPECT_EQ(strnstr(block.get(), "JPEG_TN", text.size()), nullptr);
    EXPECT_EQ(strnstr(block.get(), "JPEG", text.size()), block.get() + 4);
}

}  // namespace
