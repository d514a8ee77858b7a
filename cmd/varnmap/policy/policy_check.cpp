// See policy_check.h.  The attribute list is Postfix's protocol's, fixed
// here: a rule naming any other attribute never applies in production,
// whatever a test request holds.
#include "policy/policy_check.h"

#include <strings.h>

#include <algorithm>

#include "policy/policy_eval.h"
#include "policy/policy_proto.h"

namespace varnmap {

const char *const policy_postfix_attributes[] = {
    // Postfix 2.1 and later
    "request", "protocol_state", "protocol_name", "helo_name", "queue_id", "sender", "recipient",
    "recipient_count", "client_address", "client_name", "reverse_client_name", "instance",
    // 2.2
    "sasl_method", "sasl_username", "sasl_sender", "size", "ccert_subject", "ccert_issuer",
    "ccert_fingerprint",
    // 2.3
    "encryption_protocol", "encryption_cipher", "encryption_keysize", "etrn_domain",
    // 2.5, 2.9, 3.0, 3.1, 3.2
    "stress", "ccert_pubkey_fingerprint", "client_port", "policy_context", "server_address",
    "server_port",
    // 3.8
    "compatibility_level", "mail_version", nullptr};

namespace {

// The states Postfix asks at, as it writes them.
const char *const policy_check_states[] = {"CONNECT", "EHLO",           "HELO", "MAIL", "RCPT",
                                           "DATA",    "END-OF-MESSAGE", "VRFY", "ETRN"};
constexpr size_t policy_check_state_count =
    sizeof(policy_check_states) / sizeof(policy_check_states[0]);

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of
// two neighbours (optimal string alignment).  Names are short: a rules
// file's words, Postfix's attribute names.
size_t policy_edits(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The states a rule is asked at, as indexes into policy_check_states.
std::vector<bool> policy_states_of(const PolicyRule &rule) {
    std::vector<bool> at(policy_check_state_count);
    for (size_t i = 0; i < policy_check_state_count; i++)
        at[i] = policy_rule_at(rule, policy_check_states[i]);
    return at;
}

// The values Postfix can send for `rule`'s attribute at the states it is
// asked at, when they are a fixed set; else none.
std::vector<std::string> policy_fixed_values(const PolicyRule &rule) {
    if (rule.attribute == "request")
        return {"smtpd_access_policy"};
    if (rule.attribute == "protocol_name")
        return {"SMTP", "ESMTP"};
    if (rule.attribute != "protocol_state")
        return {};
    std::vector<std::string> values;
    std::vector<bool> at = policy_states_of(rule);
    for (size_t i = 0; i < policy_check_state_count; i++)
        if (at[i])
            values.push_back(policy_check_states[i]);
    return values;
}

} // namespace

bool policy_postfix_sends(const std::string &name) {
    for (const char *const *a = policy_postfix_attributes; *a != nullptr; a++)
        if (name == *a)
            return true;
    return false;
}

std::string policy_attribute_suggestion(const std::string &name) {
    std::string best;
    size_t best_edits = 3;
    for (const char *const *a = policy_postfix_attributes; *a != nullptr; a++) {
        size_t edits = policy_edits(name, *a);
        if (edits < best_edits && edits * 3 < name.size()) {
            best = *a;
            best_edits = edits;
        }
    }
    return best;
}

std::string policy_attribute_problem(const PolicyRule &rule) {
    if (policy_postfix_sends(rule.attribute))
        return "";
    std::string near = policy_attribute_suggestion(rule.attribute);
    return "attribute " + rule.attribute + " is never sent by Postfix" +
           (near.empty() ? "" : " (did you mean " + near + "?)");
}

bool policy_catches_all(const PolicyRule &rule) {
    if (rule.kind != RuleKind::list || rule.shadow || policy_rule_warns(rule) || rule.fn == nullptr)
        return false;
    std::vector<std::string> values = policy_fixed_values(rule);
    if (values.empty())
        return false;
    PolicyRules one;
    one.rules.push_back(rule);
    one.rules[0].states.clear();
    for (const std::string &v : values) {
        PolicyRequest req;
        req.attrs = {{rule.attribute, v}};
        if (policy_decide(one, req).rule != 0)
            return false;
    }
    return true;
}

std::vector<PolicyUnreached> policy_unreached_rules(const PolicyRules &rules) {
    std::vector<PolicyUnreached> found;
    std::vector<int> catch_alls;
    for (size_t i = 0; i < rules.rules.size(); i++) {
        std::vector<bool> at = policy_states_of(rules.rules[i]);
        for (int c : catch_alls) {
            std::vector<bool> covered = policy_states_of(rules.rules[static_cast<size_t>(c)]);
            bool hidden = true;
            for (size_t s = 0; s < policy_check_state_count; s++)
                hidden = hidden && (!at[s] || covered[s]);
            if (hidden) {
                found.push_back({static_cast<int>(i), c});
                break;
            }
        }
        if (policy_catches_all(rules.rules[i]))
            catch_alls.push_back(static_cast<int>(i));
    }
    return found;
}

} // namespace varnmap
