#include "exhaustion.h"

#include <gtest/gtest.h>

#include "slab.h"
#include "test_support.h"

namespace veldir_test {

namespace {

// Past this many runs that failed their checks, the rest of a sweep would
// only repeat the same fault.
constexpr int kMaxFailedRuns = 10;

int Failures() {
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    int failures = 0;
    for (int i = 0; test != nullptr && i < test->result()->total_part_count(); ++i)
        failures += test->result()->GetTestPartResult(i).failed();
    return failures;
}

class Sweeper {
  public:
    explicit Sweeper(const Scenario &scenario) : scenario_(scenario) {}

    // One run with call nth failing (none when nth is 0); returns its calls.
    unsigned long Run(Injected &injected) {
        live_ = slab_live_blocks();
        if (scenario_.prepare) scenario_.prepare();
        const unsigned long before = slab_alloc_calls();
        if (injected.nth != 0) slab_fail_nth(injected.nth, injected.persistent);
        scenario_.run();
        const unsigned long calls = slab_alloc_calls() - before;
        injected.failed = slab_injected_failures();
        char tag[128];
        slab_first_failure_tag(tag, sizeof tag);
        injected.tag = tag;
        slab_fail_reset();
        return calls;
    }

    // The scenario's check and the leak check of one run; false when either
    // failed. A run is measured against its own start, so that a block one
    // run leaked is not blamed on the next ones.
    bool Check(const Injected &injected) {
        const int before = Failures();
        SCOPED_TRACE(injected.Describe());
        scenario_.check(injected);
        EXPECT_EQ(slab_live_blocks(), live_) << "left allocated:\n" << LiveBlocks();
        return Failures() == before;
    }

  private:
    const Scenario &scenario_;
    size_t live_ = 0;
};

}  // namespace

std::string Injected::Describe() const {
    if (nth == 0) return "the counting run, nothing failing";
    const std::string head =
        std::string(persistent ? "persistent" : "transient") + " fail #" + std::to_string(nth);
    return failed == 0 ? head + " (past the last call: nothing failed)" : head + " at " + tag;
}

unsigned long Exhaust(const Scenario &scenario, const Sweep &sweep) {
    slab_fail_reset();
    Sweeper sweeper(scenario);
    Injected clean;
    const unsigned long count = sweeper.Run(clean);
    if (!sweeper.Check(clean)) return count;
    if (sweep.calls != 0 && count != sweep.calls) {
        ADD_FAILURE() << "a clean run makes " << count << " allocation calls, not the "
                      << sweep.calls << " whose outcomes the test names";
        return count;
    }
    const bool last = sweep.part + 1 == sweep.parts;
    const unsigned long first = 1 + sweep.part * count / sweep.parts;
    const unsigned long end = last ? count + 2 : 1 + (sweep.part + 1) * count / sweep.parts;
    int failed_runs = 0;
    for (bool persistent : {false, true}) {
        if (!(persistent ? sweep.persistent : sweep.transient)) continue;
        for (unsigned long nth = first; nth < end; ++nth) {
            Injected injected;
            injected.nth = nth;
            injected.persistent = persistent;
            sweeper.Run(injected);
            if (injected.Any() != (nth <= count)) {
                ADD_FAILURE() << injected.Describe() << ": a clean run makes " << count
                              << " allocation calls, this one made "
                              << (injected.Any() ? "more" : "fewer")
                              << "; the scenario allocates differently from run to run";
                return count;
            }
            if (!sweeper.Check(injected) && ++failed_runs == kMaxFailedRuns) {
                ADD_FAILURE() << "the sweep stopped after " << kMaxFailedRuns
                              << " runs that failed";
                return count;
            }
        }
    }
    return count;
}

}  // namespace veldir_test
