/*
 * Gathers one device's content changes until the application takes them as a single notice. Merge
 * measures the union with Grown before joining pairs, empties the box when the union is too long,
 * then joins them through Add; Take turns the kept pairs into text and clears them, but keeps the
 * update id. Both lock mu_, on which the private methods rely.
 */
#include "content_notice.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace vupnp {
namespace {

// Bytes a pair adds to the joined text: "id,value" and the comma before the next.
size_t PairBytes(const ContainerUpdate &pair) {
    return pair.first.size() + pair.second.size() + 2;
}

}  // namespace

bool ContentBox::Add(const ContainerUpdate &pair) {
    auto it = index_.find(pair.first);
    if (it == index_.end()) {
        // The last pair has no comma after it, so text_bytes_ is one above the joined length;
        // hence the + 1 on the bound.
        if (text_bytes_ + PairBytes(pair) > kMaxContainerText + 1) return false;
        index_.emplace(pair.first, containers_.size());
        containers_.push_back(pair);
        text_bytes_ += PairBytes(pair);
        return true;
    }
    ContainerUpdate &kept = containers_[it->second];
    // The old value's size is added on the right rather than subtracted on the left, so that the
    // unsigned arithmetic cannot wrap.
    if (text_bytes_ + pair.second.size() > kMaxContainerText + 1 + kept.second.size()) return false;
    text_bytes_ += pair.second.size();
    text_bytes_ -= kept.second.size();
    kept.second = pair.second;
    return true;
}

// The joined text's bytes once containers have joined those kept.
size_t ContentBox::Grown(const std::vector<ContainerUpdate> &containers) const {
    size_t bytes = text_bytes_;
    // An id new to the box is counted once, however often the change repeats it.
    std::set<std::string_view> fresh;
    for (const ContainerUpdate &pair : containers) {
        if (auto it = index_.find(pair.first); it != index_.end()) {
            bytes += pair.second.size();
            bytes -= std::min(bytes, containers_[it->second].second.size());
        } else if (fresh.insert(pair.first).second) {
            bytes += PairBytes(pair);
        }
    }
    return bytes;
}

bool ContentBox::Merge(std::optional<uint32_t> system_update_id,
                       const std::vector<ContainerUpdate> &containers) {
    std::lock_guard<std::mutex> lock(mu_);
    if (system_update_id) system_update_id_ = *system_update_id;
    if (Grown(containers) > kMaxContainerText + 1) {
        // The union would grow too long: the newest change's containers
        // alone, as many as fit.
        containers_.clear();
        index_.clear();
        text_bytes_ = 0;
    }
    for (const ContainerUpdate &pair : containers)
        if (!Add(pair)) break;
    // True for the first change since the last Take; later ones join the callback already waiting.
    const bool post = !waiting_;
    waiting_ = true;
    return post;
}

ContentNotice ContentBox::Take() {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_ = false;
    ContentNotice notice;
    notice.system_update_id = system_update_id_;
    notice.containers = JoinContainerUpdateIds(containers_);
    containers_.clear();
    index_.clear();
    text_bytes_ = 0;
    return notice;
}

}  // namespace vupnp
