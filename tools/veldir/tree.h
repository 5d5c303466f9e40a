// Walking the containers below an object, several listings at once.
//
// The tree is printed depth-first, each container before its children, and
// a container that appears twice is listed only the first time. That order
// is kept by one depth-first walk that takes each listing when it comes to
// it; meanwhile other walks list the containers it will come to next, in
// depth-first order, so that the server is kept busy with up to
// TreeOptions::in_flight requests. A listing read ahead is taken only when it
// is what the depth-first walk would have read itself with what is left of
// its budget; otherwise that container is listed again. The rows, the notes
// and the status are therefore those of a walk that lists one container after
// another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "walk.h"

namespace veldir_cli {

// Opens the listing of the children of container `id`. Called from several
// threads at once.
using OpenListing = std::function<std::unique_ptr<PageSource>(const std::string &id)>;

struct TreeRow {
    Record record;
    int depth = 0;  // 0 for the children of the walk's root
};

struct TreeOptions {
    uint32_t page = 100;
    int depth = 32;             // levels listed below the root (at least 1)
    size_t containers = 20000;  // containers listed at most
    // Requests in flight at most, pages asked ahead included; 1 lists one
    // container after another, one page at a time.
    unsigned in_flight = kServerInFlight;
    const std::atomic<bool> *cancel = nullptr;
    std::function<void(uint32_t pages, size_t objects)> progress;
    // When set, every row is handed to it, in order, as soon as its place is
    // certain (while further listings are on their way), and not kept.
    std::function<void(TreeRow &row)> take;
};

struct TreeResult {
    std::vector<TreeRow> rows;  // depth-first, each container before its children; none with `take`
    size_t count = 0;           // rows walked
    int status = 0;             // nonzero: the walk stopped at a failed request
    std::vector<std::string> notes;  // containers whose listing ended early, and why
};

// Walks the containers below `root` depth-first. A container that appears
// twice (servers link the same container into several places, and a broken
// server can link a container into itself) is listed only the first time.
// `budget` bounds the depth-first walk; the listings read ahead of it are
// bounded by as much again.
TreeResult WalkTree(const OpenListing &open, const std::string &root, const TreeOptions &options,
                    Budget &budget);

}  // namespace veldir_cli
