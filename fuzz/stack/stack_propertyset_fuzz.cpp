// The property-set reader of NOTIFY bodies on arbitrary bytes (an input
// that begins with a NOTIFY head is read from its body on, so that the
// captured NOTIFYs serve as seeds), and the joining of what it reads into a
// notice: within its bound, each container once. Each input must leave the
// allocator's live count where it found it (LastChange's attributes are
// split by MiniXML).
//
//   build/fuzz/fuzz/stack/stack_propertyset_fuzz -max_total_time=60 DIR
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content_notice.h"
#include "propertyset.h"
#include "slab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view body(reinterpret_cast<const char *>(data), size);
    if (body.substr(0, 7) == "NOTIFY ") {
        size_t head = body.find("\r\n\r\n");
        body = head == std::string_view::npos ? std::string_view() : body.substr(head + 4);
    }
    const size_t live = slab_live_blocks();
    std::optional<vupnp::PropertySet> set = vupnp::ReadPropertySet(body);
    if (slab_live_blocks() != live) abort();
    if (!set) return 0;
    if (!set->changed && (set->system_update_id || !set->containers.empty())) abort();
    vupnp::ContentBox box;
    if (!box.Merge(set->system_update_id, set->containers)) abort();
    box.Merge(std::nullopt, set->containers);  // the same again: nothing grows
    vupnp::ContentNotice notice = box.Take();
    if (notice.containers.size() > vupnp::kMaxContainerText) abort();
    if (notice.system_update_id != set->system_update_id.value_or(0)) abort();
    return 0;
}
