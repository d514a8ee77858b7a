// Access lists: list files loaded once per process into hashed in-memory
// sets, the membership callouts that match against them, and the dump entry
// points that print them.
//
// A list is a table of 137 buckets whose entries are byte strings, chained in
// the order of storing: the dump prints the chains and the traced matching
// walks them.  Beside the chains each list has an index (accesslist_index_t),
// an open-addressing table over the same entries, which answers "is there an
// entry of exactly these bytes" with or without ASCII case in constant time;
// the store checks duplicates through it, so loading is linear, and matching
// with tracing off asks it instead of walking a chain.  Lists come from
// third-party feeds, so the index's hashes are keyed by a random seed of the
// process, and a table whose values land too far from their homes takes a
// fresh one: no feed can choose the slots of its entries.  The chains keep
// their fixed hash, so dumps and traces do not change with the seed.  Entry
// records and the texts of generated entries come from per-list arenas.
// Entries taken from a file as written point into the host's copy of that
// file, which the loader keeps only when the file held still while it was
// read (see _accesslist_open); a file rewritten in place is read again.
//
// The registry finds a list by the expanded name of its file: a chain of
// every list, newest first, and 1024 buckets hashed by name, each a chain of
// the lists of its names, newest first.  Links are atomics, set before a
// list is published by a release store of a head; readers walk them with
// acquire loads and no lock.  _list_of_accesslists_mutex serialises linking
// and the bookkeeping of loads in progress, so that a name is loaded by one
// thread while the others that ask for it wait on _accesslist_loaded.  A
// list is filled completely before it is published and never written again.
//
// Nothing of a registered list is ever freed: lists, entries, index, texts
// and mappings live until the process ends.  The relayed-address list is one
// static record outside the registry, reloaded by each dump_relayed_ip under
// its own mutex; a reload releases the entries it drops.
//
// Trace lines go to standard output with printf, under _accesslist_debug;
// the lines that show list text stop at the end of their item.  What makes a
// rule fail in silence is told once: a list file that gives no entries (the
// event log), address items skipped or never matching, a list asked by the
// other kind of callout (the warning log).  Every outside input is bounded:
// names longer than the 247 bytes a list's `file` field holds are refused,
// list files are opened without blocking and loaded only when regular, and
// text is printed with explicit lengths.
#include "accesslist_private.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <memory>
#include <new>

#include "varn_guard.h"
#include "varn_host.h"
#include "varnmap.h"

std::atomic<int> _accesslist_debug{0};
accesslist_t _relay_accesslist;

namespace {

const char _accesslist_relayed_file[] = "relayed_ip.txt";

// Registry buckets by name; a power of two.
const uint32_t _accesslist_name_buckets = 1024;

std::atomic<accesslist_t *> _list_of_accesslists{nullptr};
std::atomic<accesslist_t *> _accesslist_names[_accesslist_name_buckets];
// Bumped, with release, each time a list is linked in: a thread's recent
// find below is good while the count it saw has not moved, since only a
// newer list of the same name could shadow it.
std::atomic<uint64_t> _accesslist_generation{0};
// The list this thread found last, and the generation it was found at.
struct _accesslist_recent_t {
    accesslist_t *list;
    uint64_t generation;
};
thread_local _accesslist_recent_t _accesslist_recent{nullptr, 0};

// A load short of memory has been told of: memory runs short for the whole
// process, not for one file, so it is said once.
std::atomic<bool> _accesslist_short_told{false};
pthread_mutex_t _list_of_accesslists_mutex = PTHREAD_MUTEX_INITIALIZER;
// Signalled, under the mutex above, whenever a load in progress ends.
pthread_cond_t _accesslist_loaded = PTHREAD_COND_INITIALIZER;
pthread_once_t _accesslist_once = PTHREAD_ONCE_INIT;
// Serialises dump_relayed_ip: it empties and refills one static record.
pthread_mutex_t _relay_accesslist_mutex = PTHREAD_MUTEX_INITIALIZER;

// A load in progress, on its loader's stack, linked under the mutex while
// the load runs; waiters only compare names with it.
struct _accesslist_pending_t {
    const char *name; // the name loaded, _accesslist_name_len(name) bytes
    int len;
    _accesslist_pending_t *next;
};
_accesslist_pending_t *_accesslist_pending = nullptr; // guarded by the mutex

// Holds a mutex for a scope, so that no path out of it leaves it taken.
class _accesslist_lock_t {
  public:
    explicit _accesslist_lock_t(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~_accesslist_lock_t() { pthread_mutex_unlock(m_); }
    _accesslist_lock_t(const _accesslist_lock_t &) = delete;
    _accesslist_lock_t &operator=(const _accesslist_lock_t &) = delete;

  private:
    pthread_mutex_t *m_;
};

// Defers the host's cancellation of the calling thread for a scope.
class _accesslist_nocancel_t {
  public:
    _accesslist_nocancel_t() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
    ~_accesslist_nocancel_t() { pthread_setcancelstate(state_, nullptr); }
    _accesslist_nocancel_t(const _accesslist_nocancel_t &) = delete;
    _accesslist_nocancel_t &operator=(const _accesslist_nocancel_t &) = delete;

