// The Redis table: with the tailor option VARN_THROTTLE_REDIS set, the shared
// callouts count on one Redis server that many machines share, and each
// machine's map-file tables stand in for it while it cannot answer.
//
// The Redis client lives in the companion libvarnmap-redis.so (varn_redis.h),
// opened with dlopen() by the first shared callout of a process that has the
// option set; a process without it never opens the companion, and the
// library itself links nothing beyond the C++ library and threads.
//
// Connections: a pool per process, a list of idle connections under
// _throttle_redis_pool_mutex, which is held only to take one off or put one
// back, never across a round trip.  A thread that finds the pool empty
// connects a new one, so there are as many connections as threads that ever
// called at once, and none is shared by two threads.  Connections are never
// closed while they work; one that failed is closed by the thread that saw
// it fail.
//
// Outages: the first call that fails while Redis was counting starts an
// outage, logs it once and moves the generation on, which retires every
// pooled connection made before it.  A reply beyond the bounds of an
// evaluation (the companion refuses it unread) is such a failure.  During an
// outage calls go straight to the local table without touching the network,
// except one call per back-off interval (100 ms doubling to 2 s), which
// tries Redis again; the first such probe that succeeds ends the outage and
// logs it.  At most one probe is on its way in a process at any time
// (_throttle_redis_probe_busy): a stuck server holds up one thread for its
// time-outs, never a thread each back-off interval.  Calls that were
// already on their way when an outage began belong to the old generation
// and change nothing when they fail.
//
// A cluster's node that cannot be reached is no outage: the companion backs
// off from that node alone and answers VARN_REDIS_PART_DOWN for the keys it
// serves, which count locally (told once a minute) while the others count
// on Redis.
//
// A callout's bound is the connect time-out plus the command time-out: an
// evaluation on a pooled connection that the server turns out to have
// closed is tried again on a new connection with only what is left of the
// command time-out.
//
// Nothing here is ever freed but failed or retired connections; the
// configuration is written once, inside the once-control, before any call
// reads it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "throttle_redis.h"
#include "throttle_redis_setup.h"
#include "varn_host.h"
#include "varn_redis.h"

namespace {

// One idle connection in the pool.
struct throttle_redis_conn_t {
    varn_redis *conn;            // the companion's connection
    unsigned generation;         // the state's generation when it was made
    throttle_redis_conn_t *next; // next idle connection
};

} // namespace

enum {
    _throttle_redis_first_backoff_ms = 100,
    _throttle_redis_last_backoff_ms = 2000,
    _throttle_redis_error_size = 256,
};

// ---- configuration: written once by _throttle_redis_init ----

static pthread_once_t _throttle_redis_once = PTHREAD_ONCE_INIT;
static const varn_redis_ops *_throttle_redis_ops; // null: Redis is not used
static varn_redis_server _throttle_redis_server;  // the tailor's values
static int _throttle_redis_life = _throttle_redis_default_life;
static char _throttle_redis_password[_throttle_redis_password_max + 1];
std::atomic<bool> _throttle_redis_off{false};

// ---- pool and outage state ----

static pthread_mutex_t _throttle_redis_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
static throttle_redis_conn_t *_throttle_redis_pool; // idle connections, under the mutex

// The generation (shifted left by one) and, in bit 0, whether an outage is
// on; one word, so that a call that saw Redis up can start an outage only if
// nothing has changed since it looked.
static std::atomic<unsigned> _throttle_redis_state{0};
static std::atomic<int64_t> _throttle_redis_retry_at{0}; // monotonic ms of the next probe
static std::atomic<int> _throttle_redis_backoff{_throttle_redis_first_backoff_ms};
// True while a probe is on its way; the prober alone clears it, after it has
// set the next retry time.
static std::atomic<bool> _throttle_redis_probe_busy{false};

static int64_t _throttle_redis_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- configuration ----

// A child process must not share its parent's sockets: it forgets the pool
// (closing its copies of the descriptors) and starts a generation of its own.
static void _throttle_redis_prepare_fork(void) {
    pthread_mutex_lock(&_throttle_redis_pool_mutex);
}
static void _throttle_redis_parent_fork(void) {
    pthread_mutex_unlock(&_throttle_redis_pool_mutex);
}
static void _throttle_redis_child_fork(void) {
    throttle_redis_conn_t *list = _throttle_redis_pool;
    _throttle_redis_pool = nullptr;
    _throttle_redis_state.fetch_add(2);
    // A probe of the parent's is not the child's: the child has no thread
    // that would ever clear the flag.
    _throttle_redis_probe_busy.store(false);
    pthread_mutex_unlock(&_throttle_redis_pool_mutex);
    while (list != nullptr) {
        throttle_redis_conn_t *next = list->next;
        _throttle_redis_ops->close(list->conn);
        delete list;
        list = next;
    }
}

