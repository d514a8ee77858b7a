/*
 * libvarnmap: callout routines for the host mail transfer agent's mapping
 * engine.  The host loads the library and calls the routines below by name.
 *
 * Conventions of the callout form (the routines with arg/arg_len/res/res_len):
 *  1. `arg` points at `*arg_len` argument bytes.  They are not NUL-terminated,
 *     and neither `arg` nor `*arg_len` is ever written.
 *  2. The result is -1 when the routine answers with a text in `res` (a list
 *     match, or a throttle rejection); then `res` holds the text with its NUL
 *     and `*res_len` its length without the NUL.
 *  3. The result is 0 otherwise, and then `res` and `*res_len` are untouched.
 *     Every failure answers 0: the throttle fails open.
 *  4. `*res_len` is never read.  A result text is written only when it fits
 *     VARN_RES_SIZE bytes with its NUL (see varn_host.h).
 *  5. Any thread of any process may call any routine at any time; state is
 *     built on first use and lives until the process ends.
 */
#ifndef VARNMAP_H
#define VARNMAP_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VARNMAP_BUILDING)
#define VARNMAP_EXPORT __attribute__((visibility("default")))
#else
#define VARNMAP_EXPORT
#endif

VARNMAP_EXPORT extern const int _lib_version; /* 1 */

/* The type of every routine of the callout form, for a host that looks the
 * routines up by name. */
typedef int (*varn_callout_fn)(const char *arg, const int *arg_len, char *res, int *res_len);

/* List membership: "input|listfile|result". */
VARNMAP_EXPORT int vnmap_is_in_list(const char *arg, const int *arg_len, char *res, int *res_len);
VARNMAP_EXPORT int vnmap_is_in_cilist(const char *arg, const int *arg_len, char *res, int *res_len);
VARNMAP_EXPORT int vnmap_is_in_list_of_ip(const char *arg, const int *arg_len, char *res,
                                          int *res_len);

/* Connection throttling: "address;P=7;S=360;B=3600;L=360;R=100;C=1". */
VARNMAP_EXPORT int vnthrottle(const char *arg, const int *arg_len, char *res, int *res_len);
VARNMAP_EXPORT int vnthrottle_private(const char *arg, const int *arg_len, char *res, int *res_len);
VARNMAP_EXPORT int vnthrottle_debug(const char *arg, const int *arg_len, char *res, int *res_len);
VARNMAP_EXPORT int vnthrottle_private_debug(const char *arg, const int *arg_len, char *res,
                                            int *res_len);
VARNMAP_EXPORT int vnthrottle_internal(const char *arg, const int *arg_len, char *res, int *res_len,
                                       int share);

/* Diagnostic entry points; they print to standard output. */
VARNMAP_EXPORT void _accesslist_get_environment(void);
VARNMAP_EXPORT void dump_accesslist(const char *filename, int filename_len);
VARNMAP_EXPORT void dump_relayed_ip(void);
VARNMAP_EXPORT void throttle_simul(const char *arg, int period, int slowdown_threshold,
                                   int blocking_threshold, int linger, int rate, int incoming_rate,
                                   int do_probe);

#ifdef __cplusplus
}
#endif

#endif /* VARNMAP_H */
