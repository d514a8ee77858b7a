// See accesslist_net.h.  The ranges are what a lookup needs: an address is
// listed when the last range starting at or below it ends at or above it.
// Merging makes that one range, so the answer needs one search for the
// greatest first address not above the input, which the tree gives in one
// window per level.  Memory: 32 bytes per merged range and about 1/15 of a
// key (16 bytes) per range for the tree.
//
// The build is linear when the prefixes were added in ascending order, as
// lists made from range data sets are; otherwise it sorts them.
#include "accesslist_net.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

accesslist_u128_t _accesslist_net_number(const unsigned char addr[16]) {
    accesslist_u128_t v = 0;
    for (int i = 0; i < 16; i++)
        v = v << 8 | addr[i];
    return v;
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

// The levels of the tree over the merged ranges: level 0 keeps the first
// address of every 16th range, each level above every 16th key of the one
// below, until a level fits one window.
bool _accesslist_net_index(accesslist_net_t *net) {
    const uint32_t f = _accesslist_net_fanout;
    uint32_t lens[_accesslist_net_levels];
    uint32_t n = net->count, levels = 0;
    size_t total = 0;
    while (n > f && levels < _accesslist_net_levels) {
        n = (n + f - 1) / f;
        lens[levels++] = n;
        total += n;
    }
    accesslist_u128_t *keys = nullptr;
    if (total > 0) {
        keys = static_cast<accesslist_u128_t *>(malloc(total * sizeof(accesslist_u128_t)));
        if (keys == nullptr)
            return false;
    }
    uint32_t at = 0;
    for (uint32_t l = 0; l < levels; l++) {
        for (uint32_t j = 0; j < lens[l]; j++)
            keys[at + j] = l == 0 ? net->firsts[j * f] : keys[net->level_at[l - 1] + j * f];
        net->level_at[l] = at;
        net->level_len[l] = lens[l];
        at += lens[l];
    }
    free(net->keys);
    net->keys = keys;
    net->nlevels = levels;
    return true;
}

// The greatest index from `from` below `from + 16` (and below `len`) whose
// key is at or below `x`, given that keys[from] is; the keys ascend.
uint32_t _accesslist_net_step(const accesslist_u128_t *keys, uint32_t from, uint32_t len,
                              accesslist_u128_t x) {
    uint32_t below = 0;
    if (len - from >= _accesslist_net_fanout) { // a whole window: a loop of fixed length
        for (uint32_t i = 1; i < _accesslist_net_fanout; i++)
            below += keys[from + i] <= x ? 1 : 0;
        return from + below;
    }
    for (uint32_t i = from + 1; i < len; i++)
        below += keys[i] <= x ? 1 : 0;
    return from + below;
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
    // The top level is one window from 0; its first key is the first range's.
    if (x < net->firsts[0])
        return false;
    uint32_t j = 0;
    for (uint32_t l = net->nlevels; l-- > 0;) {
        const accesslist_u128_t *keys = net->keys + net->level_at[l];
        j = _accesslist_net_step(keys, j, net->level_len[l], x) * _accesslist_net_fanout;
    }
    // j: the first range of the window that holds the answer.  Its last
    // addresses are fetched while its first ones are compared, so that the
    // two reads of a list larger than the caches overlap.
    for (uint32_t k = 0; k < _accesslist_net_fanout && j + k < net->built; k += 4)
        __builtin_prefetch(net->lasts + j + k);
    return x <= net->lasts[_accesslist_net_step(net->firsts, j, net->built, x)];
}

size_t _accesslist_net_bytes(const accesslist_net_t *net) {
    if (net == nullptr)
        return 0;
    size_t keys = 0;
    for (uint32_t l = 0; l < net->nlevels; l++)
        keys += net->level_len[l];
    return sizeof(*net) + static_cast<size_t>(net->cap) * 2 * sizeof(accesslist_u128_t) +
           keys * sizeof(accesslist_u128_t);
}

void _accesslist_net_free(accesslist_net_t *net) {
    if (net == nullptr)
        return;
    free(net->firsts);
    free(net->lasts);
    free(net->keys);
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
