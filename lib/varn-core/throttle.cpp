// Connection throttling: the callouts, their argument parser, slot
// evaluation, the throttle clock and the hold.
//
// A callout decides, then acts.  _throttle_decide parses the argument where
// it lies, copying and hashing only the address in the same pass that finds
// its end, fills a probe, gets the table of its context held
// (throttle_table.cpp), evaluates one slot and releases the table;
// _throttle_act then logs and holds, so no table lock is ever held across a
// log call or a hold.
//
// What is decided is told to an observer as events (throttle_events.h): the
// caller's, or the trace writer while the trace is on, or no one, and then
// no event is built.  The evaluation's events come while the table's lock
// is held, as its trace lines always have: an observer must not call the
// throttle.  The words of the trace are the writer's alone
// (throttle_trace.cpp).
//
// Slots are written only while the caller holds the table's lock.  The trace
// switch and the process's clock pointer are atomics read without a lock.
// Nothing here allocates; the callout path allocates only when a context is
// used for the first time.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "throttle_bucket_ops.h"
#include "throttle_callout.h"
#include "throttle_prefix.h"
#include "varn_core.h"
#include "varn_host.h"
#include "varnmap.h"
#include "varnmap_limits.h"

// ---- parameters and their defaults ----

static const char *const _arg_separator = ";";
static const int _default_period = 7;
static const int _default_slowdown_threshold = -1;
static const int _default_blocking_threshold = -1;
static const int _default_linger = -1;
static const int _default_rate = 0;

// Room for the argument copy: _throttle_arg_max bytes and a NUL.
enum { _throttle_buffer_size = _throttle_arg_max + 1 };

// The process's clock: null while it is the real one, so that no object
// needs constructing before the first callout.
std::atomic<throttle_clock *> _throttle_clock{nullptr};

// The observer of a request that was given none: the trace writer while
// the trace is on, else none.  The evaluation path tests the observer
// before it builds an event, so while tracing is off it builds none.
static inline throttle_observer *_throttle_observer_or_trace(throttle_observer *given) {
    if (given != nullptr)
        return given;
    return _throttle_debug_on.load(std::memory_order_relaxed) != 0 ? _throttle_trace_writer()
                                                                   : nullptr;
}

// ---- arithmetic helpers ----

