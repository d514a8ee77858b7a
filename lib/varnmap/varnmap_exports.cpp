// libvarnmap.so's exported routines, the C boundary of the library.  Each
// runs one entry point of the core (varn_core.h) under varn_guard: no C++
// exception reaches the host, a failure answers the routine's documented
// failure value (no match, no wait), and a thread the host cancels at a
// cancellation point (a hold's poll, a semaphore wait, a list file's read)
// goes on unwinding; the core holds no lock at those points.  The names and
// prototypes are those of include/varnmap/varnmap.h, and libvarnmap.map
// exports them and nothing else.
#include "varn_core.h"
#include "varn_guard.h"
#include "varnmap.h"

extern "C" {

// ---- list membership ----

void _accesslist_get_environment(void) {
    varn_guard_void([] { _accesslist_read_environment(); });
}

int vnmap_is_in_list(const char *arg, const int *arg_len, char *res, int *res_len) {
    return varn_guard(0, [&] {
        return _accesslist_callout(arg, arg_len, res, res_len, _accesslist_exact, nullptr);
    });
}

int vnmap_is_in_cilist(const char *arg, const int *arg_len, char *res, int *res_len) {
    return varn_guard(0, [&] {
        return _accesslist_callout(arg, arg_len, res, res_len, _accesslist_caseless, nullptr);
    });
}

int vnmap_is_in_list_of_ip(const char *arg, const int *arg_len, char *res, int *res_len) {
    return varn_guard(0, [&] {
        return _accesslist_callout(arg, arg_len, res, res_len, _accesslist_address_kind, nullptr);
    });
}

void dump_relayed_ip(void) {
    varn_guard_void([] { _accesslist_dump_relayed(); });
}

void dump_accesslist(const char *filename, int filename_len) {
    varn_guard_void([&] { _accesslist_dump_file(filename, filename_len); });
}

// ---- throttling ----

int vnthrottle_internal(const char *arg, const int *arg_len, char *res, int *res_len, int share) {
    return varn_guard(
        0, [&] { return _throttle_callout(arg, arg_len, res, res_len, share, nullptr); });
}

int vnthrottle(const char *arg, const int *arg_len, char *res, int *res_len) {
    return vnthrottle_internal(arg, arg_len, res, res_len, 1);
}

int vnthrottle_private(const char *arg, const int *arg_len, char *res, int *res_len) {
    return vnthrottle_internal(arg, arg_len, res, res_len, 0);
}

int vnthrottle_debug(const char *arg, const int *arg_len, char *res, int *res_len) {
    _throttle_trace_on();
    return vnthrottle_internal(arg, arg_len, res, res_len, 1);
}

int vnthrottle_private_debug(const char *arg, const int *arg_len, char *res, int *res_len) {
    _throttle_trace_on();
    return vnthrottle_internal(arg, arg_len, res, res_len, 0);
}

// The first call switches the whole process to the simulated clock for
// good (see the core's throttle_simul.cpp).
void throttle_simul(const char *arg, int period, int slowdown_threshold, int blocking_threshold,
                    int linger, int rate, int incoming_rate, int do_probe) {
    varn_guard_void([&] {
        _throttle_simul(arg, period, slowdown_threshold, blocking_threshold, linger, rate,
                        incoming_rate, do_probe);
    });
}

} // extern "C"
