// The text under which a throttle client is counted once IPv6 prefix
// counting is on (VARN_THROTTLE_IPV6_PREFIX, or V=N in the argument): an
// IPv6 client under its /N prefix, an IPv4-mapped one under its IPv4
// address, whatever its spelling.  The callouts count by it and the varnmap
// command finds a client's slot by it, so it is header-only and inline and
// lives here once.  Without prefix counting every client is counted under
// its text as given, and nothing here runs.
//
// The counted text of an IPv6 prefix is the RFC 5952 form of the masked
// address (lower-case hexadecimal without leading zeros, the longest run of
// two or more zero groups, the first of equal runs, written "::") followed
// by "/N"; at N = 128 the address alone.  A mapped client (::ffff:0:0/96,
// in any spelling) is its dotted IPv4 address.  A text that is not an IPv6
// address in inet_pton's grammar (no ':', a zone, a blank) is counted as
// it is.  Like the slot key rule, the counted text is persisted in every
// map file and Redis key: changing it orphans every prefix's counts.
#ifndef THROTTLE_PREFIX_H
#define THROTTLE_PREFIX_H

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Room for a counted text and its NUL: the longest, 8 groups of 4 digits,
// 7 colons and "/127", is 43 characters.
enum { _throttle_counted_size = 48 };
// The longest text that can be an IPv6 address (INET6_ADDRSTRLEN - 1);
// a longer one is counted as it is without being parsed.
enum { _throttle_ipv6_text_max = 45 };

// The 16-bit group `g` in lower-case hexadecimal without leading zeros
// (one to four digits) at `out`; answers the digits written.  By hand, as
// the decimal writer below: printf would cost more than the whole callout.
inline size_t _throttle_hex_group(unsigned g, char *out) {
    static const char digits[] = "0123456789abcdef";
    size_t n = g >= 0x1000 ? 4 : g >= 0x100 ? 3 : g >= 0x10 ? 2 : 1;
    for (size_t i = n; i > 0; i--, g >>= 4)
        out[i - 1] = digits[g & 15];
    return n;
}

// `v` (0 to 255) in decimal at `out`; answers the digits written.
inline size_t _throttle_decimal(unsigned v, char *out) {
    size_t n = v >= 100 ? 3 : v >= 10 ? 2 : 1;
    for (size_t i = n; i > 0; i--, v /= 10)
        out[i - 1] = static_cast<char>('0' + v % 10);
    return n;
}

// The RFC 5952 text of the 16 bytes at `a` into `out`; answers its length.
inline size_t _throttle_ipv6_text(const unsigned char a[16], char out[_throttle_counted_size]) {
    unsigned groups[8];
    for (int i = 0; i < 8; i++)
        groups[i] = static_cast<unsigned>(a[2 * i]) << 8 | a[2 * i + 1];
    // The longest run of zero groups, two or more, the first of equal ones.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0)
            j++;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    size_t n = 0;
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            out[n++] = ':';
            out[n++] = ':';
            i += best_len - 1;
            continue;
        }
        if (n > 0 && out[n - 1] != ':')
            out[n++] = ':';
        n += _throttle_hex_group(groups[i], out + n);
    }
    out[n] = '\0';
    return n;
}

// The counted text of the `len` bytes at `ip` under a prefix of `bits`
// (1 to 128) into `out`, NUL-terminated; answers its length, or 0 when the
// text is not an IPv6 address and is counted as it is.
inline size_t _throttle_prefix_text(const char *ip, size_t len, int bits,
                                    char out[_throttle_counted_size]) {
    if (len > _throttle_ipv6_text_max || bits < 1 || bits > 128 || memchr(ip, ':', len) == nullptr)
        return 0;
    char text[_throttle_ipv6_text_max + 1];
    memcpy(text, ip, len);
    text[len] = '\0';
    unsigned char a[16];
    if (inet_pton(AF_INET6, text, a) != 1)
        return 0;
    // A mapped client: its IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a, mapped, sizeof(mapped)) == 0) {
        size_t n = 0;
        for (int i = 12; i < 16; i++) {
            n += _throttle_decimal(a[i], out + n);
            out[n++] = '.';
        }
        out[n - 1] = '\0';
        return n - 1;
    }
    // Host bits cleared below the prefix.
    for (int i = 0; i < 16; i++) {
        int keep = bits - 8 * i;
        if (keep <= 0)
            a[i] = 0;
        else if (keep < 8)
            a[i] &= static_cast<unsigned char>(0xff00u >> keep);
    }
    size_t n = _throttle_ipv6_text(a, out);
    if (bits < 128) {
        out[n++] = '/';
        n += _throttle_decimal(static_cast<unsigned>(bits), out + n);
        out[n] = '\0';
    }
    return n;
}

#endif // THROTTLE_PREFIX_H