static int32_t _throttle_clamp32(int64_t v) {
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// ---- hash and slot key ----

// One byte of the address hash, taken as a signed char.  The parser hashes
// the address in the same pass that finds its end; both it and
// _throttle_hash go through this step, so they cannot disagree.
static inline uint32_t _throttle_hash_step(uint32_t h, char c) {
    int byte = static_cast<signed char>(c);
    return (h << 5) + static_cast<uint32_t>(byte) + (h >> 27);
}

int _throttle_hash(const char *str, int len) {
    uint32_t h = 0;
    for (int i = 0; i < len; i++)
        h = _throttle_hash_step(h, str[i]);
    return static_cast<int>(h % _throttle_hash_size);
}

// _throttle_same_key, the test of a slot's owner: throttle_buckets.h.

// ---- clock and hold ----

// The real clock, called directly (no virtual call) while the pointer is null.
static throttle_real_clock _throttle_real;

// The process's clock in seconds since the epoch.  Inline on the evaluation
// path; _throttle_time is its linkable form.
static inline int64_t _throttle_now(void) {
    throttle_clock *clock = _throttle_clock.load(std::memory_order_acquire);
    if (clock == nullptr)
        return _throttle_real.throttle_real_clock::now();
    return clock->now();
}

// The clock handed to the Redis table: the simulated or injected clock while
// one is on, so that runs on it stay reproducible; else -1, the server's.
static inline int64_t _throttle_redis_clock(void) {
    throttle_clock *clock = _throttle_clock.load(std::memory_order_acquire);
    return clock == nullptr ? -1 : clock->now();
}

int64_t _throttle_time(void) {
    return _throttle_now();
}

void _throttle_clock_use(throttle_clock *clock) {
    _throttle_clock.store(clock, std::memory_order_release);
}

// The hold, on the process's clock, cut to the hold ceiling.  The real hold
// is one poll() that a handled signal ends (throttle_clock.h); a simulated
// one (throttle_simul.cpp) ends when the simulated clock reaches its release
// point or after the same wait in real time.
void _throttle_sleep(int wait_time) {
    if (wait_time <= 0)
        return;
    if (wait_time > _throttle_max_hold)
        wait_time = _throttle_max_hold;
    throttle_clock *clock = _throttle_clock.load(std::memory_order_acquire);
    if (clock == nullptr) {
        _throttle_real.throttle_real_clock::hold(wait_time);
        return;
    }
    clock->hold(wait_time);
}

// ---- slot evaluation (the caller holds the table's lock) ----

// Case A: the slot belongs to another address (or is free).  Answers 1 when
// that owner is still active and the slot is left as it is.  `key` holds
// `key_len` characters and its NUL.
static int _throttle_take_over(throttle_t *slot, const throttle_probe_t *probe, const char *key,
                               size_t key_len, throttle_observer *obs) {
    int32_t now = probe->current_time_sample;
    throttle_step_t step = {};
    if (_throttle_slot_active(slot, now)) {
        if (obs != nullptr) {
            step = {_throttle_step_busy, probe->ip, now, 0, 0, 0, 0, 0};
            obs->step(step);
        }
        return 1;
    }
    memcpy(slot->ip, key, key_len + 1);
    slot->wait_time = 0;
    slot->hits = 1;
    slot->block = 0;
    slot->sample = now;
    if (obs != nullptr) {
        step = {_throttle_step_take_over, probe->ip, now, 0, 1, 0, 0, 0};
        obs->step(step);
    }
    return 0;
}

// Case B: the same address within its sample (or a clock that went back).
// The usual case of every busy address, so inline.
static inline __attribute__((always_inline)) void _throttle_count(throttle_t *slot,
                                                                  const throttle_probe_t *probe,
                                                                  int period,
                                                                  throttle_observer *obs) {
    int32_t now = probe->current_time_sample;
    int64_t hits = slot->hits < 0 ? 0 : slot->hits;
    slot->hits = _throttle_clamp32(hits + 1);
    bool blocking = probe->blocking_threshold > 0;
    if (blocking) {
        int64_t limit = _throttle_block_limit(probe->blocking_threshold, period);
        slot->block = _throttle_clamp32(slot->hits - limit);
    }
    slot->sample = now;
    if (obs != nullptr) {
        throttle_step_t step = {_throttle_step_same, probe->ip,        now,         0,
                                slot->hits,          blocking ? 1 : 0, slot->block, 0};
        obs->step(step);
    }
}

// Case C: the first connection of the address in a later sample: decay the
// hold time over the gap, then grow it from the last sample's hourly rate.
static void _throttle_new_sample(throttle_t *slot, const throttle_probe_t *probe, int period,
                                 int32_t gap, throttle_observer *obs) {
    int32_t now = probe->current_time_sample;
    int32_t previous = slot->hits;
    int64_t wait = slot->wait_time < 0 ? 0 : slot->wait_time;
    if (probe->linger >= 0) {
        int64_t decay = _throttle_decay(probe->linger, gap, period);
        wait = decay >= wait ? 0 : wait - decay;
    } else {
        wait = 0;
    }
    if (probe->rate > 0) {
        int64_t hits = slot->hits < 0 ? 0 : slot->hits;
        int64_t excess = _throttle_excess(hits, period, probe->slowdown_threshold);
        if (excess > 0)
            wait += excess / probe->rate;
    }
    slot->wait_time = _throttle_clamp32(wait);
    slot->block = 0;
    slot->hits = 1;
    slot->sample = now;
    if (obs != nullptr) {
        throttle_step_t step = {_throttle_step_later, probe->ip, now, 0, previous, 0, 0,
                                slot->wait_time};
        obs->step(step);
    }
}

// A slot of all zero bytes: never owned by any address.
static bool _throttle_slot_free(const throttle_t *slot) {
    static const throttle_t free_slot = {};
    return memcmp(slot, &free_slot, sizeof(free_slot)) == 0;
}

// _throttle_update for the key of an address: `key` is the address itself
// (at most 15 characters) or its digest, with its NUL, in 16 readable bytes.
//
// An empty address (throttle_simul takes any text) equals the empty text of
// a free slot byte for byte, yet a free slot has no owner to count: it is
// taken over like any other address's, never counted as a later sample of
// an owner that was never there.
static inline __attribute__((always_inline)) int
_throttle_update_key(throttle_t *throttle, throttle_probe_t *probe, const char *key, size_t key_len,
                     throttle_observer *obs) {
    if (!_throttle_same_key(throttle->ip, key, key_len) ||
        (key_len == 0 && _throttle_slot_free(throttle)))
        return _throttle_take_over(throttle, probe, key, key_len, obs);
    int period = _throttle_period(probe->period);
    int32_t gap = _throttle_sample_diff(probe->current_time_sample, throttle->sample);
    if (gap <= 0)
        _throttle_count(throttle, probe, period, obs);
    else
        _throttle_new_sample(throttle, probe, period, gap, obs);
    return 0;
}

// The key of an address of `len` characters at `ip`, in 16 bytes of `key`.
// A short address is its own key, so only a long one is digested.
static void _throttle_key16(const char *ip, size_t len, char key[16]) {
    if (len >= 16) {
        _throttle_key(ip, len, key);
        return;
    }
    memset(key, 0, 16);
    memcpy(key, ip, len);
}

int _throttle_update(throttle_t *throttle, throttle_probe_t *probe) {
    size_t len = strlen(probe->ip);
    char key[16];
    _throttle_key16(probe->ip, len, key);
    return _throttle_update_key(throttle, probe, key, len < 16 ? len : 15,
                                _throttle_observer_or_trace(nullptr));
}

// The sample of `now` (seconds) for the probe's P, modulo 2^32.
static inline int32_t _throttle_sample_of(const throttle_probe_t *probe, int64_t now) {
    return static_cast<int32_t>(static_cast<uint64_t>(now >> _throttle_period(probe->period)));
}

// Evaluates the slot `index` of `slots` at `current_time` for the key of
// the probe's address (see _throttle_update_key); the callouts know both
// from parsing and so count and hash nothing under the lock.  *uncounted
// is set when the slot belonged to another active address and the
// connection is accepted without being counted.
static inline __attribute__((always_inline)) int
_throttle_evaluate(throttle_t *slots, throttle_probe_t *probe, int index, const char *key,
                   size_t key_len, int64_t current_time, throttle_observer *obs, bool *uncounted) {
    throttle_t *slot = &slots[index];
    probe->current_time_sample = _throttle_sample_of(probe, current_time);
    if (obs != nullptr) {
        obs->evaluation(probe->ip, probe->current_time_sample, current_time, 0);
        // The stored text is told within its field: a damaged file may lack the NUL.
        obs->slot_before(slot->ip, sizeof(slot->ip), slot->wait_time, slot->hits, slot->sample,
                         slot->block, 0);
    }
    *uncounted = _throttle_update_key(slot, probe, key, key_len, obs) != 0;
    if (*uncounted)
        return 0;
    if (slot->block > 0)
        return -1;
    if (slot->wait_time <= 0)
        return 0;
    return slot->wait_time > _throttle_max_hold ? _throttle_max_hold : slot->wait_time;
}

int _throttle_evaluate_slots(throttle_t *slots, throttle_probe_t *probe, int64_t now,
                             throttle_observer *observer) {
    size_t len = strlen(probe->ip);
    char key[16];
    _throttle_key16(probe->ip, len, key);
    int index = _throttle_hash(probe->ip, static_cast<int>(len));
    bool uncounted = false;
    return _throttle_evaluate(slots, probe, index, key, len < 16 ? len : 15, now,
                              _throttle_observer_or_trace(observer), &uncounted);
}

int _throttle_evaluate_buckets(throttle_buckets_header_t *header, uint32_t count,
                               throttle_probe_t *probe, int64_t now, throttle_observer *observer,
                               bool *uncounted) {
    size_t len = strlen(probe->ip);
    char key[16];
    _throttle_key16(probe->ip, len, key);
    size_t key_len = len < 16 ? len : 15;
    uint32_t first = _throttle_bucket_of16(header->seed, count, key, key_len);
    int index = static_cast<int>(_throttle_bucket_scan(_throttle_buckets_slots(header), first, key,
                                                       key_len, _throttle_sample_of(probe, now)));
    return _throttle_evaluate(_throttle_buckets_slots(header), probe, index, key, key_len, now,
                              _throttle_observer_or_trace(observer), uncounted);
}

int _throttle_lookup(throttle_table_t *table, throttle_probe_t *probe) {
    if (table->header == nullptr)
        return _throttle_evaluate_slots(table->map, probe, _throttle_now());
    bool uncounted = false;
    return _throttle_evaluate_buckets(table->header, table->slots, probe, _throttle_now(), nullptr,
                                      &uncounted);
}

// ---- argument parsing ----

// The parser reads the caller's bytes where they lie, [p, end), without a
// copy: a NUL byte ends the text as the end does.  Every step stops at a
// NUL and never steps over one, so once a step has met it, every later step
// stops there too.

// atoi's reading (leading white space, a sign, digits), saturating at the
// int range instead of overflowing.  *end gets the first byte not read,
// which is within the token, its end or a NUL.
static inline __attribute__((always_inline)) int _throttle_number(const char *s, const char *end,
                                                                  const char **stop) {
    while (s < end && (*s == ' ' || (*s >= '\t' && *s <= '\r')))
        s++;
    bool negative = s < end && *s == '-';
    if (s < end && (*s == '-' || *s == '+'))
        s++;
    const int64_t limit = int64_t{INT_MAX} + 1;
    // Up to 18 significant digits fit an int64_t as they are; any digit
    // after them pins the value at the limit.  So the common short number
    // costs one multiply and add a digit and no count.
    while (s < end && *s == '0')
        s++;
    int64_t v = 0;
    const char *exact = end - s > 18 ? s + 18 : end;
    for (unsigned digit; s < exact && (digit = static_cast<unsigned char>(*s) - '0') <= 9; s++)
        v = v * 10 + digit;
    for (; s < end && static_cast<unsigned>(static_cast<unsigned char>(*s) - '0') <= 9; s++)
        v = limit;
    *stop = s;
    if (v > limit)
        v = limit;
    v = negative ? -v : v;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// The first separator, NUL or end at or after `p`.
static inline const char *_throttle_token_end(const char *p, const char *end) {
    const char sep = _arg_separator[0];
    while (p < end && *p != sep && *p != '\0')
        p++;
    return p;
}

// The first byte at or after `p` that is not a separator, or the end.
static inline const char *_throttle_skip_separators(const char *p, const char *end) {
    const char sep = _arg_separator[0];
    while (p < end && *p == sep)
        p++;
    return p;
}

// Applies the parameter token at `token` (letter, one skipped character, a
// number) and answers its end: a separator, a NUL or the end.  The number
// is read in the same pass that finds the token's end, as a cut-out token
// would read.
static inline __attribute__((always_inline)) const char *
_throttle_apply(throttle_probe_t *probe, int *context, int *prefix6, const char *token,
                const char *end, throttle_observer *obs) {
    const char sep = _arg_separator[0];
    // A one-character token has no value text: it sets 0.
    int value = 0;
    const char *rest = token + 1;
    if (rest < end && *rest != '\0' && *rest != sep)
        value = _throttle_number(token + 2, end, &rest);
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
    case 'V':
        *prefix6 = value;
        break;
    default:
        _throttle_trace_text(obs, "%s: invalid parameter %c", probe->ip, token[0]);
        break;
    }
    return _throttle_token_end(rest, end);
}

// Bytes of `w` that end an address (a separator or a NUL), each marked by
// its high bit.  Only the lowest mark is sure; a borrow may add false marks
// above it, which the caller never looks at.
static inline uint64_t _throttle_stop_bytes(uint64_t w) {
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    uint64_t seps = w ^ (ones * static_cast<unsigned char>(_arg_separator[0]));
    return ((w - ones) & ~w & highs) | ((seps - ones) & ~seps & highs);
}

// The hash steps of the eight bytes at `p`, unrolled: a whole word costs
// three instructions a byte.
static inline uint32_t _throttle_hash8(uint32_t h, const char *p) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        h = _throttle_hash_step(h, p[i]);
    return h;
}

