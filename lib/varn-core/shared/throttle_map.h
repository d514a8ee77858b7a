// The rules of the throttle map file that outlive any one process: its
// record and size, its name, what makes a file at that name usable, the key
// under which a slot stores its owner's address, and how samples are clamped
// and compared.  Every map file persists them, and the varnmap command, which
// cannot link the library's objects, reads and clears slots by them; so they
// are header-only and inline, and live here once.
#ifndef THROTTLE_MAP_H
#define THROTTLE_MAP_H

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// One slot, and the record of the throttle map file: 32 bytes, native byte
// order, the layout every process on the machine shares and that persists.
struct throttle_t {
    char ip[16];       // owner's address text, NUL-terminated; "" in a free slot
    int32_t wait_time; // seconds each connection of the owner is held this sample
    int32_t block;     // connections of this sample beyond the blocking limit
    int32_t hits;      // connections of the owner counted in sample `sample`
    int32_t sample;    // last sample the owner was counted in (clock >> P, mod 2^32)
};
static_assert(sizeof(throttle_t) == 32, "the map file's slot layout is 32 bytes");

// Slots in a table (also the modulus of the address hash) and bytes in a
// slot array, which is exactly the size of a map file.
enum { _throttle_hash_size = 997, _throttle_table_bytes = 997 * 32 };
static_assert(_throttle_table_bytes == _throttle_hash_size * sizeof(throttle_t),
              "a map file is its slots and nothing else");

// The longest map file name, in characters; a longer one is refused, never
// cut, since a cut name is another file.
enum { _throttle_name_max = 255 };

// A map file's name: the VARN_TMP value, the stem, the context in decimal
// ("%d"), the extension.
#define _THROTTLE_MAP_STEM ".throttle."
#define _THROTTLE_MAP_EXT ".map"

// Formats "%s.throttle.%d.map" into `name`; answers the name's length, which
// is above _throttle_name_max (or negative) when the name is refused.
inline int _throttle_map_name(const char *dir, int context, char name[_throttle_name_max + 1]) {
    return snprintf(name, _throttle_name_max + 1, "%s" _THROTTLE_MAP_STEM "%d" _THROTTLE_MAP_EXT,
                    dir, context);
}

// Whether a length that _throttle_map_name answered is a name's in use.
inline bool _throttle_map_name_fits(int len) {
    return len >= 0 && len <= _throttle_name_max;
}

// Whether `name` is the map file's name of a context under `dir`, exactly
// as _throttle_map_name writes it (no sign, blank or leading zero of its
// own); then *context is that context.  errno is kept.
inline bool _throttle_map_context(const char *dir, const char *name, int *context) {
    size_t dir_len = strlen(dir), stem_len = sizeof(_THROTTLE_MAP_STEM) - 1;
    if (strncmp(name, dir, dir_len) != 0 ||
        strncmp(name + dir_len, _THROTTLE_MAP_STEM, stem_len) != 0)
        return false;
    const char *digits = name + dir_len + stem_len;
    int saved = errno;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(digits, &end, 10);
    bool number = end != digits && errno == 0 && n >= INT_MIN && n <= INT_MAX;
    errno = saved;
    if (!number || strcmp(end, _THROTTLE_MAP_EXT) != 0)
        return false;
    char again[_throttle_name_max + 1];
    int len = _throttle_map_name(dir, static_cast<int>(n), again);
    if (!_throttle_map_name_fits(len) || strcmp(again, name) != 0)
        return false;
    *context = static_cast<int>(n);
    return true;
}

// What the file at a map file's name is, as the library and the command
// judge it.  Someone else's file, a link or a device could be used to read
// or corrupt counts, or to make a writer write where it should not; a
// second hard link would have the table's writes land in another file too.
// So only a regular file owned by the effective user with one link is the
// table's own.  A short one is the table's own too: the library extends it
// with zeros, the command (which never writes a file's size) refuses it.
enum throttle_map_fault_t {
    _throttle_map_usable,  // the table's own file, of at least a table's bytes
    _throttle_map_short,   // the table's own file, of fewer bytes
    _throttle_map_link,    // a symbolic link at the name (the open answered ELOOP)
    _throttle_map_special, // not a regular file, or fstat failed
    _throttle_map_foreign, // owned by a user other than the effective one
    _throttle_map_linked,  // a second hard link
};

