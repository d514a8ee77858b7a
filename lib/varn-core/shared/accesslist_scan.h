// How a list file's text reads as items, and what the loader makes of each
// item: stored as written, expanded as a subnet, stored as an IPv6 prefix,
// or skipped, and for an address list whether a stored item can ever equal
// a client address, or covers other addresses than it says.  The
// loader (accesslist_load.cpp) decides through these functions alone, and the
// varnmap command, which cannot link the library's objects, includes this
// header to report a list line by line; so it is header-only, inline and
// allocation-free, and the two cannot drift apart.
//
// Nothing here prints, stores or allocates; the text is only read, never
// past `end`, and needs no NUL after it.
#ifndef ACCESSLIST_SCAN_H
#define ACCESSLIST_SCAN_H

#include <arpa/inet.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Bytes of a subnet part or of a generated entry, NUL included: a part or
// an entry that does not fit is refused.  A reason made for one item fits
// `_accesslist_said_size` bytes.
enum { _accesslist_buffer_size = 80, _accesslist_said_size = 320 };

// What the loader does with one item.
enum _accesslist_line_kind_t {
    _accesslist_line_entry = 0,   // stored as written: `entry_len` bytes at `text`
    _accesslist_line_subnet = 1,  // expanded: `count` numbers from `first`
    _accesslist_line_skipped = 2, // nothing stored; `reason` says why
    _accesslist_line_ipv6 = 3,    // address list: stored as the IPv6 prefix `net`/`net_bits`
    _accesslist_line_comment = 4, // address list: first non-blank byte '#'; not an item
};

// One item of a list file and the loader's decision about it.
struct accesslist_line_t {
    int number;       // line of the item, from 1; an LF, or a CR not followed by LF, ends a line
    const char *text; // the item as written, in the list text
    int len;          // its length in bytes, line end excluded
    int kind;         // an _accesslist_line_kind_t
    int entry_len;    // bytes of `text` kept: all for a plain list, trimmed for an address list
    int dot;          // subnet: index in `text` of the '.' before the last part, -1 when none
    int slash;        // subnet: index in `text` of the '/' that splits the last part, -1 when none
    int prefix_len;   // subnet: bytes of `text` written before each number and its '.';
                      //   -1 writes the bare number (a mask of 8 keeps the first part alone)
    long long first;  // subnet: first number generated
    long long count;  // subnet: numbers generated, at least 1
    const char *reason;    // skipped: why; stored: why it can never equal an address, or (with
                           //   `otherwise`) what it covers instead of what it says; else null
    bool otherwise;        // `reason` tells what is stored in place of what is written
    bool ipv6;             // an IPv6 item (stored or skipped); `entry_len` ends its text
    unsigned char net[16]; // ipv6 stored: the prefix, network order, host bits cleared
    int net_bits;          // ipv6 stored: its length, 1 to 128
    char said[_accesslist_said_size]; // the reason's text when it is made for this item
};

// Where a scan stands: the next byte to read, the end of the text, and the
// number of the line that starts at `p`.
struct accesslist_cursor_t {
    const char *p;
    const char *end;
    int line;
};

inline accesslist_cursor_t _accesslist_cursor(const char *text, size_t size) {
    accesslist_cursor_t c{text, text != nullptr ? text + size : nullptr, 1};
    return c;
}

inline bool _accesslist_scan_isdigit(char c) {
    return c >= '0' && c <= '9';
}

