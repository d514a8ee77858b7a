// What `policy --check` finds in a rules file that parses: mistakes the
// parser cannot see, since they depend on what Postfix sends and on what
// the lists hold.
//
//  - A rule on an attribute Postfix never sends never applies: an error,
//    with the attribute it most likely misspells.
//  - A catch-all, a rule that answers every request at its states, hides
//    every later rule asked only at those states: a warning.  A rule is a
//    catch-all when its attribute can hold only values from a fixed set
//    (request, protocol_name, protocol_state) and its list holds each of
//    them, as the rule's own routine answers; shadow rules and WARNs answer
//    nothing and catch nothing.
//
// The lists' own problems are `varnmap check`'s (lists/list_report.h).
#ifndef VARNMAP_POLICY_CHECK_H
#define VARNMAP_POLICY_CHECK_H

#include <string>
#include <vector>

#include "policy/policy_rules.h"

namespace varnmap {

// The attributes Postfix's SMTP server sends in a policy request, as its
// SMTPD_POLICY_README lists them up to Postfix 3.8; null-terminated.
extern const char *const policy_postfix_attributes[];

// True when Postfix sends `name` in a policy request.
bool policy_postfix_sends(const std::string &name);

// The attribute Postfix sends that `name` most likely misspells: the
// nearest by edits (insertions, deletions, substitutions, and swaps of two
// neighbours), at most 2 away and fewer than a third of the name; "" when
// none is that near.
std::string policy_attribute_suggestion(const std::string &name);

// Why the rule's attribute is a mistake ("attribute client_adress is never
// sent by Postfix (did you mean client_address?)"), or "".
std::string policy_attribute_problem(const PolicyRule &rule);

// True when `rule`, whose routine is bound, answers every request it is
// asked (see above).  Calls the rule's list routine.
bool policy_catches_all(const PolicyRule &rule);

// A rule that can never be reached, and the catch-all before it.
struct PolicyUnreached {
    int rule = -1;      // index of the rule never reached
    int catch_all = -1; // index of the earlier catch-all
};

// The rules of `rules` (routines bound) that an earlier catch-all hides:
// every state the rule is asked at is one the catch-all answers at.
std::vector<PolicyUnreached> policy_unreached_rules(const PolicyRules &rules);

} // namespace varnmap

#endif
