// See accesslist_net.h.  The ranges are what a lookup needs: an address is
// listed when the last range starting at or below it ends at or above it.
// Merging makes that one range, so the answer needs one search for the
// greatest first address not above the input, which the cells narrow to a
// few ranges.  The cells' tables are sized to the ranges they split: the
// root has at most one cell (16 bytes) for every 8 ranges, a child table
// fewer than one cell (8 bytes) for every 2 ranges of its root cell, and
// only a root cell of more than 16 ranges has one.  Memory: 32 bytes per
// merged range and at most 4 bytes per range for the child cells and 2 for
// the root.  The child table of a root cell sits on the bits below the
// prefix that its ranges' first addresses share (up to 24 of them below
// the root's, the most a root cell's `middle` holds), so ranges that crowd
// under one prefix still spread over its cells; a cell that holds more than
// 16 ranges all the same (ranges crowded deeper than that) is searched by
// halves.  A child cell's 32nds are marked from the ranges that meet it,
// the one before the root cell's first included, as it may reach in.
//
// The build is linear when the prefixes were added in ascending order, as
// lists made from range data sets are; otherwise it sorts them.
#include "accesslist_net.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

accesslist_u128_t _accesslist_net_number(const unsigned char addr[16]) {
    uint64_t high, low;
    memcpy(&high, addr, 8);
    memcpy(&low, addr + 8, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
#endif
    return static_cast<accesslist_u128_t>(high) << 64 | low;
}

// Leading bits that `a` and `b` share, 0 to 128.
int _accesslist_net_common(accesslist_u128_t a, accesslist_u128_t b) {
    accesslist_u128_t d = a ^ b;
    uint64_t high = static_cast<uint64_t>(d >> 64), low = static_cast<uint64_t>(d);
    if (high != 0)
        return __builtin_clzll(high);
    return low != 0 ? 64 + __builtin_clzll(low) : 128;
}

// The least k with 2^k >= n, for n >= 1.
int _accesslist_net_log2_up(uint64_t n) {
    return n <= 1 ? 0 : 64 - __builtin_clzll(n - 1);
}

bool _accesslist_net_reserve(accesslist_net_t *net, uint32_t want) {
    if (want <= net->cap)
        return true;
    uint32_t cap = net->cap < 64 ? 64 : net->cap;
    while (cap < want)
        cap = cap > UINT32_MAX / 2 ? UINT32_MAX : cap * 2;
    size_t bytes = static_cast<size_t>(cap) * sizeof(accesslist_u128_t);
    void *f = realloc(net->firsts, bytes);
    if (f == nullptr)
        return false;
    net->firsts = static_cast<accesslist_u128_t *>(f);
    void *l = realloc(net->lasts, bytes);
    if (l == nullptr)
        return false; // the firsts' larger block is kept, and cap stays
    net->lasts = static_cast<accesslist_u128_t *>(l);
    net->cap = cap;
    return true;
}

// Shrinks both arrays to `count`; a shrink that fails keeps the block.
void _accesslist_net_shrink(accesslist_net_t *net) {
    size_t bytes = static_cast<size_t>(net->count > 0 ? net->count : 1) * sizeof(accesslist_u128_t);
    void *f = realloc(net->firsts, bytes);
    void *l = f != nullptr ? realloc(net->lasts, bytes) : nullptr;
    if (f != nullptr)
        net->firsts = static_cast<accesslist_u128_t *>(f);
    if (l != nullptr)
        net->lasts = static_cast<accesslist_u128_t *>(l);
    if (f != nullptr && l != nullptr)
        net->cap = net->count > 0 ? net->count : 1;
}

bool _accesslist_net_before(const accesslist_range_t &a, const accesslist_range_t &b) {
    return a.first < b.first || (a.first == b.first && a.last > b.last);
}

// Sorts the ranges by first address, unless they are in order already;
// false when no memory.
bool _accesslist_net_sort(accesslist_net_t *net) {
    uint32_t i = 1;
    while (i < net->count && !_accesslist_net_before({net->firsts[i], net->lasts[i]},
                                                     {net->firsts[i - 1], net->lasts[i - 1]}))
        i++;
    if (i >= net->count)
        return true;
    accesslist_range_t *r =
        static_cast<accesslist_range_t *>(malloc(net->count * sizeof(accesslist_range_t)));
    if (r == nullptr)
        return false;
    for (uint32_t k = 0; k < net->count; k++)
        r[k] = {net->firsts[k], net->lasts[k]};
    std::sort(r, r + net->count, _accesslist_net_before);
    for (uint32_t k = 0; k < net->count; k++) {
        net->firsts[k] = r[k].first;
        net->lasts[k] = r[k].last;
    }
    free(r);
    return true;
}

// Merges sorted ranges that overlap or touch; the count left.
uint32_t _accesslist_net_merge(accesslist_u128_t *firsts, accesslist_u128_t *lasts, uint32_t n) {
    const accesslist_u128_t top = ~static_cast<accesslist_u128_t>(0);
    uint32_t out = 0;
    for (uint32_t i = 1; i < n; i++) {
        if (lasts[out] == top || firsts[i] <= lasts[out] + 1) {
            if (lasts[i] > lasts[out])
                lasts[out] = lasts[i];
            continue;
        }
        out++;
        firsts[out] = firsts[i];
        lasts[out] = lasts[i];
    }
    return n == 0 ? 0 : out + 1;
}

// Writes into cells[0 .. 2^bits] the first of the ranges `lo` to `hi` whose
// cell (x >> shift, low `bits` bits) is each cell's or later; the last
// entry, and those of cells past the last range, get `hi`.  The ranges'
// first addresses share the bits above the cells', so their cells ascend.
template <typename cell_t>
void _accesslist_net_starts(const accesslist_u128_t *firsts, uint32_t lo, uint32_t hi, int shift,
                            int bits, cell_t *cells) {
    uint32_t count = 1u << bits, filled = 0;
    uint32_t mask = count - 1;
    for (uint32_t i = lo; i < hi; i++) {
        uint32_t cell = static_cast<uint32_t>(firsts[i] >> shift) & mask;
        while (filled <= cell)
            cells[filled++].start = i;
    }
    while (filled <= count)
        cells[filled++].start = hi;
}

// The shape of the child table of root cell `r`, whose ranges `lo` to `hi`
// (more than a window) share the root's `base` leading bits: the bits
// they share below those (24 at most) are the table's `middle`, and its
// cells, one for about every 4 ranges, sit on the bits below.
void _accesslist_net_shape(const accesslist_net_t *net, uint32_t lo, uint32_t hi, int base,
                           accesslist_net_root_t *r) {
    int shared = _accesslist_net_common(net->firsts[lo], net->firsts[hi - 1]);
    int skip = std::min(shared - base, 24);
    int fixed = base + skip; // leading bits every address of the table shares
    int bits = std::min(_accesslist_net_log2_up((hi - lo) / 4), std::min(20, 128 - fixed));
    r->bits = static_cast<uint8_t>(bits);
    r->shift = static_cast<uint8_t>(128 - fixed - bits);
    r->skip = static_cast<uint8_t>(skip);
    r->span_shift = static_cast<uint8_t>(r->shift >= 5 ? r->shift - 5 : 0);
    r->middle =
        skip > 0 ? static_cast<uint32_t>(net->firsts[lo] >> (128 - fixed)) & ((1u << skip) - 1) : 0;
}

// Marks in the child cells of `r` the 32nds of each cell that the ranges
// `lo - 1` to `hi` cover; a cell of fewer than 32 addresses is marked
// whole.  The ranges are disjoint, so the marks made are at most the
// table's 32nds plus the ranges.
void _accesslist_net_spans(const accesslist_net_t *net, uint32_t lo, uint32_t hi,
                           const accesslist_net_root_t *r, accesslist_net_cell_t *cells) {
    uint32_t count = 1u << r->bits;
    if (r->shift < 5) {
        for (uint32_t c = 0; c < count; c++)
            cells[c].spans = UINT32_MAX;
        return;
    }
    int low = r->shift + r->bits; // bits below the table's shared ones
    accesslist_u128_t host = ~static_cast<accesslist_u128_t>(0) >> (128 - low);
    accesslist_u128_t first = net->firsts[lo] & ~host, last = first | host;
    for (uint32_t i = lo > 0 ? lo - 1 : lo; i < hi; i++) {
        accesslist_u128_t f = std::max(net->firsts[i], first), l = std::min(net->lasts[i], last);
        if (f > l)
            continue;
        uint64_t a = static_cast<uint64_t>((f - first) >> r->span_shift);
        uint64_t z = static_cast<uint64_t>((l - first) >> r->span_shift);
        for (uint64_t k = a; k <= z; k++)
            cells[k >> 5].spans |= 1u << (k & 31);
    }
}

// The root and child cells over the merged ranges, none for a window's
// worth of ranges; false when no memory (the net then has no table, and
// the build answers no match).
bool _accesslist_net_index(accesslist_net_t *net) {
    const uint32_t n = net->count;
    int shared = n > 0 ? _accesslist_net_common(net->firsts[0], net->lasts[n - 1]) : 128;
    int root_bits = std::min(std::min(_accesslist_net_log2_up(n / 8 + 1), 16), 128 - shared);
    if (root_bits > 0 && (1u << root_bits) > n / 8)
        root_bits--;
    uint32_t count = 1u << root_bits;
    free(net->root);
    free(net->child);
    net->root = nullptr, net->child = nullptr;
    net->child_cells = 0;
    if (n <= _accesslist_net_window) // a lookup searches them all at once
        return true;
    auto *root =
        static_cast<accesslist_net_root_t *>(calloc(count + 1, sizeof(accesslist_net_root_t)));
    if (root == nullptr)
        return false;
    int root_shift = root_bits > 0 ? 128 - shared - root_bits : 0;
    _accesslist_net_starts(net->firsts, 0, n, root_shift, root_bits, root);
    // The child tables' shapes and room, then their cells.
    size_t room = 0;
    for (uint32_t h = 0; h < count; h++) {
        if (root[h + 1].start - root[h].start <= _accesslist_net_window)
            continue;
        _accesslist_net_shape(net, root[h].start, root[h + 1].start, shared + root_bits, &root[h]);
        root[h].at = static_cast<uint32_t>(room);
        room += (size_t{1} << root[h].bits) + 1;
    }
    accesslist_net_cell_t *child = nullptr;
    if (room > 0 && (room > UINT32_MAX || (child = static_cast<accesslist_net_cell_t *>(calloc(
                                               room, sizeof(accesslist_net_cell_t)))) == nullptr)) {
        free(root);
        return false;
    }
    for (uint32_t h = 0; h < count; h++) {
        if (root[h].bits == 0)
            continue;
        accesslist_net_cell_t *cells = child + root[h].at;
        _accesslist_net_starts(net->firsts, root[h].start, root[h + 1].start, root[h].shift,
                               root[h].bits, cells);
        _accesslist_net_spans(net, root[h].start, root[h + 1].start, &root[h], cells);
    }
    net->root_shift = static_cast<uint32_t>(root_shift);
    net->root_mask = count - 1;
    net->root = root;
    net->child = child;
    net->child_cells = room;
    return true;
}

// The greatest index from `lo - 1` below `hi` whose first address is at or
// below `x`; the first addresses ascend, and the caller knows the one
// before `lo` is at or below `x`.
inline uint32_t _accesslist_net_search(const accesslist_u128_t *firsts, uint32_t lo, uint32_t hi,
                                       accesslist_u128_t x) {
    if (hi - lo <= _accesslist_net_window) {
        uint32_t below = 0;
        for (uint32_t i = lo; i < hi; i++)
            below += firsts[i] <= x ? 1 : 0;
        return lo + below - 1;
    }
    return static_cast<uint32_t>(std::upper_bound(firsts + lo, firsts + hi, x) - firsts) - 1;
}

} // namespace