inline bool _accesslist_scan_isspace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads a number from `len` bytes as atoi does (white space, a sign, digits
// up to the first other byte), clamped far beyond any int so that it cannot
// overflow and still reads as out of range.  Answers the count of digits
// read; *value is 0 when there are none.
inline int _accesslist_atoi(const char *p, int len, long long *value) {
    const long long clamp = 1LL << 40;
    int i = 0;
    while (i < len && _accesslist_scan_isspace(p[i]))
        i++;
    bool negative = false;
    if (i < len && (p[i] == '-' || p[i] == '+'))
        negative = p[i++] == '-';
    long long v = 0;
    int digits = 0;
    for (; i < len && _accesslist_scan_isdigit(p[i]); i++, digits++) {
        if (v < clamp)
            v = v * 10 + (p[i] - '0');
    }
    *value = negative ? -v : v;
    return digits;
}

// The next non-empty item: its bytes up to an LF, CR or NUL byte or the end
// of the text.  False at the end of the text or at a NUL where an item would
// begin.  A NUL that ends an item acts as a line end; CR LF is one line end.
inline bool _accesslist_next_item(accesslist_cursor_t *c, const char **item, int *len,
                                  int *number) {
    while (c->p != nullptr && c->p < c->end && *c->p != '\0') {
        const char *start = c->p;
        const char *p = start;
        while (p < c->end && *p != '\n' && *p != '\r' && *p != '\0')
            p++;
        int n = static_cast<int>(p - start);
        int line = c->line;
        if (p < c->end) {
            // The LF of a CR LF pair counts the line, not its CR.
            if (*p != '\r' || p + 1 >= c->end || p[1] != '\n')
                c->line++;
            p++;
        }
        c->p = p;
        if (n == 0)
            continue;
        *item = start;
        *len = n;
        *number = line;
        return true;
    }
    return false;
}

// The last part of a trimmed subnet item and its first '/': scanning back
// from the end until a '.', the last '/' met (the first of the last part)
// splits it.
inline void _accesslist_subnet_split(const char *item, int len, int *dot, int *slash) {
    *dot = -1;
    *slash = -1;
    for (int i = len - 1; i >= 0; i--) {
        if (item[i] == '.') {
            *dot = i;
            return;
        }
        if (item[i] == '/')
            *slash = i;
    }
}

// Formats number `i` of a subnet line into `buffer` (80 bytes); the entry's
// length, or -1 when it does not fit.
inline int _accesslist_subnet_entry(const accesslist_line_t &l, long long i,
                                    char buffer[_accesslist_buffer_size]) {
    int n = l.prefix_len >= 0
                ? snprintf(buffer, _accesslist_buffer_size, "%.*s.%lld", l.prefix_len, l.text, i)
                : snprintf(buffer, _accesslist_buffer_size, "%lld", i);
    return n >= 0 && n < _accesslist_buffer_size ? n : -1;
}

// A mask below 24 is covered by shorter dotted prefixes: the mask keeps
// ceil(n/8) parts, and the last kept part runs over 2^(8*parts-n) values
// from its written value, as the last octet does for masks 24..32.  Such
// prefixes match through the address callout's dotted prefixes.  Only a
// four-part address can be read this way.  Answers a reason on refusal.
inline const char *_accesslist_subnet_short(accesslist_line_t *l, int mask) {
    int dots[2];
    int found = 0;
    for (int i = 0; i < l->dot; i++) {
        if (l->text[i] != '.')
            continue;
        if (found == 2)
            return "mask below 24 needs an address of four parts";
        dots[found++] = i;
    }
    if (found != 2)
        return "mask below 24 needs an address of four parts";
    int parts = (mask + 7) / 8;
    int part_start = parts == 1 ? 0 : dots[parts - 2] + 1;
    int part_end = parts == 3 ? l->dot : dots[parts - 1];
    _accesslist_atoi(l->text + part_start, part_end - part_start, &l->first);
    l->prefix_len = parts == 1 ? -1 : part_start - 1;
    l->count = 1LL << (8 * parts - mask);
    return nullptr;
}

// Reads the mask and the block of a split subnet item; a reason on refusal.
inline const char *_accesslist_subnet_block(accesslist_line_t *l) {
    if (l->slash < 0)
        return "no mask";
    if (l->dot < 0)
        return "no network part";
    int d_len = l->slash - (l->dot + 1);
    int n_len = l->entry_len - (l->slash + 1);
    if (l->dot >= _accesslist_buffer_size || d_len >= _accesslist_buffer_size ||
        n_len >= _accesslist_buffer_size)
        return "part too long";
    long long mask = 0;
    if (_accesslist_atoi(l->text + l->slash + 1, n_len, &mask) == 0)
        return "no mask";
    if (mask < 0)
        return "negative mask";
    if (mask > 32)
        return "mask above 32";
    if (mask < 8)
        return "mask below 8";
    if (mask < 24)
        return _accesslist_subnet_short(l, static_cast<int>(mask));
    _accesslist_atoi(l->text + l->dot + 1, d_len, &l->first);
    l->prefix_len = l->dot;
    l->count = 1LL << (32 - mask);
    return nullptr;
}

// Why stored address entries can never equal a client address, or null.
// Address texts hold digits, '.', and for IPv6 hexadecimal letters and ':';
// a blank, a comment word or any other byte means the entry never matches.
inline const char *_accesslist_never_matches(const char *text, int len) {
    for (int i = 0; i < len; i++) {
        char c = text[i];
        bool address = _accesslist_scan_isdigit(c) || c == '.' || c == ':' ||
                       (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!address)
            return "holds a blank, a comment or another byte that no address holds";
    }
    return nullptr;
}

// Number `i` of a subnet line as an address of four parts into `out`
// (80 bytes): its entry, then `pad` (".0" or ".255") for each part the
// entry lacks.  False when the entry has more than four parts or does not
// fit.
inline bool _accesslist_subnet_address(const accesslist_line_t &l, long long i, const char *pad,
                                       char out[_accesslist_buffer_size]) {
    int n = _accesslist_subnet_entry(l, i, out);
    int parts = 1;
    for (int k = 0; k < n; k++)
        parts += out[k] == '.' ? 1 : 0;
    for (; n >= 0 && parts < 4; parts++) {
        int m = snprintf(out + n, static_cast<size_t>(_accesslist_buffer_size - n), "%s", pad);
        n = m >= 0 && n + m < _accesslist_buffer_size ? n + m : -1;
    }
    return n >= 0 && parts == 4;
}

// What a block that does not start on its boundary covers, since its
// numbers run from the one written: "covers A to B, not the aligned block
// C/N", in `said`.  Null when the item is no four-part address of numbers
// 0 to 255, for which the block the mask names means nothing.
inline const char *_accesslist_unaligned(accesslist_line_t *l) {
    long long last = l->first + l->count - 1;
    for (int i = 0; i < l->prefix_len; i++) {
        if (!_accesslist_scan_isdigit(l->text[i]) && l->text[i] != '.')
            return nullptr;
    }
    char a[_accesslist_buffer_size], b[_accesslist_buffer_size], c[_accesslist_buffer_size];
    long long aligned = l->first - l->first % l->count;
    if (l->first < 0 || last > 255 || !_accesslist_subnet_address(*l, l->first, ".0", a) ||
        !_accesslist_subnet_address(*l, last, ".255", b) ||
        !_accesslist_subnet_address(*l, aligned, ".0", c))
        return nullptr;
    // The entries have `parts` parts, and the mask leaves log2(count) bits
    // of the last one free.
    int parts = 1 + (l->prefix_len >= 0 ? 1 : 0);
    for (int i = 0; i < l->prefix_len; i++)
        parts += l->text[i] == '.' ? 1 : 0;
    if (l->prefix_len == l->dot && parts != 4) // a mask of 24 to 32 on fewer parts
        return nullptr;
    int mask = 8 * parts;
    for (long long n = l->count; n > 1; n >>= 1)
        mask--;
    snprintf(l->said, sizeof(l->said), "covers %s to %s, not the aligned block %s/%d", a, b, c,
             mask);
    l->otherwise = true;
    return l->said;
}

// Decides a trimmed subnet item: refused with a reason, or its block.
inline void _accesslist_decide_subnet(accesslist_line_t *l) {
    _accesslist_subnet_split(l->text, l->entry_len, &l->dot, &l->slash);
    const char *why = _accesslist_subnet_block(l);
    long long last = l->first + l->count - 1;
    char buffer[_accesslist_buffer_size];
    if (why == nullptr && (l->first < INT_MIN || last > INT_MAX))
        why = "number out of range";
    // The widest numbers are at the two ends of the block.
    if (why == nullptr && (_accesslist_subnet_entry(*l, l->first, buffer) < 0 ||
                           _accesslist_subnet_entry(*l, last, buffer) < 0))
        why = "entry too long";
    if (why != nullptr) {
        l->kind = _accesslist_line_skipped;
        l->reason = why;
        return;
    }
    l->kind = _accesslist_line_subnet;
    if (l->prefix_len > 0)
        l->reason = _accesslist_never_matches(l->text, l->prefix_len);
    if (l->reason == nullptr && l->first % l->count != 0) {
        l->reason = _accesslist_unaligned(l);
        if (l->reason == nullptr)
            l->reason = "block does not start on its boundary";
    }
    if (l->reason == nullptr && (l->first < 0 || last > 255))
        l->reason = "numbers outside 0 to 255";
}

// The value of a hexadecimal digit, or -1.
constexpr int _accesslist_hex(char c) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (d < 10)
        return static_cast<int>(d);
    unsigned l = static_cast<unsigned>((c | 0x20) - 'a'); // ASCII letters folded to lower case
    return l < 6 ? static_cast<int>(l) + 10 : -1;
}

