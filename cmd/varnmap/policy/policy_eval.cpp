// Evaluating rules through the library's routines.  A list rule calls its
// routine with "SEP value SEP list SEP 1": the leading separator is always
// given, so a value that starts with punctuation ("[10.0.0.1]", "<>") is not
// taken for a separator.  A throttle rule calls with "value;parameters".
// Values are checked first, so that no value is cut, split or changed on its
// way into the library.  The decision lines are written here too, one for
// each rule that hit (policy_eval.h), with every value escaped, since a
// value is whatever the client sent.
#include "policy/policy_eval.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>

#include "policy/policy_dry.h"
#include "policy/policy_hold.h"
#include "varn_host.h"
#include "varnmap_limits.h"

namespace varnmap {

namespace {

// The longest expanded list name the library keeps a list under; a longer
// one never matches.
constexpr size_t policy_list_name_max = _accesslist_name_max;

// Result text handed to the list routines; only the -1 answer is read.
const char policy_hit_text[] = "1";

// Empty when a list rule's value fits, else why not.
std::string policy_list_problem(const PolicyRule &rule, const std::string &value) {
    if (value.size() > policy_list_value_max)
        return "value of " + std::to_string(value.size()) + " bytes, longer than " +
               std::to_string(policy_list_value_max);
    if (value.find(rule.separator) != std::string::npos)
        return std::string("value holds the rule's separator ") + rule.separator;
    return "";
}

std::string policy_throttle_problem(const PolicyRule &rule, const std::string &value) {
    size_t len = value.size() + 1 + rule.argument.size();
    if (len > policy_throttle_arg_max)
        return "value of " + std::to_string(value.size()) +
               " bytes makes the throttle argument longer than " +
               std::to_string(policy_throttle_arg_max);
    if (value.find(';') != std::string::npos)
        return "value holds the throttle separator ;";
    return "";
}

int policy_call(const PolicyRule &rule, const std::string &arg) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    int arg_len = static_cast<int>(arg.size());
    return rule.fn(arg.data(), &arg_len, res, &res_len);
}

RuleOutcome policy_list_rule(const PolicyRule &rule, const std::string &value) {
    std::string sep(1, rule.separator);
    std::string arg = sep + value + sep + rule.argument + sep + policy_hit_text;
    return {policy_call(rule, arg) == -1 ? RuleResult::hit : RuleResult::miss, ""};
}

RuleOutcome policy_throttle_rule(const PolicyRule &rule, const std::string &value) {
    std::string arg = value + ";" + rule.argument;
    PolicyHoldSlot *slot = policy_hold_slot();
    auto began = std::chrono::steady_clock::now();
    if (slot != nullptr)
        slot->begin(rule.shadow);
    int status = policy_call(rule, arg);
    HoldCut cut = slot != nullptr ? slot->end() : HoldCut::none;
    if (status == -1)
        return {RuleResult::rejected, ""};
    auto held =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    // A shadow rule answers nothing, so a hold of its, cut for whatever
    // reason, is an acceptance: the count stands as the library made it.
    if (rule.shadow && cut != HoldCut::none)
        return {RuleResult::accepted, "hold not waited for"};
    if (cut != HoldCut::none) {
        // A client that has gone is a Postfix that gave up on the request.
        qelog(nullptr, cut == HoldCut::client_gone ? 4 : 6,
              "policy: rule %s: hold cut after %lld s: %s", rule.name.c_str(),
              static_cast<long long>(held), policy_hold_cut_words(cut));
        return {RuleResult::cut, "hold cut after " + std::to_string(held) + " s"};
    }
    return {RuleResult::accepted, held > 0 ? "held " + std::to_string(held) + " s" : ""};
}

// A byte the decision line writes as itself inside quotes or <>: a
// printable one that cannot end a field (a blank), a quoted value ("), an
// address (<, >) or an escape (\).  Bytes above 0x7e are escaped too, so
// that a line is ASCII and no byte sequence can change how it displays.
bool policy_log_plain(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>';
}

// Appends `value` escaped to *out, at most policy_log_value_max bytes of
// it; false when it had to stop before the end.
bool policy_log_escape(const std::string &value, std::string *out) {
    static const char hex[] = "0123456789abcdef";
    size_t room = policy_log_value_max;
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        char esc[4] = {ch, 0, 0, 0};
        size_t n = 1;
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = ch;
            n = 2;
        } else if (!policy_log_plain(c)) {
            esc[0] = '\\';
            esc[1] = 'x';
            esc[2] = hex[c >> 4];
            esc[3] = hex[c & 15];
            n = 4;
        }
        if (n > room)
            return false;
        out->append(esc, n);
        room -= n;
    }
    return true;
}

RuleOutcome policy_one_rule(const PolicyRule &rule, const PolicyRequest &req,
                            const std::string &state, PolicyDryRun *dry) {
    if (!policy_rule_at(rule, state))
        return {RuleResult::other_state, ""};
    const std::string *value = req.get(rule.attribute);
    if (value == nullptr || value->empty())
        return {RuleResult::absent, ""};
    std::string why = policy_value_problem(rule, *value);
    if (!why.empty()) {
        qelog(nullptr, 4, "policy: rule %s skipped: %s %s", rule.name.c_str(),
              rule.attribute.c_str(), why.c_str());
        return {RuleResult::skipped, rule.attribute + " " + why};
    }
    if (rule.kind == RuleKind::list)
        return policy_list_rule(rule, *value);
    return dry != nullptr ? dry->throttle(rule, *value + ";" + rule.argument)
                          : policy_throttle_rule(rule, *value);
}

