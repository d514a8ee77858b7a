// One throttle evaluation on slots the caller owns, at a time the caller
// gives: the arithmetic of the callouts without their table registry, lock,
// clock or hold.  The varnmap command's simulation and dry runs evaluate so,
// on tables of their own; the callouts evaluate through the same function
// on the table they hold.
#ifndef THROTTLE_EVAL_H
#define THROTTLE_EVAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "throttle_map.h"

// The parameters of one request; lives on the caller's stack.
struct throttle_probe_t {
    const char *ip;          // client address text, NUL-terminated, caller's
    int period;              // P: a sample lasts 2^P seconds
    int slowdown_threshold;  // S: connections per hour above which hold time accrues
    int blocking_threshold;  // B: connections per hour above which to reject; <= 0 never
    int linger;              // L: seconds of hold forgiven per hour; < 0 cleared each sample
    int rate;                // R: connections per hour above S per second of hold; <= 0 never
    int current_time_sample; // set by the evaluation: the clock >> P
};

// Evaluates one connection of the probe's address at `now` (seconds since
// the epoch) on the 997 `slots`, which the caller owns or holds the lock of:
// -1 reject, 0 accept at once, n > 0 hold n seconds (at most the hold
// ceiling _throttle_max_hold).  Tells `observer` of the evaluation
// (throttle_events.h) when it is not null; else the trace writer while the
// trace is on.
class throttle_observer;
int _throttle_evaluate_slots(throttle_t *slots, throttle_probe_t *probe, int64_t now,
                             throttle_observer *observer = nullptr);

// The same evaluation on a table of the larger layout (throttle_buckets.h)
// of `count` slots whose header, followed by its slots, the caller owns or
// holds the lock of: the address's slot is found in its bucket.  *uncounted is set when
// every slot of the bucket belonged to another active address and the
// connection was accepted without being counted (the header's count is
// left to the caller).
struct throttle_buckets_header_t;
int _throttle_evaluate_buckets(throttle_buckets_header_t *header, uint32_t count,
                               throttle_probe_t *probe, int64_t now, throttle_observer *observer,
                               bool *uncounted);

// The line throttle_simul prints for one probe, which `varnmap simulate
// --raw` prints alike: the thread's number, the simulated second and tick
// at which the probe ended, and its outcome (`wait` < 0: rejected, else
// accepted after holding `wait` seconds).  Written into `line`, cut to
// `room` bytes with its NUL.
inline void _throttle_simul_line(char *line, size_t room, int tid, long long time, int subtime,
                                 int wait) {
    if (wait < 0)
        snprintf(line, room, "t@%d %lld:%d connection REJECTED\t\n", tid, time, subtime);
    else
        snprintf(line, room, "t@%d %lld:%d connection ACCEPTED\t wait = %d\n", tid, time, subtime,
                 wait);
}

#endif // THROTTLE_EVAL_H