// Places `n` groups read, a "::" standing before group `gap` (-1 for none),
// into `addr`; false when their count does not make an address.
inline bool _accesslist_ipv6_groups(const unsigned groups[8], int n, int gap,
                                    unsigned char addr[16]) {
    if (gap < 0 ? n != 8 : n > 7)
        return false;
    if (gap < 0) { // all eight, in order
        for (int k = 0; k < 8; k++) {
            addr[2 * k] = static_cast<unsigned char>(groups[k] >> 8);
            addr[2 * k + 1] = static_cast<unsigned char>(groups[k]);
        }
        return true;
    }
    memset(addr, 0, 16);
    for (int k = 0; k < n; k++) {
        int at = gap < 0 || k < gap ? k : 8 - (n - k);
        addr[2 * at] = static_cast<unsigned char>(groups[k] >> 8);
        addr[2 * at + 1] = static_cast<unsigned char>(groups[k]);
    }
    return true;
}

// The classes of the bytes of an IPv6 address: a hexadecimal digit's value,
// or one of these flags.
enum {
    _accesslist_ipv6_other = 0x20, // no byte of an address
    _accesslist_ipv6_colon = 0x40,
    _accesslist_ipv6_dot = 0x80,
};
struct _accesslist_ipv6_classes_t {
    unsigned char of[256];
};
constexpr _accesslist_ipv6_classes_t _accesslist_ipv6_classes_make() {
    _accesslist_ipv6_classes_t t{};
    for (int i = 0; i < 256; i++) {
        int h = _accesslist_hex(static_cast<char>(i));
        t.of[i] = static_cast<unsigned char>(h >= 0     ? h
                                             : i == ':' ? _accesslist_ipv6_colon
                                             : i == '.' ? _accesslist_ipv6_dot
                                                        : _accesslist_ipv6_other);
    }
    return t;
}
inline constexpr _accesslist_ipv6_classes_t _accesslist_ipv6_classes =
    _accesslist_ipv6_classes_make();

