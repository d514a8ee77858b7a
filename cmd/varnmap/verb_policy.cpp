// policy RULES: Postfix's policy server on the rules file (policy_server.h).
// policy --check RULES: validates the rules file against the loaded library
// and the list files it names.  policy --test RULES: decides one request read
// from standard input and prints every rule's result and the answer.
#include <cstdio>
#include <memory>
#include <string>

#include "policy_eval.h"
#include "policy_server.h"
#include "varn_host.h"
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

void policy_check(Session &s, const std::string &path) {
    PolicyRules rules;
    if (!policy_prepare(s, path, &rules))
        return;
    for (const PolicyRule &r : rules.rules) {
        std::string why = r.kind == RuleKind::list ? policy_list_file_problem(r) : "";
        if (!why.empty())
            return fail(s, rules.source + " line " + std::to_string(r.line) + ": " + why);
    }
    std::printf("%s: %zu rules, OK\n", path.c_str(), rules.rules.size());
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
    PolicyDecision d = policy_decide(rules, req);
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
    if (d.action != "DUNNO")
        qelog(nullptr, 6, "%s", policy_decision_text(rules, req, d).c_str());
}

void policy_serve(Session &s, const PolicyOptions &o) {
    std::string error;
    if (!policy_run(s, o, &error))
        fail(s, error);
}

} // namespace

void add_policy_verb(CLI::App &app, Session &s) {
    auto a = std::make_shared<policy_args>();
    CLI::App *cmd = app.add_subcommand(
        "policy", "answer Postfix's policy requests by a rules file of list and throttle rules");
    cmd->add_option("RULES", a->o.rules_path, "rules file (docs/policy.md)")->required();
    CLI::Option *check =
        cmd->add_flag("--check", a->check, "validate RULES and the lists it names, then exit");
    CLI::Option *test =
        cmd->add_flag("--test", a->test,
                      "decide one request read from standard input and print each rule's result");
    check->excludes(test);
    cmd->add_option("--listen", a->o.listen,
                    "serve unix:PATH or inet:127.0.0.1:PORT (default: standard input and output)")
        ->excludes(check)
        ->excludes(test);
    cmd->add_option("--idle-timeout", a->o.idle_timeout,
                    "seconds a connection may stay silent before it is closed")
        ->capture_default_str();
    cmd->add_option("--max-connections", a->o.max_connections,
                    "connections served at once; more wait to be accepted")
        ->capture_default_str();
    cmd->callback([&s, a] {
        if (a->check)
            policy_check(s, a->o.rules_path);
        else if (a->test)
            policy_test(s, a->o.rules_path);
        else
            policy_serve(s, a->o);
    });
}

} // namespace varnmap