bool _accesslist_net_add(accesslist_net_t **net, const unsigned char addr[16], int bits) {
    if (bits < 1 || bits > 128)
        return false;
    if (*net == nullptr) {
        *net = static_cast<accesslist_net_t *>(calloc(1, sizeof(accesslist_net_t)));
        if (*net == nullptr)
            return false;
    }
    accesslist_net_t *n = *net;
    if (n->count == UINT32_MAX || !_accesslist_net_reserve(n, n->count + 1))
        return false;
    accesslist_u128_t host = bits == 128 ? 0 : ~static_cast<accesslist_u128_t>(0) >> bits;
    accesslist_u128_t v = _accesslist_net_number(addr) & ~host;
    n->firsts[n->count] = v;
    n->lasts[n->count++] = v | host;
    n->prefixes++;
    return true;
}

bool _accesslist_net_build(accesslist_net_t *net) {
    if (net == nullptr || net->built == net->count)
        return true;
    if (!_accesslist_net_sort(net)) {
        net->built = 0;
        return false;
    }
    net->count = _accesslist_net_merge(net->firsts, net->lasts, net->count);
    _accesslist_net_shrink(net);
    if (!_accesslist_net_index(net)) {
        net->built = 0;
        return false;
    }
    net->built = net->count;
    return true;
}

