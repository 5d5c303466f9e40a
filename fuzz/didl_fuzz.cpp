// GetBrowseResult on arbitrary bytes, taken as the escaped "Result" text of
// an answer. Every input must be read without a crash, list only valid
// records whose class names their layout, and give back every block.
//
//   cmake --preset fuzz -B build/fuzz && cmake --build build/fuzz --target didl_fuzz
//   fuzz/seeds.sh didl /tmp/didl
//   build/fuzz/fuzz/didl_fuzz -max_total_time=60 -max_len=65536 /tmp/didl
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "slab.h"
#include "veldir.h"
#include "veldir_request.h"
#include "veldir_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text is a C string: a NUL in the input ends it, as it would end a
    // value that the stack delivered.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t live = slab_live_blocks();

    ACTION_CONTEXT reply = {};
    reply.result = text.data();
    BrowseResultObject *list = nullptr;
    const int32_t result = GetBrowseResult(&reply, &list);
    if (result != 0 && list != nullptr) abort();
    for (const BrowseResultObject *e = list; e != nullptr; e = e->next) {
        const auto *object = static_cast<const MEDIA_OBJECT *>(e->object);
        if (ValidateObject(object) != 0) abort();
        if (e->type == BRO_TYPE_CONTAINER) continue;
        const ITEM_CLASS *layout = FindItemClass(object->upnpClass);
        if ((layout != nullptr ? layout->type : BRO_TYPE_ITEM) != e->type) abort();
    }
    FreeBrowseResultList(list);

    if (slab_live_blocks() != live) {
        slab_dump_live(stderr);
        abort();
    }
    return 0;
}