// The verdict on a map file and the facts its text names.
struct throttle_map_check_t {
    throttle_map_fault_t fault;
    int err;       // errno of a failed fstat, else 0
    uid_t euid;    // the effective user, who must own the file
    mode_t mode;   // the file's type and mode bits
    uid_t uid;     // the file's owner
    nlink_t links; // the file's hard links
    off_t size;    // the file's bytes
    off_t want;    // the bytes the file must hold; 0 for a table's (31904)
};

// True when the file is not the table's own: nothing of it is used.
inline bool _throttle_map_refused(throttle_map_fault_t fault) {
    return fault != _throttle_map_usable && fault != _throttle_map_short;
}

// The verdict on the open map file `fd`, or on another file of the table
// that must hold `bytes` (the side file of digests below).
inline throttle_map_check_t _throttle_map_check(int fd, off_t bytes = _throttle_table_bytes) {
    throttle_map_check_t c = {_throttle_map_usable, 0, geteuid(), 0, 0, 0, 0, bytes};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        c.fault = _throttle_map_special;
        c.err = errno;
        return c;
    }
    c.mode = st.st_mode;
    c.uid = st.st_uid;
    c.links = st.st_nlink;
    c.size = st.st_size;
    if (!S_ISREG(st.st_mode))
        c.fault = _throttle_map_special;
    else if (st.st_uid != c.euid)
        c.fault = _throttle_map_foreign;
    else if (st.st_nlink != 1)
        c.fault = _throttle_map_linked;
    else if (st.st_size < bytes)
        c.fault = _throttle_map_short;
    return c;
}

// The verdict on a map file whose open without following a link answered
// ELOOP: a symbolic link stands at the name.
inline throttle_map_check_t _throttle_map_check_link(void) {
    return {_throttle_map_link, 0, geteuid(), S_IFLNK, 0, 0, 0, 0};
}

// What the file is, for a file that is not a regular one.
inline const char *_throttle_map_kind(const throttle_map_check_t *c) {
    if (c->fault == _throttle_map_link)
        return "a symbolic link";
    if (S_ISDIR(c->mode))
        return "a directory";
    if (S_ISFIFO(c->mode))
        return "a FIFO";
    if (S_ISCHR(c->mode) || S_ISBLK(c->mode))
        return "a device";
    if (S_ISSOCK(c->mode))
        return "a socket";
    return "of an unknown kind";
}

// Room for a verdict's text: the longest name and the words around it.
enum { _throttle_map_text_size = _throttle_name_max + 128 };

// Writes the verdict on the map file `name` into `text` (cut to `size`
// bytes, NUL-terminated); answers what snprintf answers.  A refused file is
// "NAME is not a regular file owned by uid N", the event log's words, and
// with `why` the reason follows in parentheses ("(owned by uid 65534)");
// a short one is "NAME has N bytes, fewer than 31904".  A usable file has
// no text.
inline int _throttle_map_text(const throttle_map_check_t *c, const char *name, bool why, char *text,
                              size_t size) {
    if (c->fault == _throttle_map_usable)
        return snprintf(text, size, "%s", "");
    if (c->fault == _throttle_map_short)
        return snprintf(
            text, size, "%s has %lld bytes, fewer than %lld", name, static_cast<long long>(c->size),
            static_cast<long long>(c->want > 0 ? c->want : off_t{_throttle_table_bytes}));
    int n = snprintf(text, size, "%s is not a regular file owned by uid %d", name,
                     static_cast<int>(c->euid));
    if (!why || n < 0 || static_cast<size_t>(n) >= size)
        return n;
    int m = 0;
    if (c->fault == _throttle_map_foreign)
        m = snprintf(text + n, size - n, " (owned by uid %lld)", static_cast<long long>(c->uid));
    else if (c->fault == _throttle_map_linked)
        m = snprintf(text + n, size - n, " (%lld hard links)", static_cast<long long>(c->links));
    else if (c->err != 0)
        m = snprintf(text + n, size - n, " (fstat failed - errno = %d)", c->err);
    else
        m = snprintf(text + n, size - n, " (%s)", _throttle_map_kind(c));
    return m < 0 ? m : n + m;
}

