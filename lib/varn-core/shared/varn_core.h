// The core's entry points: what the exported routines of libvarnmap.so
// (lib/varnmap/) run, and what the varnmap command calls where it works on
// the same rules without a host.  Each is the whole work of one routine
// except the guard at the C boundary (varn_guard.h), which the caller puts
// around it: these may throw (std::bad_alloc) and may be cancelled at their
// cancellation points.  No name here is exported from the shared object.
#ifndef VARN_CORE_H
#define VARN_CORE_H

#include <stddef.h>
#include <stdint.h>

#include "throttle_eval.h"
#include "varnmap_limits.h"

class accesslist_observer; // accesslist_events.h
class throttle_observer;   // throttle_events.h

// The three membership callouts, by the way each compares.
enum _accesslist_kind_t { _accesslist_exact, _accesslist_caseless, _accesslist_address_kind };

// A membership callout of `kind`: -1 with the result in `res` on a match,
// else 0.  `observer`, when not null, is told what the call decided; null
// tells the trace writer while ACCESSLIST_DEBUG is on, else no one.
int _accesslist_callout(const char *arg, const int *arg_len, char *res, int *res_len, int kind,
                        accesslist_observer *observer);
// Reads the trace level from ACCESSLIST_DEBUG.
void _accesslist_read_environment(void);
// Loads the list `filename` and prints its chains.
void _accesslist_dump_file(const char *filename, int filename_len);
// Re-reads the trace level and the relayed list's name, reloads it and
// prints it.
void _accesslist_dump_relayed(void);

// A throttle request's address, as the parser found it.
struct throttle_address_t {
    char ip[_throttle_arg_max + 1]; // NUL-terminated; the first 16 bytes always written
    size_t len;                     // characters before the NUL
    int index;                      // the address's slot in a table
};

// What a throttle request decided, on the caller's stack.
struct throttle_decision_t {
    throttle_address_t address;
    int wait_time; // -1 reject, 0 accept at once, n > 0 hold n seconds (uncapped)
};

// In the throttle entry points below, `observer`, when not null, is told
// what the request decided (throttle_events.h); null tells the trace writer
// while the trace is on, else no one.

// A throttle callout on the shared (`share` non-zero) or private table:
// _throttle_decide, then _throttle_act.
int _throttle_callout(const char *arg, const int *arg_len, char *res, int *res_len, int share,
                      throttle_observer *observer);
// Parses the `len` bytes at `arg` without evaluating: the probe's
// parameters (its `ip` pointing into `address`) and the context.  False
// when the argument is empty, longer than _throttle_arg_max bytes or holds
// no address: the callout then accepts without a look at any table.
bool _throttle_parse_arg(const char *arg, int len, throttle_probe_t *probe, int *context,
                         throttle_address_t *address, throttle_observer *observer);
// Parses, gets the table (or asks Redis), evaluates and releases the table;
// the answer in `d`.  False when there is nothing to act on (no address, no
// table): the connection is then accepted at once.
bool _throttle_decide(const char *arg, int len, int share, throttle_decision_t *d,
                      throttle_observer *observer);
// The decision a wait time makes, a hold cut to VARN_THROTTLE_MAX_HOLD:
// -1 reject, 0 accept, n hold n seconds; tells the cap and the decision,
// and neither answers, logs nor holds.
int _throttle_decision_of(const char *ip, int wait_time, throttle_observer *observer);
// Acts on a decision: rejects ("$$N" in `res`, -1), holds (0 after the
// hold) or accepts (0), with the event log's notice of a rejection or a
// hold.  A rejection without a result buffer answers 0 untold.
int _throttle_act(const throttle_decision_t *d, char *res, int *res_len,
                  throttle_observer *observer);
// The throttle clock, seconds since the epoch.
int64_t _throttle_time(void);
// Turns the throttle trace on for the rest of the process.
void _throttle_trace_on(void);
// One call of throttle_simul: an arrival (a probe, with do_probe) and a tick
// of the simulated clock.
void _throttle_simul(const char *arg, int period, int slowdown_threshold, int blocking_threshold,
                     int linger, int rate, int incoming_rate, int do_probe);

#endif // VARN_CORE_H