// Ends the address of `n` characters whose hash is `h`.
static inline void _throttle_address_end(throttle_address_t *address, size_t n, uint32_t h) {
    address->ip[n] = '\0';
    address->len = n;
    address->index = static_cast<int>(h % _throttle_hash_size);
}

// Copies and hashes the address that starts at `p`, in one pass that also
// finds its end (a separator, a NUL or the end), and answers that end.  On
// a little-endian machine the end is sought eight bytes at a time, so the
// bytes of the address pay only for the hash; the copy may run up to seven
// bytes past the address, which the buffer has room for, since the whole
// argument is shorter than it.
static inline __attribute__((always_inline)) const char *
_throttle_read_address(const char *p, const char *end, throttle_address_t *address) {
    const char sep = _arg_separator[0];
    memset(address->ip, 0, 16);
    uint32_t h = 0;
    size_t n = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; end - p >= 8; p += 8, n += 8) {
        uint64_t w;
        memcpy(&w, p, sizeof(w));
        memcpy(address->ip + n, &w, sizeof(w));
        uint64_t stop = _throttle_stop_bytes(w);
        if (stop != 0) {
            size_t take = static_cast<size_t>(__builtin_ctzll(stop)) / 8;
            for (size_t i = 0; i < take; i++)
                h = _throttle_hash_step(h, p[i]);
            _throttle_address_end(address, n + take, h);
            return p + take;
        }
        h = _throttle_hash8(h, p);
    }
