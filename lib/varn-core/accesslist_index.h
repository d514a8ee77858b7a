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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The keys of the index: bit 0 tells the kind (0 for a caseless key, 1 for
// an exact one), so that a probe of one kind never stops at a slot of the
// other (the kind is part of every slot's tag byte).
ACCESSLIST_HOT uint32_t _accesslist_tag(uint64_t seed, const char *p, size_t len) {
    return _accesslist_tag_keyed(seed, p, len, true) & ~1u;
}
ACCESSLIST_HOT uint32_t _accesslist_exact_tag(uint64_t seed, const char *p, size_t len) {
    return _accesslist_tag_keyed(_accesslist_exact_seed(seed), p, len, false) | 1u;
}

// The first group a key probes: a function of the key alone, so that
// growing the table needs no entry's text.  Fibonacci hashing, then the
// product's high half scaled to `groups` without a division.
ACCESSLIST_HOT uint32_t _accesslist_home(uint32_t key, uint32_t groups) {
    return static_cast<uint32_t>((static_cast<uint64_t>(key * 0x9E3779B1u) * groups) >> 32);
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

// Slots per group: the tags of a group are read and compared together.
const uint32_t _accesslist_group = 16;

// A used slot's tag: the high bit set (a free slot's tag is 0), and below
// it the key's low seven bits, its kind among them; the home group comes
// from the key's product, whose high bits all the key's bits stir.
ACCESSLIST_HOT uint8_t _accesslist_tag_byte(uint32_t key) {
    return static_cast<uint8_t>(0x80u | (key & 0x7fu));
}

// The slots of a group whose tag is `t` (bit i for slot i), and in `free`
// those that are free.  SSE2 where the compiler has it; the word-at-a-time
// path is exact as well (no byte borrows from its neighbour).
ACCESSLIST_HOT uint32_t _accesslist_group_words(const uint8_t *group, uint8_t t, uint32_t *free) {
    const uint64_t ones = 0x0101010101010101ULL, low7 = 0x7f * ones, high = 0x80 * ones;
    uint32_t match = 0, empty = 0;
    for (int half = 0; half < 2; half++) {
        uint64_t w;
        memcpy(&w, group + 8 * half, sizeof(w));
        uint64_t x = w ^ (t * ones);
        uint64_t zero = ~(((x & low7) + low7) | x) & high; // 0x80 in each byte of x that is 0
        // Gathers bit 7 of each byte into eight bits, byte 0 lowest.
        match |= static_cast<uint32_t>(((zero >> 7) * 0x0102040810204080ULL) >> 56) << (8 * half);
        empty |= static_cast<uint32_t>((((~w & high) >> 7) * 0x0102040810204080ULL) >> 56)
                 << (8 * half);
    }
    *free = empty;
    return match;
}

#if defined(__SSE2__)
ACCESSLIST_HOT uint32_t _accesslist_group_match(const uint8_t *group, uint8_t t, uint32_t *free) {
    __m128i g = _mm_load_si128(reinterpret_cast<const __m128i *>(group));
    *free = ~static_cast<uint32_t>(_mm_movemask_epi8(g)) & 0xffffu;
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(g, _mm_set1_epi8(static_cast<char>(t)))));
}
#else
ACCESSLIST_HOT uint32_t _accesslist_group_match(const uint8_t *group, uint8_t t, uint32_t *free) {
    return _accesslist_group_words(group, t, free);
}
#endif

// A slot: the entry's text address in the low 48 bits and its length in
// the high 16, which is what a hit compares; an entry whose length or
// address does not fit holds _accesslist_long in the length and its number
// in the low bits instead, and is read from its record.
const uint32_t _accesslist_long = 0xffffu;
const uint64_t _accesslist_low48 = (1ULL << 48) - 1;

ACCESSLIST_HOT uint64_t _accesslist_slot_of(const char *text, int len, uint32_t number) {
    uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text));
    if (static_cast<uint32_t>(len) < _accesslist_long && address <= _accesslist_low48)
        return static_cast<uint64_t>(len) << 48 | address;
    return static_cast<uint64_t>(_accesslist_long) << 48 | number;
}

// The text of a slot and its length in `len`.
ACCESSLIST_HOT const char *_accesslist_slot_text(const accesslist_index_t *idx, uint64_t v,
                                                 int *len) {
    uint32_t n = static_cast<uint32_t>(v >> 48);
    if (n != _accesslist_long) {
        *len = static_cast<int>(n);
        return reinterpret_cast<const char *>(static_cast<uintptr_t>(v & _accesslist_low48));
    }
    const accesslist_item_t *e = _accesslist_record(idx, static_cast<uint32_t>(v));
    *len = e->len;
    return e->offset;
}

// The farthest, in groups, a key may be placed from its home.  Under a
// random seed a table at most 70% full places every key within a few
// groups of its home (5 to 9 at 1 million entries, 8 to 10 at 10 million);
// a key placed farther than this means the texts were chosen to collide
// under the table's seed, and the table is re-keyed with a fresh one.
// Keys are distinct texts (one caseless key per caseless class, one exact
// key per variant), so a fresh seed scatters them again; the number of
// re-keyings is capped all the same, so that bad luck cannot loop.
const uint32_t _accesslist_probe_bound = 32;