bool _accesslist_net_has(const accesslist_net_t *net, const unsigned char addr[16]) {
    if (net == nullptr || net->built == 0)
        return false;
    accesslist_u128_t x = _accesslist_net_number(addr);
    // Outside the ranges' span nothing holds it; inside, it shares the bits
    // above the root cells'.
    if (x < net->firsts[0] || x > net->lasts[net->built - 1])
        return false;
    if (net->root == nullptr) // a few ranges, no table
        return x <= net->lasts[_accesslist_net_search(net->firsts, 0, net->built, x)];
    const accesslist_net_root_t *r =
        net->root + (static_cast<uint32_t>(x >> net->root_shift) & net->root_mask);
    uint32_t lo = r->start, hi = r[1].start;
    if (r->bits != 0) {
        // Below or above the bits the cell's ranges share, the range
        // before them or their last one is the only candidate.
        uint32_t middle =
            r->skip > 0 ? static_cast<uint32_t>(x >> (r->shift + r->bits)) & ((1u << r->skip) - 1)
                        : 0;
        if (middle != r->middle)
            return x <= net->lasts[middle < r->middle ? lo - 1 : hi - 1];
        const accesslist_net_cell_t *cell =
            net->child + r->at + (static_cast<uint32_t>(x >> r->shift) & ((1u << r->bits) - 1));
        // A 32nd of the cell that no range covers: a miss, decided here.
        if ((cell->spans >> (static_cast<uint32_t>(x >> r->span_shift) & 31) & 1) == 0)
            return false;
        lo = cell[0].start, hi = cell[1].start;
    }
    // The range before `lo` starts at or below x (lo is above 0: the first
    // range's cell is x's or an earlier one, and x is not below it).
    __builtin_prefetch(net->lasts + (lo > 0 ? lo - 1 : 0));
    return x <= net->lasts[_accesslist_net_search(net->firsts, lo, hi, x)];
}

size_t _accesslist_net_bytes(const accesslist_net_t *net) {
    if (net == nullptr)
        return 0;
    size_t cells = net->root != nullptr ? size_t{net->root_mask} + 2 : 0;
    return sizeof(*net) + static_cast<size_t>(net->cap) * 2 * sizeof(accesslist_u128_t) +
           cells * sizeof(accesslist_net_root_t) + net->child_cells * sizeof(accesslist_net_cell_t);
}

void _accesslist_net_free(accesslist_net_t *net) {
    if (net == nullptr)
        return;
    free(net->firsts);
    free(net->lasts);
    free(net->root);
    free(net->child);
    free(net);
}

bool _accesslist_net_mapped(const unsigned char addr[16], char dotted[16]) {
    static const unsigned char head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(addr, head, sizeof(head)) != 0)
        return false;
    char *p = dotted;
    for (int i = 12; i < 16; i++) {
        unsigned v = addr[i];
        if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 15 ? '.' : '\0';
    }
    return true;
}