#endif
    for (; p < end && *p != sep && *p != '\0'; p++, n++) {
        address->ip[n] = *p;
        h = _throttle_hash_step(h, *p);
    }
    _throttle_address_end(address, n, h);
    return p;
}

// The slot key of a parsed address: the address itself, whose buffer has
// 16 readable bytes, or its digest in `digest`.
static inline const char *_throttle_address_key(const throttle_address_t *address, char digest[16],
                                                size_t *key_len) {
    if (address->len < 16) {
        *key_len = address->len;
        return address->ip;
    }
    _throttle_key(address->ip, address->len, digest);
    *key_len = 15;
    return digest;
}

// ---- IPv6 clients counted by prefix ----

// VARN_THROTTLE_IPV6_PREFIX as read once per process, at the first request
// that reads it: -1 not read yet, 0 unset (or not a prefix length, which
// was told), else the prefix length.  Relaxed: two threads that both read
// it store the same value.  Read once, since the parse of every request
// tests it and a tailor read costs more than the whole parse.
static std::atomic<int> _throttle_prefix6_option{-1};
static std::atomic<int> _throttle_prefix6_told{0};

static int _throttle_prefix6_length(void) {
    int bits = _throttle_prefix6_option.load(std::memory_order_relaxed);
    if (bits >= 0)
        return bits;
    // The one reader, twice: once untold for "set to a length", once for
    // its warning of a bad value, whose default (128) then applies.
    const char *name = "VARN_THROTTLE_IPV6_PREFIX";
    bits = _throttle_tailor_int(name, 1, 128, 0, nullptr);
    _throttle_tailor_int(name, 1, 128, 128, &_throttle_prefix6_told);
    _throttle_prefix6_option.store(bits, std::memory_order_relaxed);
    return bits;
}