// Bits of a text of up to 48 bytes, bit i for byte i: its colons, its dots
// and its bytes that are neither those nor hexadecimal digits.
struct accesslist_ipv6_bytes_t {
    uint64_t colons, dots, others;
};

// Classes the `len` bytes at `s` (2 to 48): their masks, and at `nibbles`
// each byte's value as a hexadecimal digit (0 for any other byte).  With
// SSE2, 16 bytes at a time from a copy padded with zeros, so that nothing
// past `len` is read; else a byte at a time through the table.
inline accesslist_ipv6_bytes_t _accesslist_ipv6_classify(const char *s, int len,
                                                         unsigned char nibbles[48]) {
    accesslist_ipv6_bytes_t b = {0, 0, 0};
    const uint64_t in = (uint64_t{1} << len) - 1;
#if defined(__SSE2__)
    alignas(16) unsigned char text[48] = {};
    memcpy(text, s, static_cast<size_t>(len));
    uint64_t hex = 0;
    for (int at = 0; at < len; at += 16) {
        __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(text + at));
        __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        __m128i letter = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        // Unsigned "below 10" and "below 6": the minimum with 9 (5) is the byte itself.
        __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
        __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
        __m128i value =
            _mm_or_si128(_mm_and_si128(is_digit, digit),
                         _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(nibbles + at), value);
        auto mask = [](__m128i m) {
            return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
        };
        b.colons |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))) << at;
        b.dots |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))) << at;
        hex |= mask(_mm_or_si128(is_digit, is_letter)) << at;
    }
    b.colons &= in, b.dots &= in;
    b.others = in & ~(b.colons | b.dots | hex);
