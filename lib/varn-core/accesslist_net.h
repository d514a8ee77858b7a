// The IPv6 prefixes of an address list and the lookup of an address in
// them (accesslist_net.cpp).  The loader adds each prefix as the range of
// addresses it covers; once the list text is scanned, the ranges are sorted
// and merged into disjoint ones, and a static search tree is built over
// their first addresses: each level keeps every 16th key of the level
// below, so a lookup reads one window of 16 keys per level (five levels for
// 100,000 ranges, the upper ones shared by every lookup and so cached) and
// then the end of one range, whatever the lengths of the prefixes.
//
// Built by the thread that loads the list, before the list is registered;
// read-only afterwards, so lookups take no lock.  Freed only with the list's
// entries (_accesslist_clear).  Nothing here prints.
#ifndef ACCESSLIST_NET_H
#define ACCESSLIST_NET_H

// Its record is part of a list's (accesslist_list.h), so the base includes
// it; the functions are layer A1's, which the built objects' check holds.
#if defined(VARN_LAYER_THROTTLE)
#error "accesslist_net.h: the access-list module's, included from the throttle module"
#endif

#include <stddef.h>
#include <stdint.h>

// An IPv6 address as a number, most significant byte first.
__extension__ typedef unsigned __int128 accesslist_u128_t;

// One range of addresses, both ends included.
typedef struct accesslist_range {
    accesslist_u128_t first;
    accesslist_u128_t last;
} accesslist_range_t;

enum {
    _accesslist_net_fanout = 16, // keys of a level per key of the level above
    _accesslist_net_levels = 32, // levels at most: 16^32 ranges is beyond any count
};

// The ranges are kept as two arrays, so that the last step of a lookup
// reads 16 first addresses (4 cache lines) and one last address.
typedef struct accesslist_net {
    accesslist_u128_t *firsts; // `count` first addresses; after a build ascending
    accesslist_u128_t *lasts;  // their last addresses; after a build disjoint, not adjacent
    uint32_t count, cap;       // ranges in use, allocated
    uint32_t built;            // ranges covered by the tree; 0 before the first build
    uint64_t prefixes;         // prefixes added, duplicates and overlaps included
    accesslist_u128_t *keys;   // the tree's levels above the ranges, lowest first
    uint32_t nlevels;          // levels in `keys`; 0 when the ranges fit one window
    uint32_t level_at[_accesslist_net_levels];  // each level's first key in `keys`
    uint32_t level_len[_accesslist_net_levels]; // each level's keys
} accesslist_net_t;

// Adds the prefix of `bits` (1 to 128) leading bits of `addr` (16 bytes,
// network order) to *net, made on the first call; the bits below the
// prefix are ignored.  False when no memory (*net is kept as it was).
bool _accesslist_net_add(accesslist_net_t **net, const unsigned char addr[16], int bits);
// Sorts, merges and indexes the ranges added since the last build; false
// when no memory (every lookup then answers no match).
bool _accesslist_net_build(accesslist_net_t *net);
// Whether the 16-byte address lies in a prefix of the last build; false for
// a null net.
bool _accesslist_net_has(const accesslist_net_t *net, const unsigned char addr[16]);
// Bytes the net holds (ranges and tree).
size_t _accesslist_net_bytes(const accesslist_net_t *net);
// Releases a net; nothing for null.
void _accesslist_net_free(accesslist_net_t *net);

// For an IPv4-mapped address (::ffff:a.b.c.d), writes a.b.c.d with its NUL
// into `dotted` (16 bytes) and answers true; false for any other address.
bool _accesslist_net_mapped(const unsigned char addr[16], char dotted[16]);

#endif // ACCESSLIST_NET_H
