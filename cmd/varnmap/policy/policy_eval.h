// Deciding one policy request: the rules in order, each through its bound
// routine of the loaded library (the callout form, as a host calls it).  The
// first rule that hits answers its action; with none, the answer is DUNNO.
// Two kinds of hit do not answer: a rule of mode=shadow, whose hit is logged
// as "would ACTION", and a WARN, which is logged and answers only when no
// later rule does (Postfix then logs the warning and goes on, as after
// DUNNO).  Evaluation goes on after both.
// A throttle hold happens inside the routine, on the calling thread, so a
// decision can take as long as the longest hold; then the next rule runs.
// In a conversation of the server (policy_hold.h) each throttle call is
// bracketed by the thread's hold slot, and a call the watch cuts short
// answers the rule's action, as a rejection does.  A dry run (policy_dry.h)
// evaluates the throttle rules on copies of their tables instead: nothing is
// counted and nothing held.
//
// Safe to call from many threads at once on one rule set: the rules are only
// read, and the routines may be called by any thread.  A dry run belongs to
// one thread.
#ifndef VARNMAP_POLICY_EVAL_H
#define VARNMAP_POLICY_EVAL_H

#include <string>
#include <vector>

#include "policy/policy_proto.h"
#include "policy/policy_rules.h"

namespace varnmap {

enum class RuleResult {
    other_state, // the rule does not apply at this protocol state
    absent,      // the request has no value (or an empty one) for the attribute
    skipped,     // the value cannot be passed to the routine (detail says why)
    miss,        // the list does not hold the value
    hit,         // the list holds the value: the rule's action answers
    accepted,    // the throttle accepted, at once or after a hold (detail: held N s)
    rejected,    // the throttle rejected: the rule's action answers
    cut,         // the server cut the throttle's hold short: the rule's action answers
    not_reached, // an earlier rule answered
};

// What `RuleResult` reads as in the --test listing.
const char *policy_result_word(RuleResult r);

struct RuleOutcome {
    RuleResult result = RuleResult::not_reached;
    std::string detail;
};

struct PolicyDecision {
    std::string action = "DUNNO";
    int rule = -1;                     // index of the answering rule, -1 for none
    std::vector<RuleOutcome> outcomes; // one per rule
    std::vector<int> hits;             // the rules that hit, in order, the answering one included
};

class PolicyDryRun;

// Decides `req` by `rules`, whose routines are bound.  Each skipped rule is
// told in the event log at level 4 with the rule's name and why.  With `dry`,
// throttle rules are evaluated on its copies of their tables.
PolicyDecision policy_decide(const PolicyRules &rules, const PolicyRequest &req,
                             PolicyDryRun *dry = nullptr);

// Why `value` cannot be passed to `rule`'s routine, or empty when it can.
std::string policy_value_problem(const PolicyRule &rule, const std::string &value);

// Empty when the list file of a list rule can be read, else why not (the
// name expanded through the host).
std::string policy_list_file_problem(const PolicyRule &rule);

// The event-log text of a rule's hit, one field of the request each
// (docs/policy.md, "The decision log"); `queue_id` only when the request
// has a non-empty one:
//
//     policy: client=V sender=<A> recipient=<A> state=V [queue_id=V ]rule=V action=TEXT
//
// No value holds a blank, a control byte, a byte above 0x7e or a byte that
// could end its field early, so a reader splitting at blanks gets exactly
// the request's fields, whatever a client sent; the action, the rules
// file's own text ("would " before it for a shadow rule), is the rest of
// the line.  policy_decision_text() writes the answering rule's line with
// the decision's action (rule "-" when none answered).
std::string policy_decision_text(const PolicyRules &rules, const PolicyRequest &req,
                                 const PolicyDecision &d);

// The decision's lines for the event log, level 6: one for each rule that
// hit, in order (shadow rules, WARNs and the answering rule); none when no
// rule hit.
std::vector<std::string> policy_decision_lines(const PolicyRules &rules, const PolicyRequest &req,
                                               const PolicyDecision &d);

// The most bytes of one escaped value in a decision line: six of them (a
// queue_id's too) and an action of 800 bytes still fit the host's line of
// 4096 bytes, its prefix included.
constexpr size_t policy_log_value_max = 512;

// A value as the decision line writes it: bare when every byte is 0x21 to
// 0x7e and none of " \ < > =, else between double quotes with \\, \" and
// \xHH escapes.  A value longer than policy_log_value_max bytes once escaped
// is cut there (never inside an escape) and followed by "...".
std::string policy_log_value(const std::string &value);

// An address as the decision line writes it: between < and >, escaped as a
// quoted value is ('=' stays, as in SRS and BATV senders), cut likewise.
std::string policy_log_address(const std::string &value);

} // namespace varnmap

#endif