#else
    for (int i = 0; i < len; i++) {
        unsigned char k = _accesslist_ipv6_classes.of[static_cast<unsigned char>(s[i])];
        nibbles[i] = k < 16 ? k : 0;
        b.colons |= static_cast<uint64_t>(k == _accesslist_ipv6_colon) << i;
        b.dots |= static_cast<uint64_t>(k == _accesslist_ipv6_dot) << i;
        b.others |= static_cast<uint64_t>(k == _accesslist_ipv6_other) << i;
    }
    (void)in;
#endif
    return b;
}

// The common spelling, read without the C library (a lookup's parse is
// much of its time): groups of 1 to 4 hexadecimal digits split by ':', one
// "::" at most.  1 when read into `addr`, 0 when no address (inet_pton
// refuses it too), -1 when the text has a '.' (an IPv4 tail) or is longer
// than any such spelling, and is left to inet_pton.  The bytes are classed
// in one pass and the groups found from a mask of the colons, so that the
// work does not branch on each byte: random addresses would mispredict.
inline int _accesslist_ipv6_common(const char *s, int len, unsigned char addr[16]) {
    if (len < 2 || len > 48)
        return len < 2 ? 0 : -1;
    unsigned char c[4 + 48] = {0, 0, 0, 0}; // the digits' values, after 4 zeros
    accesslist_ipv6_bytes_t b = _accesslist_ipv6_classify(s, len, c + 4);
    uint64_t colons = b.colons;
    if (b.dots != 0)
        return -1;
    // One "::" at most, never ":::", and a ':' at either end only in a "::".
    uint64_t pairs = colons & (colons >> 1);
    if (b.others != 0 || (pairs & (pairs >> 1)) != 0 || (pairs & (pairs - 1)) != 0 ||
        (colons & 3) == 1 || (colons >> (len - 2) & 3) == 2)
        return 0;
    // No group of more than 4 digits (more than 8 groups are told below).
    uint64_t digits = ((uint64_t{1} << len) - 1) & ~colons;
    if ((digits & digits >> 1 & digits >> 2 & digits >> 3 & digits >> 4) != 0)
        return 0;
    int gap_at = pairs != 0 ? __builtin_ctzll(pairs) : -1;
    unsigned groups[8];
    int n = 0, gap = -1, prev = -1;
    for (uint64_t m = colons | 1ULL << len; m != 0; m &= m - 1) {
        int p = __builtin_ctzll(m);
        int g = p - prev - 1; // digits of the group before this ':' (or the end), 0 to 4
        // The 4 values before p, of which the last g are the group's digits:
        // d0..d3 read as one word, d0 first, packed into d0d1d2d3.
        uint32_t w;
        memcpy(&w, c + p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        w = __builtin_bswap32(w);
#endif
        w |= w >> 4;
        unsigned v = (w & 0xff) | (w >> 8 & 0xff00);
        // An empty group (either side of "::") is written over by the next;
        // a ninth group wraps over the first and is refused after the loop.
        groups[n & 7] = v & ((1u << 4 * g) - 1);
        n += g > 0 ? 1 : 0;
        gap = p == gap_at ? n : gap;
        prev = p;
    }
    if (n > 8)
        return 0;
    return _accesslist_ipv6_groups(groups, n, gap, addr) ? 1 : 0;
}

// Reads `len` bytes as an IPv6 address in any spelling inet_pton takes (an
// embedded IPv4 tail too); false for anything else, a NUL inside included.
inline bool _accesslist_ipv6_parse(const char *text, int len, unsigned char addr[16]) {
    int common = len > 0 ? _accesslist_ipv6_common(text, len, addr) : 0;
    if (common >= 0)
        return common == 1;
    char buffer[64];
    if (len <= 0 || len >= static_cast<int>(sizeof(buffer)) ||
        memchr(text, '\0', static_cast<size_t>(len)) != nullptr)
        return false;
    memcpy(buffer, text, static_cast<size_t>(len));
    buffer[len] = '\0';
    return inet_pton(AF_INET6, buffer, addr) == 1;
}

// Writes prefix `net`/`bits` in its canonical spelling into `out` (80
// bytes): "2001:db8::/48".
inline void _accesslist_ipv6_text(const unsigned char net[16], int bits,
                                  char out[_accesslist_buffer_size]) {
    char a[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, net, a, sizeof(a)) == nullptr)
        a[0] = '\0';
    snprintf(out, _accesslist_buffer_size, "%s/%d", a, bits);
}

