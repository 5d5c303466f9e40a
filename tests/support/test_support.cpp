/*
 * Lists the live blocks of the tracking allocator, compares their number at the start and end of a
 * test, and reads whole files below two directories fixed at compile time.
 */
#include "test_support.h"

#include <fstream>
#include <sstream>

#include "slab.h"

namespace veldir_test {

std::string LiveBlocks() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (out == nullptr) return "(cannot list)";
    slab_dump_live(out);
    fclose(out);
    // buf and len are final only once the stream is closed, and the buffer is then the caller's to
    // free.
    std::string text(buf, len);
    free(buf);
    return text;
}

void LeakChecked::SetUp() {
    slab_fail_reset();
    blocks_at_start_ = slab_live_blocks();
}

void LeakChecked::TearDown() {
    slab_fail_reset();
    EXPECT_EQ(slab_live_blocks(), blocks_at_start_) << "live blocks:\n" << LiveBlocks();
}

static std::optional<std::string> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReadRepoFile(const std::string &relative) {
    auto text = ReadFile(std::string(VELDIR_SOURCE_DIR) + "/" + relative);
    // The failure does not stop the caller, which goes on with an empty text.
    if (!text) ADD_FAILURE() << "cannot read " << relative;
    return text.value_or("");
}

std::optional<std::string> ReadSharedFile(const std::string &relative) {
    return ReadFile(std::string(VELDIR_SHARED_DIR) + "/" + relative);
}

}  // namespace veldir_test
