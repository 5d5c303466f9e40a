#include "content_notice.h"

namespace vupnp {
namespace {

// Bytes a pair adds to the joined text: "id,value" and the comma before the next.
size_t PairBytes(const ContainerUpdate &pair) {
    return pair.first.size() + pair.second.size() + 2;
}

}  // namespace

void ContentBox::Add(const ContainerUpdate &pair) {
    auto [it, added] = index_.try_emplace(pair.first, containers_.size());
    if (added) {
        containers_.push_back(pair);
        text_bytes_ += PairBytes(pair);
        return;
    }
    ContainerUpdate &kept = containers_[it->second];
    text_bytes_ += pair.second.size();
    text_bytes_ -= kept.second.size();
    kept.second = pair.second;
}

bool ContentBox::Merge(std::optional<uint32_t> system_update_id,
                       const std::vector<ContainerUpdate> &containers) {
    std::lock_guard<std::mutex> lock(mu_);
    if (system_update_id) system_update_id_ = *system_update_id;
    size_t more = 0;
    for (const ContainerUpdate &pair : containers) more += PairBytes(pair);
    if (text_bytes_ + more > kMaxContainerText + 1) {
        // The union would grow too long: the newest change's containers
        // alone, as many as fit.
        containers_.clear();
        index_.clear();
        text_bytes_ = 0;
    }
    for (const ContainerUpdate &pair : containers) {
        if (index_.count(pair.first) == 0 && text_bytes_ + PairBytes(pair) > kMaxContainerText + 1)
            break;
        Add(pair);
    }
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