void _throttle_prefix6_forget(void) {
    _throttle_prefix6_option.store(-1, std::memory_order_relaxed);
}

// With prefix counting asked for (`asked`, the V parameter, else the
// option), replaces a parsed IPv6 address by the text it is counted under
// (throttle_prefix.h), with its length and slot; any other text is kept.
// Out of line: only requests that count by prefix come here.
static __attribute__((noinline, cold)) void
_throttle_count_prefix(throttle_address_t *address, int asked, throttle_observer *obs) {
    int bits = asked;
    if (bits < 0 || bits > 128) {
        _throttle_trace_text(obs, "%s: V=%d is not a prefix length from 1 to 128 - ignored",
                             address->ip, bits);
        bits = 0;
    }
    if (bits == 0)
        bits = _throttle_prefix6_length();
    char text[_throttle_counted_size];
    size_t n = bits == 0 ? 0 : _throttle_prefix_text(address->ip, address->len, bits, text);
    if (n == 0)
        return;
    if (obs != nullptr)
        obs->counted(address->ip, text, bits);
    memcpy(address->ip, text, n + 1);
    address->len = n;
    address->index = _throttle_hash(text, static_cast<int>(n));
}

// Splits the `len` bytes at `arg` (fewer than _throttle_buffer_size) into
// the address and parameter tokens, reading as strtok_r over the one
// separator character does (runs of separators count as one, none at either
// end), in one pass.  False when there is no address at all.
static inline __attribute__((always_inline)) bool
_throttle_parse(const char *arg, size_t len, throttle_probe_t *probe, int *context,
                throttle_address_t *address, throttle_observer *obs) {
    probe->slowdown_threshold = _default_slowdown_threshold;
    probe->blocking_threshold = _default_blocking_threshold;
    probe->period = _default_period;
    probe->rate = _default_rate;
    probe->linger = _default_linger;
    probe->current_time_sample = 0;
    *context = -1;
    const char *end = arg + len;
    const char *p = _throttle_skip_separators(arg, end);
    if (p == end || *p == '\0')
        return false;
    // The address is read before any parameter is applied: an invalid
    // one's trace line names it.
    p = _throttle_read_address(p, end, address);
    probe->ip = address->ip;
    int prefix6 = 0;
    for (p = _throttle_skip_separators(p, end); p < end && *p != '\0';
         p = _throttle_skip_separators(p, end))
        p = _throttle_apply(probe, context, &prefix6, p, end, obs);
    // One relaxed load while prefix counting is off.
    if (__builtin_expect((prefix6 | _throttle_prefix6_option.load(std::memory_order_relaxed)) != 0,
                         0))
        _throttle_count_prefix(address, prefix6, obs);
    return true;
}

