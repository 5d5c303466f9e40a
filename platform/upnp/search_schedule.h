// When M-SEARCH goes out. Each search is sent three times, at these offsets,
// to survive loss; the automatic ones (a device near its expiry) are spaced
// at least kSearchSpacing apart, the asked-for ones (a start, a renew, a new
// interface) go out at once.
#pragma once

#include <deque>
#include <optional>

#include "timing.h"

namespace vupnp {

constexpr milliseconds kSearchRepeats[] = {milliseconds(0), milliseconds(300), milliseconds(900)};
constexpr milliseconds kSearchSpacing(5000);

class SearchSchedule {
  public:
    void Request(bool forced, TimePoint now) {
        if (!forced && last_ && now - *last_ < kSearchSpacing) return;
        last_ = now;
        at_.clear();
        for (milliseconds offset : kSearchRepeats) at_.push_back(now + offset);
    }

    // Takes one datagram that is due at now; false when none is.
    bool TakeDue(TimePoint now) {
        if (at_.empty() || at_.front() > now) return false;
        at_.pop_front();
        return true;
    }

    // When the next one is due; TimePoint::max() when none waits.
    TimePoint Next() const { return at_.empty() ? TimePoint::max() : at_.front(); }

  private:
    std::deque<TimePoint> at_;
    std::optional<TimePoint> last_;
};

}  // namespace vupnp
