// The policy server's counts and their exposition text.  The text is built
// from a copy taken under the mutex, so a scrape holds it only to copy.
#include "policy/policy_metrics.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <vector>

#include "accesslist_scan.h"
#include "varn_host.h"
#include "varn_stand_in.h"

namespace varnmap {

namespace {

// The instance the host's tap reaches.
std::atomic<PolicyMetrics *> policy_metrics_tapped{nullptr};

// The host takes a plain function with no object to go with it, so the instance is found through
// policy_metrics_tapped. The level plays no part: event() tells the lines apart by their format
// alone.
void policy_metrics_tap(int level, const char *format, va_list ap) {
    (void)level;
    // Pairs with the release store in tap(): a thread that sees the pointer also sees the instance
    // as it was when tap() stored it.
    PolicyMetrics *m = policy_metrics_tapped.load(std::memory_order_acquire);
    if (m != nullptr)
        m->event(format, ap);
}

// The library's event lines that move a metric, by their formats.
const char policy_fmt_hold[] = "throttle(%s): Holding connection for %d second(s)";
// event() compares this format and those below whole, byte for byte, and reads its arguments by
// the conversions in them. A format here must stay equal to the library's own; a line that matches
// none moves no metric.
const char policy_fmt_redis_failed[] =
    "throttle: Redis %s failed (%s); counting on this machine's tables until it answers";
const char policy_fmt_redis_back[] = "throttle: Redis %s answers again; counting on Redis";
const char policy_fmt_redis_refused[] = "throttle: Redis %s refused an evaluation (%s); such "
                                        "calls count on this machine's tables";
const char policy_fmt_redis_unused[] = "throttle: Redis %s not used: %s";
const char policy_fmt_redis_password[] = "throttle: Redis %s not used: password file %s: %s";
// Only the first two arguments, the context and the count, are read by event(); the plural ending,
// the slot words and the table size stay unread.
const char policy_fmt_uncounted[] =
    "throttle: context %d: %llu accepted connection%s not counted since the last such "
    "line: %s held by other active addresses (%u-slot table)";
const char policy_fmt_list_reloaded[] =
    "accesslist: reloaded list %s: %u entries from %d bytes in %lld ms, %u entries before";

// The largest list file counted, in bytes; a larger one shows no entries.
constexpr off_t policy_list_count_max = off_t(1) << 30;

// A value that any list routine takes, passed once to load the list.
const char policy_load_probe[] = "0.0.0.0";

// The list's expanded path, or empty when it cannot be expanded.
std::string policy_list_path(const PolicyRule &r) {
    // The length starts at -1, so an expansion that leaves it unset is refused below, as is one
    // longer than the body. The path is then built from exactly length bytes and needs no NUL at
    // its end.
    vstring expanded;
    expanded.length = -1;
    if (!os_get_tailors(r.argument.c_str(), &expanded) || expanded.length < 0 ||
        expanded.length > static_cast<int>(sizeof(expanded.body)))
        return "";
    return std::string(expanded.body, static_cast<size_t>(expanded.length));
}

// The entries the list file's items make, as the loader scans them
// (duplicates included); -1 when it cannot be read.
long long policy_count_entries(const std::string &path, bool address) {
    // O_NONBLOCK keeps open() from waiting when the path names a FIFO with no writer; the S_ISREG
    // test below then turns such a file away.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return -1;
    // The size is tested before the buffer is made, so a huge file costs no memory. A file of
    // exactly policy_list_count_max bytes is still counted.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > policy_list_count_max) {
        close(fd);
        return -1;
    }
    // The buffer has the size fstat() told. Bytes added to the file after that are not read; if it
    // shrinks, the loop ends early and got, not text.size(), bounds the scan.
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    long long entries = 0;
    // A subnet line adds the number of entries it stands for, the other two kinds add one each,
    // and the remaining kinds add nothing: a subnet with a count of 256 and two single entries
    // make 258.
    _accesslist_scan_lines(
        text.data(), got, address ? 1 : 0, [&entries](const accesslist_line_t &l) {
            if (l.kind == _accesslist_line_subnet)
                entries += l.count;
            else if (l.kind == _accesslist_line_entry || l.kind == _accesslist_line_ipv6)
                entries++;
        });
    return entries;
}

// The seconds one call of the list rule's routine takes.
double policy_time_load(const PolicyRule &r) {
    std::string sep(1, r.separator);
    std::string arg = sep + policy_load_probe + sep + r.argument + sep + "1";
    char res[VARN_RES_SIZE];
    int res_len = 0, arg_len = static_cast<int>(arg.size());
    auto began = std::chrono::steady_clock::now();
    // Only the time of the call matters, so its result is dropped. The time means a load only if
    // the list was not loaded before, which is why measure_lists() takes each path once.
    r.fn(arg.data(), &arg_len, res, &res_len);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The words become the result label of the throttle metric. Null means the result has no place
// there, and request() then counts nothing for that rule.
const char *policy_throttle_word(RuleResult r) {
    switch (r) {
    case RuleResult::accepted:
        return "accepted";
    case RuleResult::rejected:
        return "rejected";
    case RuleResult::cut:
        return "cut";
    case RuleResult::skipped:
        return "skipped";
    case RuleResult::absent:
        return "absent";
    default:
        return nullptr;
    }
}

// Writes the HELP and TYPE lines of a metric.
void policy_head(std::string *out, const char *name, const char *type, const char *help) {
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Without labels the braces are left out too: "name 5", as against "name{context="2"} 5". Label
// values must come already escaped, since they are written as given.
void policy_sample(std::string *out, const std::string &name, const std::string &labels,
                   double value) {
    // Counts stay exact up to 2^53, far beyond any a process reaches.
    char num[64];
    snprintf(num, sizeof(num), "%.10g", value);
    *out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + num + "\n";
}

// %g drops trailing zeros, so a bound of 5.0 reads as 5 and one of 0.25 as 0.25.
std::string policy_bound_text(double bound) {
    char num[32];
    snprintf(num, sizeof(num), "%g", bound);
    return num;
}

} // namespace

// Cutting the action at its first blank keeps the label's values few: "REJECT too many" counts
// under REJECT, whatever text follows. With no blank, find_first_of() gives npos and the whole
// action is the word.
std::string policy_action_word(const std::string &action) {
    size_t end = action.find_first_of(" \t");
    return action.substr(0, end);
}

// Escapes a value for use between the quotes of a label: a"b becomes a\"b, and a backslash is
// doubled.
std::string policy_metric_label(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        // A raw newline would end the sample's line in the middle of a label, so the two
        // characters \n take its place and the byte itself is skipped.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// The flag only decides whether throttle_text() writes the Redis metrics; event() keeps their
// counts either way.
PolicyMetrics::PolicyMetrics(bool redis) : redis_(redis) {}

// The tap is taken down only if it still leads to this instance, so the end of one instance leaves
// another's tap in place. The exchange writes the pointer it found into self when it fails, hence
// the local copy.
PolicyMetrics::~PolicyMetrics() {
    PolicyMetrics *self = this;
    if (policy_metrics_tapped.compare_exchange_strong(self, nullptr))
        varnhost::set_event_tap(nullptr);
}

// The instance is stored before the host gets the function, so the first line tapped already finds
// it. A later tap() on another instance takes over from this one.
void PolicyMetrics::tap() {
    policy_metrics_tapped.store(this, std::memory_order_release);
    varnhost::set_event_tap(policy_metrics_tap);
}

// The decision's rule number and its outcomes are indexes into the rules, so the caller must pass
// the very set the decision was made with. A null decision counts as rule "-" with action DUNNO.
void PolicyMetrics::request(const PolicyRules &rules, const PolicyDecision *d, double seconds) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    // Finds the first bound not below the time, so a time equal to a bound falls in that bound's
    // bucket, as "le" demands. With bounds 0.1 and 1, 0.1 s goes to bucket 0, 0.5 s to 1 and 3 s
    // to 2, the one past the last bound that becomes +Inf.
    size_t b = 0;
    while (b < policy_latency_bounds.size() && seconds > policy_latency_bounds[b])
        b++;
    buckets_[b].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole nanoseconds so that an integer atomic can hold it: 0.25 s adds
    // 250000000. A negative time counts as 0, since converting it to an unsigned type would be
    // undefined.
    double ns = seconds > 0 ? seconds * 1e9 : 0;
    busy_ns_.fetch_add(static_cast<unsigned long long>(ns), std::memory_order_relaxed);
    // Out of memory, the labelled counts miss this request; its answer
    // does not.
    try {
        std::string rule = d != nullptr && d->rule >= 0 ? rules.rules[size_t(d->rule)].name : "-";
        std::string action = policy_action_word(d != nullptr ? d->action : "DUNNO");
        std::lock_guard<std::mutex> lock(mutex_);
        decided_[key(rule, action)]++;
        // Outcome i belongs to rule i, so both lengths bound the loop. One request can thus move
        // the counts of several throttle rules, not just of the rule that answered.
        for (size_t i = 0; d != nullptr && i < d->outcomes.size() && i < rules.rules.size(); i++) {
            const char *word = policy_throttle_word(d->outcomes[i].result);
            if (rules.rules[i].kind == RuleKind::throttle && word != nullptr)
                throttled_[key(rules.rules[i].name, word)]++;
        }
    } catch (const std::bad_alloc &) {
    }
}

void PolicyMetrics::reload(bool ok) {
    (ok ? reloads_ : reload_failures_).fetch_add(1, std::memory_order_relaxed);
}

void PolicyMetrics::measure_lists(const PolicyRules &rules) {
    for (const PolicyRule &r : rules.rules) {
        if (r.kind != RuleKind::list || r.fn == nullptr)
            continue;
        std::string path = policy_list_path(r);
        {
            // Rules that share a list file share one entry, measured for the first of them. A path
            // that could not be expanded is passed over.
            std::lock_guard<std::mutex> lock(mutex_);
            if (path.empty() || lists_.count(path) != 0)
                continue;
        }
        // Counted and loaded outside the lock: a scrape never waits for it.
        list_stat st;
        // The routine's name decides whether the scanner reads the items as addresses. A count of
        // -1 is stored too: lists_text() then leaves out the entries but still shows the load
        // time.
        st.entries = policy_count_entries(path, r.routine == "vnmap_is_in_list_of_ip");
        st.load_seconds = policy_time_load(r);
        std::lock_guard<std::mutex> lock(mutex_);
        // emplace() leaves an entry that is already there, so figures that event() stored for this
        // path while the file was being measured are not overwritten by older ones.
        lists_.emplace(path, st);
    }
}

// Runs on whichever thread logged the line. It reads a copy of the arguments, so the caller's list
// stays unread and can still be used to format the line.
void PolicyMetrics::event(const char *format, va_list ap) {
    va_list args;
    va_copy(args, ap);
    if (strcmp(format, policy_fmt_hold) == 0) {
        (void)va_arg(args, const char *);
        // The arguments can only be taken in order and by the types in the format, so the name
        // before the seconds is read and dropped.
        int seconds = va_arg(args, int);
        holds_.fetch_add(1, std::memory_order_relaxed);
        hold_seconds_.fetch_add(seconds > 0 ? static_cast<unsigned long long>(seconds) : 0,
                                std::memory_order_relaxed);
    } else if (strcmp(format, policy_fmt_redis_failed) == 0 ||
               strcmp(format, policy_fmt_redis_unused) == 0 ||
               strcmp(format, policy_fmt_redis_password) == 0) {
        // These three lines all mean that counting has moved to this machine's tables. A refused
        // evaluation, below, leaves the gauge alone, as it concerns single calls and not the whole
        // server.
        redis_up_.store(0, std::memory_order_relaxed);
        redis_fallbacks_.fetch_add(1, std::memory_order_relaxed);
    } else if (strcmp(format, policy_fmt_redis_back) == 0) {
        redis_up_.store(1, std::memory_order_relaxed);
    } else if (strcmp(format, policy_fmt_redis_refused) == 0) {
        redis_refusals_.fetch_add(1, std::memory_order_relaxed);
    } else if (strcmp(format, policy_fmt_uncounted) == 0) {
        // Each line tells the connections missed since the one before it, so the numbers are added
        // up: lines of 1 and then 40 for a context give 41.
        int context = va_arg(args, int);
        unsigned long long n = va_arg(args, unsigned long long);
        std::lock_guard<std::mutex> lock(mutex_);
        uncounted_[context] += n;
    } else if (strcmp(format, policy_fmt_list_reloaded) == 0) {
        // The library's own figures for the copy it put in use: they
        // replace those counted from the file at start.
        const char *file = va_arg(args, const char *);
        unsigned entries = va_arg(args, unsigned);
        (void)va_arg(args, int);
        // The byte count had to be read first to reach this argument. It is in milliseconds, so
        // 1500 is stored as 1.5 seconds.
        long long ms = va_arg(args, long long);
        list_stat st;
        st.entries = entries;
        st.load_seconds = static_cast<double>(ms) / 1000.0;
        std::lock_guard<std::mutex> lock(mutex_);
        lists_[file != nullptr ? file : ""] = st;
    }
    va_end(args);
}

// Each part takes the mutex for itself and the atomics are read one by one, so a request recorded
// during a scrape may show in one metric and not yet in another.
std::string PolicyMetrics::text() const {
    std::string out;
    requests_text(&out);
    throttle_text(&out);
    lists_text(&out);
    return out;
}

// Relaxed order is enough because each count is read for itself; none tells a reader that other
// data is ready.
unsigned long long PolicyMetrics::count(const std::atomic<unsigned long long> &a) {
    return a.load(std::memory_order_relaxed);
}

// Requests, their decisions and their times.
void PolicyMetrics::requests_text(std::string *out) const {
    std::map<key, unsigned long long> decided;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        decided = decided_;
    }
    policy_head(out, "varnmap_policy_requests_total", "counter", "Policy requests answered.");
    policy_sample(out, "varnmap_policy_requests_total", "", count(requests_));
    policy_head(out, "varnmap_policy_decisions_total", "counter",
                "Requests by the rule that answered (- for none) and its action's first word.");
    for (const auto &kv : decided)
        policy_sample(out, "varnmap_policy_decisions_total",
                      "rule=\"" + policy_metric_label(kv.first.first) + "\",action=\"" +
                          policy_metric_label(kv.first.second) + "\"",
                      static_cast<double>(kv.second));
    const std::string hist = "varnmap_policy_request_duration_seconds";
    policy_head(out, hist.c_str(), "histogram",
                "Time from a request read to its answer, holds included.");
    // buckets_ holds each range on its own, while the histogram's format wants each bucket to
    // include the lower ones: 3, 2 and 1 are written as 3, 5 and 6. The _count sample reuses this
    // sum, so it equals the +Inf bucket even when requests arrive meanwhile.
    unsigned long long cumulative = 0;
    for (size_t b = 0; b <= policy_latency_bounds.size(); b++) {
        cumulative += count(buckets_[b]);
        std::string le = b < policy_latency_bounds.size()
                             ? policy_bound_text(policy_latency_bounds[b])
                             : std::string("+Inf");
        policy_sample(out, hist + "_bucket", "le=\"" + le + "\"", static_cast<double>(cumulative));
    }
    policy_sample(out, hist + "_sum", "", static_cast<double>(count(busy_ns_)) / 1e9);
    policy_sample(out, hist + "_count", "", static_cast<double>(cumulative));
}

// The throttle rules' results, the library's holds and Redis.
void PolicyMetrics::throttle_text(std::string *out) const {
    std::map<key, unsigned long long> throttled;
    std::map<int, unsigned long long> uncounted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        throttled = throttled_;
        uncounted = uncounted_;
    }
    policy_head(out, "varnmap_policy_throttle_results_total", "counter",
                "Throttle rule calls by rule and result (accepted, rejected, cut; skipped and "
                "absent: not counted).");
    // The result word goes in without escaping, as it comes from the fixed words of
    // policy_throttle_word(); the rule's name comes from the rules and is escaped.
    for (const auto &kv : throttled)
        policy_sample(out, "varnmap_policy_throttle_results_total",
                      "rule=\"" + policy_metric_label(kv.first.first) + "\",result=\"" +
                          kv.first.second + "\"",
                      static_cast<double>(kv.second));
    policy_head(out, "varnmap_throttle_holds_total", "counter", "Holds the library began.");
    policy_sample(out, "varnmap_throttle_holds_total", "", count(holds_));
    policy_head(out, "varnmap_throttle_hold_seconds_total", "counter",
                "Seconds of the holds the library began.");
    policy_sample(out, "varnmap_throttle_hold_seconds_total", "", count(hold_seconds_));
    policy_head(out, "varnmap_throttle_uncounted_total", "counter",
                "Connections the library accepted without counting them, their slot (or "
                "bucket) held by other active addresses, as its event lines told them (the "
                "first at once, then at most one line a minute a context).");
    for (const auto &kv : uncounted)
        policy_sample(out, "varnmap_throttle_uncounted_total",
                      "context=\"" + std::to_string(kv.first) + "\"",
                      static_cast<double>(kv.second));
    // A server without Redis shows no Redis metrics at all, rather than zeros. The return skips
    // the rest of the function, so a metric that does not depend on Redis belongs above it.
    if (!redis_)
        return;
    policy_head(out, "varnmap_redis_up", "gauge",
                "1 while the throttles count on Redis, 0 after the library told of an outage.");
    policy_sample(out, "varnmap_redis_up", "", redis_up_.load(std::memory_order_relaxed));
    policy_head(out, "varnmap_redis_fallbacks_total", "counter",
                "Times the library turned to this machine's tables.");
    policy_sample(out, "varnmap_redis_fallbacks_total", "", count(redis_fallbacks_));
    policy_head(out, "varnmap_redis_refusals_told_total", "counter",
                "Refused evaluations the library told of (at most one a minute).");
    policy_sample(out, "varnmap_redis_refusals_told_total", "", count(redis_refusals_));
}

