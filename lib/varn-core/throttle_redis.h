// The Redis table (throttle_redis.cpp): the shared callouts' way to counts
// kept in Redis, beside the tables.
#ifndef THROTTLE_REDIS_H
#define THROTTLE_REDIS_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 3)
#error "throttle_redis.h: an include from below its layer (T3)"
#endif

#include <stddef.h>
#include <stdint.h>

#include "throttle_lock.h"

// With VARN_THROTTLE_REDIS set, evaluates one connection of a shared table
// on Redis: 0 with *wait_time set (-1 reject, 0 accept, n hold) and the
// probe's current_time_sample filled in; -1 when Redis is not configured or
// cannot answer now, and the caller evaluates on the local table instead.
// `clock` is the throttle clock in seconds, or -1 for the server's.  Takes
// no table lock; waits at most the connect and command time-outs.
int _throttle_redis_lookup(throttle_probe_t *probe, size_t ip_len, int context, int64_t clock,
                           int *wait_time);
// Set (with release) once the first lookup has found Redis not configured or
// not usable, for the rest of the process: the callout reads it inline
// (acquire) and then skips the lookup, its clock and its once-control.
extern std::atomic<bool> _throttle_redis_off;

#endif // THROTTLE_REDIS_H
