// The rules of `varnmap policy`: which request attribute to ask which list or
// which throttle, at which protocol states, and what to answer on a hit.  A
// rules file holds one rule a line, evaluated in order (docs/policy.md):
//
//     list     ATTRIBUTE ROUTINE LIST       [OPTION...] -> ACTION
//     throttle ATTRIBUTE ROUTINE PARAMETERS [OPTION...] [-> ACTION]
//
// A throttle rule's prefix6=N is carried to the library in the argument,
// as the parameter V=N after the rule's own.  A rule of mode=shadow is
// evaluated as any other (a throttle counts), but its hit is only logged
// ("would ACTION"): evaluation goes on as if it had missed.
//
// Parsing is pure: a file's text in, the rules or the first error (with its
// line number) out.  Binding the routines to a loaded library is separate.
#ifndef VARNMAP_POLICY_RULES_H
#define VARNMAP_POLICY_RULES_H

#include <netinet/in.h>
#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "session.h"
#include "varnmap_limits.h"

namespace varnmap {

enum class RuleKind { list, throttle };

// The answer of a throttle rule that rejects, unless the rule names one.
extern const char *const policy_throttle_action;

// The longest attribute value passed to a list routine, in bytes: the
// policy server's own bound (the list routines take any length).
constexpr size_t policy_list_value_max = 1024;
// The longest throttle argument (the value, ';' and the parameters), in
// bytes: what the throttle callouts evaluate.
constexpr size_t policy_throttle_arg_max = _throttle_arg_max;
// Room kept in a throttle argument for the value, in bytes: any client
// address in text (the longest, an IPv6 address with an IPv4 tail, is
// INET6_ADDRSTRLEN - 1 bytes) with room to spare.
constexpr size_t policy_throttle_value_room = 64;
static_assert(policy_throttle_value_room >= INET6_ADDRSTRLEN - 1,
              "any client address fits the room kept for it");
// The longest parameter string of a throttle rule, in bytes (190).
constexpr size_t policy_throttle_params_max =
    policy_throttle_arg_max - 1 - policy_throttle_value_room;

struct PolicyRule {
    int line = 0;                    // line of the rules file
    std::string name;                // name=, else "lineN"
    RuleKind kind = RuleKind::list;  //
    std::string attribute;           // request attribute whose value is asked
    std::string routine;             // exported callout
    std::string argument;            // list file name, or throttle parameters
    char separator = '|';            // list argument separator (sep=)
    std::vector<std::string> states; // upper case, default RCPT; empty: any state
    std::string action;              // answer on a hit (a reject, for a throttle)
    int prefix6 = 0;                 // throttle: IPv6 prefix length (prefix6=), 0 none
    bool shadow = false;             // mode=shadow: a hit is logged, never answered
    varn_callout_fn fn = nullptr;    // the routine, once bound
};

struct PolicyRules {
    std::string source; // file name, for messages
    std::vector<PolicyRule> rules;
};

// Parses a rules file's text; `source` names it in errors, which read
// "SOURCE line N: WHAT".  False with *error set on the first bad line.
bool policy_parse_rules(const std::string &text, const std::string &source, PolicyRules *out,
                        std::string *error);

// Reads and parses a rules file, which must be a regular file of at most
// 1 MiB.  Never waits: a FIFO or a device at the path is an error
// ("rules file PATH is not a regular file"), not a read that blocks.
bool policy_load_rules(const std::string &path, PolicyRules *out, std::string *error);

// Finds each rule's routine in the loaded library.  False with *error set
// (naming the rule's line) when one is missing.
bool policy_bind_rules(const Session &s, PolicyRules *rules, std::string *error);

// True when the rule applies at `state` (compared ignoring case).
bool policy_rule_at(const PolicyRule &rule, const std::string &state);

// True when the rule's action is a WARN (its first word, in any case): a
// hit is logged and the rules after it are still asked, as Postfix goes on
// to its next restriction after a WARN.
bool policy_rule_warns(const PolicyRule &rule);

} // namespace varnmap

#endif