static void _throttle_redis_init(void) {
    // Read once per process (this runs once), so each is told at most once.
    static throttle_redis_told_t told;
    throttle_redis_options_t o;
    if (!_throttle_redis_read_options(&o, &told))
        return;
    const char *address = o.address;
    _throttle_redis_server.address = address;
    _throttle_redis_server.user = o.user;
    _throttle_redis_server.connect_timeout_ms = o.connect_timeout_ms;
    _throttle_redis_server.command_timeout_ms = o.command_timeout_ms;
    _throttle_redis_life = o.life;
    const char *why = nullptr;
    if (o.password_file != nullptr) {
        if (!_throttle_redis_read_password(o.password_file, _throttle_redis_password, &why)) {
            qelog(nullptr, 4, "throttle: Redis %s not used: password file %s: %s", address,
                  o.password_file, why);
            return;
        }
        _throttle_redis_server.password = _throttle_redis_password;
    }
    void *companion =
        _throttle_redis_open_companion(reinterpret_cast<void *>(&_throttle_redis_init), &why);
    varn_redis_interface_fn entry = nullptr;
    if (companion != nullptr)
        entry = reinterpret_cast<varn_redis_interface_fn>(dlsym(companion, VARN_REDIS_ENTRY));
    const varn_redis_ops *ops = entry != nullptr ? entry() : nullptr;
    if (ops == nullptr || ops->interface != VARN_REDIS_INTERFACE) {
        qelog(nullptr, 4, "throttle: Redis %s not used: %s", address,
              companion == nullptr ? (why != nullptr ? why : "cannot load the companion library")
                                   : "the companion library has another interface");
        return;
    }
    pthread_atfork(_throttle_redis_prepare_fork, _throttle_redis_parent_fork,
                   _throttle_redis_child_fork);
    _throttle_redis_ops = ops;
}

static void _throttle_redis_init_deferred(void) {
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    _throttle_redis_init();
    if (_throttle_redis_ops == nullptr)
        _throttle_redis_off.store(true, std::memory_order_release);
    pthread_setcancelstate(cancel_state, nullptr);
}

// ---- the pool ----

// An idle connection of the current generation, or null; connections of an
// older generation are closed on the way (after the mutex is released).
static throttle_redis_conn_t *_throttle_redis_take(void) {
    throttle_redis_conn_t *retired = nullptr;
    pthread_mutex_lock(&_throttle_redis_pool_mutex);
    unsigned generation = _throttle_redis_state.load() >> 1;
    throttle_redis_conn_t *c = _throttle_redis_pool;
    while (c != nullptr && c->generation != generation) {
        throttle_redis_conn_t *next = c->next;
        c->next = retired;
        retired = c;
        c = next;
    }
    _throttle_redis_pool = c != nullptr ? c->next : nullptr;
    pthread_mutex_unlock(&_throttle_redis_pool_mutex);
    while (retired != nullptr) {
        throttle_redis_conn_t *next = retired->next;
        _throttle_redis_ops->close(retired->conn);
        delete retired;
        retired = next;
    }
    return c;
}

static void _throttle_redis_discard(throttle_redis_conn_t *c) {
    _throttle_redis_ops->close(c->conn);
    delete c;
}

// Puts a working connection back, or closes it when an outage has retired
// its generation meanwhile.
static void _throttle_redis_give_back(throttle_redis_conn_t *c) {
    pthread_mutex_lock(&_throttle_redis_pool_mutex);
    bool current = c->generation == _throttle_redis_state.load() >> 1;
    if (current) {
        c->next = _throttle_redis_pool;
        _throttle_redis_pool = c;
    }
    pthread_mutex_unlock(&_throttle_redis_pool_mutex);
    if (!current)
        _throttle_redis_discard(c);
}

static int _throttle_redis_connect(unsigned generation, throttle_redis_conn_t **out, char *error) {
    throttle_redis_conn_t *c =
        new (std::nothrow) throttle_redis_conn_t{nullptr, generation, nullptr};
    if (c == nullptr) {
        snprintf(error, _throttle_redis_error_size, "out of memory");
        return VARN_REDIS_FAILED;
    }
    int rc = _throttle_redis_ops->connect(&_throttle_redis_server, &c->conn, error,
                                          _throttle_redis_error_size);
    if (rc != VARN_REDIS_OK) {
        delete c;
        return rc;
    }
    *out = c;
    return VARN_REDIS_OK;
}

