// The callouts' layer (throttle.cpp): slot evaluation, the clock and the
// hold.
#ifndef THROTTLE_CALLOUT_H
#define THROTTLE_CALLOUT_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 4)
#error "throttle_callout.h: an include from below its layer (T4)"
#endif

#include "throttle_clock.h"
#include "throttle_redis.h"
#include "throttle_table.h"

// The caller holds the table's lock.
int _throttle_lookup(throttle_table_t *table, throttle_probe_t *probe);
int _throttle_update(throttle_t *throttle, throttle_probe_t *probe);
int _throttle_hash(const char *str, int len);
int64_t _throttle_time(void);
void _throttle_sleep(int wait_time);
// Makes the next request read VARN_THROTTLE_IPV6_PREFIX again, which is
// otherwise read once per process (for tests that change it).
void _throttle_prefix6_forget(void);

// _throttle_max_hold and _throttle_default_max_hold: throttle_tailor.h.

// The process's clock (shared/throttle_clock.h): null for the real one;
// throttle_simul's simulated clock from its first call on, for good; in
// tests, a clock of the test's.  Stored with release, loaded with acquire,
// so a clock is whole before any thread reads through the pointer; a clock
// put in is never destroyed while the process may still read it.
extern std::atomic<throttle_clock *> _throttle_clock;
void _throttle_clock_use(throttle_clock *clock);

#endif // THROTTLE_CALLOUT_H
