// How the changes of one device join while its notice waits for the
// dispatch thread, and the bound of what they join into.
#include "content_notice.h"

#include <gtest/gtest.h>

namespace {

using vupnp::ContentBox;
using Pairs = std::vector<vupnp::ContainerUpdate>;

TEST(ContentNoticeTest, ChangesJoinWhileTheNoticeWaits) {
    ContentBox box;
    EXPECT_TRUE(box.Merge(5, {{"0", "5"}, {"a", "4"}})) << "the first asks for a callback";
    EXPECT_FALSE(box.Merge(std::nullopt, {{"b", "6"}, {"a", "6"}})) << "one waits already";
    EXPECT_FALSE(box.Merge(7, {}));
    vupnp::ContentNotice n = box.Take();
    EXPECT_EQ(n.system_update_id, 7u);
    EXPECT_EQ(n.containers, "0,5,a,6,b,6") << "each container once, with its latest id";
    // Taken: the next change asks again, and the SystemUpdateID stays the
    // latest heard.
    EXPECT_TRUE(box.Merge(std::nullopt, {}));
    n = box.Take();
    EXPECT_EQ(n.system_update_id, 7u);
    EXPECT_EQ(n.containers, "");
}

TEST(ContentNoticeTest, TheJoinedTextStaysWithinItsBound) {
    // Pairs "cNNNNN,1" of 8 bytes and a comma: whole numbers of them fill
    // the bound exactly.
    auto pairs = [](int from, int count) {
        Pairs out;
        for (int i = from; i < from + count; ++i) {
            char id[16];
            snprintf(id, sizeof id, "c%05d", i);
            out.emplace_back(id, "1");
        }
        return out;
    };
    const size_t per_pair = 9;
    const int fit = static_cast<int>((vupnp::kMaxContainerText + 1) / per_pair);
    ContentBox box;
    box.Merge(1, pairs(0, fit - 1));
    box.Merge(2, pairs(fit - 1, 1));
    std::string text = box.Take().containers;
    EXPECT_LE(text.size(), vupnp::kMaxContainerText);
    EXPECT_EQ(text.size(), static_cast<size_t>(fit) * per_pair - 1) << "the union at the bound";

    box.Merge(1, pairs(0, fit));
    box.Merge(2, pairs(fit, 2));  // one past the bound: the newest alone
    EXPECT_EQ(box.Take().containers, vupnp::JoinContainerUpdateIds(pairs(fit, 2)));
    // A repeat of what is there already makes nothing longer.
    box.Merge(1, pairs(0, fit));
    box.Merge(2, pairs(0, 1));
    EXPECT_EQ(box.Take().containers.size(), static_cast<size_t>(fit) * per_pair - 1);
}

}  // namespace
