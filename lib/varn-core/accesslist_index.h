// The index's lookup helpers, inline for every file that asks or fills an
// index (the store, the loader's queue, the registry's name hash and the
// callouts): a lookup is a few hundred instructions, and a call left in it
// would hold back the next lookup's memory reads.  Below them the index's
// internals that the store uses (accesslist_index.cpp).  Private to the
// access-list module (layer A1, see accesslist_list.h).
#ifndef ACCESSLIST_INDEX_H
#define ACCESSLIST_INDEX_H

#if defined(VARN_LAYER_THROTTLE) || (defined(VARN_LAYER_ACCESSLIST) && VARN_LAYER_ACCESSLIST < 1)
#error "accesslist_index.h: an include from below its layer (A1)"
#endif

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "accesslist_list.h"

// The helpers of a lookup are inlined into it: a call is a few hundred
// instructions, and each one left out lets the processor reach the next
// call's memory reads sooner.
#define ACCESSLIST_HOT inline __attribute__((always_inline))

// ASCII only: the host's locale must not change what a byte means.
inline int _accesslist_fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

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

// Lowers 'A'..'Z' of `len` bytes in place, eight at a time; the bytes the
// caseless tag and the caseless compare read as they are afterwards.
ACCESSLIST_HOT void _accesslist_lower(char *p, size_t len) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w = _accesslist_fold8(_accesslist_load8(p + i));
        memcpy(p + i, &w, sizeof(w));
    }
    for (; i < len; i++)
        p[i] = static_cast<char>(_accesslist_fold(static_cast<unsigned char>(p[i])));
}

// One byte of the chain hash: the running value before the bucket is taken
// (modulo 137).  The byte counts as signed (0xE9 is -23) and only 'A'..'Z'
// fold, so every case variant of a text lies in one chain.  Fixed: the
// dumps and traces show the chains in this order, and the partial rule
// reads the bucket of each prefix off the running value.
ACCESSLIST_HOT uint32_t _accesslist_chain_step(uint32_t l, char c) {
    int v = static_cast<signed char>(c);
    if (v >= 'A' && v <= 'Z')
        v += 'a' - 'A';
    return (l << 5) + static_cast<uint32_t>(v) + (l >> 27);
}

// Equal when `len` bytes match with ASCII case folded; eight at a time.
// Out of line (accesslist_index.cpp): a lookup needs it only for an input
// that differs in case from the entry it meets.
bool _accesslist_equal_nocase(const char *a, const char *b, int len);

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

// Record chunks: four small ones (64, 128, 256 and 512 records, so that a
// short list stays small), then chunks of 1024.
const uint32_t _accesslist_small_records = 960;
const uint32_t _accesslist_chunk_records = 1024;

ACCESSLIST_HOT accesslist_item_t *_accesslist_record(const accesslist_index_t *idx, uint32_t i) {
    if (i < _accesslist_small_records) {
        uint32_t k = 31 - static_cast<uint32_t>(__builtin_clz((i >> 6) + 1));
        return idx->chunks[k] + (i - 64 * ((1u << k) - 1));
    }
    i -= _accesslist_small_records;
    return idx->chunks[4 + i / _accesslist_chunk_records] + i % _accesslist_chunk_records;
}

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

ACCESSLIST_HOT uint32_t _accesslist_slot_entry(uint64_t v) {
    return static_cast<uint32_t>(v) & ~_accesslist_variant;
}

// Slots between a slot's value and its home, counted forwards.
ACCESSLIST_HOT uint32_t _accesslist_distance(uint64_t v, uint32_t pos, uint32_t cap) {
    uint32_t home = _accesslist_home(static_cast<uint32_t>(v >> 32), cap);
    return pos >= home ? pos - home : pos + cap - home;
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

// An entry's two tags and the seed they were computed under.
struct _accesslist_tags_t {
    uint64_t seed;
    uint32_t caseless, exact;
};

inline _accesslist_tags_t _accesslist_tags(uint64_t seed, const char *s, int len) {
    size_t n = static_cast<size_t>(len);
    return _accesslist_tags_t{seed, _accesslist_tag(seed, s, n), _accesslist_exact_tag(seed, s, n)};
}

// The bytes of an index's slot table.
inline size_t _accesslist_table_bytes(const accesslist_index_t *idx) {
    return idx != nullptr ? sizeof(uint64_t) * idx->cap : 0;
}

// ---- index (accesslist_index.cpp) ----
// Places a slot's value from its home on, Robin Hood style; counts the
// displacement and work in `idx`.
void _accesslist_place(uint64_t *slots, uint32_t cap, uint64_t v, accesslist_index_t *idx);
// Room for `entries` entries with the table at most 70% full; false when no
// memory, the table then unchanged.
bool _accesslist_reserve(accesslist_index_t *idx, uint64_t entries);
// The slot value a new entry number `i` takes, or 0 when it is stored already.
uint64_t _accesslist_new_slot(accesslist_index_t *idx, const char *s, int len,
                              const _accesslist_tags_t &tags, uint32_t i);
// Re-keys a table whose values lie farther than _accesslist_probe_bound
// from their homes.
void _accesslist_rekey(accesslist_index_t *idx);
// Releases a slot table of `cap` slots made by the index.
void _accesslist_slots_free(uint64_t *slots, uint32_t cap);
// ---- the seed (accesslist_index.cpp) ----
// The process's seed of the index tags: random bytes from the kernel, read
// once without blocking (a mix of clocks and addresses when there are none).
// A list's index takes the seed current when its first entry is stored.
// Inline: every lookup asks it.
inline uint64_t _accesslist_seed(void);
// The seed and its once-control, and what draws it (accesslist_index.cpp).
extern std::atomic<uint64_t> _accesslist_seed_value;
extern pthread_once_t _accesslist_seed_once;
void _accesslist_seed_init(void);
inline uint64_t _accesslist_seed(void) {
    pthread_once(&_accesslist_seed_once, _accesslist_seed_init);
    return _accesslist_seed_value.load(std::memory_order_relaxed);
}
// Sets the seed lists indexed from now on take; for the tests and the
// fuzz targets.  Any thread, but not while lists load.
void _accesslist_set_seed(uint64_t seed);
// The caseless tag of `len` bytes under `seed`, and the first slot of `tag`
// in a table of `cap` slots: what decides where an entry lands.
uint32_t _accesslist_index_tag(uint64_t seed, const char *text, size_t len);
uint32_t _accesslist_index_home(uint32_t tag, uint32_t cap);

#endif // ACCESSLIST_INDEX_H