// The lists and the rules.
void PolicyMetrics::lists_text(std::string *out) const {
    std::map<std::string, list_stat> lists;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lists = lists_;
    }
    policy_head(out, "varnmap_list_entries", "gauge",
                "Entries the list file's items make, duplicates included.");
    // A list whose file could not be counted has -1 here and gets no sample, so that it is not
    // taken for an empty list, which shows 0.
    for (const auto &kv : lists)
        if (kv.second.entries >= 0)
            policy_sample(out, "varnmap_list_entries",
                          "list=\"" + policy_metric_label(kv.first) + "\"",
                          static_cast<double>(kv.second.entries));
    policy_head(out, "varnmap_list_load_seconds", "gauge",
                "Time of the list's first lookup, which loaded it.");
    for (const auto &kv : lists)
        policy_sample(out, "varnmap_list_load_seconds",
                      "list=\"" + policy_metric_label(kv.first) + "\"", kv.second.load_seconds);
    policy_head(out, "varnmap_policy_rules", "gauge", "Rules in use.");
    policy_sample(out, "varnmap_policy_rules", "",
                  static_cast<double>(rules_.load(std::memory_order_relaxed)));
    // Each call of reload() moves either this count or the failures below, so the two add up to
    // the reloads reported.
    policy_head(out, "varnmap_policy_rules_reloads_total", "counter",
                "Rules reloads at SIGHUP that put a new set in use.");
    policy_sample(out, "varnmap_policy_rules_reloads_total", "", count(reloads_));
    policy_head(out, "varnmap_policy_rules_reload_failures_total", "counter",
                "Rules reloads at SIGHUP that failed, the rules in use kept.");
    policy_sample(out, "varnmap_policy_rules_reload_failures_total", "", count(reload_failures_));
}

} // namespace varnmap
