// The count-then-fail sweep of the exhaustion tests. A scenario is run once to
// count its allocation calls, then once for every call i: failing call i only
// (transient), and failing every call from i on (persistent). After each run
// the scenario checks that its outcome is one that the failure allows, and
// the sweep checks that nothing was left allocated; a failed check names the
// allocation that failed ("transient fail #17 at veldir_xml:412").
#pragma once

#include <functional>
#include <string>

namespace veldir_test {

// The failure injected into one run, as the scenario's check sees it.
struct Injected {
    unsigned long nth = 0;     // the call made to fail, from 1; 0 on the counting run
    bool persistent = false;   // every call after it failed too
    unsigned long failed = 0;  // calls that failed
    std::string tag;           // "source:line" of the first call that failed

    bool Any() const { return failed != 0; }
    std::string Describe() const;
};

struct Scenario {
    // Before each run, nothing failing and its calls not counted: what the
    // run starts from. May be empty.
    std::function<void()> prepare;
    // The calls that are made to fail.
    std::function<void()> run;
    // After each run, nothing failing any more: checks the outcome and
    // releases what the run kept. Also called after the counting run and
    // after one run past the last call, with nothing injected.
    std::function<void(const Injected &)> check;
};

struct Sweep {
    bool transient = true;
    bool persistent = true;
    // Only the calls of part `part` of `parts`, so that a long sweep can be
    // split over several test processes; the last part also makes the run
    // past the last call.
    unsigned long part = 0;
    unsigned long parts = 1;
    // The number of calls a clean run must make, where a table names the
    // outcome of each (0: any number).
    unsigned long calls = 0;
};

// Sweeps the scenario; returns the allocation calls of its clean run.
unsigned long Exhaust(const Scenario &scenario, const Sweep &sweep = {});

}  // namespace veldir_test
