// The key under which a slot stores its owner's address.  Header-only, so
// that the varnmap command, which cannot link the library's objects, reads
// and clears slots by the very rule the library writes them with.
#ifndef THROTTLE_KEY_H
#define THROTTLE_KEY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// A long address (16 characters or more, e.g. most IPv6 texts) is stored as
// '#' followed by 14 base-64 digits ("A-Za-z0-9+/", least significant digit
// first): 11 digits of the 64-bit FNV-1a hash of the whole text (offset basis
// 0xcbf29ce484222325, prime 0x100000001b3, bytes taken unsigned), then 3
// digits of the text's length.  Nothing checks an address's form, but the
// host's client addresses are IP texts, which never start with '#', so a key
// does not meet a short address in practice.  The rule is persisted in
// every map file: changing it orphans every long address's slot.
inline void _throttle_key(const char *ip, size_t len, char key[16]) {
    if (len < 16) {
        memcpy(key, ip, len);
        key[len] = '\0';
        return;
    }
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < len; i++) {
        h ^= static_cast<unsigned char>(ip[i]);
        h *= 0x100000001b3ULL;
    }
    key[0] = '#';
    for (int i = 1; i <= 11; i++, h >>= 6)
        key[i] = digits[h & 63];
    uint64_t n = len;
    for (int i = 12; i <= 14; i++, n >>= 6)
        key[i] = digits[n & 63];
    key[15] = '\0';
}

#endif // THROTTLE_KEY_H