  private:
    int state_ = PTHREAD_CANCEL_ENABLE;
};

int _accesslist_level() {
    return _accesslist_debug.load(std::memory_order_relaxed);
}

// ASCII only: the host's locale must not change what a byte means.
int _accesslist_fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
bool _accesslist_isalnum(char c) {
    return _accesslist_scan_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes of an item's text that a trace line shows from `p`: up to the end
// of the item, and 80 at most (a part that long is refused anyway), so that
// the trace of a list grows with the list, not with the square of a line.
int _accesslist_shown(const char *p, const char *item_end) {
    size_t room = static_cast<size_t>(item_end - p);
    if (room > _accesslist_buffer_size)
        room = _accesslist_buffer_size;
    return static_cast<int>(strnlen(p, room));
}

// atoi of an environment value, clamped to the range of an int.  The whole
// value is read, as atoi reads it: leading blanks or zeros of any number.
int _accesslist_env_int(const char *text) {
    long long v = 0;
    _accesslist_atoi(text, static_cast<int>(strnlen(text, INT_MAX)), &v);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Bytes of a name up to its first NUL: the name the loader opens.
int _accesslist_name_len(const char *name, int len) {
    return len > 0 ? static_cast<int>(strnlen(name, static_cast<size_t>(len))) : 0;
}

long long _accesslist_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

// ---------------------------------------------------------------- index hash

namespace {

// The helpers of a lookup are inlined into it: a call is a few hundred
// instructions, and each one left out lets the processor reach the next
// call's memory reads sooner.
#define ACCESSLIST_HOT inline __attribute__((always_inline))

ACCESSLIST_HOT uint64_t _accesslist_load8(const char *p) {
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}
ACCESSLIST_HOT uint64_t _accesslist_load4(const char *p) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

// Folds 'A'..'Z' to lower case in each byte of a word at once: a byte gets
// 0x20 added when its low seven bits lie in 'A'..'Z' and its high bit is
// clear.  The additions cannot carry between bytes (0x7f + 0x3f < 0x100).
ACCESSLIST_HOT uint64_t _accesslist_fold8(uint64_t w) {
    const uint64_t ones = 0x0101010101010101ULL;
    uint64_t low7 = w & (0x7f * ones);
    uint64_t from_a = low7 + (0x80 - 'A') * ones;
    uint64_t past_z = low7 + (0x80 - 'Z' - 1) * ones;
    uint64_t upper = from_a & ~past_z & ~w & (0x80 * ones);
    return w | (upper >> 2);
}

// Equal when `len` bytes match with ASCII case folded; eight at a time.
bool _accesslist_equal_nocase(const char *a, const char *b, int len) {
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        if (_accesslist_fold8(_accesslist_load8(a + i)) !=
            _accesslist_fold8(_accesslist_load8(b + i)))
            return false;
    }
    for (; i < len; i++) {
        if (_accesslist_fold(static_cast<unsigned char>(a[i])) !=
            _accesslist_fold(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The index tags of `len` bytes: a 32-bit hash keyed by a 64-bit seed.
// With `fold` it reads 'A'..'Z' as 'a'..'z' (the caseless tag, the same
// for every case variant of a text), else it reads the bytes as they are
// (the exact tag).  The seed enters the state before any byte, so without
// it the slots a text lands in cannot be chosen from outside.  Reads the
// bytes a word at a time, never past `len`.
ACCESSLIST_HOT uint32_t _accesslist_tag_keyed(uint64_t seed, const char *p, size_t len, bool fold) {
    const uint64_t m = 0x9E3779B97F4A7C15ULL;
    uint64_t h = seed ^ (len * m);
    size_t n = len;
    for (; n > 8; p += 8, n -= 8) {
        uint64_t w = _accesslist_load8(p);
        h = (h ^ (fold ? _accesslist_fold8(w) : w)) * m;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    if (len >= 8) // the last word overlaps bytes already read: shift them out
        w = _accesslist_load8(p + n - 8) >> (8 * (8 - n));
    else if (n >= 4)
        w = _accesslist_load4(p) | _accesslist_load4(p + n - 4) << (8 * (n - 4));
    else if (n > 0)
        w = static_cast<uint64_t>(static_cast<unsigned char>(p[0])) |
            static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
            static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    h = (h ^ (fold ? _accesslist_fold8(w) : w)) * m;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

// The seed of the exact tags, drawn from the seed of the caseless ones so
// that one number keys a list.
ACCESSLIST_HOT uint64_t _accesslist_exact_seed(uint64_t seed) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

ACCESSLIST_HOT uint32_t _accesslist_tag(uint64_t seed, const char *p, size_t len) {
    return _accesslist_tag_keyed(seed, p, len, true);
}
ACCESSLIST_HOT uint32_t _accesslist_exact_tag(uint64_t seed, const char *p, size_t len) {
    return _accesslist_tag_keyed(_accesslist_exact_seed(seed), p, len, false);
}

// The first slot a tag probes: a function of the tag alone, so that growing
// the table needs no entry's text.  Fibonacci hashing, then the product's
// high half scaled to `cap` without a division.
ACCESSLIST_HOT uint32_t _accesslist_home(uint32_t tag, uint32_t cap) {
    return static_cast<uint32_t>((static_cast<uint64_t>(tag * 0x9E3779B1u) * cap) >> 32);
}

// ---- the process's seed

// Read once, before the first list is indexed; settable by the tests.
std::atomic<uint64_t> _accesslist_seed_value{0};
pthread_once_t _accesslist_seed_once = PTHREAD_ONCE_INIT;

// Random bytes from the kernel without blocking: getrandom(2) when the pool
// is ready, else /dev/urandom opened non-blocking; false when neither gives
// them all.
bool _accesslist_random(void *buffer, size_t size) {
    ssize_t n;
    do {
        n = getrandom(buffer, size, GRND_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(size))
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(size);
}

void _accesslist_seed_init() {
    uint64_t seed = 0;
    if (!_accesslist_random(&seed, sizeof(seed))) {
        // No kernel randomness: the clocks, the process and where the
        // loader placed this library and its stack differ from run to run.
        struct timespec a, b;
        clock_gettime(CLOCK_REALTIME, &a);
        clock_gettime(CLOCK_MONOTONIC, &b);
        seed = static_cast<uint64_t>(a.tv_nsec) ^ static_cast<uint64_t>(a.tv_sec) << 32 ^
               static_cast<uint64_t>(b.tv_nsec) << 16 ^ static_cast<uint64_t>(getpid()) << 40 ^
               reinterpret_cast<uintptr_t>(&a) ^
               reinterpret_cast<uintptr_t>(&_accesslist_seed_value);
        seed = _accesslist_exact_seed(seed);
    }
    _accesslist_seed_value.store(seed, std::memory_order_relaxed);
}

} // namespace

// ---------------------------------------------------------------- arenas

namespace {

// Record chunks: four small ones (64, 128, 256 and 512 records, so that a
// short list stays small), then chunks of 1024.
const uint32_t _accesslist_small_records = 960;
const uint32_t _accesslist_chunk_records = 1024;
// Entries per list: numbers + 1 fit the 31 bits a slot keeps for them.
const uint32_t _accesslist_entries_max = 0x7FFFFFFEu;
// Text chunks grow with the texts stored, between these sizes in bytes.
const size_t _accesslist_text_min = 1024, _accesslist_text_max = 65536;

uint32_t _accesslist_chunk_size(uint32_t k) {
    return k < 4 ? 64u << k : _accesslist_chunk_records;
}

ACCESSLIST_HOT accesslist_item_t *_accesslist_record(const accesslist_index_t *idx, uint32_t i) {
    if (i < _accesslist_small_records) {
        uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz((i >> 6) + 1));
        return idx->chunks[k] + (i - 64 * ((1u << k) - 1));
    }
    i -= _accesslist_small_records;
    return idx->chunks[4 + i / _accesslist_chunk_records] + i % _accesslist_chunk_records;
}

// Grows an array of pointers to `want` elements; false when no memory.
template <class T> bool _accesslist_grow_array(T ***array, uint32_t *cap, uint32_t want) {
    if (want <= *cap)
        return true;
    uint32_t n = *cap < 16 ? 16 : *cap * 2;
    if (n < want)
        n = want;
    T **grown = new (std::nothrow) T *[n];
    if (grown == nullptr)
        return false;
    if (*cap > 0)
        memcpy(grown, *array, sizeof(T *) * *cap);
    delete[] * array;
    *array = grown;
    *cap = n;
    return true;
}

// The record for entry number idx->count, its chunk allocated when needed;
// null when no memory.  The record counts as used once count moves on.
accesslist_item_t *_accesslist_next_record(accesslist_index_t *idx) {
    uint32_t i = idx->count;
    uint32_t k = i < _accesslist_small_records
                     ? 31 - static_cast<uint32_t>(__builtin_clz((i >> 6) + 1))
                     : 4 + (i - _accesslist_small_records) / _accesslist_chunk_records;
    if (k == idx->nchunks) {
        if (!_accesslist_grow_array(&idx->chunks, &idx->chunks_cap, k + 1))
            return nullptr;
        idx->chunks[k] = new (std::nothrow) accesslist_item_t[_accesslist_chunk_size(k)];
        if (idx->chunks[k] == nullptr)
            return nullptr;
        idx->nchunks++;
    }
    return _accesslist_record(idx, i);
}

// A NUL-terminated copy of `len` bytes in the list's text arena, or null.
const char *_accesslist_text_copy(accesslist_index_t *idx, const char *s, int len) {
    size_t need = static_cast<size_t>(len) + 1;
    if (idx->text_left < need) {
        size_t size =
            idx->text_bytes < _accesslist_text_min ? _accesslist_text_min : idx->text_bytes;
        if (size > _accesslist_text_max)
            size = _accesslist_text_max;
        if (size < need)
            size = need;
        if (!_accesslist_grow_array(&idx->texts, &idx->texts_cap, idx->ntexts + 1))
            return nullptr;
        char *chunk = new (std::nothrow) char[size];
        if (chunk == nullptr)
            return nullptr;
        idx->texts[idx->ntexts++] = chunk;
        idx->text = chunk;
        idx->text_left = size;
        idx->text_bytes += size;
    }
    char *copy = idx->text;
    if (len > 0)
        memcpy(copy, s, static_cast<size_t>(len));
    copy[len] = '\0';
    idx->text += need;
    idx->text_left -= need;
    return copy;
}

// Slot tables of this many bytes or more are mapped on their own and asked
// for huge pages: probes land anywhere in them, and with 4 KiB pages nearly
// every probe of a large table would miss the TLB as well as the caches.
const size_t _accesslist_huge_table = 4u << 20;

// `cap` zeroed slots, or null.
uint64_t *_accesslist_slots_alloc(uint64_t cap) {
    size_t bytes = static_cast<size_t>(cap) * sizeof(uint64_t);
    if (bytes < _accesslist_huge_table)
        return static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE); // advice only: without it the table works the same
    return static_cast<uint64_t *>(p);
}

void _accesslist_slots_free(uint64_t *slots, uint32_t cap) {
    size_t bytes = static_cast<size_t>(cap) * sizeof(uint64_t);
    if (bytes < _accesslist_huge_table)
        free(slots);
    else if (slots != nullptr)
        munmap(slots, bytes);
}

void _accesslist_index_free(accesslist_index_t *idx) {
    if (idx == nullptr)
        return;
    for (uint32_t k = 0; k < idx->nchunks; k++)
        delete[] idx->chunks[k];
    delete[] idx->chunks;
    for (uint32_t k = 0; k < idx->ntexts; k++)
        delete[] idx->texts[k];
    delete[] idx->texts;
    _accesslist_slots_free(idx->slots, idx->cap);
    delete idx;
}

} // namespace

// ---------------------------------------------------------------- index

namespace {

// A slot's low half: bit 31 marks a variant (see accesslist_index_t), the
// rest is the entry's number + 1.
const uint32_t _accesslist_variant = 0x80000000u;

// The farthest a value may lie from its home.  Under a random seed the
// longest displacement of a table at most 70% full grows with the log of
// its size (19 slots at 1 million entries, 23 at 10 million); a value placed farther
// than this means the texts were chosen to collide under the table's seed,
// and the table is re-keyed with a fresh one.  Keys are distinct texts (one
// caseless key per caseless class, one exact key per variant), so a fresh
// seed scatters them again; the number of re-keyings is capped all the same,
// so that bad luck cannot loop.
const uint32_t _accesslist_probe_bound = 96;
const uint32_t _accesslist_rekeys_max = 4;

ACCESSLIST_HOT uint32_t _accesslist_slot_entry(uint64_t v) {
    return static_cast<uint32_t>(v) & ~_accesslist_variant;
}

// Slots between a slot's value and its home, counted forwards.
ACCESSLIST_HOT uint32_t _accesslist_distance(uint64_t v, uint32_t pos, uint32_t cap) {
    uint32_t home = _accesslist_home(static_cast<uint32_t>(v >> 32), cap);
    return pos >= home ? pos - home : pos + cap - home;
}

// Places a slot's value from its home on, Robin Hood style: it passes the
// values at least as far from their homes as it is, takes the place of the
// first nearer one, and that one moves on the same way.  The table then
// keeps every run of values in the order of their homes, which lets a probe
// that reaches a nearer value stop: what it looks for is not further on.
// The index's longest displacement and work count what it did.
void _accesslist_place(uint64_t *slots, uint32_t cap, uint64_t v, accesslist_index_t *idx) {
    uint32_t pos = _accesslist_home(static_cast<uint32_t>(v >> 32), cap);
    for (uint32_t dist = 0;; dist++) {
        idx->work++;
        if (dist > idx->longest)
            idx->longest = dist;
        uint64_t here = slots[pos];
        if (here == 0) {
            slots[pos] = v;
            return;
        }
        uint32_t d = _accesslist_distance(here, pos, cap);
        if (d < dist) {
            slots[pos] = v;
            v = here;
            dist = d;
        }
        pos = pos + 1 == cap ? 0 : pos + 1;
    }
}

// Makes room for `entries` entries with the table at most 70% full, growing
// by a quarter at least, so that growth stays geometric (linear loading)
// while an index never holds more than 1.79 slots per entry.  False when no
// memory; the table is then unchanged.
bool _accesslist_reserve(accesslist_index_t *idx, uint64_t entries) {
    uint64_t want = entries * 10 / 7 + 1;
    if (want <= idx->cap)
        return true;
    uint64_t cap = static_cast<uint64_t>(idx->cap) + idx->cap / 4;
    if (cap < want)
        cap = want;
    if (cap < 16)
        cap = 16;
    if (cap > UINT32_MAX)
        return false;
    uint64_t *slots = _accesslist_slots_alloc(cap);
    if (slots == nullptr)
        return false;
    uint32_t ncap = static_cast<uint32_t>(cap);
    idx->longest = 0;
    for (uint32_t i = 0; i < idx->cap; i++) {
        if (idx->slots[i] != 0)
            _accesslist_place(slots, ncap, idx->slots[i], idx);
    }
    _accesslist_slots_free(idx->slots, idx->cap);
    idx->slots = slots;
    idx->cap = ncap;
    return true;
}

// Probes the slots of kind `variant` (0, or _accesslist_variant) and tag
// `tag`, asking `match` of each entry of `len` bytes there: the first
// non-zero answer, or 0.  A probe ends at a free slot or at a value nearer
// its home than the probe has come; the table always keeps a free slot.
// `steps`, when given, counts the slots visited.
template <class F>
ACCESSLIST_HOT int _accesslist_probe(const accesslist_index_t *idx, int len, uint32_t tag,
                                     uint32_t variant, uint64_t *steps, F match) {
    uint32_t pos = _accesslist_home(tag, idx->cap);
    for (uint32_t dist = 0;; dist++) {
        if (steps != nullptr)
            ++*steps;
        uint64_t v = idx->slots[pos];
        if (v == 0)
            return 0;
        if (static_cast<uint32_t>(v >> 32) == tag &&
            (static_cast<uint32_t>(v) & _accesslist_variant) == variant) {
            const accesslist_item_t *e = _accesslist_record(idx, _accesslist_slot_entry(v) - 1);
            int found = e->len == len ? match(e) : 0;
            if (found != 0)
                return found;
        } else if (_accesslist_distance(v, pos, idx->cap) < dist) {
            return 0;
        }
        pos = pos + 1 == idx->cap ? 0 : pos + 1;
    }
}

// What the caseless keys hold for a text.
enum _accesslist_class_t {
    _accesslist_no_class = 0, // no entry of its caseless class
    _accesslist_class = 1,    // the class's first entry, which may differ from it in case
    _accesslist_first = 2,    // the class's first entry, byte for byte (asked with `exact`)
};

// The caseless class of `len` bytes at `s`, of caseless tag `tag`.  With
// `exact` the first entry is compared byte for byte first (the common
// answer of an exact lookup, without folding), else with case folded only.
ACCESSLIST_HOT int _accesslist_class_of(const accesslist_index_t *idx, const char *s, int len,
                                        uint32_t tag, bool exact, uint64_t *steps = nullptr) {
    return _accesslist_probe(idx, len, tag, 0, steps, [&](const accesslist_item_t *e) {
        if (len == 0 || (exact && memcmp(e->offset, s, static_cast<size_t>(len)) == 0))
            return exact ? _accesslist_first : _accesslist_class;
        return _accesslist_equal_nocase(e->offset, s, len) ? _accesslist_class
                                                           : _accesslist_no_class;
    });
}

// True when a variant (a later entry of a class) equals `len` bytes at `s`.
ACCESSLIST_HOT bool _accesslist_has_variant(const accesslist_index_t *idx, const char *s, int len,
                                            uint64_t *steps = nullptr) {
    uint32_t exact = _accesslist_exact_tag(idx->seed, s, static_cast<size_t>(len));
    return _accesslist_probe(idx, len, exact, _accesslist_variant, steps,
                             [&](const accesslist_item_t *e) {
                                 return memcmp(e->offset, s, static_cast<size_t>(len)) == 0 ? 1 : 0;
                             }) != 0;
}

// True when an entry of exactly `len` bytes equal to `s` is indexed: the
// first of its caseless class, else one of that class's variants.  `tag` is
// the caseless tag of `s` under the index's seed.
ACCESSLIST_HOT bool _accesslist_has_exact(const accesslist_index_t *idx, const char *s, int len,
                                          uint32_t tag) {
    int found = _accesslist_class_of(idx, s, len, tag, true);
    return found == _accesslist_first ||
           (found == _accesslist_class && _accesslist_has_variant(idx, s, len));
}

// An entry equal to `s` exactly, or with ASCII case folded.
ACCESSLIST_HOT bool _accesslist_has(const accesslist_index_t *idx, const char *s, int len,
                                    uint32_t tag, bool exact) {
    if (idx == nullptr || idx->cap == 0)
        return false;
    return exact ? _accesslist_has_exact(idx, s, len, tag)
                 : _accesslist_class_of(idx, s, len, tag, false) != _accesslist_no_class;
}

accesslist_index_t *_accesslist_index_of(accesslist_t *list) {
    if (list->index == nullptr) {
        list->index = new (std::nothrow) accesslist_index_t();
        if (list->index != nullptr)
            list->index->seed = _accesslist_seed();
    }
    return list->index;
}

// The seed a list's tags are computed with: its index's, else the one its
// index will take.
uint64_t _accesslist_seed_of(const accesslist_t *list) {
    return list->index != nullptr ? list->index->seed : _accesslist_seed();
}

// An entry's two tags and the seed they were computed under.
struct _accesslist_tags_t {
    uint64_t seed;
    uint32_t caseless, exact;
};

_accesslist_tags_t _accesslist_tags(uint64_t seed, const char *s, int len) {
    size_t n = static_cast<size_t>(len);
    return _accesslist_tags_t{seed, _accesslist_tag(seed, s, n), _accesslist_exact_tag(seed, s, n)};
}

// The slot value a new entry number `i` of `len` bytes at `s` takes (a
// caseless key when its class has no entry yet, else a variant's exact
// key), or 0 when the entry is stored already.
uint64_t _accesslist_new_slot(accesslist_index_t *idx, const char *s, int len,
                              const _accesslist_tags_t &tags, uint32_t i) {
    uint64_t number = static_cast<uint64_t>(i) + 1;
    int found = idx->cap != 0 ? _accesslist_class_of(idx, s, len, tags.caseless, true, &idx->work)
                              : _accesslist_no_class;
    if (found == _accesslist_no_class)
        return static_cast<uint64_t>(tags.caseless) << 32 | number;
    // Case variants share their class's key but are distinct entries.
    if (found == _accesslist_first || _accesslist_has_variant(idx, s, len, &idx->work))
        return 0;
    return static_cast<uint64_t>(tags.exact) << 32 | _accesslist_variant | number;
}

// A seed no one outside can know: fresh random bytes, else a mix of the old.
uint64_t _accesslist_fresh_seed(uint64_t old) {
    uint64_t seed = 0;
    if (!_accesslist_random(&seed, sizeof(seed)))
        seed = _accesslist_exact_seed(old ^ static_cast<uint64_t>(_accesslist_now_ms()));
    return seed;
}

// Re-keys a table whose values lie too far from their homes: a fresh seed,
// every entry's tags again, and every entry placed again in the order of
// storing, so that each caseless class keeps its first entry as its key.
void _accesslist_rekey(accesslist_index_t *idx) {
    while (idx->longest > _accesslist_probe_bound && idx->rekeys < _accesslist_rekeys_max) {
        idx->rekeys++;
        idx->seed = _accesslist_fresh_seed(idx->seed);
        memset(idx->slots, 0, sizeof(uint64_t) * idx->cap);
        idx->longest = 0;
        for (uint32_t i = 0; i < idx->count; i++) {
            accesslist_item_t *e = _accesslist_record(idx, i);
            _accesslist_tags_t tags = _accesslist_tags(idx->seed, e->offset, e->len);
            e->tag = tags.caseless;
            uint64_t slot = _accesslist_new_slot(idx, e->offset, e->len, tags, i);
            if (slot != 0) // entries are distinct: never 0, but a 0 would free a slot
                _accesslist_place(idx->slots, idx->cap, slot, idx);
        }
    }
}

// Stores one entry of tags `tags`; `copy` keeps a copy of the bytes in the
// list's arena.
int _accesslist_store_tagged(accesslist_t *list, const char *bad, int len, _accesslist_tags_t tags,
                             bool copy) {
    accesslist_index_t *idx = _accesslist_index_of(list);
    if (idx == nullptr) {
        list->short_of_memory = 1;
        return 1;
    }
    if (idx->count >= _accesslist_entries_max)
        return 1;
    if (tags.seed != idx->seed) // re-keyed since the tags were computed
        tags = _accesslist_tags(idx->seed, bad, len);
    uint64_t slot = _accesslist_new_slot(idx, bad, len, tags, idx->count);
    if (slot == 0)
        return 1;
    // A table that cannot grow still takes entries while a slot stays free.
    if (!_accesslist_reserve(idx, static_cast<uint64_t>(idx->count) + 1) &&
        static_cast<uint64_t>(idx->count) + 2 > idx->cap) {
        list->short_of_memory = 1;
        return 1;
    }
    accesslist_item_t *item = _accesslist_next_record(idx);
    const char *text = copy ? _accesslist_text_copy(idx, bad, len) : bad;
    if (item == nullptr || text == nullptr) {
        list->short_of_memory = 1;
        return 1;
    }
    *item = accesslist_item_t{text, len, tags.caseless, nullptr};
    _accesslist_place(idx->slots, idx->cap, slot, idx);
    idx->count++;
    if (idx->longest > _accesslist_probe_bound)
        _accesslist_rekey(idx);
    if (_accesslist_level() >= 2)
        printf("accesslist: storing %.*s\n", len, text);
    // The chain keeps the order of storing; its tail is kept in the index.
    int n = _accesslist_hash(bad, len);
    if (idx->tails[n] != nullptr)
        idx->tails[n]->next = item;
    else
        list->hashtable[n].first = item;
    idx->tails[n] = item;
    return 0;
}

int _accesslist_store_entry(accesslist_t *list, const char *bad, int len, bool copy) {
    // Checked before hashing: the hash reads `len` bytes of `bad`.
    if (list == nullptr || len < 0 || (bad == nullptr && len > 0))
        return 1;
    if (bad == nullptr)
        bad = "";
    return _accesslist_store_tagged(list, bad, len,
                                    _accesslist_tags(_accesslist_seed_of(list), bad, len), copy);
}

// Entries on their way into a list, in file order.  A large table is far
// bigger than the caches, so each store would wait for its slot's line;
// queueing a few entries with their home slots prefetched lets those waits
// overlap.  Stores happen in the order of pushing, so the chains, the
// duplicate rule and the storing trace are as without the queue.
class _accesslist_feed_t {
  public:
    explicit _accesslist_feed_t(accesslist_t *list) : list_(list) {}
    ~_accesslist_feed_t() { flush(); }
    _accesslist_feed_t(const _accesslist_feed_t &) = delete;
    _accesslist_feed_t &operator=(const _accesslist_feed_t &) = delete;

    // `copy`: the bytes (fewer than 80) are kept in the queue, then in the
    // list's arena.
    void push(const char *text, int len, bool copy) {
        if (n_ == _depth)
            pop();
        pending_t &p = queue_[(head_ + n_) % _depth];
        p.len = len;
        p.copy = copy;
        p.tags = _accesslist_tags(_accesslist_seed_of(list_), text, len);
        p.text = text;
        if (copy) {
            memcpy(p.own, text, static_cast<size_t>(len));
            p.text = p.own;
        }
        n_++;
        const accesslist_index_t *idx = list_->index;
        // The exact key's slot is read only for a case variant, but a
        // variant's wait would otherwise not overlap with the others.
        if (idx != nullptr && idx->cap != 0) {
            __builtin_prefetch(idx->slots + _accesslist_home(p.tags.caseless, idx->cap));
            __builtin_prefetch(idx->slots + _accesslist_home(p.tags.exact, idx->cap));
        }
    }
    void flush() {
        while (n_ > 0)
            pop();
    }

  private:
    static const unsigned _depth = 16;
    struct pending_t {
        const char *text;
        int len;
        _accesslist_tags_t tags;
        bool copy;
        char own[_accesslist_buffer_size];
    };
    void pop() {
        pending_t &p = queue_[head_];
        _accesslist_store_tagged(list_, p.text, p.len, p.tags, p.copy);
        head_ = (head_ + 1) % _depth;
        n_--;
    }
    accesslist_t *list_;
    pending_t queue_[_depth];
    unsigned head_ = 0, n_ = 0;
};

} // namespace

uint64_t _accesslist_seed(void) {
    pthread_once(&_accesslist_seed_once, _accesslist_seed_init);
    return _accesslist_seed_value.load(std::memory_order_relaxed);
}

void _accesslist_set_seed(uint64_t seed) {
    pthread_once(&_accesslist_seed_once, _accesslist_seed_init);
    _accesslist_seed_value.store(seed, std::memory_order_relaxed);
}

uint32_t _accesslist_index_tag(uint64_t seed, const char *text, size_t len) {
    return _accesslist_tag(seed, text, len);
}

uint32_t _accesslist_index_home(uint32_t tag, uint32_t cap) {
    return _accesslist_home(tag, cap);
}

// ---------------------------------------------------------------- store

int _accesslist_hash(const char *str, int len) {
    uint32_t l = 0;
    for (int i = 0; i < len; i++) {
        // The byte counts as signed (0xE9 is -23); only 'A'..'Z' fold.
        int v = static_cast<signed char>(str[i]);
        if (v >= 'A' && v <= 'Z')
            v += 'a' - 'A';
        l = (l << 5) + static_cast<uint32_t>(v) + (l >> 27);
    }
    return static_cast<int>(l % _accesslist_buckets);
}

int _accesslist_store(accesslist_t *accesslist, const char *bad, int len) {
    return _accesslist_store_entry(accesslist, bad, len, false);
}

int _accesslist_store_copy(accesslist_t *accesslist, const char *bad, int len) {
    return _accesslist_store_entry(accesslist, bad, len, true);
}

// The level-1 trace lines of a match ("looking for", "comparing ... with
// element", "match found!") and the callout's "input:" line are read back
// by `varnmap explain` (cmd/varnmap/explain_list.cpp): change both together.
int _accesslist_match_chain(const accesslist_t *accesslist, const char *str, int len, int partial,
                            int casesensitive) {
    int n = _accesslist_hash(str, len);
    int level = _accesslist_level();
    if (level != 0)
        printf("accesslist: looking for %s (%d char) - partial = %d\n", str, len, partial);
    if (accesslist == nullptr || accesslist->hashtable[n].first == nullptr)
        return 0;
    for (const accesslist_item_t *e = accesslist->hashtable[n].first; e != nullptr; e = e->next) {
        if (level != 0)
            printf("accesslist: comparing input=%s (%d char) with element %.*s (%d char)\n", str,
                   len, e->len, e->offset, e->len);
        // A shorter entry qualifies under the partial rule only when the
        // input goes on with a '.' right after it.
        bool candidate = len == e->len || (partial != 0 && len > e->len && str[e->len] == '.');
        if (!candidate)
            continue;
        bool equal = casesensitive != 0 ? memcmp(str, e->offset, static_cast<size_t>(e->len)) == 0
                                        : _accesslist_equal_nocase(str, e->offset, e->len);
        if (equal) {
            if (level != 0)
                printf("accesslist: match found!\n");
            return 1;
        }
    }
    return 0;
}

int _accesslist_match_index(const accesslist_t *accesslist, const char *str, int len,
                            int casesensitive) {
    if (accesslist == nullptr || len < 0 || (str == nullptr && len > 0))
        return 0;
    const accesslist_index_t *idx = accesslist->index;
    if (idx == nullptr)
        return 0;
    const char *s = str != nullptr ? str : "";
    uint32_t tag = _accesslist_tag(idx->seed, s, static_cast<size_t>(len));
    return _accesslist_has(idx, s, len, tag, casesensitive != 0) ? 1 : 0;
}

namespace {

// The partial rule from the index: a shorter entry matches when it equals
// the input up to a '.' of the input and lies in the bucket of all `len`
// bytes, which the chain walk alone would visit.  The bucket of each prefix
// comes from the same running hash as the bucket of the whole input.
bool _accesslist_match_partial(const accesslist_t *list, const char *str, int len,
                               int casesensitive) {
    uint32_t whole = static_cast<uint32_t>(_accesslist_hash(str, len));
    uint32_t l = 0;
    for (int i = 0; i < len; i++) {
        if (str[i] == '.' && l % _accesslist_buckets == whole &&
            _accesslist_match_index(list, str, i, casesensitive) != 0)
            return true;
        int v = static_cast<signed char>(str[i]);
        if (v >= 'A' && v <= 'Z')
            v += 'a' - 'A';
        l = (l << 5) + static_cast<uint32_t>(v) + (l >> 27);
    }
    return false;
}

} // namespace

int _accesslist_match(accesslist_t *accesslist, const char *str, int len, int partial,
                      int casesensitive) {
    if (_accesslist_level() != 0)
        return _accesslist_match_chain(accesslist, str, len, partial, casesensitive);
    if (accesslist == nullptr || len < 0)
        return 0;
    // An entry of all `len` bytes lies in their bucket, so the index's
    // exact answer is the chain's.
    if (_accesslist_match_index(accesslist, str, len, casesensitive) != 0)
        return 1;
    return partial != 0 && _accesslist_match_partial(accesslist, str, len, casesensitive) ? 1 : 0;
}

namespace {

// The address callout's attempts from the index, in the chain walk's order:
// the whole input first (a listed address ends the call there), then its
// dotted prefixes.  These are independent, so the slots of up to eight are
// fetched together: in a table larger than the caches their misses overlap.
bool _accesslist_find_address(const accesslist_index_t *idx, const char *input, int len,
                              uint32_t tag) {
    if (idx == nullptr || idx->cap == 0)
        return false;
    if (_accesslist_has_exact(idx, input, len, tag))
        return true;
    const int batch = 8;
    int lens[batch];
    uint32_t tags[batch];
    int n = 0;
    int k = len - 1;
    for (; k > 0 && n < batch; k--) {
        if (input[k] == '.')
            lens[n++] = k;
    }
    for (int i = 0; i < n; i++) {
        tags[i] = _accesslist_tag(idx->seed, input, static_cast<size_t>(lens[i]));
        __builtin_prefetch(idx->slots + _accesslist_home(tags[i], idx->cap));
    }
    for (int i = 0; i < n; i++) {
        if (_accesslist_has_exact(idx, input, lens[i], tags[i]))
            return true;
    }
    for (; k > 0; k--) { // an input of more than eight dotted prefixes
        if (input[k] == '.' &&
            _accesslist_has_exact(idx, input, k,
                                  _accesslist_tag(idx->seed, input, static_cast<size_t>(k))))
            return true;
    }
    return false;
}

// The index answers exact lengths only, and that gives the chain walk's
// answer for the address callout: an entry that matches an attempt under
// the partial rule is a dotted prefix of the input (its bytes, then a '.'),
// and every dotted prefix longer than 0 is asked by its own length later.
// An empty entry would be the one exception (a '.' at position 0 is never
// asked), and the loader never stores one.  `input` holds `len` bytes
// before its NUL, and `tag` is their caseless tag under `seed`: the callout
// has both already.
bool _accesslist_find_tagged(const accesslist_t *list, const char *input, int len, uint32_t tag,
                             uint64_t seed, int kind, bool by_chain) {
    if (!by_chain) {
        const accesslist_index_t *idx = list != nullptr ? list->index : nullptr;
        if (idx == nullptr)
            return false;
        if (idx->seed != seed) // a list re-keyed on its own
            tag = _accesslist_tag(idx->seed, input, static_cast<size_t>(len));
        if (kind == _accesslist_address_kind)
            return _accesslist_find_address(idx, input, len, tag);
        return _accesslist_has(idx, input, len, tag, kind == _accesslist_exact);
    }
    if (kind == _accesslist_exact)
        return _accesslist_match_chain(list, input, len, 0, 1) != 0;
    if (kind == _accesslist_caseless)
        return _accesslist_match_chain(list, input, len, 0, 0) != 0;
    // The whole input, then each dotted prefix, longest first: 10.1.2.3,
    // 10.1.2, 10.1, 10.  Position 0 is no split point, and the loop counts
    // down to it from below the input's length, so an empty input asks its
    // whole attempt alone.
    auto ask = [&](int n) { return _accesslist_match_chain(list, input, n, 1, 1) != 0; };
    if (ask(len))
        return true;
    for (int n = len - 1; n > 0; n--) {
        if (input[n] == '.' && ask(n))
            return true;
    }
    return false;
}

} // namespace

bool _accesslist_find(const accesslist_t *list, const char *input, int kind, bool by_chain) {
    size_t len = strlen(input);
    uint64_t seed = _accesslist_seed();
    return _accesslist_find_tagged(list, input, static_cast<int>(len),
                                   _accesslist_tag(seed, input, len), seed, kind, by_chain);
}

void _accesslist_clear(accesslist_t *accesslist) {
    for (accesslist_bucket_t &b : accesslist->hashtable)
        b.first = nullptr;
    _accesslist_index_free(accesslist->index);
    accesslist->index = nullptr;
}

uint32_t _accesslist_count(const accesslist_t *accesslist) {
    return accesslist != nullptr && accesslist->index != nullptr ? accesslist->index->count : 0;
}

size_t _accesslist_footprint(const accesslist_t *accesslist) {
    if (accesslist == nullptr || accesslist->index == nullptr)
        return 0;
    const accesslist_index_t *idx = accesslist->index;
    size_t bytes = sizeof(*idx) + sizeof(uint64_t) * idx->cap +
                   sizeof(accesslist_item_t *) * idx->chunks_cap + sizeof(char *) * idx->texts_cap;
    for (uint32_t k = 0; k < idx->nchunks; k++)
        bytes += sizeof(accesslist_item_t) * _accesslist_chunk_size(k);
    return bytes;
}

void _accesslist_dump(accesslist_t *accesslist) {
    if (accesslist == nullptr)
        return;
    for (int n = 0; n < _accesslist_buckets; n++) {
        printf("Bucket %d -----\n", n);
        for (accesslist_item_t *e = accesslist->hashtable[n].first; e != nullptr; e = e->next)
            printf("  %.*s\n", e->len, e->offset);
    }
}

// ---------------------------------------------------------------- registry

namespace {

std::atomic<accesslist_t *> &_accesslist_name_bucket(const char *name, int len) {
    // Names come from the configuration, not from feeds: a fixed key does.
    uint32_t tag =
        _accesslist_tag_keyed(0x6A09E667F3BCC909ULL, name, static_cast<size_t>(len), false);
    return _accesslist_names[tag & (_accesslist_name_buckets - 1)];
}

// The newest list of exactly `len` name bytes (no NUL among them).
accesslist_t *_accesslist_lookup(const char *name, int len) {
    for (accesslist_t *l = _accesslist_name_bucket(name, len).load(std::memory_order_acquire);
         l != nullptr; l = l->name_next.load(std::memory_order_acquire)) {
        if (l->name_len == len && memcmp(l->file, name, static_cast<size_t>(len)) == 0)
            return l;
    }
    return nullptr;
}

// Links a loaded list in at the heads; the release stores publish its
// entries with it.
void _accesslist_link_locked(accesslist_t *list) {
    list->next.store(_list_of_accesslists.load(std::memory_order_relaxed),
                     std::memory_order_relaxed);
    _list_of_accesslists.store(list, std::memory_order_release);
    std::atomic<accesslist_t *> &bucket = _accesslist_name_bucket(list->file, list->name_len);
    list->name_next.store(bucket.load(std::memory_order_relaxed), std::memory_order_relaxed);
    bucket.store(list, std::memory_order_release);
    _accesslist_generation.fetch_add(1, std::memory_order_release);
}

bool _accesslist_pending_locked(const char *name, int len) {
    for (const _accesslist_pending_t *p = _accesslist_pending; p != nullptr; p = p->next) {
        if (p->len == len && memcmp(p->name, name, static_cast<size_t>(len)) == 0)
            return true;
    }
    return false;
}

void _accesslist_unpend_locked(const _accesslist_pending_t *done) {
    for (_accesslist_pending_t **p = &_accesslist_pending; *p != nullptr; p = &(*p)->next) {
        if (*p == done) {
            *p = done->next;
            return;
        }
    }
}

// A list that was not read settled is due for reading again once its time
// has come; until then, and while one thread reads it again, it answers.
bool _accesslist_due(const accesslist_t *list) {
    return list->reload_ms != 0 && _accesslist_now_ms() >= list->reload_ms;
}

bool _accesslist_name_ok(const char *name, int name_len) {
    // A name that does not fit `file` with its NUL is refused, never cut: a
    // cut name would open, and register as, a different file.
    return name_len >= 0 && name_len <= _accesslist_name_max && (name != nullptr || name_len == 0);
}

int _accesslist_load(accesslist_t *list, const char *name, int *size, int is_ip, bool tell);

// A list of that name, loaded but not registered; null when no memory.  The
// administrator hears of its file's faults when no list of the name was
// loaded before in this process.
accesslist_t *_accesslist_make(const char *name, int name_len, int is_ip) {
    accesslist_t *list = new (std::nothrow) accesslist_t();
    if (list == nullptr)
        return nullptr;
    if (name_len > 0)
        memcpy(list->file, name, static_cast<size_t>(name_len));
    list->name_len = _accesslist_name_len(list->file, name_len);
    list->is_ip = is_ip != 0;
    int size = 0;
    bool first = _accesslist_lookup(list->file, list->name_len) == nullptr;
    int error = _accesslist_load(list, list->file, &size, is_ip, first);
    // A load short of memory is not kept: registered, the list would answer
    // without the entries it lacks (all of them, when the text could not be
    // had) for the rest of the process, as if the file said so.  Nothing is
    // registered; the next use loads the file again.
    if (error == ENOMEM || list->short_of_memory != 0) {
        if (error != ENOMEM && !_accesslist_short_told.exchange(true))
            qelog(nullptr, 4,
                  "accesslist: list file %s: out of memory while loading; loaded again at its "
                  "next use",
                  list->file);
        _accesslist_clear(list);
        delete list;
        return nullptr;
    }
    return list;
}

} // namespace

accesslist_t *_accesslist_get(const char *name, int name_len) {
    if (!_accesslist_name_ok(name, name_len))
        return nullptr;
    // The generation is read before the lookup: a list linked meanwhile
    // moves it, and the next call looks again.
    uint64_t generation = _accesslist_generation.load(std::memory_order_acquire);
    _accesslist_recent_t &recent = _accesslist_recent;
    accesslist_t *list = recent.list;
    if (list != nullptr && recent.generation == generation && list->name_len == name_len &&
        memcmp(list->file, name, static_cast<size_t>(name_len)) == 0)
        return _accesslist_due(list) ? nullptr : list;
    list = _accesslist_lookup(name, _accesslist_name_len(name, name_len));
    if (list == nullptr || _accesslist_due(list))
        return nullptr;
    recent = _accesslist_recent_t{list, generation};
    return list;
}

accesslist_t *_accesslist_new(const char *name, int name_len, int is_ip) {
    if (!_accesslist_name_ok(name, name_len))
        return nullptr;
    // Loaded before, and outside, the lock; linked in full.
    accesslist_t *list = _accesslist_make(name, name_len, is_ip);
    if (list == nullptr)
        return nullptr;
    _accesslist_lock_t lock(&_list_of_accesslists_mutex);
    _accesslist_link_locked(list);
    return list;
}

accesslist_t *_accesslist_obtain(const char *name, int name_len, int is_ip) {
    if (!_accesslist_name_ok(name, name_len))
        return nullptr;
    int len = _accesslist_name_len(name, name_len);
    accesslist_t *list = _accesslist_lookup(name, len);
    if (list != nullptr && !_accesslist_due(list))
        return list;
    _accesslist_pending_t mine{name, len, nullptr};
    {
        // Another thread loading this name publishes its list before it
        // signals; the wait lasts as long as that load and no longer.  A
        // list due for reading again answers meanwhile, without a wait.
        _accesslist_lock_t lock(&_list_of_accesslists_mutex);
        for (;;) {
            list = _accesslist_lookup(name, len);
            if (list != nullptr && !_accesslist_due(list))
                return list;
            if (!_accesslist_pending_locked(name, len))
                break;
            if (list != nullptr)
                return list;
            pthread_cond_wait(&_accesslist_loaded, &_list_of_accesslists_mutex);
        }
        mine.next = _accesslist_pending;
        _accesslist_pending = &mine;
    }
    // The load must end here, published or not, for its waiters: the host
    // cancelling this thread inside it (open, read and printf are
    // cancellation points) would leave them waiting for ever.  Cancellation
    // waits for the next cancellation point after the load.
    _accesslist_nocancel_t nocancel;
    list = _accesslist_make(name, name_len, is_ip);
    _accesslist_lock_t lock(&_list_of_accesslists_mutex);
    if (list != nullptr)
        _accesslist_link_locked(list);
    // Waiters find the list, or, when none could be made, try themselves.
    _accesslist_unpend_locked(&mine);
    pthread_cond_broadcast(&_accesslist_loaded);
    return list;
}

// ---------------------------------------------------------------- loader

namespace {

// Why a load stopped, with the errno of its step.
struct _accesslist_failure_t {
    int error;        // 0 when the text was scanned
    const char *step; // "cannot be opened", "is not a regular file", ...
};

void _accesslist_skip(const accesslist_line_t &l) {
    if (_accesslist_level() >= 2)
        printf("accesslist: skipping subnet %.*s: %s\n", l.entry_len, l.text, l.reason);
}

// The limit lines of a subnet item: one per '/' of its last part, met from
// the end, then the last part's left limit.
void _accesslist_limits(const accesslist_line_t &l) {
    const char *end = l.text + l.len;
    if (_accesslist_level() < 3)
        return;
    for (int i = l.entry_len - 1; i > l.dot; i--) {
        if (l.text[i] != '/')
            continue;
        const char *right = l.text + i + 1;
        printf("accesslist:   right limit: %.*s (%d char)\n", _accesslist_shown(right, end), right,
               l.entry_len - i - 1);
    }
    if (l.slash < 0)
        return;
    const char *last = l.text + l.dot + 1;
    printf("accesslist:   left limit: %.*s (%d char)\n", _accesslist_shown(last, end), last,
           l.slash - (l.dot + 1));
}

// Writes number `i` (not negative) after the `at` bytes already in `buffer`;
// the entry's length.  The caller has checked that the block's widest
// entries fit.
int _accesslist_number(char *buffer, int at, long long i) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + i % 10);
        i /= 10;
    } while (i > 0);
    while (n > 0)
        buffer[at++] = digits[--n];
    buffer[at] = '\0';
    return at;
}

// Stores the entries of a subnet line, then prints its summary.
void _accesslist_subnet(_accesslist_feed_t *feed, accesslist_t *list, const accesslist_line_t &l) {
    accesslist_index_t *idx = _accesslist_index_of(list);
    if (idx != nullptr)
        _accesslist_reserve(idx,
                            static_cast<uint64_t>(idx->count) + static_cast<uint64_t>(l.count));
    // The network part and its '.' are written once; each number after them.
    char buffer[_accesslist_buffer_size];
    int at = 0;
    if (l.prefix_len >= 0) {
        memcpy(buffer, l.text, static_cast<size_t>(l.prefix_len));
        buffer[l.prefix_len] = '.';
        at = l.prefix_len + 1;
    }
    long long last = l.first + l.count - 1;
    for (long long i = l.first; i <= last; i++) {
        int n = i >= 0 ? _accesslist_number(buffer, at, i) : _accesslist_subnet_entry(l, i, buffer);
        if (n > 0)
            feed->push(buffer, n, true);
    }
    if (_accesslist_level() < 2)
        return;
    feed->flush();
    printf("accesslist: subneted address -----\n");
    printf("accesslist:   IP address : %.*s (%d char)\n", _accesslist_shown(l.text, l.text + l.len),
           l.text, l.entry_len);
    _accesslist_subnet_entry(l, l.first, buffer);
    printf("accesslist:   lower bound: %s\n", buffer);
    _accesslist_subnet_entry(l, last, buffer);
    printf("accesslist:   upper bound: %s\n", buffer);
}

// What a scan met that an administrator should hear of: address items that
// were skipped or can never match.
struct _accesslist_scan_report_t {
    long long questionable;                       // such items
    int first_line;                               // the first one's line
    char first_text[_accesslist_buffer_size + 1]; // its text, cut to 80 bytes
    const char *first_reason;
};

// Entries stored lines at a time: an index sized once for them.
void _accesslist_presize(accesslist_t *list, const char *text, int size) {
    uint64_t lines = 1;
    for (const char *p = text, *end = text + size;
         (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr;
         p++)
        lines++;
    accesslist_index_t *idx = _accesslist_index_of(list);
    if (idx != nullptr)
        _accesslist_reserve(idx, idx->count + lines);
}

void _accesslist_scan_reporting(accesslist_t *list, const char *text, int size, int is_ip,
                                _accesslist_scan_report_t *report) {
    if (text == nullptr || size <= 0)
        return;
    _accesslist_presize(list, text, size);
    accesslist_cursor_t c = _accesslist_cursor(text, static_cast<size_t>(size));
    accesslist_line_t l;
    _accesslist_feed_t feed(list);
    // Trace lines come after the stores queued before them.
    bool traced = _accesslist_level() >= 2;
    while (_accesslist_next_line(&c, is_ip, &l)) {
        if (l.kind == _accesslist_line_entry) {
            feed.push(l.text, l.entry_len, false);
        } else if (l.kind == _accesslist_line_subnet) {
            if (traced)
                feed.flush();
            _accesslist_limits(l);
            _accesslist_subnet(&feed, list, l);
        } else if (l.entry_len > 0) { // a refused subnet; a line without digits says nothing
            if (traced)
                feed.flush();
            _accesslist_limits(l);
            _accesslist_skip(l);
        }
        // A line without a digit (a heading, a comment) is left out of the
        // report: it cannot have been meant as an address.
        if (report == nullptr || l.reason == nullptr || l.entry_len == 0)
            continue;
        if (report->questionable++ == 0) {
            report->first_line = l.number;
            int n = l.len < _accesslist_buffer_size ? l.len : _accesslist_buffer_size;
            memcpy(report->first_text, l.text, static_cast<size_t>(n));
            report->first_text[n] = '\0';
            report->first_reason = l.reason;
        }
    }
}

// A list file that looks cut reads settled once still for this long.
const long _accesslist_cut_still_ms = 100;

// What a rewrite in place or a replacement of a list file changes.
struct _accesslist_stamp_t {
    dev_t dev;
    ino_t ino;
    off_t size;            // bytes
    struct timespec mtime; // last modification, with nanoseconds
    bool cut;              // empty, or its last byte ends no line: perhaps half written
};

_accesslist_stamp_t _accesslist_stamp_of(const struct stat &st) {
    return _accesslist_stamp_t{st.st_dev, st.st_ino, st.st_size, st.st_mtim, false};
}

bool _accesslist_same(const _accesslist_stamp_t &a, const _accesslist_stamp_t &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

bool _accesslist_before(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// How one read of a list file ended.
enum _accesslist_read_t {
    _accesslist_read_settled,  // whole, and untouched since before the read began
    _accesslist_read_recent,   // whole as far as the stamps tell, but written lately
    _accesslist_read_changing, // written during the read, or being written: not read
    _accesslist_read_failed,   // cannot be had; `why` says why
};

// Opens and measures `name` without blocking: its stamp and whether it looks
// cut, or false with the failure.  Only a regular file of an int's size is
// read.
bool _accesslist_measure(const char *name, _accesslist_stamp_t *stamp, _accesslist_failure_t *why) {
    // O_NONBLOCK: a FIFO or a device named as a list must not hold the
    // calling thread.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = {errno, "cannot be opened"};
        return false;
    }
    struct stat st;
    int rc = fstat(fd, &st);
    int error = errno;
    bool regular = rc == 0 && S_ISREG(st.st_mode);
    char end = '\0';
    bool cut = !regular || st.st_size == 0 || pread(fd, &end, 1, st.st_size - 1) != 1 ||
               (end != '\n' && end != '\r' && end != '\0');
    close(fd);
    if (rc != 0) {
        *why = {error, "cannot be read"};
        return false;
    }
    if (!regular) {
        *why = {EINVAL, "is not a regular file"};
        return false;
    }
    if (st.st_size > INT_MAX) {
        *why = {EFBIG, "cannot be read"};
        return false;
    }
    *stamp = _accesslist_stamp_of(st);
    stamp->cut = cut;
    return true;
}

// Whether a file of stamp `stamp` was written lately: at or after the coarse
// clock's reading `began`, or for a file that looks cut (a writer truncated
// it and has not written all yet) less than 0.1 s before it, since a writer
// descheduled between its truncation and its writes leaves a still but
// partial file.
bool _accesslist_written_lately(const _accesslist_stamp_t &stamp, struct timespec began) {
    if (stamp.cut) {
        began.tv_nsec -= _accesslist_cut_still_ms * 1000000L;
        if (began.tv_nsec < 0) {
            began.tv_nsec += 1000000000L;
            began.tv_sec--;
        }
    }
    return !_accesslist_before(stamp.mtime, began);
}

// One read of `name` through the host's map_open, checked against the
// file's stamp before and after.  The kernel stamps a write with its coarse
// clock, so a file whose modification time is older than that clock's
// reading before the read, and whose stamp is the same after it, was not
// written meanwhile.  A file written lately is read only when `last`, and
// then only when it does not look cut (the copy may still be short, by a
// write that kept the stamp); otherwise its read is left to a later attempt.
_accesslist_read_t _accesslist_read_once(const char *name, bool last, const char **text, int *size,
                                         _accesslist_failure_t *why) {
    struct timespec began;
    clock_gettime(CLOCK_REALTIME_COARSE, &began);
    _accesslist_stamp_t before, after;
    if (!_accesslist_measure(name, &before, why))
        return _accesslist_read_failed;
    // A copy that looks cut is never kept unsettled: it is most likely the
    // state between a writer's truncation and its writes.
    bool recent = _accesslist_written_lately(before, began);
    if (recent && (!last || before.cut))
        return _accesslist_read_changing;
    *size = static_cast<int>(before.size);
    errno = 0;
    map *m = map_open(name, static_cast<unsigned long>(before.size), 0, nullptr);
    int error = errno != 0 ? errno : EIO;
    struct stat st;
    bool moved =
        stat(name, &st) != 0 || !_accesslist_same(before, after = _accesslist_stamp_of(st));
    // A host that records the file it read must have read this one.
    if (m != nullptr && m->inode != 0 &&
        (m->inode != static_cast<unsigned long>(before.ino) ||
         m->device != static_cast<unsigned long>(before.dev)))
        moved = true;
    if (m == nullptr && error != EIO) {
        *why = {error, "cannot be read"};
        return _accesslist_read_failed;
    }
    // A short read or an input error is tried again like a change; at the
    // last attempt, on a file that held still, it is the file's fault.
    if (moved || (m == nullptr && (recent || !last)))
        return _accesslist_read_changing;
    if (m == nullptr) {
        *why = {EIO, "cannot be read"};
        return _accesslist_read_failed;
    }
    *text = m->base;
    return recent ? _accesslist_read_recent : _accesslist_read_settled;
}

// A list that could not be read settled (empty, or the last copy read whole
// while the file was being written) is read again at its first use after
// this many seconds.
const int _accesslist_reload_after_s = 10;

// Reads of a file being written: this many, the pauses before the later
// ones growing so that a rewrite of some seconds' feed can end meanwhile
// (about 0.2 s in all).  The first pause outlasts two ticks of the coarse
// clock, so that a file written just before its first use reads settled at
// the second attempt.
const int _accesslist_read_attempts = 5;
const long _accesslist_read_pause_ms[_accesslist_read_attempts - 1] = {0, 20, 50, 100};

void _accesslist_read_pause(int attempt) {
    struct timespec tick;
    long ms = _accesslist_read_pause_ms[attempt - 1];
    struct timespec pause = {0, ms * 1000000L};
    if (ms == 0) {
        if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0 || tick.tv_sec != 0 ||
            tick.tv_nsec > 20000000L)
            tick = {0, 4000000L};
        pause.tv_nsec = 2 * tick.tv_nsec + 1000000L;
    }
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The list text of `name`, read whole: the first read whose stamps show an
// untouched file, else, when every attempt met the file being written, the
// last read that came out whole (*settled false), else null with the
// failure (*why.error EAGAIN when the file changed during every read).
const char *_accesslist_open(const char *name, int *size, bool *settled,
                             _accesslist_failure_t *why) {
    *settled = true;
    for (int attempt = 0; attempt < _accesslist_read_attempts; attempt++) {
        if (attempt > 0)
            _accesslist_read_pause(attempt);
        const char *text = nullptr;
        bool last = attempt + 1 == _accesslist_read_attempts;
        _accesslist_read_t got = _accesslist_read_once(name, last, &text, size, why);
        if (got == _accesslist_read_failed)
            return nullptr;
        if (got == _accesslist_read_settled || got == _accesslist_read_recent) {
            *settled = got == _accesslist_read_settled;
            *why = {0, nullptr};
            return text;
        }
    }
    *why = {EAGAIN, "changed during every read"};
    return nullptr;
}

// Tells the administrator, once, that a list file gives no entries: a rule
// naming it then never matches, which would otherwise pass unnoticed.
void _accesslist_tell_failure(const char *name, const _accesslist_failure_t &why) {
    char buffer[128];
    const char *text = strerror_r(why.error, buffer, sizeof(buffer));
    // Memory runs short for the whole process, not for a file: such a list is
    // loaded again at its next use (see _accesslist_make), and said so once.
    if (why.error == ENOMEM) {
        if (!_accesslist_short_told.exchange(true))
            qelog(nullptr, 4, "accesslist: list file %s %s: %s; loaded again at its next use", name,
                  why.step, text);
        return;
    }
    if (why.step[0] == 'i') // "is not a regular file": the error says nothing more
        qelog(nullptr, 4, "accesslist: list file %s %s; the list stays empty", name, why.step);
    else
        qelog(nullptr, 4, "accesslist: list file %s %s: %s; the list stays empty", name, why.step,
              text);
}

// Tells the administrator, once, that a list file was written to during
// every read: the copy kept (`kept`, of `size` bytes) may be short, or the
// list answers no match, until the file is read again.
void _accesslist_tell_unsettled(const char *name, bool kept, int size) {
    if (kept)
        qelog(nullptr, 4,
              "accesslist: list file %s was being written during each of %d reads; kept the last "
              "copy read whole (%d bytes) until its next use after %d s",
              name, _accesslist_read_attempts, size, _accesslist_reload_after_s);
    else
        qelog(nullptr, 4,
              "accesslist: list file %s changed during each of %d reads; the list stays empty "
              "until its next use after %d s",
              name, _accesslist_read_attempts, _accesslist_reload_after_s);
}

// Tells the administrator, once per file, of address items that were
// skipped or can never match.
void _accesslist_tell_items(const char *name, const _accesslist_scan_report_t &report) {
    if (report.questionable == 0 || (vnlog_level & VARN_LOG_WARNING_BIT) == 0)
        return;
    vnlog_warning("accesslist: list file %s: %lld address items skipped or never matching; the "
                  "first, line %d: %s (%s)",
                  name, report.questionable, report.first_line, report.first_text,
                  report.first_reason);
}

// The load of one list, with the event line of a large load.  `tell`: the
// first load of this file in the process, whose faults are logged.
int _accesslist_load(accesslist_t *list, const char *name, int *size, int is_ip, bool tell) {
    if (name == nullptr)
        return EINVAL;
    long long began = _accesslist_now_ms();
    _accesslist_failure_t why{0, nullptr};
    bool settled = true;
    const char *text = _accesslist_open(name, size, &settled, &why);
    if (text != nullptr ? !settled : why.error == EAGAIN) {
        list->reload_ms = _accesslist_now_ms() + _accesslist_reload_after_s * 1000LL;
        if (tell)
            _accesslist_tell_unsettled(name, text != nullptr, *size);
    }
    if (text == nullptr) {
        if (tell && why.error != EAGAIN)
            _accesslist_tell_failure(name, why);
        return why.error;
    }
    int bytes = *size;
    uint32_t before = _accesslist_count(list);
    _accesslist_scan_report_t report{};
    _accesslist_scan_reporting(list, text, bytes, is_ip, &report);
    uint32_t stored = _accesslist_count(list) - before;
    if (stored >= _accesslist_report_at)
        qelog(nullptr, 6, "accesslist: loaded list %s: %u entries from %d bytes in %lld ms", name,
              stored, bytes, _accesslist_now_ms() - began);
    if (tell)
        _accesslist_tell_items(name, report);
    return 0;
}

} // namespace

void _accesslist_scan(accesslist_t *accesslist, const char *text, int size, int is_ip) {
    _accesslist_scan_reporting(accesslist, text, size, is_ip, nullptr);
}

int _accesslist_map(accesslist_t *accesslist, const char *name, int *size, int is_ip) {
    return _accesslist_load(accesslist, name, size, is_ip, false);
}

// ---------------------------------------------------------------- callouts

namespace {

// Arguments up to this many bytes are split in a stack buffer; longer ones
// take a heap copy.
const size_t _accesslist_stack_arg = 1024;

// The first byte from `from` on of `len` bytes at `p` that is `sep` or NUL,
// or `len`.  Eight bytes at a time: a byte of a word is zero where the word
// (or the word xor the separator repeated) has one, and the lowest flag of
// the classic test is always exact.
size_t _accesslist_stop(const char *p, size_t from, size_t len, char sep) {
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const uint64_t seps = ones * static_cast<unsigned char>(sep);
    size_t i = from;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor has the instructions.
    const __m128i seps16 = _mm_set1_epi8(sep), zeros16 = _mm_setzero_si128();
    for (; i + 16 <= len; i += 16) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        int m =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, seps16), _mm_cmpeq_epi8(w, zeros16)));
        if (m != 0)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    for (; i + 8 <= len; i += 8) {
        uint64_t w = _accesslist_load8(p + i);
        uint64_t x = w ^ seps;
        uint64_t m = ((w - ones) & ~w & highs) | ((x - ones) & ~x & highs);
        if (m != 0)
            return i + static_cast<size_t>(__builtin_ctzll(m) >> 3);
    }
    for (; i < len; i++) {
        if (p[i] == sep || p[i] == '\0')
            return i;
    }
    return len;
}

// Splits the `len` bytes of the working copy (a NUL after them) into input,
// file name and result, as strtok_r splits the copy as a string with the
// chosen one-character separator: a NUL byte ends the text, separators
// before a field are skipped, a run of them counts as one, and whatever
// follows the third field's end is ignored.  False when fewer than three
// fields are found.  Each field ends at its first NUL: lens[f] is its strlen.
bool _accesslist_split(char *copy, size_t len, char **fields, size_t *lens) {
    if (len == 0 || copy[0] == '\0')
        return false;
    char sep = '|';
    size_t i = 0;
    if (!_accesslist_isalnum(copy[0])) {
        sep = copy[0];
        i = 1;
    }
    for (int f = 0; f < 3; f++) {
        while (i < len && copy[i] == sep)
            i++;
        if (i == len || copy[i] == '\0')
            return false;
        fields[f] = copy + i;
        size_t stop = _accesslist_stop(copy, i, len, sep);
        lens[f] = stop - i;
        if (stop < len && copy[stop] == '\0')
            len = stop; // the text ends here
        copy[stop] = '\0';
        i = stop < len ? stop + 1 : len;
    }
    return true;
}

// Hands the result text back, only when it fits the host's buffer.
int _accesslist_answer(const char *result, size_t len, char *res, int *res_len, int level) {
    if (len + 1 > VARN_RES_SIZE) {
        if (level != 0)
            printf("accesslist: result of %zu char does not fit the result buffer of %d bytes\n",
                   len, VARN_RES_SIZE);
        return 0;
    }
    if (res == nullptr || res_len == nullptr)
        return 0;
    memcpy(res, result, len + 1);
    *res_len = static_cast<int>(len);
    return -1;
}

// Tells the administrator, once per list, that a list loaded for one kind
// of callout is asked by the other: it answers as loaded, which is seldom
// what the rule meant.
void _accesslist_tell_kind(accesslist_t *list, int kind) {
    if ((vnlog_level & VARN_LOG_WARNING_BIT) == 0 ||
        list->kind_warned.exchange(1, std::memory_order_relaxed) != 0)
        return;
    const char *routine = kind == _accesslist_exact      ? "vnmap_is_in_list"
                          : kind == _accesslist_caseless ? "vnmap_is_in_cilist"
                                                         : "vnmap_is_in_list_of_ip";
    vnlog_warning("accesslist: list file %s was first loaded as %s; %s uses it as loaded",
                  list->file, list->is_ip != 0 ? "an address list" : "a plain list", routine);
}

// The list a call names: its file name expanded by the host, found in the
// registry or loaded now; null when there is none.  Prints the call's trace
// line first.
accesslist_t *_accesslist_list_of(char **fields, int kind, int level) {
    vstring expanded;
    expanded.length = -1;
    if (!os_get_tailors(fields[1], &expanded))
        return nullptr;
    if (expanded.length < 0 || expanded.length > static_cast<int>(sizeof(expanded.body)))
        return nullptr;
    if (level != 0)
        printf(kind == _accesslist_caseless
                   ? "vnmap_is_in_cilist: input: %s - filename: %.*s - result: %s\n"
                   : "accesslist: input: %s - filename: %.*s - result: %s\n",
               fields[0], expanded.length, expanded.body, fields[2]);
    accesslist_t *list = _accesslist_get(expanded.body, expanded.length);
    if (list == nullptr)
        list = _accesslist_obtain(expanded.body, expanded.length, kind == _accesslist_address_kind);
    if (list != nullptr && list->is_ip != (kind == _accesslist_address_kind))
        _accesslist_tell_kind(list, kind);
    return list;
}

// Starts the memory reads of the lookup to come in the list this thread
// used last, before the host expands the name and the registry is asked:
// in a list far larger than the caches the slot (and on a likely hit the
// entry record) are then on their way while that work runs.  Reads only:
// the list is registered, so never written again, and any list would do.
ACCESSLIST_HOT void _accesslist_warm(uint32_t tag, uint64_t seed) {
    const accesslist_t *list = _accesslist_recent.list;
    if (list == nullptr)
        return;
    const accesslist_index_t *idx = list->index;
    if (idx == nullptr || idx->cap == 0 || idx->seed != seed)
        return;
    uint64_t v = idx->slots[_accesslist_home(tag, idx->cap)];
    uint32_t number = _accesslist_slot_entry(v);
    if (static_cast<uint32_t>(v >> 32) == tag &&
        (static_cast<uint32_t>(v) & _accesslist_variant) == 0 && number != 0 &&
        number <= idx->count)
        __builtin_prefetch(_accesslist_record(idx, number - 1));
}

int _accesslist_callout(const char *arg, const int *arg_len, char *res, int *res_len, int kind) {
    pthread_once(&_accesslist_once, _accesslist_get_environment);
    if (arg_len == nullptr || *arg_len < 0 || (arg == nullptr && *arg_len > 0))
        return 0;
    size_t n = static_cast<size_t>(*arg_len);
    char stack[_accesslist_stack_arg];
    std::unique_ptr<char[]> heap;
    char *copy = stack;
    if (n + 1 > sizeof(stack)) {
        heap.reset(new (std::nothrow) char[n + 1]);
        if (!heap)
            return 0;
        copy = heap.get();
    }
    if (n > 0)
        memcpy(copy, arg, n);
    copy[n] = '\0';
    char *fields[3];
    size_t lens[3];
    if (!_accesslist_split(copy, n, fields, lens))
        return 0;
    char *input = fields[0];
    size_t input_len = lens[0];
    if (kind == _accesslist_caseless) {
        size_t i = 0;
        for (; i + 8 <= input_len; i += 8) {
            uint64_t w = _accesslist_fold8(_accesslist_load8(input + i));
            memcpy(input + i, &w, sizeof(w));
        }
        for (; i < input_len; i++)
            input[i] = static_cast<char>(_accesslist_fold(static_cast<unsigned char>(input[i])));
    }
    uint64_t seed = _accesslist_seed();
    uint32_t tag = _accesslist_tag(seed, input, input_len);
    _accesslist_warm(tag, seed);
    int level = _accesslist_level();
    accesslist_t *list = _accesslist_list_of(fields, kind, level);
    // With tracing on the chains are walked, so that every comparison shows.
    if (list == nullptr || !_accesslist_find_tagged(list, input, static_cast<int>(input_len), tag,
                                                    seed, kind, level != 0))
        return 0;
    return _accesslist_answer(fields[2], lens[2], res, res_len, level);
}

} // namespace

extern "C" {

void _accesslist_get_environment(void) {
    const char *value = getenv("ACCESSLIST_DEBUG");
    if (value != nullptr)
        _accesslist_debug.store(_accesslist_env_int(value), std::memory_order_relaxed);
}

int vnmap_is_in_list(const char *arg, const int *arg_len, char *res, int *res_len) {
    return varn_guard(
        0, [&] { return _accesslist_callout(arg, arg_len, res, res_len, _accesslist_exact); });
}

int vnmap_is_in_cilist(const char *arg, const int *arg_len, char *res, int *res_len) {
    return varn_guard(
        0, [&] { return _accesslist_callout(arg, arg_len, res, res_len, _accesslist_caseless); });
}

int vnmap_is_in_list_of_ip(const char *arg, const int *arg_len, char *res, int *res_len) {
    return varn_guard(0, [&] {
        return _accesslist_callout(arg, arg_len, res, res_len, _accesslist_address_kind);
    });
}

} // extern "C"

// ---------------------------------------------------------------- dumps

namespace {

// Chooses the relayed list's file name into `file` (248 bytes).  False when
// no name is configured: the list is then kept as it is.  A name too long
// for the field is refused whole and leaves `file` empty, so that the list
// reloads empty, as for a file that cannot be read.
bool _accesslist_relayed_name(char *file) {
    const size_t suffix = sizeof(_accesslist_relayed_file) - 1;
    memset(file, 0, _accesslist_file_size);
    const char *value = getenv("RELAYED_IP");
    size_t len = 0;
    if (value != nullptr) {
        len = strnlen(value, _accesslist_file_size);
        if (len <= _accesslist_name_max)
            memcpy(file, value, len);
    } else {
        value = varn_read_tailor("VARN_TABLE");
        if (value == nullptr) {
            if ((vnlog_level & VARN_LOG_WARNING_BIT) != 0)
                vnlog_warning("VARN_TABLE not configured in varn_tailor");
            return false;
        }
        len = strnlen(value, _accesslist_file_size) + suffix;
        if (len <= _accesslist_name_max) {
            memcpy(file, value, len - suffix);
            memcpy(file + len - suffix, _accesslist_relayed_file, suffix);
        }
    }
    if (len > _accesslist_name_max && _accesslist_level() != 0)
        printf("accesslist: relayed-address list name longer than %d bytes, not loaded\n",
               _accesslist_name_max);
    return true;
}

// Drops the entries of the earlier load with their index and arenas.  They
// are released, unlike those of registered lists: nothing else can refer to
// them (the caller holds _relay_accesslist_mutex), and each call would
// otherwise keep a further copy.  The mapped text stays, as every mapping
// does.
void _accesslist_relayed_clear() {
    _accesslist_clear(&_relay_accesslist);
}

} // namespace

void _relayed_ip_init(void) {
    // VARNMAP_DEBUG wins whenever it is set, also when it reads as 0.
    const char *level = getenv("VARNMAP_DEBUG");
    if (level == nullptr)
        level = getenv("ACCESSLIST_DEBUG");
    if (level != nullptr)
        _accesslist_debug.store(_accesslist_env_int(level), std::memory_order_relaxed);

    char file[_accesslist_file_size];
    if (!_accesslist_relayed_name(file))
        return;
    memcpy(_relay_accesslist.file, file, sizeof(file));
    _accesslist_relayed_clear();
    // Every call reloads; the administrator hears of a file's faults at the
    // first load of each name only.
    static char loaded[_accesslist_file_size]; // guarded by _relay_accesslist_mutex
    bool first = memcmp(loaded, file, sizeof(file)) != 0;
    memcpy(loaded, file, sizeof(file));
    int size = 0;
    if (_relay_accesslist.file[0] != '\0')
        _accesslist_load(&_relay_accesslist, _relay_accesslist.file, &size, 1, first);
}

extern "C" {

void dump_relayed_ip(void) {
    varn_guard_void([] {
        _accesslist_lock_t lock(&_relay_accesslist_mutex);
        _relayed_ip_init();
        _accesslist_dump(&_relay_accesslist);
    });
}

void dump_accesslist(const char *filename, int filename_len) {
    varn_guard_void([&] { _accesslist_dump(_accesslist_new(filename, filename_len, 0)); });
}

} // extern "C"
