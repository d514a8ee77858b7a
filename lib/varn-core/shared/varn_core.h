// The core's entry points: what the exported routines of libvarnmap.so
// (lib/varnmap/) run, and what the varnmap command calls where it works on
// the same rules without a host.  Each is the whole work of one routine
// except the guard at the C boundary (varn_guard.h), which the caller puts
// around it: these may throw (std::bad_alloc) and may be cancelled at their
// cancellation points.  No name here is exported from the shared object.
#ifndef VARN_CORE_H
#define VARN_CORE_H

// The three membership callouts, by the way each compares.
enum _accesslist_kind_t { _accesslist_exact, _accesslist_caseless, _accesslist_address_kind };

// A membership callout of `kind`: -1 with the result in `res` on a match,
// else 0.
int _accesslist_callout(const char *arg, const int *arg_len, char *res, int *res_len, int kind);
// Reads the trace level from ACCESSLIST_DEBUG.
void _accesslist_read_environment(void);
// Loads the list `filename` and prints its chains.
void _accesslist_dump_file(const char *filename, int filename_len);
// Re-reads the trace level and the relayed list's name, reloads it and
// prints it.
void _accesslist_dump_relayed(void);

// A throttle callout on the shared (`share` non-zero) or private table.
int _throttle_callout(const char *arg, const int *arg_len, char *res, int *res_len, int share);
// Turns the throttle trace on for the rest of the process.
void _throttle_trace_on(void);
// One call of throttle_simul: an arrival (a probe, with do_probe) and a tick
// of the simulated clock.
void _throttle_simul(const char *arg, int period, int slowdown_threshold, int blocking_threshold,
                     int linger, int rate, int incoming_rate, int do_probe);

#endif // VARN_CORE_H
