// The `call` and `batch` verbs: one callout-form routine of the loaded
// library called with an argument's bytes, its answer printed as one line
// ("0", or "-1 " and the result text).  The pieces are here so that the
// tests can reach them without a process of their own.
#ifndef VARNMAP_CALL_H
#define VARNMAP_CALL_H

#include <cstdio>
#include <string>

#include "session.h"

namespace varnmap {

// True for the routines of the callout form that the verbs may call.
bool is_callout_name(const std::string &routine);

// The one-line answer for a status and the result buffer (no newline):
// "-1 TEXT" for -1, the bare status otherwise.  `res_len` is clamped to the
// buffer's VARN_RES_SIZE bytes.
std::string format_result(int status, const char *res, int res_len);

// Calls `fn` with a private copy of the argument's bytes (exactly that many,
// no terminator) and a zeroed result buffer; answers the result line.
// Standard output is flushed before and after, since the library prints
// trace lines with printf.
std::string invoke(varn_callout_fn fn, const std::string &argument);

// What one line of a batch holds.
enum class BatchLine { skip, call, bad };

// Splits a batch line (without its newline) at its first blank into routine
// and argument.  Leading blanks and a trailing CR are dropped; blank lines and
// lines starting with # are skipped.  A bad line sets *error.
BatchLine parse_batch_line(std::string line, std::string *routine, std::string *argument,
                           std::string *error);

// Loads the library (once) and calls `routine`, printing the result line.
// False with *error set, nothing printed, when the routine is unknown or
// cannot be had from the library.
bool call_routine(Session &s, const std::string &routine, const std::string &argument,
                  std::string *error);

// Runs every line of `in` (named `name` in messages).  A bad line is
// reported on standard error with its number and the run goes on; answers
// false when any line was bad or the library could not be loaded.
bool run_batch(Session &s, std::FILE *in, const std::string &name);

} // namespace varnmap

#endif
