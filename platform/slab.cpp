// The tracking allocator: every block has a small header that carries the
// tag, and the live blocks can be counted and listed. The blocks are sharded
// by thread, each shard on a cache line of its own, and the calls are counted
// per shard under its lock, so that readers working on several threads share
// no line on the common path. Only when a
// failure is injected do the calls go through one shared counter, because
// "the n-th call from now" needs a single order.
//
// A shard's lock is a spinlock rather than a mutex: a block is nearly always
// released by the thread whose shard it is in, so the lock is uncontended and
// held for a few stores, and a mutex's lock and unlock cost a tenth of a
// reading of a large answer.
//
// Small blocks are cut from pages that each shard keeps per size class,
// under the lock that it takes anyway. A reading of an answer makes tens of
// thousands of small blocks that live as long as the result list and go
// together; from malloc, their release and the folding together of the
// released chunks before the next large request cost about a third of the
// reading. A page goes back to malloc once it is empty (a shard keeps a few
// empty ones), so what the pool holds follows what is live. Under
// AddressSanitizer every block comes from malloc, so that its quarantine
// still catches a use after release.
#include "slab.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sched.h>
#include <string>
#include <utility>

namespace {

// Marks a block that this allocator handed out and has not taken back, so
// that a release of anything else stops the process at once instead of
// corrupting a live list.
constexpr uint32_t kLive = 0x51AB1A7E;
constexpr uint32_t kReleased = 0xDEADB10C;

// What every block carries right before its bytes.
struct alignas(16) Header {
    const char *source;
    size_t size;
    int line;
    uint16_t shard;
    uint16_t page_offset;  // in kGrain units from the start of its page; 0: from malloc
    uint32_t magic;
};

// A block from malloc is also in its shard's list of them. A pooled block is
// found by walking its page instead (every block cut from a page carries its
// magic), so that handing it out and taking it back touch no other block,
// and it carries no links.
struct alignas(16) Linked {
    Linked *prev;
    Linked *next;
    Header header;
};

static_assert(sizeof(Header) == 32 && offsetof(Linked, header) == 16,
              "a pooled block's header is small");

Linked *LinkedOf(Header *h) {
    return reinterpret_cast<Linked *>(reinterpret_cast<char *>(h) - offsetof(Linked, header));
}

constexpr unsigned kShards = 64;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

constexpr size_t kGrain = 16;
constexpr size_t kPageBytes = 16384 - 32;  // leaves malloc's own header inside 16 KiB
constexpr size_t kLargestPooled = 512;     // header included
constexpr size_t kClasses = kLargestPooled / kGrain + 1;
constexpr unsigned kSparePages = 4;  // empty pages a shard keeps

struct FreeBlock {
    FreeBlock *next;
};

struct alignas(16) Page {
    Page *prev;  // in its class's list of pages with room
    Page *next;
    Page *all_prev;  // in the shard's list of every page it holds
    Page *all_next;
    FreeBlock *released;  // blocks given back, reused first
    uint32_t cut;         // bytes cut from the start of the page
    uint32_t live;        // blocks handed out and not given back
    uint32_t block_bytes;
    uint32_t size_class;
    bool listed;  // in its class's list of pages with room
};
static_assert(kPageBytes / kGrain <= UINT16_MAX, "offsets fit the header");
static_assert(sizeof(Page) % kGrain == 0, "blocks stay aligned");

// Test and test-and-set: a waiter spins on loads, which stay in its own
// cache, and tries the exchange only when the lock looks free. A holder
// never blocks while holding it (no allocation, no I/O, except the callback
// of slab_for_each_live, which must not allocate), so a waiter that spins
// long yields instead of burning the holder's time slice.
class SpinLock {
  public:
    void lock() {
        if (!locked_.exchange(true, std::memory_order_acquire)) return;
        LockSlow();
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

  private:
    [[gnu::noinline]] void LockSlow() {
        for (unsigned spins = 0;;) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    sched_yield();
                }
                ++spins;
            }
            if (!locked_.exchange(true, std::memory_order_acquire)) return;
        }
    }

    std::atomic<bool> locked_{false};
};

struct alignas(64) Shard {
    SpinLock spin;
    Linked *head = nullptr;  // blocks from malloc
    size_t blocks = 0;
    size_t bytes = 0;
    unsigned long calls = 0;  // calls that returned a block
    Page *with_room[kClasses] = {};
    Page *spare = nullptr;  // empty pages, linked by next
    unsigned spares = 0;
    Page *pages = nullptr;  // every page, linked by all_next
};