bool policy_hit(RuleResult r) {
    return r == RuleResult::hit || r == RuleResult::rejected || r == RuleResult::cut;
}

// The text after "action=" in a hit's line.
std::string policy_hit_action(const PolicyRule &rule) {
    return rule.shadow ? "would " + rule.action : rule.action;
}

std::string policy_line(const PolicyRules &rules, const PolicyRequest &req, int index,
                        const std::string &action) {
    auto value = [&req](const char *name) {
        const std::string *v = req.get(name);
        return v != nullptr ? *v : std::string();
    };
    std::string rule = index >= 0 ? rules.rules[static_cast<size_t>(index)].name : "-";
    std::string queue_id = value("queue_id");
    return "policy: client=" + policy_log_value(value("client_address")) +
           " sender=" + policy_log_address(value("sender")) +
           " recipient=" + policy_log_address(value("recipient")) +
           " state=" + policy_log_value(value("protocol_state")) +
           (queue_id.empty() ? "" : " queue_id=" + policy_log_value(queue_id)) +
           " rule=" + policy_log_value(rule) + " action=" + action;
}

} // namespace

std::string policy_list_file_problem(const PolicyRule &r) {
    vstring expanded;
    expanded.length = -1;
    if (!os_get_tailors(r.argument.c_str(), &expanded) || expanded.length < 0 ||
        expanded.length > static_cast<int>(sizeof(expanded.body)))
        return "list " + r.argument + " cannot be expanded";
    std::string path(expanded.body, static_cast<size_t>(expanded.length));
    if (path.size() > policy_list_name_max)
        return "list " + path + ": name longer than " + std::to_string(policy_list_name_max) +
               " bytes, which no list holds";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "list " + path + ": " + strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "list " + path + " is not a regular file";
    return "";
}

const char *policy_result_word(RuleResult r) {
    switch (r) {
    case RuleResult::other_state:
        return "not at this state";
    case RuleResult::absent:
        return "no value";
    case RuleResult::skipped:
        return "skipped";
    case RuleResult::miss:
        return "not listed";
    case RuleResult::hit:
        return "listed";
    case RuleResult::accepted:
        return "accepted";
    case RuleResult::rejected:
        return "rejected";
    case RuleResult::cut:
        return "hold cut short";
    case RuleResult::not_reached:
        return "not reached";
    }
    return "?";
}

std::string policy_value_problem(const PolicyRule &rule, const std::string &value) {
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return "value holds a control byte";
    }
    return rule.kind == RuleKind::list ? policy_list_problem(rule, value)
                                       : policy_throttle_problem(rule, value);
}

PolicyDecision policy_decide(const PolicyRules &rules, const PolicyRequest &req,
                             PolicyDryRun *dry) {
    PolicyDecision d;
    d.outcomes.resize(rules.rules.size());
    const std::string *state = req.get("protocol_state");
    std::string at = state != nullptr ? *state : "";
    int warned = -1; // the first WARN that hit, which answers when no later rule does
    for (size_t i = 0; i < rules.rules.size(); i++) {
        const PolicyRule &rule = rules.rules[i];
        RuleOutcome &out = d.outcomes[i];
        out = policy_one_rule(rule, req, at, dry);
        if (!policy_hit(out.result))
            continue;
        d.hits.push_back(static_cast<int>(i));
        bool warns = policy_rule_warns(rule);
        std::string note = rule.shadow ? "shadow: not answered"
                           : warns     ? "WARN: the next rules are asked"
                                       : "";
        if (!note.empty())
            out.detail += (out.detail.empty() ? "" : ", ") + note;
        if (rule.shadow)
            continue;
        if (warns) {
            warned = warned < 0 ? static_cast<int>(i) : warned;
            continue;
        }
        d.action = rule.action;
        d.rule = static_cast<int>(i);
        return d;
    }
    if (warned >= 0) {
        d.action = rules.rules[static_cast<size_t>(warned)].action;
        d.rule = warned;
    }
    return d;
}

std::string policy_log_value(const std::string &value) {
    bool bare = value.size() <= policy_log_value_max;
    for (char c : value)
        bare = bare && policy_log_plain(static_cast<unsigned char>(c)) && c != '=';
    if (bare)
        return value;
    std::string out = "\"";
    bool whole = policy_log_escape(value, &out);
    out += '"';
    return whole ? out : out + "...";
}

std::string policy_log_address(const std::string &value) {
    std::string out = "<";
    bool whole = policy_log_escape(value, &out);
    out += '>';
    return whole ? out : out + "...";
}

std::string policy_decision_text(const PolicyRules &rules, const PolicyRequest &req,
                                 const PolicyDecision &d) {
    return policy_line(rules, req, d.rule, d.action);
}

std::vector<std::string> policy_decision_lines(const PolicyRules &rules, const PolicyRequest &req,
                                               const PolicyDecision &d) {
    std::vector<std::string> lines;
    for (int i : d.hits)
        lines.push_back(
            policy_line(rules, req, i, policy_hit_action(rules.rules[static_cast<size_t>(i)])));
    return lines;
}

} // namespace varnmap