// Starts reading the home group of `key`'s tags and, with `slots`, the
// group's slots (where a store writes its entry): in a table far larger than
// the caches, a few of these started together overlap their waits.
ACCESSLIST_HOT void _accesslist_prefetch_home(const accesslist_index_t *idx, uint32_t key,
                                              bool slots) {
    size_t at = static_cast<size_t>(_accesslist_home(key, idx->cap / _accesslist_group)) *
                _accesslist_group;
    __builtin_prefetch(idx->tags + at);
    if (slots)
        __builtin_prefetch(idx->slots + at, 1);
}

// Probes the groups of key `key`, asking `match` of the text of each slot
// of its tag whose entry has `len` bytes: the first non-zero answer, or 0.
// A probe ends at a group with a free slot; the table always keeps one.
// `steps`, when given, counts the groups read.  A miss usually reads one
// group of tags and nothing else; a hit reads the tags, its slot and the
// text.
template <class F>
ACCESSLIST_HOT int _accesslist_probe(const accesslist_index_t *idx, int len, uint32_t key,
                                     uint64_t *steps, F match) {
    uint32_t groups = idx->cap / _accesslist_group;
    uint32_t g = _accesslist_home(key, groups);
    uint8_t t = _accesslist_tag_byte(key);
    for (;;) {
        if (steps != nullptr)
            ++*steps;
        uint32_t free;
        const uint8_t *tags = idx->tags + static_cast<size_t>(g) * _accesslist_group;
        for (uint32_t m = _accesslist_group_match(tags, t, &free); m != 0; m &= m - 1) {
            uint64_t v = idx->slots[static_cast<size_t>(g) * _accesslist_group +
                                    static_cast<uint32_t>(__builtin_ctz(m))];
            int n;
            const char *text = _accesslist_slot_text(idx, v, &n);
            int found = n == len ? match(text) : 0;
            if (found != 0)
                return found;
        }
        if (free != 0)
            return 0;
        g = g + 1 == groups ? 0 : g + 1;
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
    return _accesslist_probe(idx, len, tag, steps, [&](const char *text) {
        if (len == 0 || (exact && memcmp(text, s, static_cast<size_t>(len)) == 0))
            return exact ? _accesslist_first : _accesslist_class;
        return _accesslist_equal_nocase(text, s, len) ? _accesslist_class : _accesslist_no_class;
    });
}

// True when a variant (a later entry of a class) equals `len` bytes at `s`.
ACCESSLIST_HOT bool _accesslist_has_variant(const accesslist_index_t *idx, const char *s, int len,
                                            uint64_t *steps = nullptr) {
    uint32_t exact = _accesslist_exact_tag(idx->seed, s, static_cast<size_t>(len));
    return _accesslist_probe(idx, len, exact, steps, [&](const char *text) {
               return memcmp(text, s, static_cast<size_t>(len)) == 0 ? 1 : 0;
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

// The bytes of an index's table: a tag and a slot per place.
inline size_t _accesslist_table_bytes(const accesslist_index_t *idx) {
    return idx != nullptr ? (sizeof(uint64_t) + 1) * static_cast<size_t>(idx->cap) : 0;
}

// ---- index (accesslist_index.cpp) ----
// Places entry number `i` (its record filled, its key in the record's tag)
// in the first free slot from its key's home group on; counts the
// displacement and work in `idx`.
void _accesslist_place(accesslist_index_t *idx, uint32_t i);
// Room for `entries` entries with the table at most 70% full; false when no
// memory, the table then unchanged.
bool _accesslist_reserve(accesslist_index_t *idx, uint64_t entries);
// The key a new entry of `len` bytes at `s` takes in `key`: its caseless
// tag when its class has no entry yet, else (a variant) its exact tag.
// False when the entry is stored already.
bool _accesslist_new_key(accesslist_index_t *idx, const char *s, int len,
                         const _accesslist_tags_t &tags, uint32_t *key);
// Re-keys a table whose keys lie farther than _accesslist_probe_bound
// groups from their homes.
void _accesslist_rekey(accesslist_index_t *idx);
// Releases the table of an index (its tags, its slots).
void _accesslist_table_free(accesslist_index_t *idx);
// ---- the seed (accesslist_index.cpp) ----
// The process's seed of the index tags: random bytes from the kernel, read
// once without blocking (a mix of clocks and addresses when there are none).
// A list's index takes the seed current when its first entry is stored.
// Inline: every lookup asks it.
inline uint64_t _accesslist_seed(void);
// The seed and its once-control, and what draws it (accesslist_index.cpp);
// `_accesslist_seed_drawn` is stored (release) once the seed is, so that
// the calls after the first skip the once-control's call.
extern std::atomic<uint64_t> _accesslist_seed_value;
extern std::atomic<bool> _accesslist_seed_drawn;
extern pthread_once_t _accesslist_seed_once;
void _accesslist_seed_init(void);
inline uint64_t _accesslist_seed(void) {
    if (!_accesslist_seed_drawn.load(std::memory_order_acquire))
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
