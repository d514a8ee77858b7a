// The membership callouts' events (accesslist_events.h) and the one writer
// that words them as the level-1 trace: what an observer is told of a
// lookup, and the writer's lines for each event, literal.
#include <stdlib.h>

#include <functional>

#include "accesslist_events.h"
#include "accesslist_helpers.h"
#include "varn_core.h"
#include "varn_stand_in.h"

using namespace accesslist_test;

namespace {

// Every event as one line of text, in the order told.
class Recorder : public accesslist_observer {
  public:
    // Kept as text so that a whole walk can be compared with one vector; a missing, extra or
    // misplaced event then shows up as a difference.
    std::vector<std::string> seen;
    // The file name comes with a length and is not read beyond it, while input and result are
    // taken as NUL-terminated.
    void fields(int kind, const char *input, const char *file, int file_len,
                const char *result) override {
        seen.push_back("fields " + std::to_string(kind) + " " + input + " " +
                       std::string(file, static_cast<size_t>(file_len)) + " " + result);
    }
    // Records just the len bytes being asked, so the shortening of an address shows as "10.1.2"
    // and then "10.1". The trace writer prints the whole string for the same event.
    void attempt(const char *input, int len, int partial) override {
        seen.push_back("attempt " + std::string(input, static_cast<size_t>(len)) + " " +
                       std::to_string(partial));
    }
    void comparison(const char *, int, const char *entry, int entry_len, int line) override {
        seen.push_back("comparison " + std::string(entry, static_cast<size_t>(entry_len)) + " " +
                       std::to_string(line));
    }
    void match() override { seen.push_back("match"); }
    // The outcome is recorded as its number: in the cases below 0 is an address inside a listed
    // prefix, and 2 a mapped one that is asked again as IPv4.
    void ipv6(const char *input, ipv6_outcome outcome) override {
        seen.push_back("ipv6 " + std::string(input) + " " + std::to_string(outcome));
    }
    void result_too_long(size_t len, int room) override {
        seen.push_back("too long " + std::to_string(len) + " " + std::to_string(room));
    }
    void other_kind(const char *, int as_ip, int kind) override {
        seen.push_back("other kind " + std::to_string(as_ip) + " " + std::to_string(kind));
    }
};

// One observed call of `kind`; the answer's status.
int observed(const std::string &arg, int kind, accesslist_observer *obs) {
    int len = static_cast<int>(arg.size());
    // The result text is not examined here; the buffer has the full VARN_RES_SIZE because the
    // length check of the callout is measured against it.
    char res[VARN_RES_SIZE] = {};
    int res_len = 0;
    return _accesslist_callout(arg.data(), &len, res, &res_len, kind, obs);
}

// With the trace off an observer is told every step of the chain walk, and
// nothing is printed.
TEST(AccesslistEvents, ObserverSeesTheFieldsEachAttemptComparisonAndTheMatch) {
    // Set before the first callout and overriding any value from outside, so that output seen
    // below cannot come from a trace someone switched on.
    setenv("ACCESSLIST_DEBUG", "0", 1);
    TempDir dir;
    std::string list = dir.write("ip", "10.1\n2001:db8:bad::/48\n");
    std::string plain = dir.write("plain", "alpha\n");
    // The order of the cases matters. The first one loads the ip list as an address list, and that
    // kind stays; the later caseless case on the same file therefore reports "other kind 1 1". Run
    // first, it would load the file as a plain list and the event would be missing.
    struct Case {
        const char *label;
        std::string arg;
        int kind;
        int status;
        // In the prefix case 10.1.2 is asked first and finds nothing to compare, then 10.1 meets
        // the entry and the walk stops, so 10 is never asked. The too-long case does match, but
        // 1100 bytes do not fit into 1024, so its status is 0. An argument without three fields
        // gives no events at all.
        std::vector<std::string> want;
    } cases[] = {
        {"prefix match",
         "10.1.2|" + list + "|HIT",
         _accesslist_address_kind,
         -1,
         {"fields 2 10.1.2 " + list + " HIT", "attempt 10.1.2 1", "attempt 10.1 1",
          "comparison 10.1 0", "match"}},
        {"IPv6 prefix",
         "2001:DB8:bad:0::1|" + list + "|HIT",
         _accesslist_address_kind,
         -1,
         {"fields 2 2001:DB8:bad:0::1 " + list + " HIT", "ipv6 2001:DB8:bad:0::1 0"}},
        {"IPv6 outside, then its mapped IPv4",
         "|::ffff:10.1.9.9|" + list + "|HIT",
         _accesslist_address_kind,
         -1,
         {"fields 2 ::ffff:10.1.9.9 " + list + " HIT", "ipv6 ::ffff:10.1.9.9 2",
          "attempt 10.1.9.9 1", "attempt 10.1.9 1", "attempt 10.1 1", "comparison 10.1 0",
          "match"}},
        {"miss",
         "beta|" + plain + "|HIT",
         _accesslist_exact,
         0,
         {"fields 0 beta " + plain + " HIT", "attempt beta 0"}},
        {"lowered, other kind",
         "ALPHA|" + list + "|HIT",
         _accesslist_caseless,
         0,
         {"fields 1 alpha " + list + " HIT", "other kind 1 1", "attempt alpha 0"}},
        {"result too long",
         "alpha|" + plain + "|" + std::string(1100, 'r'),
         _accesslist_exact,
         0,
         {"fields 0 alpha " + plain + " " + std::string(1100, 'r'), "attempt alpha 0",
          "comparison alpha 0", "match", "too long 1100 1024"}},
        {"no split", "alpha|" + plain, _accesslist_exact, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Recorder rec;
        // The status is checked inside the callable, since printed() hands back the output and not
        // the value of the call.
        std::string out =
            support::printed([&] { EXPECT_EQ(observed(c.arg, c.kind, &rec), c.status); });
        EXPECT_EQ(rec.seen, c.want);
        EXPECT_EQ(out, "") << "an observed call printed its trace";
    }
}

// The writer's lines, as the level-1 trace has always printed them.
TEST(AccesslistTraceWriter, WritesEachEventAsItsTraceLine) {
    // The writer is called directly, without a list or a callout, so each line's wording is tested
    // apart from the walk that leads to it.
    accesslist_observer *w = _accesslist_trace_writer();
    const std::string long_input(2000, 'x');
    struct Case {
        const char *label;
        // The event is wrapped in a callable so that it is told later, inside printed(), where its
        // output is captured. The captures are by reference; w and long_input outlive the loop.
        std::function<void()> tell;
        // File and entry are cut to their lengths: "/l/ist!" with 5 gives /l/is, and "10.1.2junk"
        // with 6 gives 10.1.2. The input is printed whole beside its length. The other-kind event
        // has no trace line, hence the empty text.
        std::string want;
    } cases[] = {
        {"fields", [&] { w->fields(_accesslist_exact, "alpha", "/l/ist!", 5, "FOUND"); },
         "accesslist: input: alpha - filename: /l/is - result: FOUND\n"},
        {"fields caseless", [&] { w->fields(_accesslist_caseless, "alpha", "/list", 5, "FOUND"); },
         "vnmap_is_in_cilist: input: alpha - filename: /list - result: FOUND\n"},
        {"attempt", [&] { w->attempt("10.1.2.3", 6, 1); },
         "accesslist: looking for 10.1.2.3 (6 char) - partial = 1\n"},
        {"attempt longer than the stack line", [&] { w->attempt(long_input.c_str(), 2000, 0); },
         "accesslist: looking for " + long_input + " (2000 char) - partial = 0\n"},
        {"comparison", [&] { w->comparison("10.1.2.3", 6, "10.1.2junk", 6, 0); },
         "accesslist: comparing input=10.1.2.3 (6 char) with element 10.1.2 (6 char)\n"},
        {"match", [&] { w->match(); }, "accesslist: match found!\n"},
        {"result too long", [&] { w->result_too_long(300, VARN_RES_SIZE); },
         "accesslist: result of 300 char does not fit the result buffer of 1024 bytes\n"},
        {"IPv6 in a prefix", [&] { w->ipv6("2001:db8::1", accesslist_observer::ipv6_in_prefix); },
         "accesslist: IPv6 address 2001:db8::1: in a listed prefix\n"},
        {"IPv6 in none", [&] { w->ipv6("2001:db8::1", accesslist_observer::ipv6_in_none); },
         "accesslist: IPv6 address 2001:db8::1: in no listed prefix\n"},
        {"IPv6 mapped", [&] { w->ipv6("::ffff:10.0.0.1", accesslist_observer::ipv6_as_ipv4); },
         "accesslist: IPv6 address ::ffff:10.0.0.1: in no listed prefix; asked as its IPv4 "
         "address\n"},
        {"other kind", [&] { w->other_kind("/list", 1, _accesslist_exact); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(support::printed(c.tell), c.want);
    }
}

} // namespace
