// throttle_simul: the throttle evaluation against the simulated clock, for
// choosing P, S, B, L and R before they go into a mapping rule.
//
// A driving program calls it once for each simulated arrival.  With do_probe
// non-zero the call evaluates one connection in the private table of context
// -1 (the table vnthrottle_private uses without a C parameter), holds or
// rejects it and prints the outcome on standard output; with do_probe 0 it
// only counts an arrival.  Either way the call then moves the simulated clock
// one tick.  A held probe waits (in the simulated clock's hold) until other
// calls have moved the clock to its release point, so a driver that lets
// probes be held must call from more than one thread.  (The varnmap
// command's simulation does not come here: it evaluates on a table and clock
// of its own.)
//
// Locks: the table's own mutex covers the evaluation and is released before
// any wait or output; the clock's mutex covers each tick and the reading of
// the (time, subtime) pair that a printed line shows.  The clock's fields
// are atomics, so the hold reads them whole without it.
//
// The first call switches the whole process to the simulated clock for
// good, the real callouts included, and switches the throttle trace off.
// The process environment is never consulted: a switch that could move a
// production server onto a simulated clock is not offered.
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>

#include "throttle_simul.h"
#include "varn_core.h"

// ---- the simulated clock ----

throttle_simul_clock *_throttle_simul_clock(void) {
    // Never destroyed: a callout may hold on it until the process ends.
    static throttle_simul_clock *clock = new throttle_simul_clock;
    return clock;
}

int64_t throttle_simul_clock::now() {
    return time_.load();
}

// Reads time and subtime under the clock's mutex, so a line never pairs the
// time of one tick with the subtime of another.
void throttle_simul_clock::read(int *time, int *subtime) {
    pthread_mutex_lock(&mutex_);
    *time = time_.load();
    *subtime = subtime_.load();
    pthread_mutex_unlock(&mutex_);
}

// The subtime goes up by one; at `incoming_rate` ticks (or at once when the
// rate is 1 or less) the time goes up by one and the subtime returns to 0.
// The subtime is stored before the time, so a hold that reads the two
// without the mutex never sees the new second with the old subtime.
void throttle_simul_clock::tick(int incoming_rate) {
    incoming_rate_.store(incoming_rate);
    pthread_mutex_lock(&mutex_);
    int subtime = subtime_.load() + 1;
    if (subtime >= incoming_rate) {
        subtime_.store(0);
        int time = time_.load();
        if (time < INT_MAX)
            time_.store(time + 1);
    } else {
        subtime_.store(subtime);
    }
    pthread_mutex_unlock(&mutex_);
}

static bool _throttle_simul_past(const struct timespec *end) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > end->tv_sec || (now.tv_sec == end->tv_sec && now.tv_nsec >= end->tv_nsec);
}

// The release point is the (time, subtime) the hold began at, `seconds`
// later.  The hold looks at the clock every 20 ms of real time.
void throttle_simul_clock::hold(int seconds) {
    struct timespec real_end;
    clock_gettime(CLOCK_MONOTONIC, &real_end);
    real_end.tv_sec += seconds;
    int64_t release_time = static_cast<int64_t>(time_.load()) + seconds;
    int release_subtime = subtime_.load();
    while (time_.load() < release_time && !_throttle_simul_past(&real_end))
        poll(nullptr, 0, 20);
    while (subtime_.load() < release_subtime && time_.load() <= release_time &&
           !_throttle_simul_past(&real_end))
        poll(nullptr, 0, 20);
}

// ---- the probe ----

// Evaluates one probe and reports it.  A table that cannot be had (memory
// exhausted) is reported as a connection accepted with no wait, which is
// what the callouts do with it: the throttle fails open.
static void _throttle_simul_probe(throttle_simul_clock *clock, throttle_probe_t *probe) {
    int wait_time = 0;
    throttle_table_t *table = _throttle_get_table(-1, 0);
    if (table != nullptr) {
        wait_time = _throttle_lookup(table, probe);
        _throttle_release_table(table, 0);
    }
    _throttle_sleep(wait_time); // nothing for a rejection or no wait
    int time, subtime;
    clock->read(&time, &subtime);
    char line[128];
    _throttle_simul_line(line, sizeof(line), _throttle_tid(), time, subtime, wait_time);
    fputs(line, stdout);
}

void _throttle_simul(const char *arg, int period, int slowdown_threshold, int blocking_threshold,
                     int linger, int rate, int incoming_rate, int do_probe) {
    throttle_simul_clock *clock = _throttle_simul_clock();
    _throttle_clock_use(clock);
    _throttle_debug_on.store(0);
    // A probe without an address has nothing to count; it still ticks.
    if (do_probe != 0 && arg != nullptr) {
        throttle_probe_t probe;
        probe.ip = arg;
        probe.period = period;
        probe.slowdown_threshold = slowdown_threshold;
        probe.blocking_threshold = blocking_threshold;
        probe.linger = linger;
        probe.rate = rate;
        probe.current_time_sample = 0;
        _throttle_simul_probe(clock, &probe);
    }
    clock->tick(incoming_rate);
}