// ---- the callouts ----

// The argument's parse alone, with its events: the argument's length is
// checked (a longer one is accepted unevaluated: cutting it could silently
// drop or change a parameter), the tokens read, the parameters told.
static inline __attribute__((always_inline)) bool
_throttle_parse_told(const char *arg, int len, throttle_probe_t *probe, int *context,
                     throttle_address_t *address, throttle_observer *obs) {
    if (arg == nullptr || len <= 0)
        return false;
    if (len >= _throttle_buffer_size) {
        _throttle_trace_text(obs, "argument of %d bytes is too long - not evaluated", len);
        return false;
    }
    if (!_throttle_parse(arg, static_cast<size_t>(len), probe, context, address, obs))
        return false;
    if (obs != nullptr)
        obs->parsed(*probe, *context);
    return true;
}

bool _throttle_parse_arg(const char *arg, int len, throttle_probe_t *probe, int *context,
                         throttle_address_t *address, throttle_observer *obs) {
    return _throttle_parse_told(arg, len, probe, context, address, obs);
}

// Writes the text of a digested key into the side file's entry of its slot
// when the key owns the slot and the entry does not name it yet; the caller
// holds the table's lock.  A text that does not fit the entry is not
// written: the listing then shows the digest.
static void _throttle_note_key(throttle_table_t *table, const throttle_address_t *address,
                               const char *key) {
    const throttle_t *slot = &table->map[address->index];
    throttle_key_text_t *entry = &table->keys[address->index];
    // A slot the key has just taken over holds one hit, so a busy client's
    // later connections cost one compare here.
    if (slot->hits != 1 || address->len >= sizeof(entry->text) || memcmp(slot->ip, key, 16) != 0 ||
        memcmp(entry->key, key, 16) == 0)
        return;
    memcpy(entry->text, address->ip, address->len + 1);
    memcpy(entry->key, key, 16);
}

