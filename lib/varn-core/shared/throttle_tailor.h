// The one reading of a numeric tailor option, for the library and for the
// varnmap command, which cannot link the library's objects and must read
// VARN_THROTTLE_MAX_HOLD exactly as the callouts do; so it is header-only and
// inline, and lives here once.  Every numeric option goes through
// _throttle_tailor_int: what a value means is decided here and nowhere else
// (docs/throttle.md, "Numeric options").
//
// The reading: the value is decimal digits and nothing else (no blank, sign,
// or unit) from the option's MIN to MAX.  Unset or empty, the option's
// default applies silently; anything else falls back to the default and is
// told once per process and option in the warning log:
//   throttle: NAME=VALUE is not a whole number from MIN to MAX; DEFAULT is used
// The value is never copied; at most 40 of its bytes go into the line.
#ifndef THROTTLE_TAILOR_H
#define THROTTLE_TAILOR_H

#include <limits.h>
#include <stdint.h>

#include <atomic>

#include "varn_host.h"

// The longest hold, in seconds: its count of milliseconds still fits the int
// timeout of poll().  Longer hold times are cut to it; it is also the top of
// VARN_THROTTLE_MAX_HOLD.
enum { _throttle_max_hold = INT_MAX / 1000 };
// The default of VARN_THROTTLE_MAX_HOLD, the ceiling of a hold that a callout
// carries out, in seconds: an hour, far above any useful hold (a client gives
// up on a silent server after minutes), so a damaged slot or extreme
// parameters cannot hold a connection for days.
enum { _throttle_default_max_hold = 3600 };

// The most tables (records) one process keeps by default, and the top of
// its tailor option VARN_THROTTLE_TABLES.
enum { _throttle_default_tables = 256, _throttle_max_tables = 65536 };

// The tailor option `name` read as above, with 0 <= min <= max.  `told`
// remembers that the option's warning was written; null leaves the telling
// to the library's own reading (the command predicts what the library does
// and must not say it twice).  Any thread may call.
inline int _throttle_tailor_int(const char *name, int min, int max, int fallback,
                                std::atomic<int> *told) {
    const char *value = varn_read_tailor(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    // The loop stops once n passes max, so n never overflows: at most
    // max * 10 + 9.
    int64_t n = 0;
    const char *p = value;
    for (; *p >= '0' && *p <= '9' && n <= max; p++)
        n = n * 10 + (*p - '0');
    if (*p == '\0' && n >= min && n <= max)
        return static_cast<int>(n);
    if (told != nullptr && told->exchange(1) == 0 && (vnlog_level & VARN_LOG_WARNING_BIT) != 0)
        vnlog_warning("throttle: %s=%.40s is not a whole number from %d to %d; %d is used", name,
                      value, min, max, fallback);
    return fallback;
}

#endif
