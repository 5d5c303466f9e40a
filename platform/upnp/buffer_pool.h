// Large text buffers kept for reuse between answers. A walk through a big
// container receives answers of the same size one after another; taking a
// fresh block for each costs the page faults of memory that the allocator
// gave back to the system in between.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vupnp {

class BufferPool {
  public:
    // Buffers smaller than this are not worth keeping, larger ones are not kept.
    static constexpr size_t kMinKept = 64 * 1024;
    static constexpr size_t kMaxKept = 8u * 1024 * 1024;
    static constexpr size_t kCount = 4;

    // An empty string, with the capacity of a buffer given back when there is one.
    std::string Take() {
        std::lock_guard<std::mutex> lock(mu_);
        if (kept_.empty()) return {};
        std::string s = std::move(kept_.back());
        kept_.pop_back();
        return s;
    }

    // Keeps s for reuse when it is worth it; never throws (the dispatch
    // thread gives back from where nothing could catch).
    void Give(std::string &&s) noexcept {
        if (s.capacity() < kMinKept || s.capacity() > kMaxKept) return;
        s.clear();
        std::lock_guard<std::mutex> lock(mu_);
        if (kept_.size() >= kCount) return;
        try {
            kept_.push_back(std::move(s));
        } catch (...) {
            // Not kept: it is released with s.
        }
    }

  private:
    std::mutex mu_;
    std::vector<std::string> kept_;
};

}  // namespace vupnp
