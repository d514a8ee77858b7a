// The Redis table's set-up, for the library and for the varnmap command,
// which cannot link the library's objects and must reach the server exactly
// as the callouts do; so it is header-only and inline, and lives here once.
//
// Three rules, each decided here and nowhere else (docs/throttle_redis.md):
//  1. The options: VARN_THROTTLE_REDIS (set and not empty, or Redis is not
//     used; the companion parses the address), VARN_THROTTLE_REDIS_USER,
//     VARN_THROTTLE_REDIS_PASSWORD_FILE, and the numbers
//     VARN_THROTTLE_REDIS_CONNECT_TIMEOUT and VARN_THROTTLE_REDIS_TIMEOUT
//     (1 to 10000 ms, default 50) and VARN_THROTTLE_REDIS_TTL (1 to INT_MAX
//     seconds, default 86400), read by _throttle_tailor_int.
//  2. The password file: its first line (up to a newline, carriage return
//     or NUL byte), 1 to 512 bytes.  The password is never put into a
//     message; the read buffer is wiped before the reader returns, and the
//     caller wipes its copy when it is done with it.
//  3. The companion libvarnmap-redis.so.1: VARN_THROTTLE_REDIS_LIBRARY when
//     set; else the file of that name beside libvarnmap.so; else the
//     dynamic loader's search.
#ifndef THROTTLE_REDIS_SETUP_H
#define THROTTLE_REDIS_SETUP_H

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "throttle_tailor.h"
#include "varn_host.h"

enum {
    _throttle_redis_default_connect_ms = 50,
    _throttle_redis_default_command_ms = 50,
    _throttle_redis_default_life = 86400, // seconds
    _throttle_redis_max_timeout_ms = 10000,
    _throttle_redis_password_max = 512, // bytes of the password file's first line
};

#define _THROTTLE_REDIS_SONAME "libvarnmap-redis.so.1"

// The tailor's Redis options; the strings belong to the host's tailor.
struct throttle_redis_options_t {
    const char *address;       // VARN_THROTTLE_REDIS, never null or empty here
    const char *user;          // VARN_THROTTLE_REDIS_USER, or null
    const char *password_file; // VARN_THROTTLE_REDIS_PASSWORD_FILE, or null
    int connect_timeout_ms;    // connecting and authenticating, milliseconds
    int command_timeout_ms;    // each later round trip, milliseconds
    int life;                  // seconds a key whose counts still add hold time is kept
};

// Whether each numeric option's warning was written (once per process and
// option); one per reader, static.
struct throttle_redis_told_t {
    std::atomic<int> connect{0}, command{0}, life{0};
};

// Reads the options into *o; false, with *o untouched, when
// VARN_THROTTLE_REDIS is unset or empty.  A null `told` tells nothing (a
// caller that only asks whether Redis is configured).  Any thread may call.
inline bool _throttle_redis_read_options(throttle_redis_options_t *o, throttle_redis_told_t *told) {
    const char *address = varn_read_tailor("VARN_THROTTLE_REDIS");
    if (address == nullptr || *address == '\0')
        return false;
    o->address = address;
    o->user = varn_read_tailor("VARN_THROTTLE_REDIS_USER");
    o->password_file = varn_read_tailor("VARN_THROTTLE_REDIS_PASSWORD_FILE");
    o->connect_timeout_ms = _throttle_tailor_int(
        "VARN_THROTTLE_REDIS_CONNECT_TIMEOUT", 1, _throttle_redis_max_timeout_ms,
        _throttle_redis_default_connect_ms, told != nullptr ? &told->connect : nullptr);
    o->command_timeout_ms = _throttle_tailor_int(
        "VARN_THROTTLE_REDIS_TIMEOUT", 1, _throttle_redis_max_timeout_ms,
        _throttle_redis_default_command_ms, told != nullptr ? &told->command : nullptr);
    o->life =
        _throttle_tailor_int("VARN_THROTTLE_REDIS_TTL", 1, INT_MAX, _throttle_redis_default_life,
                             told != nullptr ? &told->life : nullptr);
    return true;
}

// Reads the first line of the password file at `path` into `out` (room for
// _throttle_redis_password_max + 1 bytes), NUL-terminated.  False with *why
// set (a static text, never the password), `out` then untouched.
inline bool _throttle_redis_read_password(const char *path, char *out, const char **why) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    // One byte beyond the longest password and its newline tells a line
    // that is too long from one that fits.
    char buf[_throttle_redis_password_max + 2];
    ssize_t n = read(fd, buf, sizeof(buf));
    int err = errno;
    close(fd);
    if (n < 0) {
        *why = strerror(err);
        return false;
    }
    size_t len = 0;
    while (len < static_cast<size_t>(n) && buf[len] != '\n' && buf[len] != '\r' && buf[len] != '\0')
        len++;
    bool ok = len > 0 && len <= _throttle_redis_password_max;
    if (ok) {
        memcpy(out, buf, len);
        out[len] = '\0';
    }
    memset(buf, 0, sizeof(buf));
    if (!ok)
        *why = len == 0 ? "its first line is empty" : "its first line is longer than 512 bytes";
    return ok;
}

// Opens the companion by rule 3.  `inside` is an address inside the loaded
// libvarnmap.so (a routine of it), or null when there is none: then only
// the named file or the loader's search is tried.  Null with *why set to
// dlerror's text (or null when it has none) when it cannot be loaded.
inline void *_throttle_redis_open_companion(const void *inside, const char **why) {
    const char *named = varn_read_tailor("VARN_THROTTLE_REDIS_LIBRARY");
    const char *path = named != nullptr ? named : _THROTTLE_REDIS_SONAME;
    char beside[PATH_MAX];
    Dl_info info;
    if (named == nullptr && inside != nullptr && dladdr(inside, &info) != 0 &&
        info.dli_fname != nullptr) {
        const char *slash = strrchr(info.dli_fname, '/');
        int dir = slash == nullptr ? -1 : static_cast<int>(slash - info.dli_fname);
        if (dir >= 0 &&
            snprintf(beside, sizeof(beside), "%.*s/%s", dir, info.dli_fname,
                     _THROTTLE_REDIS_SONAME) < static_cast<int>(sizeof(beside)) &&
            access(beside, R_OK) == 0)
            path = beside;
    }
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    *why = h == nullptr ? dlerror() : nullptr;
    return h;
}

#endif