Shard shards[kShards];

// Read on every call, written only by the test controls.
alignas(64) std::atomic<bool> armed{false};

alignas(64) std::atomic<unsigned long> other_calls{0};  // calls that returned NULL
std::atomic<unsigned long> since_armed{0};
std::atomic<unsigned long> fail_at{0};  // counted in since_armed; 0: none
std::atomic<bool> fail_persistent{false};
std::atomic<bool> fail_everything{false};
std::atomic<unsigned long> injected{0};

std::mutex first_failure_mutex;
char first_failure[160];

// Each thread takes the lowest shard that no live thread holds and gives it
// back when it ends, so that threads share a shard only when more than
// kShards run at once. A thread that still allocates while it ends keeps
// using its shard; that is only slower, never wrong.
static_assert(kShards == 64, "the shard set is one 64-bit mask");
std::atomic<uint64_t> shards_held{0};
std::atomic<unsigned> shards_shared{0};
// Initial-exec: read on every call, and this library is linked, not opened
// late, so the variables can live in the static TLS block.
[[gnu::tls_model("initial-exec")]] thread_local int this_shard = -1;
[[gnu::tls_model("initial-exec")]] thread_local bool this_shard_held = false;

struct ShardLease {
    ~ShardLease() {
        if (this_shard_held) shards_held.fetch_and(~(uint64_t{1} << this_shard));
        this_shard_held = false;
    }
};

[[gnu::noinline]] unsigned TakeShard() {
    thread_local ShardLease lease;
    (void)lease;
    uint64_t held = shards_held.load();
    while (held != ~uint64_t{0}) {
        int free_shard = __builtin_ctzll(~held);
        if (shards_held.compare_exchange_weak(held, held | (uint64_t{1} << free_shard))) {
            this_shard = free_shard;
            this_shard_held = true;
            return static_cast<unsigned>(free_shard);
        }
    }
    this_shard = static_cast<int>(shards_shared.fetch_add(1) % kShards);
    return static_cast<unsigned>(this_shard);
}

inline unsigned ThisShard() {
    int shard = this_shard;
    return shard >= 0 ? static_cast<unsigned>(shard) : TakeShard();
}

void Rearm() {
    armed.store(fail_everything.load() || fail_at.load() != 0, std::memory_order_release);
}

[[gnu::noinline]] bool Inject(const char *source, int line) {
    bool fail = fail_everything.load();
    unsigned long at = fail_at.load();
    if (!fail && at != 0) {
        unsigned long n = since_armed.fetch_add(1) + 1;
        fail = n == at || (n > at && fail_persistent.load());
    }
    if (fail && injected.fetch_add(1) == 0) {
        std::lock_guard<std::mutex> lock(first_failure_mutex);
        std::snprintf(first_failure, sizeof first_failure, "%s:%d", source ? source : "?", line);
    }
    return fail;
}

inline bool ShouldFail(const char *source, int line) {
    return armed.load(std::memory_order_acquire) && Inject(source, line);
}

// Pages ------------------------------------------------------------------
// Every page function runs under the lock of the shard that owns the page.

void ListPage(Shard &s, Page *p) {
    p->prev = nullptr;
    p->next = s.with_room[p->size_class];
    if (p->next) p->next->prev = p;
    s.with_room[p->size_class] = p;
    p->listed = true;
}

void UnlistPage(Shard &s, Page *p) {
    if (p->prev)
        p->prev->next = p->next;
    else
        s.with_room[p->size_class] = p->next;
    if (p->next) p->next->prev = p->prev;
    p->listed = false;
}

void FormatPage(Page *p, size_t size_class) {
    p->released = nullptr;
    p->cut = sizeof(Page);
    p->live = 0;
    p->block_bytes = static_cast<uint32_t>(size_class * kGrain);
    p->size_class = static_cast<uint32_t>(size_class);
}

// A block of the class from a page with room, or NULL when the shard has
// no such page and no spare one.
Header *CutBlock(Shard &s, size_t size_class) {
    Page *p = s.with_room[size_class];
    if (p == nullptr) {
        p = s.spare;
        if (p == nullptr) return nullptr;
        s.spare = p->next;
        --s.spares;
        FormatPage(p, size_class);
        ListPage(s, p);
    }
    char *block;
    if (p->released != nullptr) {
        block = reinterpret_cast<char *>(p->released);
        p->released = p->released->next;
        // The next block handed out is read for its link then: fetch it now.
        if (p->released != nullptr) __builtin_prefetch(p->released, 1);
    } else {
        block = reinterpret_cast<char *>(p) + p->cut;
        p->cut += p->block_bytes;
    }
    ++p->live;
    if (p->released == nullptr && p->cut + p->block_bytes > kPageBytes) UnlistPage(s, p);
    auto *h = reinterpret_cast<Header *>(block);
    h->page_offset = static_cast<uint16_t>((block - reinterpret_cast<char *>(p)) / kGrain);
    return h;
}

