// The IPv6 prefixes of an address list and the lookup of an address in
// them (accesslist_net.cpp).  The loader adds each prefix as the range of
// addresses it covers; once the list text is scanned, the ranges are sorted
// and merged into disjoint ones, and a two-level table is built over their
// first addresses, as a routing table's DIR scheme indexes a forwarding
// table: a root cell for each value of the bits below the prefix that every
// range shares, and under a busy root cell a table of child cells on the
// bits below the prefix its ranges share.  A cell says where its ranges
// start, and a child cell which 32nds of its addresses any range covers, so
// a lookup reads the root cell and the child cell, where most misses end,
// then a few first addresses and one last address, whatever the prefix
// lengths.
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
    _accesslist_net_window = 16, // ranges of a cell searched one by one; more: by halves
};

// A root cell: where its ranges start and, when it has more than a window
// of them, the shape of its child table.
typedef struct accesslist_net_root {
    uint32_t start;     // its first range; the next cell's start ends them
    uint32_t at;        // its child table's first cell in `child`
    uint32_t middle;    // the `skip` bits below the root's that its ranges share
    uint8_t bits;       // its child table's cells: 2^bits; 0 for none
    uint8_t shift;      // an address's child cell: (x >> shift) & (2^bits - 1)
    uint8_t skip;       // bits of `middle`, 0 to 24
    uint8_t span_shift; // an address's 32nd of its cell: (x >> span_shift) & 31
} accesslist_net_root_t;

// A child cell: where its ranges start, and which 32nds of its addresses a
// range covers (bit k for the k-th), so that most misses end here.
typedef struct accesslist_net_cell {
    uint32_t start; // its first range; the next cell's start ends them
    uint32_t spans; // bit k: a range covers some of the cell's k-th 32nd
} accesslist_net_cell_t;

// The ranges are kept as two arrays, so that the last step of a lookup
// reads a few first addresses and one last address.
typedef struct accesslist_net {
    accesslist_u128_t *firsts; // `count` first addresses; after a build ascending
    accesslist_u128_t *lasts;  // their last addresses; after a build disjoint, not adjacent
    uint32_t count, cap;       // ranges in use, allocated
    uint32_t built;            // ranges covered by the table; 0 before the first build
    uint64_t prefixes;         // prefixes added, duplicates and overlaps included
    // The root: an address's cell is (x >> root_shift) & root_mask, for an
    // address between the first range's first and the last range's last.
    uint32_t root_shift, root_mask;
    accesslist_net_root_t *root;  // root_mask + 2 cells, the last one's start `count`; or none
    accesslist_net_cell_t *child; // the child tables, each 2^bits + 1 cells (the last ends it)
    size_t child_cells;           // cells in `child`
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
// Bytes the net holds (ranges and table).
size_t _accesslist_net_bytes(const accesslist_net_t *net);
// Releases a net; nothing for null.
void _accesslist_net_free(accesslist_net_t *net);

// For an IPv4-mapped address (::ffff:a.b.c.d), writes a.b.c.d with its NUL
// into `dotted` (16 bytes) and answers true; false for any other address.
bool _accesslist_net_mapped(const unsigned char addr[16], char dotted[16]);

#endif // ACCESSLIST_NET_H
