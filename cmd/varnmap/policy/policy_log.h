// Where the policy server's logs go: the host's files (VARN_EVENT_LOG,
// VARN_WARNING_LOG, VARN_TRACE_LOG), opened again by name at SIGHUP so that
// a rotation by rename takes effect, or syslog instead of them when the
// tailor names a facility:
//
//     VARN_POLICY_SYSLOG=FACILITY   mail, daemon, user, local0 ... local7
//     VARN_POLICY_SYSLOG_TAG=TAG    the program name in each line (varnmap)
//
// With syslog, each line is what follows "PROGRAM[PID] " in the file, from
// the log's word on ("event<6>: policy: ..."), at the priority of its level:
// an event's qelog level (0 to 7, as syslog's), LOG_WARNING for the warning
// log, LOG_DEBUG for the trace.  The lines go to syslog(3), which the
// journal reads too.  Set up once, by the main thread, before any
// conversation thread exists; never undone.
#ifndef VARNMAP_POLICY_LOG_H
#define VARNMAP_POLICY_LOG_H

#include <stddef.h>

#include <string>

#include "varn_stand_in.h"

namespace varnmap {

// The longest VARN_POLICY_SYSLOG_TAG, in bytes.
constexpr size_t policy_syslog_tag_max = 32;

struct PolicySyslog {
    bool on = false;             // VARN_POLICY_SYSLOG is set
    int facility = 0;            // LOG_MAIL and the like
    std::string tag = "varnmap"; // VARN_POLICY_SYSLOG_TAG
};

// Reads the two options from the host's tailor.  False with *error set
// ("VARN_POLICY_SYSLOG: ...") for an unknown facility or a tag that is
// empty, too long or not printable.
bool policy_syslog_options(PolicySyslog *out, std::string *error);

// The facility of that name (mail, daemon, user, local0 to local7); false
// for any other.
bool policy_syslog_facility(const std::string &name, int *facility);

// The longest line handed to syslog, NUL included: the host's longest
// message and the log's word.
constexpr size_t policy_syslog_line_max = 4200;

// A line's syslog priority (without the facility).
int policy_syslog_priority(varnhost::Log log, int level);

// Writes a line's syslog text into `out` (`size` bytes, NUL-terminated, cut
// to fit); answers its length.
size_t policy_syslog_line(varnhost::Log log, int level, const char *text, size_t len, char *out,
                          size_t size);

// Sends the logs to syslog when the options say so (openlog at once, so
// that the socket is open before anything can take the way to it).
bool policy_logs_start(std::string *error);

// At SIGHUP: opens the log files again by their names (nothing to do for
// syslog).  False with *error set when one cannot be opened; it then writes
// to standard error.
bool policy_logs_reopen(std::string *error);

} // namespace varnmap

#endif
