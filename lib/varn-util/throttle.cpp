// Connection throttling: the callouts, their argument parser, the trace
// facility, slot evaluation, the throttle clock and the hold.
//
// A callout copies its argument onto its own stack, parses it into a probe,
// gets the table of its context held (throttle_table.cpp), evaluates one slot
// with _throttle_lookup, releases the table and only then traces, logs and
// holds, so no table lock is ever held across a log call or a hold.
//
// Slots are written only while the caller holds the table's lock.  The trace
// switch and the simulated clock are atomics read without a lock; the
// simulated clock advances under _throttle_fake_mutex (throttle_simul.cpp).
// Nothing here allocates; the callout path allocates only when a context is
// used for the first time.
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "throttle_private.h"
#include "varn_host.h"
#include "varnmap.h"

// ---- parameters and their defaults ----

static const char *const _arg_separator = ";";
static const int _default_period = 7;
static const int _default_slowdown_threshold = -1;
static const int _default_blocking_threshold = -1;
static const int _default_linger = -1;
static const int _default_rate = 0;

// Room for the argument copy: 255 bytes and a NUL.
enum { _throttle_buffer_size = 256, _throttle_errmsg_size = 1024 };

std::atomic<int> _throttle_debug_on{0};

// ---- simulated clock, advanced by throttle_simul ----

std::atomic<int> _throttle_fake{0};
std::atomic<int> _throttle_fake_time{0};
std::atomic<int> _throttle_fake_subtime{0};
std::atomic<int> _throttle_fake_incoming_rate{1};
pthread_mutex_t _throttle_fake_mutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<int64_t (*)(void)> _throttle_clock{nullptr};

// ---- trace ----

// The kernel's thread id, the number that ps -L and top -H show; a
// pthread_t is an address on this platform and says nothing to an operator.
static int _throttle_tid(void) {
    return static_cast<int>(syscall(SYS_gettid));
}

void _throttle_debug(const char *msg, ...) {
    if (_throttle_debug_on.load(std::memory_order_relaxed) == 0)
        return;
    char errmsg[_throttle_errmsg_size];
    int len = snprintf(errmsg, sizeof(errmsg), "throttle p=%d t=%d ", static_cast<int>(getpid()),
                       _throttle_tid());
    if (len < 0)
        return;
    va_list ap;
    va_start(ap, msg);
    int more = vsnprintf(errmsg + len, sizeof(errmsg) - static_cast<size_t>(len), msg, ap);
    va_end(ap);
    if (more < 0)
        more = 0;
    // vsnprintf reports the length it wanted; the line is what fitted.
    len += more;
    if (len > _throttle_errmsg_size - 1)
        len = _throttle_errmsg_size - 1;
    KELDlog(errmsg, len, 1);
}

// The callers on the evaluation path test the switch first, so that while
// tracing is off they do not even pay for a variadic call.
static inline bool _throttle_tracing(void) {
    return _throttle_debug_on.load(std::memory_order_relaxed) != 0;
}

// ---- arithmetic helpers ----