// Reads an IPv6 item, `end` bytes of the text with its word from `at`: an
// address, or an address, '/' and a length of 1 to 3 digits from 1 to 128.
// Stored as the prefix that holds it, host bits cleared (and said so), or
// skipped with a reason.
inline void _accesslist_decide_ipv6(accesslist_line_t *l, int at, int end) {
    l->ipv6 = true;
    l->entry_len = end;
    const char *w = l->text + at;
    int n = end - at;
    const char *slash = static_cast<const char *>(memchr(w, '/', static_cast<size_t>(n)));
    int addr_len = slash != nullptr ? static_cast<int>(slash - w) : n;
    long long bits = 128;
    int digits = n - addr_len - 1;
    if (slash != nullptr &&
        (digits < 1 || digits > 3 || _accesslist_atoi(slash + 1, digits, &bits) != digits ||
         !_accesslist_scan_isdigit(slash[1]) || bits < 1 || bits > 128)) {
        l->kind = _accesslist_line_skipped;
        l->reason = "IPv6 prefix length not a number from 1 to 128";
        return;
    }
    unsigned char a[16];
    if (!_accesslist_ipv6_parse(w, addr_len, a)) {
        l->kind = _accesslist_line_skipped;
        l->reason = "not an IPv6 address";
        return;
    }
    l->kind = _accesslist_line_ipv6;
    l->net_bits = static_cast<int>(bits);
    // The address as two 64-bit halves, most significant first, masked.
    uint64_t half[2];
    memcpy(half, a, 16);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    half[0] = __builtin_bswap64(half[0]), half[1] = __builtin_bswap64(half[1]);
#endif
    int b = l->net_bits;
    uint64_t keep[2] = {b >= 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> b),
                        b >= 128  ? ~uint64_t{0}
                        : b <= 64 ? 0
                                  : ~(~uint64_t{0} >> (b - 64))};
    bool host = (half[0] & ~keep[0]) != 0 || (half[1] & ~keep[1]) != 0;
    uint64_t net[2] = {half[0] & keep[0], half[1] & keep[1]};
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    net[0] = __builtin_bswap64(net[0]), net[1] = __builtin_bswap64(net[1]);
#endif
    memcpy(l->net, net, 16);
    if (!host)
        return;
    char p[_accesslist_buffer_size];
    _accesslist_ipv6_text(l->net, l->net_bits, p);
    snprintf(l->said, sizeof(l->said), "host bits set below the mask, stored as %s", p);
    l->reason = l->said;
    l->otherwise = true;
}