// Gives a pooled block back to its page; returns a page that the shard no
// longer keeps, for the caller to release outside the lock.
Page *ReturnBlock(Shard &s, Header *h) {
    auto *p = reinterpret_cast<Page *>(reinterpret_cast<char *>(h) - h->page_offset * kGrain);
    auto *f = reinterpret_cast<FreeBlock *>(h);
    f->next = p->released;
    p->released = f;
    --p->live;
    if (p->live != 0) {
        if (!p->listed) ListPage(s, p);
        return nullptr;
    }
    if (p->listed) UnlistPage(s, p);
    if (s.spares >= kSparePages) {
        if (p->all_prev)
            p->all_prev->all_next = p->all_next;
        else
            s.pages = p->all_next;
        if (p->all_next) p->all_next->all_prev = p->all_prev;
        return p;
    }
    p->next = s.spare;
    s.spare = p;
    ++s.spares;
    return nullptr;
}

size_t SizeClass(size_t total) {
    return (total + kGrain - 1) / kGrain;
}

// Counts h as live, and a block from malloc joins the shard's list of them;
// the shard's lock is held.
void *Link(Shard &s, Header *h, unsigned shard, size_t size, const char *source, int line) {
    h->source = source;
    h->line = line;
    h->size = size;
    h->shard = static_cast<uint16_t>(shard);
    h->magic = kLive;
    if (h->page_offset == 0) {
        Linked *l = LinkedOf(h);
        l->prev = nullptr;
        l->next = s.head;
        if (s.head) s.head->prev = l;
        s.head = l;
    }
    ++s.blocks;
    s.bytes += size;
    ++s.calls;
    return h + 1;
}

// A tracked block of size bytes, or NULL when memory runs out. The bytes
// are zeroed with zero.
void *Allocate(size_t size, bool zero, const char *source, int line) {
    if (size > SIZE_MAX - sizeof(Linked)) return nullptr;
    const size_t total = sizeof(Header) + size;
    const unsigned shard = ThisShard();
    Shard &s = shards[shard];
    if (kPooled && total <= kLargestPooled) {
        const size_t size_class = SizeClass(total);
        Header *h;
        {
            std::lock_guard<SpinLock> lock(s.spin);
            h = CutBlock(s, size_class);
            if (h != nullptr) Link(s, h, shard, size, source, line);
        }
        if (h == nullptr) {
            // A new page is asked for outside the lock; once it is the
            // shard's, the class has a page with room.
            auto *p = static_cast<Page *>(std::malloc(kPageBytes));
            if (p == nullptr) return nullptr;
            FormatPage(p, size_class);
            std::lock_guard<SpinLock> lock(s.spin);
            p->all_prev = nullptr;
            p->all_next = s.pages;
            if (s.pages) s.pages->all_prev = p;
            s.pages = p;
            ListPage(s, p);
            h = CutBlock(s, size_class);
            Link(s, h, shard, size, source, line);
        }
        if (zero) std::memset(h + 1, 0, size);
        return h + 1;
    }
    const size_t linked = total + offsetof(Linked, header);
    auto *l = static_cast<Linked *>(zero ? std::calloc(1, linked) : std::malloc(linked));
    if (l == nullptr) return nullptr;
    Header *h = &l->header;
    h->page_offset = 0;
    std::lock_guard<SpinLock> lock(s.spin);
    return Link(s, h, shard, size, source, line);
}

// Every live block of the shard, whose lock is held: those from malloc in
// its list, the pooled ones by walking the blocks cut from each page (a
// block given back keeps the released magic until it is handed out again).
template <class Fn>
void ForEachLive(const Shard &s, Fn &&fn) {
    for (const Linked *l = s.head; l; l = l->next) fn(&l->header);
    for (const Page *p = s.pages; p; p = p->all_next) {
        const char *base = reinterpret_cast<const char *>(p);
        for (uint32_t at = sizeof(Page); at + p->block_bytes <= p->cut; at += p->block_bytes) {
            const auto *h = reinterpret_cast<const Header *>(base + at);
            if (h->magic == kLive) fn(h);
        }
    }
}