// Parses, evaluates on Redis or on the table of the context (held, then
// released) and leaves the answer in `d`; false when there is nothing to
// act on (no address, no table): the connection is then accepted at once.
//
// `told` says whether `obs` may be set: the path of a request without an
// observer (told false) keeps its own inline copy of the parse, while the
// told paths share the out-of-line one.
template <bool told>
static inline __attribute__((always_inline)) bool
_throttle_decide_observed(const char *arg, int len, int share, throttle_decision_t *d,
                          throttle_observer *obs) {
    throttle_probe_t probe;
    int context;
    throttle_address_t *address = &d->address;
    bool parsed = told ? _throttle_parse_arg(arg, len, &probe, &context, address, obs)
                       : _throttle_parse_told(arg, len, &probe, &context, address, nullptr);
    if (!parsed)
        return false;
    bool on_redis = share != 0 && !_throttle_redis_off.load(std::memory_order_acquire) &&
                    _throttle_redis_lookup(&probe, address->len, context, _throttle_redis_clock(),
                                           &d->wait_time) == 0;
    if (on_redis)
        return true;
    char digest[16];
    size_t key_len = 0;
    const char *key = _throttle_address_key(address, digest, &key_len);
    // In the larger layout the bucket is found, and its lines asked for,
    // before the lock is waited for: the fetch from memory overlaps the
    // wait instead of lengthening the time the lock is held.  The table is
    // searched once; a ready table's layout and seed never change.
    throttle_table_t *ready = _throttle_ready_table(context, share);
    uint32_t first = 0;
    if (ready != nullptr && ready->header != nullptr) {
        first = _throttle_bucket_of16(ready->seed, ready->slots, key, key_len);
        _throttle_bucket_prefetch(ready->map + first);
    }
    throttle_table_t *table =
        ready != nullptr ? _throttle_hold_ready(ready, first) : _throttle_get_table(context, share);
    if (table == nullptr)
        return false;
    if (table->header != nullptr && ready == nullptr)
        first = _throttle_bucket_of16(table->seed, table->slots, key, key_len);
    int64_t now = _throttle_now();
    int index = table->header == nullptr
                    ? address->index
                    : static_cast<int>(_throttle_bucket_scan(table->map, first, key, key_len,
                                                             _throttle_sample_of(&probe, now)));
    bool uncounted = false;
    d->wait_time =
        _throttle_evaluate(table->map, &probe, index, key, key_len, now, obs, &uncounted);
    if (address->len >= 16 && table->keys != nullptr)
        _throttle_note_key(table, address, key);
    uint64_t tell = uncounted ? _throttle_uncounted_note_locked(table, now) : 0;
    // Every table but a private one's group of buckets goes back through
    // _throttle_release_table, which tests/throttle_stress.cpp wraps to learn
    // that a call on a shared table was evaluated.
    if (ready != nullptr && table->stripes != nullptr)
        _throttle_release_bucket(table, first);
    else
        _throttle_release_table(table, share);
    if (tell != 0)
        _throttle_uncounted_tell(table, tell);
    return true;
}

