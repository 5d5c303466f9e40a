// When M-SEARCH goes out. Each search is sent three times, at these offsets,
// to survive loss; the automatic ones (a device near its expiry) are spaced
// at least kSearchSpacing apart, the asked-for ones (a start, a renew, a new
// interface) go out at once.
//
// Each of those datagrams goes out in two legs: first on every interface
// but loopback, then kLoopbackLag later on loopback. A server on this host
// that listens on another interface too already hears the first leg there
// (multicast loops back to the host's own listeners), and every copy that
// reaches a server costs it an answer: minidlna 1.3 sleeps 13 to 20 ms
// before each one and serves no HTTP meanwhile, so a second copy at once
// would hold the description fetch of the first answer back by a whole
// sleep. The lag lets that fetch through first. When loopback is the only
// interface, it goes with the first leg.
#pragma once

#include <deque>
#include <optional>

#include "timing.h"

namespace vupnp {

constexpr milliseconds kSearchRepeats[] = {milliseconds(0), milliseconds(300), milliseconds(900)};
constexpr milliseconds kSearchSpacing(5000);
// Longer than minidlna's sleep and the fetch after it; short beside the repeats.
constexpr milliseconds kLoopbackLag(30);

// The interfaces one due datagram goes out on.
enum class SearchLeg {
    kFirst,     // every interface but loopback, or loopback when it is the only one
    kLoopback,  // loopback, when there are others
};

class SearchSchedule {
  public:
    void Request(bool forced, TimePoint now) {
        if (!forced && last_ && now - *last_ < kSearchSpacing) return;
        last_ = now;
        at_.clear();
        for (milliseconds offset : kSearchRepeats) {
            at_.push_back(Due{now + offset, SearchLeg::kFirst});
            at_.push_back(Due{now + offset + kLoopbackLag, SearchLeg::kLoopback});
        }
    }

    // Takes one leg that is due at now; nothing when none is.
    std::optional<SearchLeg> TakeDue(TimePoint now) {
        if (at_.empty() || at_.front().at > now) return std::nullopt;
        SearchLeg leg = at_.front().leg;
        at_.pop_front();
        return leg;
    }

    // When the next one is due; TimePoint::max() when none waits.
    TimePoint Next() const { return at_.empty() ? TimePoint::max() : at_.front().at; }

  private:
    struct Due {
        TimePoint at;
        SearchLeg leg;
    };
    std::deque<Due> at_;  // in time order: the lag is shorter than the gaps between repeats
    std::optional<TimePoint> last_;
};

}  // namespace vupnp