void *Refuse() {
    other_calls.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

}  // namespace

extern "C" {

void *slab_dcalloc(size_t count, size_t size, const char *source, int line) {
    if (ShouldFail(source, line)) return Refuse();
    if (size != 0 && count > (SIZE_MAX - sizeof(Linked)) / size) return Refuse();
    void *block = Allocate(count * size, true, source, line);
    return block != nullptr ? block : Refuse();
}

char *slab_dstrdup(const char *text, const char *source, int line) {
    if (ShouldFail(source, line)) return static_cast<char *>(Refuse());
    if (text == nullptr) return static_cast<char *>(Refuse());
    size_t len = std::strlen(text);
    auto *copy = static_cast<char *>(Allocate(len + 1, false, source, line));
    if (copy == nullptr) return static_cast<char *>(Refuse());
    std::memcpy(copy, text, len + 1);
    return copy;
}

void slab_cbcontext_free(void *block, const char *source, int line) {
    if (block == nullptr) return;
    Header *h = static_cast<Header *>(block) - 1;
    if (h->magic != kLive || h->shard >= kShards) {
        std::fprintf(stderr, "slab: %s:%d releases %p, which is %s\n", source ? source : "?", line,
                     block, h->magic == kReleased ? "released already" : "no block of ours");
        std::abort();
    }
    Shard &s = shards[h->shard];
    const bool pooled = h->page_offset != 0;
    Page *unkept = nullptr;
    {
        std::lock_guard<SpinLock> lock(s.spin);
        if (!pooled) {
            Linked *l = LinkedOf(h);
            if (l->prev)
                l->prev->next = l->next;
            else
                s.head = l->next;
            if (l->next) l->next->prev = l->prev;
        }
        --s.blocks;
        s.bytes -= h->size;
        h->magic = kReleased;
        // The magic is written before the block goes back: once it is on its
        // page's list another thread may hand it out again.
        if (pooled) unkept = ReturnBlock(s, h);
    }
    if (pooled)
        std::free(unkept);
    else
        std::free(LinkedOf(h));
}

size_t slab_live_blocks(void) {
    size_t n = 0;
    for (Shard &s : shards) {
        std::lock_guard<SpinLock> lock(s.spin);
        n += s.blocks;
    }
    return n;
}

size_t slab_live_bytes(void) {
    size_t n = 0;
    for (Shard &s : shards) {
        std::lock_guard<SpinLock> lock(s.spin);
        n += s.bytes;
    }
    return n;
}

unsigned long slab_alloc_calls(void) {
    unsigned long n = other_calls.load();
    for (Shard &s : shards) {
        std::lock_guard<SpinLock> lock(s.spin);
        n += s.calls;
    }
    return n;
}

void slab_for_each_live(void (*fn)(void *, const char *, int, size_t), void *arg) {
    for (Shard &s : shards) {
        std::lock_guard<SpinLock> lock(s.spin);
        ForEachLive(s, [&](const Header *h) { fn(arg, h->source, h->line, h->size); });
    }
}

size_t slab_dump_live(FILE *out) {
    std::map<std::pair<std::string, int>, std::pair<size_t, size_t>> by_tag;
    for (Shard &s : shards) {
        std::lock_guard<SpinLock> lock(s.spin);
        ForEachLive(s, [&](const Header *h) {
            auto &entry = by_tag[{h->source ? h->source : "?", h->line}];
            ++entry.first;
            entry.second += h->size;
        });
    }
    size_t total = 0;
    for (const auto &[tag, counts] : by_tag) {
        if (out)
            std::fprintf(out, "%s:%d %zu %zu\n", tag.first.c_str(), tag.second, counts.first,
                         counts.second);
        total += counts.first;
    }
    return total;
}

void slab_fail_nth(unsigned long n, int persistent) {
    fail_persistent.store(persistent != 0);
    since_armed.store(0);
    fail_at.store(n);
    Rearm();
}

void slab_fail_all(void) {
    fail_everything.store(true);
    Rearm();
}

void slab_fail_reset(void) {
    fail_everything.store(false);
    fail_at.store(0);
    fail_persistent.store(false);
    Rearm();
    injected.store(0);
    std::lock_guard<std::mutex> lock(first_failure_mutex);
    first_failure[0] = '\0';
}

unsigned long slab_injected_failures(void) {
    return injected.load();
}

void slab_first_failure_tag(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return;
    std::lock_guard<std::mutex> lock(first_failure_mutex);
    std::snprintf(buf, size, "%s", first_failure);
}

}  // extern "C"