bool _throttle_decide(const char *arg, int len, int share, throttle_decision_t *d,
                      throttle_observer *observer) {
    throttle_observer *obs = _throttle_observer_or_trace(observer);
    throttle_trace_scope_t scope(obs);
    return _throttle_decide_observed<true>(arg, len, share, d, obs);
}

// A hold cut to the ceiling that the administrator allows.  The option is
// read at each hold, which is about to sleep for seconds anyway.
static std::atomic<int> _throttle_max_hold_told{0};

static inline __attribute__((always_inline)) int
_throttle_decision_told(const char *ip, int wait_time, throttle_observer *obs) {
    if (wait_time > 0) {
        int cap = _throttle_tailor_int("VARN_THROTTLE_MAX_HOLD", 1, _throttle_max_hold,
                                       _throttle_default_max_hold, &_throttle_max_hold_told);
        if (wait_time > cap) {
            if (obs != nullptr)
                obs->hold_capped(ip, wait_time, cap);
            wait_time = cap;
        }
    }
    if (obs != nullptr)
        obs->decision(ip, wait_time < 0 ? -1 : wait_time);
    return wait_time < 0 ? -1 : wait_time;
}

int _throttle_decision_of(const char *ip, int wait_time, throttle_observer *observer) {
    return _throttle_decision_told(ip, wait_time, _throttle_observer_or_trace(observer));
}

static inline __attribute__((always_inline)) int
_throttle_act_told(const throttle_decision_t *d, char *res, int *res_len, throttle_observer *obs) {
    if (d->wait_time < 0 && (res == nullptr || res_len == nullptr))
        return 0;
    const char *ip = d->address.ip;
    int wait_time = _throttle_decision_told(ip, d->wait_time, obs);
    if (wait_time < 0) {
        memcpy(res, "$$N", 4);
        *res_len = 3;
        qelog(nullptr, 6, "throttle(%s): Rejecting connection", ip);
        return -1;
    }
    if (wait_time > 0) {
        qelog(nullptr, 6, "throttle(%s): Holding connection for %d second(s)", ip, wait_time);
        _throttle_sleep(wait_time);
    }
    return 0;
}

int _throttle_act(const throttle_decision_t *d, char *res, int *res_len,
                  throttle_observer *observer) {
    return _throttle_act_told(d, res, res_len, _throttle_observer_or_trace(observer));
}

// A callout told to `obs`, installed for the layers below meanwhile.
static __attribute__((noinline)) int _throttle_callout_told(const char *arg, int len, char *res,
                                                            int *res_len, int share,
                                                            throttle_observer *obs) {
    throttle_trace_scope_t scope(obs);
    throttle_decision_t d;
    if (!_throttle_decide(arg, len, share, &d, obs))
        return 0;
    return _throttle_act_told(&d, res, res_len, obs);
}

int _throttle_callout(const char *arg, const int *arg_len, char *res, int *res_len, int share,
                      throttle_observer *observer) {
    if (arg == nullptr || arg_len == nullptr)
        return 0;
    throttle_observer *obs = _throttle_observer_or_trace(observer);
    if (obs != nullptr)
        return _throttle_callout_told(arg, *arg_len, res, res_len, share, obs);
    // Untold: the same steps with no observer at all, which the compiler
    // then leaves out of the path every untraced request takes.
    throttle_decision_t d;
    if (!_throttle_decide_observed<false>(arg, *arg_len, share, &d, nullptr))
        return 0;
    return _throttle_act_told(&d, res, res_len, nullptr);
}

void _throttle_trace_on(void) {
    _throttle_debug_on.store(1, std::memory_order_relaxed);
}