// One evaluation on a pooled (or new) connection.  A pooled connection that
// the server closed while it was idle (its client time-out, a restart) is
// replaced once by a fresh one, so that such a close is not an outage; the
// fresh one's evaluation has what is left of the command time-out, so the
// call ends within the connect time-out plus the command time-out.
static int _throttle_redis_round(unsigned generation, varn_redis_request *q, varn_redis_answer *a,
                                 char *error) {
    throttle_redis_conn_t *c = _throttle_redis_take();
    int64_t began = _throttle_redis_ms();
    for (int attempt = 0;; attempt++) {
        int rc = VARN_REDIS_OK;
        if (c == nullptr)
            rc = _throttle_redis_connect(generation, &c, error);
        if (rc == VARN_REDIS_OK)
            rc = _throttle_redis_ops->evaluate(c->conn, q, a, error, _throttle_redis_error_size);
        if (rc == VARN_REDIS_OK || rc == VARN_REDIS_REFUSED || rc == VARN_REDIS_PART_DOWN) {
            _throttle_redis_give_back(c);
            return rc;
        }
        if (c != nullptr)
            _throttle_redis_discard(c);
        c = nullptr;
        int64_t left = _throttle_redis_server.command_timeout_ms - (_throttle_redis_ms() - began);
        if (rc != VARN_REDIS_CLOSED || attempt > 0 || left <= 0)
            return rc;
        q->timeout_ms = static_cast<int>(left);
    }
}

// ---- outages ----

// A call that found the state `seen` failed.  A call that saw Redis up
// starts the outage, moving the generation on, if the state is still the
// one it saw: so one outage logs once, however many calls fail in it.  A
// failed probe doubles the back-off.
static void _throttle_redis_failed(unsigned seen, bool probing, const char *error) {
    int64_t now = _throttle_redis_ms();
    if (probing) {
        int backoff = _throttle_redis_backoff.load();
        backoff = backoff >= _throttle_redis_last_backoff_ms / 2 ? _throttle_redis_last_backoff_ms
                                                                 : backoff * 2;
        _throttle_redis_backoff.store(backoff);
        _throttle_redis_retry_at.store(now + backoff);
        return;
    }
    // The first probe comes one back-off after the outage began; a call that
    // lost the race below only rewrites these with the same values.
    _throttle_redis_backoff.store(_throttle_redis_first_backoff_ms);
    _throttle_redis_retry_at.store(now + _throttle_redis_first_backoff_ms);
    unsigned expected = seen;
    if (!_throttle_redis_state.compare_exchange_strong(expected, ((seen >> 1) + 1) << 1 | 1))
        return;
    qelog(nullptr, 4,
          "throttle: Redis %s failed (%s); counting on this machine's tables until it answers",
          _throttle_redis_server.address, error);
}

// A probe that found the state `seen` (an outage) succeeded: the outage ends,
// once, unless the state has moved on meanwhile.
static void _throttle_redis_recovered(unsigned seen) {
    unsigned expected = seen;
    if (_throttle_redis_state.compare_exchange_strong(expected, seen & ~1u))
        qelog(nullptr, 4, "throttle: Redis %s answers again; counting on Redis",
              _throttle_redis_server.address);
}

// Whether a line last said at `told_at` (INT64_MIN: never) may be said now: a
// minute has passed, and no other thread claimed this minute first.
static bool _throttle_redis_minute_passed(std::atomic<int64_t> &told_at) {
    int64_t now = _throttle_redis_ms();
    int64_t told = told_at.load();
    if (told != INT64_MIN && now - told < 60000)
        return false;
    return told_at.compare_exchange_strong(told, now);
}

// The server answered an evaluation with an error (out of memory, no
// permission, a cluster redirection): it is reachable, so this is no outage
// and nothing backs off, but the call counts locally.  Said at most once a
// minute, since every such call would say it again.
static std::atomic<int64_t> _throttle_redis_refused_told{INT64_MIN};

static void _throttle_redis_refused(const char *error) {
    if (!_throttle_redis_minute_passed(_throttle_redis_refused_told))
        return;
    qelog(nullptr, 4,
          "throttle: Redis %s refused an evaluation (%s); such calls count on this machine's "
          "tables",
          _throttle_redis_server.address, error);
}

// A cluster's node that serves some keys cannot be reached (the companion
// backs off from it on its own): the other nodes count on, so this is no
// outage, and the call counts locally.  Said at most once a minute.
static std::atomic<int64_t> _throttle_redis_part_told{INT64_MIN};

static void _throttle_redis_part_down(const char *error) {
    if (!_throttle_redis_minute_passed(_throttle_redis_part_told))
        return;
    qelog(nullptr, 4,
          "throttle: Redis %s cannot reach a node (%s); the calls whose keys it serves count on "
          "this machine's tables",
          _throttle_redis_server.address, error);
}

