// The tracking allocator: malloc with a small header that carries the tag,
// linked into one of a few live lists so that the live blocks can be counted
// and listed. The lists are sharded by thread so that readers working on
// several threads do not contend on one lock.
#include "slab.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

struct alignas(16) Header {
    Header *prev;
    Header *next;
    const char *source;
    int line;
    unsigned shard;
    size_t size;
};

constexpr unsigned kShards = 16;

struct Shard {
    std::mutex mutex;
    Header *head = nullptr;
    size_t blocks = 0;
    size_t bytes = 0;
};

Shard shards[kShards];

std::atomic<unsigned long> calls{0};
std::atomic<unsigned long> fail_at{0};  // absolute call number, 0: none
std::atomic<bool> fail_persistent{false};
std::atomic<bool> fail_everything{false};
std::atomic<unsigned long> injected{0};

std::mutex first_failure_mutex;
std::string first_failure;

unsigned ThisShard() {
    static std::atomic<unsigned> next_shard{0};
    thread_local unsigned shard = next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

bool ShouldFail(const char *source, int line) {
    unsigned long n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    bool fail = fail_everything.load(std::memory_order_relaxed);
    if (!fail) {
        unsigned long at = fail_at.load(std::memory_order_relaxed);
        fail = at != 0 && (n == at || (n > at && fail_persistent.load(std::memory_order_relaxed)));
    }
    if (fail && injected.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(first_failure_mutex);
        first_failure = std::string(source ? source : "?") + ":" + std::to_string(line);
    }
    return fail;
}

void *Track(Header *h, size_t size, const char *source, int line) {
    h->source = source;
    h->line = line;
    h->size = size;
    h->shard = ThisShard();
    h->prev = nullptr;
    Shard &s = shards[h->shard];
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        h->next = s.head;
        if (s.head) s.head->prev = h;
        s.head = h;
        ++s.blocks;
        s.bytes += size;
    }
    return h + 1;
}

}  // namespace

extern "C" {

void *slab_dcalloc(size_t count, size_t size, const char *source, int line) {
    if (ShouldFail(source, line)) return nullptr;
    if (size != 0 && count > (SIZE_MAX - sizeof(Header)) / size) return nullptr;
    size_t bytes = count * size;
    auto *h = static_cast<Header *>(std::calloc(1, sizeof(Header) + bytes));
    if (h == nullptr) return nullptr;
    return Track(h, bytes, source, line);
}

char *slab_dstrdup(const char *text, const char *source, int line) {
    if (ShouldFail(source, line)) return nullptr;
    if (text == nullptr) return nullptr;
    size_t len = std::strlen(text);
    auto *h = static_cast<Header *>(std::malloc(sizeof(Header) + len + 1));
    if (h == nullptr) return nullptr;
    auto *copy = static_cast<char *>(Track(h, len + 1, source, line));
    std::memcpy(copy, text, len + 1);
    return copy;
}

void slab_cbcontext_free(void *block, const char *, int) {
    if (block == nullptr) return;
    Header *h = static_cast<Header *>(block) - 1;
    Shard &s = shards[h->shard];
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (h->prev)
            h->prev->next = h->next;
        else
            s.head = h->next;
        if (h->next) h->next->prev = h->prev;
        --s.blocks;
        s.bytes -= h->size;
    }
    std::free(h);
}

size_t slab_live_blocks(void) {
    size_t n = 0;
    for (Shard &s : shards) {
        std::lock_guard<std::mutex> lock(s.mutex);
        n += s.blocks;
    }
    return n;
}

size_t slab_live_bytes(void) {
    size_t n = 0;
    for (Shard &s : shards) {
        std::lock_guard<std::mutex> lock(s.mutex);
        n += s.bytes;
    }
    return n;
}

unsigned long slab_alloc_calls(void) { return calls.load(); }

void slab_for_each_live(void (*fn)(void *, const char *, int, size_t), void *arg) {
    for (Shard &s : shards) {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (Header *h = s.head; h; h = h->next) fn(arg, h->source, h->line, h->size);
    }
}

size_t slab_dump_live(FILE *out) {
    std::map<std::pair<std::string, int>, std::pair<size_t, size_t>> by_tag;
    for (Shard &s : shards) {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (Header *h = s.head; h; h = h->next) {
            auto &entry = by_tag[{h->source ? h->source : "?", h->line}];
            ++entry.first;
            entry.second += h->size;
        }
    }
    size_t total = 0;
    for (const auto &[tag, counts] : by_tag) {
        if (out) std::fprintf(out, "%s:%d %zu %zu\n", tag.first.c_str(), tag.second, counts.first, counts.second);
        total += counts.first;
    }
    return total;
}

void slab_fail_nth(unsigned long n, int persistent) {
    fail_persistent.store(persistent != 0);
    fail_at.store(n == 0 ? 0 : calls.load() + n);
}

void slab_fail_all(void) { fail_everything.store(true); }

void slab_fail_reset(void) {
    fail_everything.store(false);
    fail_at.store(0);
    fail_persistent.store(false);
    injected.store(0);
    std::lock_guard<std::mutex> lock(first_failure_mutex);
    first_failure.clear();
}

unsigned long slab_injected_failures(void) { return injected.load(); }

void slab_first_failure_tag(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return;
    std::lock_guard<std::mutex> lock(first_failure_mutex);
    std::snprintf(buf, size, "%s", first_failure.c_str());
}

}  // extern "C"
