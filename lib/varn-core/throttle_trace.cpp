// The throttle trace: the one way into the host's trace log for every file
// of the throttle module, the one writer that words the throttle's events
// (throttle_events.h) as trace lines, and the thread number it and the
// simulation print.
//
// It sits below every other throttle file and calls none of them, so the
// semaphore, the tables, the evaluation and the simulation can all trace
// without pointing back up.  The switch is an atomic read without a lock: a
// thread that sees a change late only writes, or leaves out, a line.
//
// A caller that observes a request itself (`varnmap explain`) installs its
// observer for the thread while the request runs (throttle_trace_scope_t):
// the lines of the layers below, which are given no observer, then reach
// it instead of the trace log.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "throttle_trace.h"
#include "varn_host.h"

enum { _throttle_errmsg_size = 1024 };

std::atomic<int> _throttle_debug_on{0};
std::atomic<int> _throttle_observing{0};

// The observer installed for this thread, or null.  __thread: a trivial
// pointer needs no initialisation call.
static __thread throttle_observer *_throttle_scoped;

static throttle_trace_writer _throttle_writer;

throttle_observer *_throttle_trace_writer(void) {
    return &_throttle_writer;
}

void throttle_trace_scope_t::install(throttle_observer *obs) {
    if (obs == &_throttle_writer)
        return;
    saved_ = _throttle_scoped;
    _throttle_scoped = obs;
    installed_ = true;
    _throttle_observing.fetch_add(1, std::memory_order_relaxed);
}

void throttle_trace_scope_t::uninstall() {
    _throttle_scoped = saved_;
    _throttle_observing.fetch_sub(1, std::memory_order_relaxed);
}

throttle_observer *_throttle_trace_target(void) {
    if (_throttle_observing.load(std::memory_order_relaxed) != 0 && _throttle_scoped != nullptr)
        return _throttle_scoped;
    return _throttle_debug_on.load(std::memory_order_relaxed) != 0 ? &_throttle_writer : nullptr;
}

// The kernel's thread id, the number that ps -L and top -H show and that a
// driver learns for its own threads with gettid(); a pthread_t is an address
// on this platform and says nothing to an operator.
int _throttle_tid(void) {
    return static_cast<int>(syscall(SYS_gettid));
}

// Formats `msg` into `out` (1024 bytes); its length, cut to what fitted.
static size_t _throttle_format(char *out, const char *msg, va_list ap) {
    int n = vsnprintf(out, _throttle_errmsg_size, msg, ap);
    if (n < 0)
        return 0;
    return n > _throttle_errmsg_size - 1 ? _throttle_errmsg_size - 1 : static_cast<size_t>(n);
}

// One formatted line to `obs`, or nothing when it is null.
static void _throttle_vtext(throttle_observer *obs, const char *msg, va_list ap) {
    if (obs == nullptr)
        return;
    char text[_throttle_errmsg_size];
    size_t len = _throttle_format(text, msg, ap);
    obs->text(text, len);
}

void _throttle_trace_text(throttle_observer *obs, const char *msg, ...) {
    va_list ap;
    va_start(ap, msg);
    _throttle_vtext(obs, msg, ap);
    va_end(ap);
}

void _throttle_debug(const char *msg, ...) {
    va_list ap;
    va_start(ap, msg);
    _throttle_vtext(_throttle_trace_target(), msg, ap);
    va_end(ap);
}

void _throttle_trace_table(int context, int shared, int step, const char *name) {
    throttle_observer *obs = _throttle_trace_target();
    if (obs != nullptr)
        obs->table(throttle_table_event_t{context, shared, step, name});
}

// ---- the writer ----

void throttle_trace_writer::line(const char *text, size_t len) {
    char errmsg[_throttle_errmsg_size];
    int n = snprintf(errmsg, sizeof(errmsg), "throttle p=%d t=%d %.*s", static_cast<int>(getpid()),
                     _throttle_tid(), static_cast<int>(len), text);
    if (n < 0)
        return;
    // snprintf reports the length it wanted; the line is what fitted.
    KELDlog(errmsg, n > _throttle_errmsg_size - 1 ? _throttle_errmsg_size - 1 : n, 1);
}

void throttle_trace_writer::say(const char *format, ...) {
    char text[_throttle_errmsg_size];
    va_list ap;
    va_start(ap, format);
    size_t len = _throttle_format(text, format, ap);
    va_end(ap);
    line(text, len);
}

void throttle_trace_writer::text(const char *text, size_t len) {
    line(text, len);
}

void throttle_trace_writer::parsed(const throttle_probe_t &p, int) {
    say("%s: L=%d, P=%d, R=%d, S=%d, B=%d", p.ip, p.linger, p.period, p.rate, p.slowdown_threshold,
        p.blocking_threshold);
}

void throttle_trace_writer::counted(const char *ip, const char *key, int bits) {
    say("%s: counted as %s (IPv6 prefix length %d)", ip, key, bits);
}

void throttle_trace_writer::table(const throttle_table_event_t &t) {
    switch (t.step) {
    case _throttle_table_created:
        say("Creating new table for context %d", t.context);
        break;
    case _throttle_table_exists:
        say("table for context %d exists.", t.context);
        break;
    case _throttle_table_mapping:
        say("Mapping context %d table", t.context);
        break;
    default:
        say("Extending %s", t.name != nullptr ? t.name : "");
        break;
    }
}

void throttle_trace_writer::evaluation(const char *ip, int32_t sample, int64_t now, int on_redis) {
    say(on_redis != 0 ? "%s: %d starting evaluation on Redis - current time = %lld"
                      : "%s: %d starting evaluation - current time = %lld",
        ip, sample, static_cast<long long>(now));
}

// The stored text is traced within its field: a damaged file may lack the NUL.
void throttle_trace_writer::slot_before(const char *owner, size_t owner_len, int32_t wait_time,
                                        int32_t hits, int32_t last, int32_t, int) {
    say("%.*s: wait time = %d, current hits = %d, last recorded = %d",
        static_cast<int>(strnlen(owner, owner_len)), owner, wait_time, hits, last);
}

void throttle_trace_writer::step(const throttle_step_t &s) {
    switch (s.kind) {
    case _throttle_step_take_over:
        say(s.on_redis != 0 ? "%s: %d: new key" : "%s: %d: new IP address for this slot", s.ip,
            s.sample);
        break;
    case _throttle_step_same:
        say("%s: %d: %d hits in current sample", s.ip, s.sample, s.hits);
        if (s.has_block != 0)
            say("%s: %d: blocking status = %d", s.ip, s.sample, s.block);
        break;
    case _throttle_step_later:
        say("%s: %d: %d hits in previous sample", s.ip, s.sample, s.hits);
        say("%s: %d: updating counters - wait time = %d", s.ip, s.sample, s.wait_time);
        break;
    default: // a busy slot is left without a line
        break;
    }
}

void throttle_trace_writer::hold_capped(const char *ip, int from, int to) {
    say("%s: hold of %d second(s) capped at %d (VARN_THROTTLE_MAX_HOLD)", ip, from, to);
}

void throttle_trace_writer::decision(const char *ip, int wait_time) {
    if (wait_time < 0)
        say("%s: Rejecting connection", ip);
    else if (wait_time > 0)
        say("%s: Holding connection for %d second(s)", ip, wait_time);
    else
        say("%s: accepting connection with no wait", ip);
}
