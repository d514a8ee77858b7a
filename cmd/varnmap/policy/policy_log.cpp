// The policy server's logs: syslog as the host's sink, and the reopen at
// SIGHUP.  The host moves each log's new file onto the descriptor number
// the log already writes to (lib/varn-host/host.cpp), so a conversation
// writing during a reopen writes whole to the old file or the new one, and
// never to a closed or reused descriptor; nothing here closes a log.
#include "policy/policy_log.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <atomic>

#include "varn_host.h"

namespace varnmap {

namespace {

// The tag stays valid for the process's life, as openlog() requires.
char policy_syslog_tag[policy_syslog_tag_max + 1];

// Whether the logs go to syslog (set once, before any conversation).
std::atomic<bool> policy_syslog_on{false};

const char *policy_log_word(varnhost::Log log) {
    switch (log) {
    case varnhost::Log::event:
        return "event";
    case varnhost::Log::trace:
        return "trace";
    case varnhost::Log::warning:
        return "warning";
    }
    return "?";
}

// The host's sink: one syslog() call a line, whole.
void policy_syslog_sink(varnhost::Log log, int level, const char *text, size_t len) {
    char line[policy_syslog_line_max];
    policy_syslog_line(log, level, text, len, line, sizeof(line));
    syslog(policy_syslog_priority(log, level), "%s", line);
}

bool policy_tag_ok(const std::string &tag) {
    if (tag.empty() || tag.size() > policy_syslog_tag_max)
        return false;
    for (char c : tag) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':' || c == '[')
            return false;
    }
    return true;
}

} // namespace

bool policy_syslog_facility(const std::string &name, int *facility) {
    static const struct {
        const char *name;
        int value;
    } known[] = {{"mail", LOG_MAIL},     {"daemon", LOG_DAEMON}, {"user", LOG_USER},
                 {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
                 {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
                 {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};
    for (const auto &k : known)
        if (name == k.name) {
            *facility = k.value;
            return true;
        }
    return false;
}

bool policy_syslog_options(PolicySyslog *out, std::string *error) {
    const char *facility = varn_read_tailor("VARN_POLICY_SYSLOG");
    const char *tag = varn_read_tailor("VARN_POLICY_SYSLOG_TAG");
    *out = PolicySyslog();
    if (facility == nullptr)
        return true;
    if (!policy_syslog_facility(facility, &out->facility)) {
        *error = std::string("VARN_POLICY_SYSLOG: unknown facility ") + facility +
                 " (mail, daemon, user, local0 to local7)";
        return false;
    }
    if (tag != nullptr)
        out->tag = tag;
    if (!policy_tag_ok(out->tag)) {
        *error = "VARN_POLICY_SYSLOG_TAG: 1 to " + std::to_string(policy_syslog_tag_max) +
                 " printable bytes without blanks, ':' or '['";
        return false;
    }
    out->on = true;
    return true;
}

int policy_syslog_priority(varnhost::Log log, int level) {
    if (log == varnhost::Log::warning)
        return LOG_WARNING;
    if (log == varnhost::Log::trace)
        return LOG_DEBUG;
    return level < LOG_EMERG ? LOG_EMERG : level > LOG_DEBUG ? LOG_DEBUG : level;
}

size_t policy_syslog_line(varnhost::Log log, int level, const char *text, size_t len, char *out,
                          size_t size) {
    if (size == 0)
        return 0;
    const char *word = policy_log_word(log);
    int n = log == varnhost::Log::event ? snprintf(out, size, "%s<%d>: ", word, level)
                                        : snprintf(out, size, "%s: ", word);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return 0;
    }
    size_t room = size - static_cast<size_t>(n) - 1;
    if (len > room)
        len = room;
    memcpy(out + n, text, len);
    out[static_cast<size_t>(n) + len] = '\0';
    return static_cast<size_t>(n) + len;
}

bool policy_logs_start(std::string *error) {
    PolicySyslog o;
    if (!policy_syslog_options(&o, error))
        return false;
    if (!o.on)
        return true;
    memcpy(policy_syslog_tag, o.tag.c_str(), o.tag.size() + 1);
    openlog(policy_syslog_tag, LOG_PID | LOG_NDELAY, o.facility);
    policy_syslog_on.store(true);
    varnhost::set_sink(policy_syslog_sink);
    return true;
}

bool policy_logs_reopen(std::string *error) {
    if (policy_syslog_on.load())
        return true;
    return varnhost::reopen_logs(error);
}

} // namespace varnmap