static int32_t _throttle_clamp32(int64_t v) {
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Samples are the clock shifted right by P, kept modulo 2^32 in the slot's
// 32-bit field.  Comparing them as serial numbers (the wrapping difference
// read as signed) keeps them ordered across 2^31 and across the year 2038,
// so a slot written before the wrap is still "earlier" after it.
static int32_t _throttle_sample_diff(int32_t later, int32_t earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// P is a shift count; outside 0..30 it is clamped, so a shift never
// overflows and a sample lasts between 1 second and 34 years.
static int _throttle_period(int period) {
    if (period < 0)
        return 0;
    return period > 30 ? 30 : period;
}

// ---- hash and slot key ----

int _throttle_hash(const char *str, int len) {
    uint32_t h = 0;
    for (int i = 0; i < len; i++) {
        int byte = static_cast<signed char>(str[i]);
        h = (h << 5) + static_cast<uint32_t>(byte) + (h >> 27);
    }
    return static_cast<int>(h % _throttle_hash_size);
}

// A long address (16 characters or more, e.g. most IPv6 texts) is stored as
// '#' followed by 14 base-64 digits ("A-Za-z0-9+/", least significant digit
// first): 11 digits of the 64-bit FNV-1a hash of the whole text (offset basis
// 0xcbf29ce484222325, prime 0x100000001b3, bytes taken unsigned), then 3
// digits of the text's length.  No address text starts with '#', so a key
// never equals a short address.  The rule is persisted in every map file:
// changing it orphans every long address's slot.
void _throttle_key(const char *ip, size_t len, char key[16]) {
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

// ---- clock and hold ----

// Seconds since the epoch in 64 bits, so the clock goes on past 2038.
int64_t _throttle_time(void) {
    if (_throttle_fake.load(std::memory_order_relaxed) != 0)
        return _throttle_fake_time.load(std::memory_order_relaxed);
    int64_t (*clock)(void) = _throttle_clock.load(std::memory_order_acquire);
    if (clock != nullptr)
        return clock();
    return static_cast<int64_t>(time(nullptr));
}

static void _throttle_pause_ms(int ms) {
    poll(nullptr, 0, ms);
}

void _throttle_sleep(int wait_time) {
    if (wait_time <= 0)
        return;
    if (wait_time > _throttle_max_hold)
        wait_time = _throttle_max_hold;
    if (_throttle_fake.load(std::memory_order_relaxed) == 0) {
        // One wait; a signal ends it early and it is not resumed.
        _throttle_pause_ms(wait_time * 1000);
        return;
    }
    // Simulated: only advances of the simulated clock end the hold.
    int64_t release_time = static_cast<int64_t>(_throttle_fake_time.load()) + wait_time;
    int release_subtime = _throttle_fake_subtime.load();
    while (_throttle_fake_time.load() < release_time)
        _throttle_pause_ms(20);
    while (_throttle_fake_subtime.load() < release_subtime &&
           _throttle_fake_time.load() <= release_time)
        _throttle_pause_ms(20);
}

// ---- slot evaluation (the caller holds the table's lock) ----

// Case A: the slot belongs to another address (or is free).  Answers 1 when
// that owner is still active and the slot is left as it is.
static int _throttle_take_over(throttle_t *slot, const throttle_probe_t *probe, const char *key) {
    int32_t now = probe->current_time_sample;
    if (slot->wait_time > 0 || (slot->hits > 0 && slot->sample == now))
        return 1;
    memcpy(slot->ip, key, strlen(key) + 1);
    slot->wait_time = 0;
    slot->hits = 1;
    slot->block = 0;
    slot->sample = now;
    _throttle_debug("%s: %d: new IP address for this slot", probe->ip, now);
    return 0;
}

// Case B: the same address within its sample (or a clock that went back).
static void _throttle_count(throttle_t *slot, const throttle_probe_t *probe, int period) {
    int32_t now = probe->current_time_sample;
    int64_t hits = slot->hits < 0 ? 0 : slot->hits;
    slot->hits = _throttle_clamp32(hits + 1);
    if (_throttle_tracing())
        _throttle_debug("%s: %d: %d hits in current sample", probe->ip, now, slot->hits);
    if (probe->blocking_threshold > 0) {
        int64_t limit = (static_cast<int64_t>(probe->blocking_threshold) << period) / 3600;
        slot->block = _throttle_clamp32(slot->hits - limit);
        _throttle_debug("%s: %d: blocking status = %d", probe->ip, now, slot->block);
    }
    slot->sample = now;
}

// Case C: the first connection of the address in a later sample: decay the
// hold time over the gap, then grow it from the last sample's hourly rate.
static void _throttle_new_sample(throttle_t *slot, const throttle_probe_t *probe, int period,
                                 int32_t gap) {
    int32_t now = probe->current_time_sample;
    _throttle_debug("%s: %d: %d hits in previous sample", probe->ip, now, slot->hits);
    int64_t wait = slot->wait_time < 0 ? 0 : slot->wait_time;
    if (probe->linger >= 0) {
        // L (< 2^31) x gap (< 2^31) x 2^P (<= 2^30) needs more than 64 bits.
        __int128 decay = static_cast<__int128>(probe->linger) * gap * (int64_t{1} << period) / 3600;
        wait = decay >= wait ? 0 : wait - static_cast<int64_t>(decay);
    } else {
        wait = 0;
    }
    if (probe->rate > 0) {
        int64_t hits = slot->hits < 0 ? 0 : slot->hits;
        int64_t excess = (hits * 3600 >> period) - probe->slowdown_threshold;
        if (excess > 0)
            wait += excess / probe->rate;
    }
    slot->wait_time = _throttle_clamp32(wait);
    slot->block = 0;
    slot->hits = 1;
    _throttle_debug("%s: %d: updating counters - wait time = %d", probe->ip, now, slot->wait_time);
    slot->sample = now;
}

// True when the 16-byte field holds exactly `key` and its NUL.
static inline bool _throttle_same_key(const char *field, const char *key) {
    for (int i = 0; i < 16; i++) {
        if (field[i] != key[i])
            return false;
        if (key[i] == '\0')
            return true;
    }
    return false;
}

int _throttle_update(throttle_t *throttle, throttle_probe_t *probe) {
    size_t len = strlen(probe->ip);
    char key[16];
    _throttle_key(probe->ip, len, key);
    // The stored text may come from a damaged file: compare within the field.
    if (!_throttle_same_key(throttle->ip, key))
        return _throttle_take_over(throttle, probe, key);
    int period = _throttle_period(probe->period);
    int32_t gap = _throttle_sample_diff(probe->current_time_sample, throttle->sample);
    if (gap <= 0)
        _throttle_count(throttle, probe, period);
    else
        _throttle_new_sample(throttle, probe, period, gap);
    return 0;
}

int _throttle_lookup(throttle_table_t *table, throttle_probe_t *probe) {
    size_t len = strlen(probe->ip);
    throttle_t *slot = &table->map[_throttle_hash(probe->ip, static_cast<int>(len))];
    int64_t current_time = _throttle_time();
    int period = _throttle_period(probe->period);
    probe->current_time_sample =
        static_cast<int32_t>(static_cast<uint64_t>(current_time >> period));
    if (_throttle_tracing()) {
        _throttle_debug("%s: %d starting evaluation - current time = %lld", probe->ip,
                        probe->current_time_sample, static_cast<long long>(current_time));
        // The stored text is traced within its field: a damaged file may lack the NUL.
        _throttle_debug("%.*s: wait time = %d, current hits = %d, last recorded = %d",
                        static_cast<int>(sizeof(slot->ip)), slot->ip, slot->wait_time, slot->hits,
                        slot->sample);
    }
    if (_throttle_update(slot, probe) != 0)
        return 0;
    if (slot->block > 0)
        return -1;
    if (slot->wait_time <= 0)
        return 0;
    return slot->wait_time > _throttle_max_hold ? _throttle_max_hold : slot->wait_time;
}

// ---- argument parsing ----

// atoi's reading (leading white space, a sign, digits), saturating at the
// int range instead of overflowing.
static int _throttle_number(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > int64_t{INT_MAX} + 1)
            v = int64_t{INT_MAX} + 1;
    }
    v = negative ? -v : v;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Applies one parameter token: letter, one skipped character, a number.
static void _throttle_apply(throttle_probe_t *probe, int *context, const char *token) {
    // A one-character token has no value text: it sets 0.
    int value = token[1] == '\0' ? 0 : _throttle_number(token + 2);
    switch (token[0]) {
    case 'P':
        probe->period = value;
        break;
    case 'S':
        probe->slowdown_threshold = value;
        break;
    case 'B':
        probe->blocking_threshold = value;
        break;
    case 'L':
        probe->linger = value;
        break;
    case 'R':
        probe->rate = value;
        break;
    case 'C':
        *context = value;
        break;
    default:
        _throttle_debug("%s: invalid parameter %c", probe->ip, token[0]);
        break;
    }
}

// The next token at *ptr, NUL-terminated in place, or null at the end: a
// re-entrant tokeniser over the one separator character, reading as
// strtok_r does (runs of separators count as one, none at either end), at
// a fraction of strtok_r's cost on the callout path.
static char *_throttle_token(char **ptr) {
    const char sep = _arg_separator[0];
    char *p = *ptr;
    while (*p == sep)
        p++;
    if (*p == '\0') {
        *ptr = p;
        return nullptr;
    }
    char *token = p;
    while (*p != '\0' && *p != sep)
        p++;
    if (*p == sep)
        *p++ = '\0';
    *ptr = p;
    return token;
}

// Splits `buffer` into the address and parameter tokens; false when there
// is no address at all.
static bool _throttle_parse(char *buffer, throttle_probe_t *probe, int *context) {
    probe->slowdown_threshold = _default_slowdown_threshold;
    probe->blocking_threshold = _default_blocking_threshold;
    probe->period = _default_period;
    probe->rate = _default_rate;
    probe->linger = _default_linger;
    probe->current_time_sample = 0;
    *context = -1;
    char *ptr = buffer;
    probe->ip = _throttle_token(&ptr);
    if (probe->ip == nullptr)
        return false;
    for (char *param = _throttle_token(&ptr); param != nullptr; param = _throttle_token(&ptr))
        _throttle_apply(probe, context, param);
    return true;
}

// ---- the callouts ----

static int _throttle_act(const char *ip, int wait_time, char *res, int *res_len) {
    if (wait_time < 0) {
        memcpy(res, "$$N", 4);
        *res_len = 3;
        _throttle_debug("%s: Rejecting connection", ip);
        qelog(nullptr, 6, "throttle(%s): Rejecting connection", ip);
        return -1;
    }
    if (wait_time > 0) {
        _throttle_debug("%s: Holding connection for %d second(s)", ip, wait_time);
        qelog(nullptr, 6, "throttle(%s): Holding connection for %d second(s)", ip, wait_time);
        _throttle_sleep(wait_time);
        return 0;
    }
    _throttle_debug("%s: accepting connection with no wait", ip);
    return 0;
}

static int _throttle_internal(const char *arg, const int *arg_len, char *res, int *res_len,
                              int share) {
    if (arg == nullptr || arg_len == nullptr)
        return 0;
    int len = *arg_len;
    if (len <= 0)
        return 0;
    // A longer argument is accepted unevaluated: cutting it could silently
    // drop or change a parameter.
    if (len >= _throttle_buffer_size) {
        _throttle_debug("argument of %d bytes is too long - not evaluated", len);
        return 0;
    }
    // A NUL byte ends the text early; a plain loop beats the inlined block
    // copy that the compiler picks for a bounded memcpy at these lengths.
    char buffer[_throttle_buffer_size];
    int n = 0;
    for (; n < len && arg[n] != '\0'; n++)
        buffer[n] = arg[n];
    buffer[n] = '\0';

    throttle_probe_t probe;
    int context;
    if (!_throttle_parse(buffer, &probe, &context))
        return 0;
    if (_throttle_tracing())
        _throttle_debug("%s: L=%d, P=%d, R=%d, S=%d, B=%d", probe.ip, probe.linger, probe.period,
                        probe.rate, probe.slowdown_threshold, probe.blocking_threshold);

    throttle_table_t *table = _throttle_get_table(context, share);
    if (table == nullptr)
        return 0;
    int wait_time = _throttle_lookup(table, &probe);
    _throttle_release_table(table, share);
    if (wait_time < 0 && (res == nullptr || res_len == nullptr))
        return 0;
    return _throttle_act(probe.ip, wait_time, res, res_len);
}

extern "C" {

VARNMAP_EXPORT int vnthrottle_internal(const char *arg, const int *arg_len, char *res, int *res_len,
                                       int share) {
    try {
        return _throttle_internal(arg, arg_len, res, res_len, share);
    } catch (...) {
        return 0;
    }
}

VARNMAP_EXPORT int vnthrottle(const char *arg, const int *arg_len, char *res, int *res_len) {
    return vnthrottle_internal(arg, arg_len, res, res_len, 1);
}

VARNMAP_EXPORT int vnthrottle_private(const char *arg, const int *arg_len, char *res,
                                      int *res_len) {
    return vnthrottle_internal(arg, arg_len, res, res_len, 0);
}

VARNMAP_EXPORT int vnthrottle_debug(const char *arg, const int *arg_len, char *res, int *res_len) {
    _throttle_debug_on.store(1, std::memory_order_relaxed);
    return vnthrottle_internal(arg, arg_len, res, res_len, 1);
}

VARNMAP_EXPORT int vnthrottle_private_debug(const char *arg, const int *arg_len, char *res,
                                            int *res_len) {
    _throttle_debug_on.store(1, std::memory_order_relaxed);
    return vnthrottle_internal(arg, arg_len, res, res_len, 0);
}

} // extern "C"
