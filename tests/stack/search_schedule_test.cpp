// When the M-SEARCH datagrams go out, driven with the test's clock.
#include "search_schedule.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using std::chrono::hours;
using vupnp::milliseconds;
using vupnp::SearchLeg;
using vupnp::SearchSchedule;
using vupnp::TimePoint;

using Sent = std::vector<std::pair<long, SearchLeg>>;  // ms after start, leg

// Runs the schedule from start until `until`, as the network loop does:
// takes what is due, then waits for Next().
Sent Drive(SearchSchedule &schedule, TimePoint start, milliseconds until) {
    Sent sent;
    for (TimePoint now = start; now <= start + until && now != TimePoint::max();) {
        while (std::optional<SearchLeg> leg = schedule.TakeDue(now))
            sent.emplace_back(std::chrono::duration_cast<milliseconds>(now - start).count(), *leg);
        now = schedule.Next();
    }
    return sent;
}

const TimePoint kStart = TimePoint{} + hours(1);

// Three datagrams, each first on the interfaces but loopback and 30 ms
// later on loopback.
const Sent kOneSearch = {{0, SearchLeg::kFirst},   {30, SearchLeg::kLoopback},
                         {300, SearchLeg::kFirst}, {330, SearchLeg::kLoopback},
                         {900, SearchLeg::kFirst}, {930, SearchLeg::kLoopback}};

TEST(SearchSchedule, EachRepeatGoesToLoopbackAfterTheOtherInterfaces) {
    SearchSchedule schedule;
    schedule.Request(true, kStart);
    EXPECT_EQ(Drive(schedule, kStart, milliseconds(5000)), kOneSearch);
    EXPECT_EQ(schedule.Next(), TimePoint::max());
}

// An automatic search within 5 s of the last one is dropped; an asked-for
// one starts the three over at once, dropping what was left.
TEST(SearchSchedule, AutomaticSearchesAreSpacedAskedForOnesStartOver) {
    SearchSchedule schedule;
    schedule.Request(false, kStart);
    EXPECT_EQ(Drive(schedule, kStart, milliseconds(1000)), kOneSearch);
    schedule.Request(false, kStart + milliseconds(4000));
    EXPECT_EQ(schedule.Next(), TimePoint::max());
    const TimePoint later = kStart + milliseconds(5000);
    schedule.Request(false, later);
    EXPECT_EQ(Drive(schedule, later, milliseconds(100)).size(), 2u);
    const TimePoint forced = later + milliseconds(100);
    schedule.Request(true, forced);
    EXPECT_EQ(Drive(schedule, forced, milliseconds(1000)), kOneSearch);
}

}  // namespace