// P is a shift count; outside 0..30 it is clamped, so a shift never
// overflows and a sample lasts between 1 second and 34 years.
inline int _throttle_period(int period) {
    if (period < 0)
        return 0;
    return period > 30 ? 30 : period;
}

// Samples are the clock shifted right by P, kept modulo 2^32 in the slot's
// 32-bit field.  Comparing them as serial numbers (the wrapping difference
// read as signed) keeps them ordered across 2^31 and across the year 2038,
// so a slot written before the wrap is still "earlier" after it.
inline int32_t _throttle_sample_diff(int32_t later, int32_t earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// The sample arithmetic of an evaluation, shared with `varnmap explain`,
// which words each step with these same numbers.  P is already clamped
// (_throttle_period); counts are not negative.

// Connections of one sample that pass before the next ones are rejected:
// B x 2^P / 3600, truncated.
inline int64_t _throttle_block_limit(int blocking, int period) {
    return (static_cast<int64_t>(blocking) << period) / 3600;
}

// Seconds of hold time forgiven over `gap` samples: L x gap x 2^P / 3600.
// L (< 2^31) x gap (< 2^31) x 2^P (<= 2^30) needs more than 64 bits; the
// result is clamped to the int64_t range, far above any hold time.
inline int64_t _throttle_decay(int linger, int32_t gap, int period) {
    __int128 decay = static_cast<__int128>(linger) * gap * (int64_t{1} << period) / 3600;
    return decay > INT64_MAX ? INT64_MAX : static_cast<int64_t>(decay);
}

// How far the hourly rate of a sample of `hits` lies above S:
// hits x 3600 / 2^P - S.
inline int64_t _throttle_excess(int64_t hits, int period, int slowdown) {
    return (hits * 3600 >> period) - slowdown;
}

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

// The side file of a map file, "%s.throttle.%d.keys" beside it: for each
// slot, the text whose digest last took the slot over, so that a listing
// can show the address or prefix that owns a digest.  It is a convenience,
// never a source of counts: its entries are written under the table's lock
// when a digested key takes a slot over (a text of 64 characters or more
// is not written), and a reader trusts an entry only when the digest of its
// text, within the entry's bounds, is the slot's key, so a torn, stale or
// forged entry only leaves the digest shown.  The map file's format does
// not depend on it; the file passes the map file's checks, for its own size.
struct throttle_key_text_t {
    char key[16];  // the digest (_throttle_key) the text was stored for
    char text[64]; // the text, NUL-terminated
};
static_assert(sizeof(throttle_key_text_t) == 80, "a side file entry is 80 bytes");
enum { _throttle_keys_bytes = _throttle_hash_size * 80 };
#define _THROTTLE_KEYS_EXT ".keys"

// Formats "%s.throttle.%d.keys" into `name`; answers what snprintf answers.
inline int _throttle_keys_name(const char *dir, int context, char name[_throttle_name_max + 1]) {
    return snprintf(name, _throttle_name_max + 1, "%s" _THROTTLE_MAP_STEM "%d" _THROTTLE_KEYS_EXT,
                    dir, context);
}

// True when `entry` holds the text whose digest is the slot key `slot_ip`
// (16 bytes); then `text` gets that text.
inline bool _throttle_key_text(const throttle_key_text_t *entry, const char slot_ip[16],
                               char text[64]) {
    if (slot_ip[0] != '#' || memchr(slot_ip, '\0', 16) == nullptr)
        return false;
    const char *nul = static_cast<const char *>(memchr(entry->text, '\0', sizeof(entry->text)));
    if (nul == nullptr)
        return false;
    size_t len = static_cast<size_t>(nul - entry->text);
    char key[16];
    _throttle_key(entry->text, len, key);
    if (len < 16 || memcmp(key, slot_ip, 16) != 0)
        return false;
    memcpy(text, entry->text, len + 1);
    return true;
}

#endif // THROTTLE_MAP_H