// During an outage, true for the one call per back-off interval that may try
// Redis again, when no other probe is on its way; every other call goes to
// the local table.  The caller that got true clears _throttle_redis_probe_busy
// when its probe has ended (_throttle_redis_probe_ended).
static bool _throttle_redis_may_probe(void) {
    if (_throttle_redis_ms() < _throttle_redis_retry_at.load())
        return false;
    bool idle = false;
    if (!_throttle_redis_probe_busy.compare_exchange_strong(idle, true))
        return false;
    // The probe before may have ended since the first look and set the next
    // retry time.
    int64_t now = _throttle_redis_ms();
    if (now < _throttle_redis_retry_at.load()) {
        _throttle_redis_probe_busy.store(false);
        return false;
    }
    _throttle_redis_retry_at.store(now + _throttle_redis_backoff.load());
    return true;
}

static void _throttle_redis_probe_ended(void) {
    _throttle_redis_probe_busy.store(false);
}

// ---- the evaluation ----

static void _throttle_redis_trace(const throttle_probe_t *probe, const varn_redis_answer &a) {
    throttle_observer *obs = _throttle_trace_target();
    if (obs == nullptr)
        return;
    const char *ip = probe->ip;
    obs->evaluation(ip, a.sample, a.now, 1);
    const char *owner = a.kind == 0 ? "" : ip;
    obs->slot_before(owner, strlen(owner), a.prior_wait, a.prior_hits, a.prior_sample, 0, 1);
    throttle_step_t step = {};
    step.ip = ip;
    step.sample = a.sample;
    step.on_redis = 1;
    if (a.kind == 0) {
        step.kind = _throttle_step_take_over;
    } else if (a.kind == 1) {
        step.kind = _throttle_step_same;
        step.hits = a.hits;
        step.has_block = probe->blocking_threshold > 0 ? 1 : 0;
        step.block = a.block;
    } else {
        step.kind = _throttle_step_later;
        step.hits = a.prior_hits;
        step.wait_time = a.wait_time;
    }
    obs->step(step);
}

static int _throttle_redis_lookup_deferred(throttle_probe_t *probe, size_t ip_len, int context,
                                           int64_t clock, int *wait_time) {
    unsigned seen = _throttle_redis_state.load();
    bool probing = (seen & 1) != 0;
    if (probing && !_throttle_redis_may_probe()) {
        _throttle_debug("%s: Redis unavailable - evaluating on the local table", probe->ip);
        return -1;
    }
    varn_redis_request q = {probe->ip,
                            ip_len,
                            context,
                            probe->period,
                            probe->slowdown_threshold,
                            probe->blocking_threshold,
                            probe->linger,
                            probe->rate,
                            _throttle_redis_life,
                            clock,
                            0};
    varn_redis_answer a;
    char error[_throttle_redis_error_size];
    int rc = _throttle_redis_round(seen >> 1, &q, &a, error);
    bool reached = rc == VARN_REDIS_OK || rc == VARN_REDIS_REFUSED || rc == VARN_REDIS_PART_DOWN;
    if (probing && reached)
        _throttle_redis_recovered(seen);
    if (probing && !reached)
        _throttle_redis_failed(seen, true, error);
    if (probing)
        _throttle_redis_probe_ended();
    if (rc == VARN_REDIS_PART_DOWN) {
        _throttle_redis_part_down(error);
        _throttle_debug("%s: Redis node down (%s) - evaluating on the local table", probe->ip,
                        error);
        return -1;
    }
    if (rc == VARN_REDIS_REFUSED) {
        _throttle_redis_refused(error);
        _throttle_debug("%s: Redis refused (%s) - evaluating on the local table", probe->ip, error);
        return -1;
    }
    if (rc != VARN_REDIS_OK) {
        if (!probing)
            _throttle_redis_failed(seen, false, error);
        _throttle_debug("%s: Redis failed (%s) - evaluating on the local table", probe->ip, error);
        return -1;
    }
    probe->current_time_sample = a.sample;
    if (_throttle_trace_wanted())
        _throttle_redis_trace(probe, a);
    if (a.result < 0)
        *wait_time = -1;
    else
        *wait_time = a.result > _throttle_max_hold ? _throttle_max_hold : a.result;
    return 0;
}

// The host may cancel its threads.  The first use's set-up and every
// evaluation run with cancellation deferred, so that no cancellation point
// inside them (the password file's read, the round trip's poll) unwinds
// through the companion or strands a connection taken from the pool; both
// are bounded (the evaluation by its time-outs), and the cancellation acts
// at the host's next cancellation point.  A process without Redis comes here
// once: after that, _throttle_redis_off keeps the callout from calling.
int _throttle_redis_lookup(throttle_probe_t *probe, size_t ip_len, int context, int64_t clock,
                           int *wait_time) {
    pthread_once(&_throttle_redis_once, _throttle_redis_init_deferred);
    if (_throttle_redis_ops == nullptr)
        return -1;
    int cancel_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    int rc = _throttle_redis_lookup_deferred(probe, ip_len, context, clock, wait_time);
    pthread_setcancelstate(cancel_state, nullptr);
    return rc;
}
