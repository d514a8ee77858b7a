// Parsing the rules file.  A line is split at blanks into words up to the
// first word "->"; the action is the rest of the line after it, trimmed.
// Every word is checked here, so a server never starts on a rule it would
// have to skip on every request.
#include "policy/policy_rules.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <sstream>

namespace varnmap {

// A throttle rule written without "->" gets this text, which then passes policy_check_action()
// like a written one. Its first word must therefore stay in policy_actions, or such rules would no
// longer parse.
const char *const policy_throttle_action =
    "DEFER_IF_PERMIT 4.7.1 Too many connections, try again later";

namespace {

// Counted in bytes, 1048576 in all. The message in policy_read_file() spells the limit out as "1
// MiB", so the two change together.
constexpr size_t policy_rules_max = 1 << 20;

const char *const policy_list_routines[] = {"vnmap_is_in_list", "vnmap_is_in_cilist",
                                            "vnmap_is_in_list_of_ip"};
const char *const policy_throttle_routines[] = {"vnthrottle", "vnthrottle_private",
                                                "vnthrottle_debug", "vnthrottle_private_debug"};
const char *const policy_states[] = {"CONNECT", "EHLO",           "HELO", "MAIL", "RCPT",
                                     "DATA",    "END-OF-MESSAGE", "VRFY", "ETRN"};
// The first word of an access(5) action; a 4NN or 5NN code and an
// all-digit word are checked apart.
const char *const policy_actions[] = {
    "OK",   "REJECT",  "DEFER",  "DEFER_IF_REJECT", "DEFER_IF_PERMIT", "DUNNO",
    "HOLD", "DISCARD", "FILTER", "REDIRECT",        "PREPEND",         "WARN",
    "INFO", "BCC"};

// Compares whole words, ignoring case. N is deduced from the table, so a table can gain entries
// without a count to keep in step.
template <size_t N> bool policy_one_of(const char *const (&names)[N], const std::string &word) {
    for (const char *name : names) {
        if (strcasecmp(name, word.c_str()) == 0)
            return true;
    }
    return false;
}

std::string policy_upper(std::string s) {
    // The cast to unsigned char matters: toupper() is undefined for the negative values a byte
    // above 0x7f can have as a plain char.
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Upper case is refused, so "Sender" is an error when the file is parsed, not a rule that silently
// never matches a lower-case attribute.
bool policy_attribute_name(const std::string &w) {
    for (char c : w) {
        if (!std::islower(static_cast<unsigned char>(c)) &&
            !std::isdigit(static_cast<unsigned char>(c)) && c != '_')
            return false;
    }
    return !w.empty();
}

// Empty when the action can be answered to Postfix, else why not.
std::string policy_check_action(const std::string &action) {
    // Reached by a line that ends at its "->", where the action is left empty.
    if (action.empty())
        return "no action after ->";
    std::string first = action.substr(0, action.find_first_of(" \t"));
    // An empty word would count as all digits here. None gets this far, since the empty action was
    // refused above and policy_split_line() trims leading blanks.
    bool digits = first.find_first_not_of("0123456789") == std::string::npos;
    bool code = first.size() == 3 && digits && (first[0] == '4' || first[0] == '5');
    if (code || digits || policy_one_of(policy_actions, first))
        return "";
    return "unknown action " + first;
}

// Empty when `params` are throttle parameters the library reads as meant
// (LETTER=INTEGER tokens joined by ';'), else why not.
std::string policy_check_params(const std::string &params) {
    if (params.size() > policy_throttle_params_max)
        return "throttle parameters longer than " + std::to_string(policy_throttle_params_max) +
               " bytes";
    std::stringstream in(params);
    std::string token;
    while (std::getline(in, token, ';')) {
        // Doubled or trailing semicolons are harmless: "P=10;;S=60;" gives two parameters.
        // Skipping empty tokens also keeps the c_str() + 2 below within one past the terminator.
        if (token.empty())
            continue;
        // V is not among the letters, so a rule cannot write V= itself; it enters the argument
        // only through prefix6=. The length test comes first and guards token[1].
        bool letter = token.size() >= 3 && strchr("PSBLRC", token[0]) != nullptr && token[1] == '=';
        const char *digits = token.c_str() + 2;
        char *end = nullptr;
        // strtol() sets errno on overflow but never clears it, so an older error would otherwise
        // make a good number look bad.
        errno = 0;
        long value = letter ? strtol(digits, &end, 10) : 0;
        // "P=12x" fails because the end is not reached, "P=-" because no digit was read, and
        // "P=+5" on its first character, which strtol() alone would accept. The int range is
        // tested apart from errno because a 64-bit long holds 3000000000 without overflow.
        bool number = letter && end != digits && *end == '\0' &&
                      (std::isdigit(static_cast<unsigned char>(*digits)) || *digits == '-') &&
                      errno == 0 && value >= INT_MIN && value <= INT_MAX;
        if (!number)
            return "throttle parameter " + token + " is not LETTER=INTEGER (P, S, B, L, R or C)";
    }
    return "";
}

// Applies prefix6=N: throttle rules only, N a prefix length from 1 to 128.
std::string policy_prefix6(const std::string &value, PolicyRule *r) {
    // Three digits at most keep atoi() from overflowing. "064" gives 64, while "0" and "200" fail
    // the range test below.
    bool digits = value.size() <= 3 && value.find_first_not_of("0123456789") == std::string::npos;
    int bits = digits ? std::atoi(value.c_str()) : 0;
    if (r->kind != RuleKind::throttle || bits < 1 || bits > 128)
        return "prefix6= takes a prefix length from 1 to 128, in throttle rules";
    // Only noted here; policy_rule() adds it to the argument once the rule's own parameters have
    // been checked.
    r->prefix6 = bits;
    return "";
}

// Applies mode=shadow (or mode=enforce, the default).
std::string policy_mode(const std::string &value, PolicyRule *r) {
    if (value != "shadow" && value != "enforce")
        return "mode= takes shadow or enforce";
    r->shadow = value == "shadow";
    return "";
}

// Applies one OPTION word (name=, state=, sep=, prefix6=, mode=) to the rule.
std::string policy_option(const std::string &word, PolicyRule *r) {
    // The split is at the first '=', so later ones belong to the value: "sep==" sets the separator
    // to '='.
    size_t eq = word.find('=');
    std::string key = word.substr(0, eq),
                value = eq == std::string::npos ? "" : word.substr(eq + 1);
    // Refusing an empty value here lets the sep= branch read value[0] freely.
    if (eq == std::string::npos || value.empty())
        return "expected OPTION=VALUE, got " + word;
    if (key == "name") {
        r->name = value;
        return "";
    }
    if (key == "sep") {
        unsigned char c = static_cast<unsigned char>(value[0]);
        if (r->kind != RuleKind::list || value.size() != 1 || std::isalnum(c) || c < 0x21 ||
            c > 0x7e)
            return "sep= takes one punctuation character, in list rules";
        r->separator = value[0];
        return "";
    }
    if (key == "prefix6")
        return policy_prefix6(value, r);
    if (key == "mode")
        return policy_mode(value, r);
    if (key != "state")
        return "unknown option " + key;
    // A state= replaces the default RCPT, and a later state= replaces an earlier one. With "any"
    // the list stays empty, which policy_rule_at() takes as every state.
    r->states.clear();
    if (strcasecmp(value.c_str(), "any") == 0)
        return "";
    std::stringstream in(value);
    std::string state;
    // "any" counts only when it stands alone: "RCPT,any" is refused because the table does not
    // hold it. So is an empty item, as in "RCPT,,DATA".
    while (std::getline(in, state, ',')) {
        if (!policy_one_of(policy_states, state))
            return "unknown protocol state " + state;
        r->states.push_back(policy_upper(state));
    }
    return r->states.empty() ? "state= names no state" : "";
}

// Parses the words of one rule line; empty when it is sound.
std::string policy_rule(const std::vector<std::string> &words, const std::string &action,
                        bool arrow, PolicyRule *r) {
    // Only words before the "->" are counted, so an action cannot make up for a missing argument.
    if (words.size() < 4)
        return "expected KIND ATTRIBUTE ROUTINE ARGUMENT";
    if (words[0] != "list" && words[0] != "throttle")
        return "unknown rule kind " + words[0] + " (list or throttle)";
    // The kind has to be set before the options are read, since sep= and prefix6= check it.
    r->kind = words[0] == "list" ? RuleKind::list : RuleKind::throttle;
    r->attribute = words[1];
    r->routine = words[2];
    r->argument = words[3];
    // Set ahead of the options, so that a state= can override it.
    r->states = {"RCPT"};
    if (!policy_attribute_name(r->attribute))
        return "bad attribute name " + r->attribute;
    bool list = r->kind == RuleKind::list;
    if (list ? !policy_one_of(policy_list_routines, r->routine)
             : !policy_one_of(policy_throttle_routines, r->routine))
        return "unknown " + words[0] + " routine " + r->routine;
    for (size_t i = 4; i < words.size(); i++) {
        std::string why = policy_option(words[i], r);
        if (!why.empty())
            return why;
    }
    // Checked after the options because sep= may have changed the separator: a list named "a|b" is
    // refused by default but accepted with "sep=,".
    if (list && r->argument.find(r->separator) != std::string::npos)
        return "list name holds the separator " + std::string(1, r->separator);
    std::string why = list ? "" : policy_check_params(r->argument);
    if (!why.empty())
        return why;
    // The prefix length rides in the argument, within its bound.
    if (r->prefix6 != 0)
        r->argument += ";V=" + std::to_string(r->prefix6);
    // Checked again because the prefix adds bytes: with prefix6=64, ";V=64" adds 5, so parameters
    // that fitted the bound alone may now exceed it.
    if (!list && r->argument.size() > policy_throttle_params_max)
        return "throttle parameters longer than " + std::to_string(policy_throttle_params_max) +
               " bytes";
    if (list && !arrow)
        return "a list rule needs -> ACTION";
    r->action = arrow ? action : policy_throttle_action;
    return policy_check_action(r->action);
}

// Splits a line into words before "->" and the action after it.
void policy_split_line(const std::string &line, std::vector<std::string> *words,
                       std::string *action, bool *arrow) {
    // The caller reuses these strings for every line, so what the previous line left must go
    // first.
    words->clear();
    action->clear();
    *arrow = false;
    size_t p = 0;
    while ((p = line.find_first_not_of(" \t", p)) != std::string::npos) {
        size_t end = line.find_first_of(" \t", p);
        std::string word = line.substr(p, end == std::string::npos ? end : end - p);
        // Only a "->" standing as its own word ends the rule part; "a->b" is an ordinary word, and
        // a second "->" belongs to the action.
        if (word == "->") {
            *arrow = true;
            // Blanks are trimmed at both ends but kept inside: "->  REJECT  go away " gives
            // "REJECT  go away". With nothing after the arrow the action stays empty, for
            // policy_check_action() to refuse.
            size_t a = line.find_first_not_of(" \t", p + 2);
            size_t z = line.find_last_not_of(" \t");
            if (a != std::string::npos)
                *action = line.substr(a, z + 1 - a);
            return;
        }
        words->push_back(word);
        p = end;
    }
}

// Reads the rules file whole into *text.  The open does not block and
// only a regular file is read: a FIFO or a device at the path would hold
// the thread that reads it, which on SIGHUP is the server's main loop.
bool policy_read_file(const std::string &path, std::string *text, std::string *error) {
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer, and O_NOCTTY
    // keeps a terminal at the path from becoming the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = "cannot read rules file " + path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool regular = S_ISREG(st.st_mode);
    // The size is checked again as the file is read, since it may grow.
    bool small = regular && st.st_size <= static_cast<off_t>(policy_rules_max);
    char chunk[65536];
    ssize_t n = 0;
    while (small && (n = read(fd, chunk, sizeof(chunk))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        // Appends without clearing, so the caller passes an empty string; after a failure it may
        // hold part of the file.
        text->append(chunk, static_cast<size_t>(n));
        // A file that grows while being read is caught here, after at most one chunk past the
        // limit. Exactly 1 MiB still passes.
        small = text->size() <= policy_rules_max;
    }
    // Saved before close(), which may overwrite errno.
    int err = errno;
    close(fd);
    // This test comes first because a file that is not regular also has `small` false and would be
    // reported as too large.
    if (!regular)
        *error = "rules file " + path + " is not a regular file";
    else if (!small)
        *error = "rules file " + path + " is larger than 1 MiB";
    else if (n < 0)
        *error = "cannot read rules file " + path + ": " + strerror(err);
    return regular && small && n >= 0;
}

} // namespace

bool policy_parse_rules(const std::string &text, const std::string &source, PolicyRules *out,
                        std::string *error) {
    // Rules are gathered here and moved to *out only at the end, so after an error the caller's
    // rules are as they were.
    PolicyRules rules;
    rules.source = source;
    std::stringstream in(text);
    std::string line, action;
    std::vector<std::string> words;
    bool arrow = false;
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    for (int number = 1; std::getline(in, line); number++) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        for (char c : line) {
            // The unsigned comparison lets bytes from 0x80 up, such as UTF-8 text, pass. A NUL is
            // refused, so later c_str() uses see the whole word.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                *error = source + " line " + std::to_string(number) + ": control byte in the line";
                return false;
            }
        }
        policy_split_line(line, &words, &action, &arrow);
        // A line that starts with "->" is not blank: it goes on to policy_rule() and fails there
        // for want of words. A '#' starts a comment only at the line's first word.
        if ((words.empty() && !arrow) || (!words.empty() && words[0][0] == '#'))
            continue;
        PolicyRule rule;
        rule.line = number;
        // The default name, which a name= option overwrites.
        rule.name = "line" + std::to_string(number);
        std::string why = policy_rule(words, action, arrow, &rule);
        if (!why.empty()) {
            *error = source + " line " + std::to_string(number) + ": " + why;
            return false;
        }
        rules.rules.push_back(std::move(rule));
    }
    *out = std::move(rules);
    return true;
}

bool policy_load_rules(const std::string &path, PolicyRules *out, std::string *error) {
    std::string text;
    if (!policy_read_file(path, &text, error))
        return false;
    return policy_parse_rules(text, "rules file " + path, out, error);
}

bool policy_bind_rules(const Session &s, PolicyRules *rules, std::string *error) {
    for (PolicyRule &r : rules->rules) {
        // Binds in place and stops at the first routine not found, so after a failure the earlier
        // rules are bound and the later ones are not.
        r.fn = reinterpret_cast<varn_callout_fn>(s.symbol(r.routine.c_str()));
        if (r.fn == nullptr) {
            *error = rules->source + " line " + std::to_string(r.line) + ": the library " +
                     s.loaded_from() + " has no " + r.routine;
            return false;
        }
    }
    return true;
}

bool policy_rule_warns(const PolicyRule &rule) {
    // Cuts the first word as policy_check_action() does, so "warn listed" counts and "WARNING"
    // does not.
    std::string first = rule.action.substr(0, rule.action.find_first_of(" \t"));
    return strcasecmp(first.c_str(), "WARN") == 0;
}

bool policy_rule_at(const PolicyRule &rule, const std::string &state) {
    // No states means the rule was written with state=any.
    if (rule.states.empty())
        return true;
    for (const std::string &s : rule.states) {
        if (strcasecmp(s.c_str(), state.c_str()) == 0)
            return true;
    }
    return false;
}

} // namespace varnmap
