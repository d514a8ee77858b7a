// The callouts' layer (throttle.cpp): slot evaluation, the clock and the
// hold.
#ifndef THROTTLE_CALLOUT_H
#define THROTTLE_CALLOUT_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 4)
#error "throttle_callout.h: an include from below its layer (T4)"
#endif

#include "throttle_redis.h"
#include "throttle_table.h"

// The caller holds the table's lock.
int _throttle_lookup(throttle_table_t *table, throttle_probe_t *probe);
int _throttle_update(throttle_t *throttle, throttle_probe_t *probe);
int _throttle_hash(const char *str, int len);
int64_t _throttle_time(void);
void _throttle_sleep(int wait_time);

// _throttle_max_hold and _throttle_default_max_hold: throttle_tailor.h.

// Test-only clock: when set (and the simulated clock is off) _throttle_time
// answers its result instead of time().  Null in production.
extern std::atomic<int64_t (*)(void)> _throttle_clock;

// Simulated clock: advanced by throttle_simul under _throttle_fake_mutex,
// read whole (atomics) by _throttle_time and _throttle_sleep.
extern std::atomic<int> _throttle_fake;
extern std::atomic<int> _throttle_fake_time;
extern std::atomic<int> _throttle_fake_subtime;
extern std::atomic<int> _throttle_fake_incoming_rate;
extern pthread_mutex_t _throttle_fake_mutex;

#endif // THROTTLE_CALLOUT_H
