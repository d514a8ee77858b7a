// policy RULES: Postfix's policy server on the rules file (policy_server.h).
// policy --check RULES: validates the rules file against the loaded library,
// Postfix's attributes and the list files it names (policy_check.h).
// policy --test RULES: decides one request read from standard input, its
// throttles on copies of their tables (policy_dry.h), and prints every
// rule's result and the answer.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "lists/list_file.h"
#include "lists/list_report.h"
#include "policy/policy_check.h"
#include "policy/policy_log.h"
#include "policy/policy_dry.h"
#include "policy/policy_eval.h"
#include "policy/policy_server.h"
#include "throttle_tailor.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "verbs.h"

namespace varnmap {

namespace {

struct policy_args {
    PolicyOptions o;
    bool check = false;
    bool test = false;
};

// Loads and binds the rules, or fail()s.
bool policy_prepare(Session &s, const std::string &path, PolicyRules *rules) {
    std::string error;
    if (!s.open(&error) || !policy_load_rules(path, rules, &error) ||
        !policy_bind_rules(s, rules, &error)) {
        fail(s, error);
        return false;
    }
    return true;
}

// The longest hold the library carries out: VARN_THROTTLE_MAX_HOLD read by
// the library's own reader with the library's bounds and default.  The
// library tells of a bad value; this reading stays silent.
int policy_tailor_hold_cap() {
    return _throttle_tailor_int("VARN_THROTTLE_MAX_HOLD", 1, _throttle_max_hold,
                                _throttle_default_max_hold, nullptr);
}

// The rule's R parameter (the last one given; none is 0).  The parameters
// have been checked as LETTER=INTEGER joined by ';'.
long long policy_rule_rate_step(const PolicyRule &r) {
    long long step = 0;
    size_t at = 0;
    while (at <= r.argument.size()) {
        size_t end = r.argument.find(';', at);
        std::string token = r.argument.substr(at, end == std::string::npos ? end : end - at);
        if (token.size() > 2 && token[0] == 'R')
            step = std::strtoll(token.c_str() + 2, nullptr, 10);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return step;
}

// Holds that can outlast Postfix's patience.  A throttle rule with R above 0
// adds hold time with every busy sample, without a bound of its own, so its
// holds reach the library's cap; the server cuts them at --max-hold.
void policy_warn_holds(const PolicyRules &rules, const PolicyOptions &o) {
    int cap = policy_tailor_hold_cap();
    std::string limit = std::to_string(policy_postfix_timeout);
    if (o.max_hold >= policy_postfix_timeout)
        complain("warning: --max-hold " + std::to_string(o.max_hold) +
                 " s is not below Postfix's smtpd_policy_service_timeout of " + limit +
                 " s: Postfix gives up on a held request first");
    for (const PolicyRule &r : rules.rules) {
        if (r.kind != RuleKind::throttle || policy_rule_rate_step(r) <= 0 ||
            cap < policy_postfix_timeout)
            continue;
        complain("warning: " + rules.source + " line " + std::to_string(r.line) + ": rule " +
                 r.name + " can hold a request up to " + std::to_string(cap) +
                 " s (VARN_THROTTLE_MAX_HOLD), past Postfix's smtpd_policy_service_timeout of " +
                 limit + " s; the server answers the rule's action after --max-hold " +
                 std::to_string(std::min(o.max_hold, cap)) + " s");
    }
}

// The line of a rule in --check's messages.
std::string policy_check_where(const PolicyRules &rules, const PolicyRule &r) {
    return rules.source + " line " + std::to_string(r.line) + ": ";
}

// A list rule's list as `varnmap check` reads it: its report on standard
// output when it has problems, once per list and kind.  Empty when the list
// reads clean, else the error.
std::string policy_check_list(Session &s, const PolicyRule &r, std::set<std::string> *seen) {
    std::string why = policy_list_file_problem(r);
    if (!why.empty())
        return why;
    std::string path, text, err;
    bool address = r.routine == "vnmap_is_in_list_of_ip";
    if (!expand_list_name(s, r.argument, &path, &err) || !read_list_text(path, &text, &err))
        return err;
    if (!seen->insert((address ? "a" : "p") + path).second)
        return "";
    int problems = 0;
    std::string report = check_list(path, text, address, &problems);
    if (problems == 0)
        return "";
    std::fputs(report.c_str(), stdout);
    return "list " + echo(path) + " has " + std::to_string(problems) +
           (problems == 1 ? " problem" : " problems") + " (varnmap check" +
           (address ? " --address" : "") + ")";
}

// Every error of the rules beyond their syntax, each told; false when any.
bool policy_check_rules(Session &s, const PolicyRules &rules) {
    bool clean = true;
    std::set<std::string> seen;
    for (const PolicyRule &r : rules.rules) {
        std::string why = policy_attribute_problem(r);
        if (why.empty() && r.kind == RuleKind::list)
            why = policy_check_list(s, r, &seen);
        if (why.empty())
            continue;
        std::fflush(stdout);
        fail(s, policy_check_where(rules, r) + why);
        clean = false;
    }
    return clean;
}

// Rules that an earlier catch-all hides.
void policy_warn_unreached(const PolicyRules &rules) {
    for (const PolicyUnreached &u : policy_unreached_rules(rules)) {
        const PolicyRule &r = rules.rules[static_cast<size_t>(u.rule)];
        const PolicyRule &c = rules.rules[static_cast<size_t>(u.catch_all)];
        complain("warning: " + policy_check_where(rules, r) + "rule " + r.name +
                 " can never be reached: rule " + c.name + " (line " + std::to_string(c.line) +
                 ") answers every request at its states first");
    }
}

void policy_check(Session &s, const PolicyOptions &o) {
    PolicyRules rules;
    if (!policy_prepare(s, o.rules_path, &rules) || !policy_check_rules(s, rules))
        return;
    std::string bad = policy_options_problem(o);
    if (!bad.empty())
        return fail(s, bad);
    // The server would refuse to start on them: --check says so first.
    PolicySyslog syslog_options;
    if (!policy_syslog_options(&syslog_options, &bad))
        return fail(s, bad);
    policy_warn_holds(rules, o);
    policy_warn_unreached(rules);
    std::printf("%s: %zu rules, OK\n", o.rules_path.c_str(), rules.rules.size());
}

// One request from standard input; the empty line that ends it may be left
// out at the end of the input.
bool policy_read_stdin(PolicyRequest *req, std::string *error) {
    std::string buf;
    char chunk[4096];
    size_t n;
    while (buf.size() <= policy_request_max && (n = std::fread(chunk, 1, sizeof(chunk), stdin)) > 0)
        buf.append(chunk, n);
    if (!buf.empty() && buf.back() != '\n')
        buf += '\n';
    buf += '\n';
    size_t used = 0;
    std::string why;
    if (policy_read_request(buf.data(), buf.size(), req, &used, &why) != PolicyRead::request) {
        *error = "policy --test: bad request on standard input: " +
                 (why.empty() ? std::string("no empty line") : why);
        return false;
    }
    return true;
}

void policy_test(Session &s, const std::string &path) {
    PolicyRules rules;
    if (!policy_prepare(s, path, &rules))
        return;
    PolicyRequest req;
    std::string error;
    if (!policy_read_stdin(&req, &error))
        return fail(s, error);
    PolicyDryRun dry;
    PolicyDecision d = policy_decide(rules, req, &dry);
    for (size_t i = 0; i < rules.rules.size(); i++) {
        const PolicyRule &r = rules.rules[i];
        const RuleOutcome &out = d.outcomes[i];
        std::printf("%s: %s %s %s %s: %s%s%s\n", r.name.c_str(),
                    r.kind == RuleKind::list ? "list" : "throttle", r.attribute.c_str(),
                    r.routine.c_str(), r.argument.c_str(), policy_result_word(out.result),
                    out.detail.empty() ? "" : ", ", out.detail.c_str());
    }
    std::printf("action=%s\n", d.action.c_str());
    // The listing comes first, then the log line, wherever the two go.
    std::fflush(stdout);
    for (const std::string &line : policy_decision_lines(rules, req, d))
        qelog(nullptr, 6, "%s", line.c_str());
}

void policy_serve(Session &s, const PolicyOptions &o) {
    // The library reads VARN_LIST_RELOAD at its first callout: set once the
    // tailor is read, before the server opens the library.  A value in the
    // tailor stands unless the option was given.
    std::string error;
    if (!s.configure_host(&error))
        return fail(s, error);
    if (o.list_reload_given || varn_read_tailor("VARN_LIST_RELOAD") == nullptr)
        varnhost::set_tailor("VARN_LIST_RELOAD", std::to_string(o.list_reload));
    if (!policy_run(s, o, &error))
        fail(s, error);
}

} // namespace

void add_policy_verb(CLI::App &app, Session &s) {
    auto a = std::make_shared<policy_args>();
    CLI::App *cmd = app.add_subcommand(
        "policy", "answer Postfix's policy requests by a rules file of list and throttle rules");
    cmd->add_option("RULES", a->o.rules_path, "rules file (docs/policy.md)")->required();
    CLI::Option *check = cmd->add_flag(
        "--check", a->check, "validate RULES, the attributes and the lists it names, then exit");
    CLI::Option *test =
        cmd->add_flag("--test", a->test,
                      "decide one request read from standard input (throttles on copies of their "
                      "tables: nothing is counted) and print each rule's result");
    check->excludes(test);
    cmd->add_option("--listen", a->o.listen,
                    "serve unix:PATH or inet:127.0.0.1:PORT (default: standard input and output)")
        ->excludes(check)
        ->excludes(test);
    cmd->add_option("--metrics", a->o.metrics,
                    "serve Prometheus metrics on inet:127.0.0.1:PORT at /metrics")
        ->excludes(check)
        ->excludes(test);
    cmd->add_option("--idle-timeout", a->o.idle_timeout,
                    "seconds a connection may stay silent before it is closed")
        ->capture_default_str();
    cmd->add_option("--first-request-timeout", a->o.first_request_timeout,
                    "seconds a new connection has to send its first whole request")
        ->capture_default_str();
    cmd->add_option("--max-hold", a->o.max_hold,
                    "seconds a throttle may hold a request before the rule's action answers it")
        ->capture_default_str();
    cmd->add_option("--drain-timeout", a->o.drain_timeout,
                    "seconds from SIGTERM to the last answer")
        ->capture_default_str();
    cmd->add_option("--max-connections", a->o.max_connections,
                    "connections served at once, held ones aside; more wait to be accepted")
        ->capture_default_str();
    cmd->add_option("--list-reload", a->o.list_reload,
                    "seconds between checks of each list file for a new copy (0: never)")
        ->check(CLI::Range(0, static_cast<int>(_accesslist_reload_max)))
        ->capture_default_str()
        ->excludes(check)
        ->excludes(test)
        ->each([a](const std::string &) { a->o.list_reload_given = true; });
    cmd->add_option("--user", s.user,
                    "started as root: bind, open the logs, then run as USER and its groups "
                    "(default: VARN_USER)")
        ->type_name("USER");
    cmd->callback([&s, a] {
        // The rules' throttles write shared state, the logs included; a
        // server drops to the owner only once its socket is bound.
        s.writes_shared = true;
        s.drop_late = !a->check && !a->test;
        if (a->check)
            policy_check(s, a->o);
        else if (a->test)
            policy_test(s, a->o.rules_path);
        else
            policy_serve(s, a->o);
    });
}

} // namespace varnmap