// In an address list: a line whose first non-blank byte is '#' is a
// comment, and a line whose first word (up to a blank, a tab or a '#')
// holds a ':' is an IPv6 item.  True when the line was decided so.
inline bool _accesslist_decide_word(accesslist_line_t *l) {
    int at = 0;
    while (at < l->len && (l->text[at] == ' ' || l->text[at] == '\t'))
        at++;
    if (at < l->len && l->text[at] == '#') {
        l->kind = _accesslist_line_comment;
        l->entry_len = 0;
        return true;
    }
    // Most lines hold no ':' at all, which the C library's search tells
    // fastest; only the others have their first word read.
    const char *colon =
        at < l->len
            ? static_cast<const char *>(memchr(l->text + at, ':', static_cast<size_t>(l->len - at)))
            : nullptr;
    if (colon == nullptr)
        return false;
    // The word's end; the word holds a ':' when the line's first is before it.
    // The three bytes that end it are at or below '#', which most bytes of
    // an address are not.
    int end = at;
    for (; end < l->len; end++) {
        unsigned char c = static_cast<unsigned char>(l->text[end]);
        if (c <= '#' && (c == ' ' || c == '\t' || c == '#'))
            break;
    }
    if (colon >= l->text + end)
        return false;
    _accesslist_decide_ipv6(l, at, end);
    return true;
}

// The loader's decision about one item of a plain (is_ip 0) or an address
// list (is_ip non-zero).
inline void _accesslist_decide(accesslist_line_t *l, int is_ip) {
    l->kind = _accesslist_line_entry;
    l->entry_len = l->len;
    l->dot = l->slash = l->prefix_len = -1;
    l->first = 0;
    l->count = 1;
    l->reason = nullptr;
    l->otherwise = l->ipv6 = false;
    l->net_bits = 0;
    if (is_ip == 0 || _accesslist_decide_word(l))
        return;
    // The subnet flag is read before trimming; a leading '/' does not count.
    bool subnet = l->len > 1 && memchr(l->text + 1, '/', static_cast<size_t>(l->len - 1));
    while (l->entry_len > 0 && !_accesslist_scan_isdigit(l->text[l->entry_len - 1]))
        l->entry_len--;
    if (l->entry_len == 0) {
        l->kind = _accesslist_line_skipped;
        l->reason = "no digit";
        return;
    }
    if (subnet)
        return _accesslist_decide_subnet(l);
    l->reason = _accesslist_never_matches(l->text, l->entry_len);
}

// The next item and its decision; false at the end of the text.
inline bool _accesslist_next_line(accesslist_cursor_t *c, int is_ip, accesslist_line_t *l) {
    if (!_accesslist_next_item(c, &l->text, &l->len, &l->number))
        return false;
    _accesslist_decide(l, is_ip);
    return true;
}

// Calls fn(const accesslist_line_t &) for every item of `size` bytes of list
// text, in order, decided as the loader decides.
template <class F> void _accesslist_scan_lines(const char *text, size_t size, int is_ip, F fn) {
    accesslist_cursor_t c = _accesslist_cursor(text, size);
    accesslist_line_t l;
    while (_accesslist_next_line(&c, is_ip, &l))
        fn(static_cast<const accesslist_line_t &>(l));
}

#endif // ACCESSLIST_SCAN_H
