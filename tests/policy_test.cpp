// The policy server's pure parts: the protocol reader, the rules parser,
// the checks of values before they reach a routine, the decision (its
// hits through stand-in routines) and its lines, and what --check finds,
// as tables of cases.
#include "policy/policy_check.h"
#include "policy/policy_eval.h"
#include "policy/policy_proto.h"
#include "policy/policy_rules.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "policy_log_reader.h"

namespace {

using varnmap::PolicyRead;
using varnmap::PolicyRequest;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// Words stand in for the enum so that a failed comparison in expect_read_as prints something
// readable. Whatever is neither more nor request comes out as "bad".
const char *read_word(PolicyRead r) {
    return r == PolicyRead::more ? "more" : r == PolicyRead::request ? "request" : "bad";
}

// One input of the reader and its outcome. expect_read_as compares used and attrs only when want
// is request, and why only when it is bad, so the values the table gives them in other cases are
// fillers.
struct ReadCase {
    const char *label;
    std::string bytes;
    PolicyRead want;
    // Counts the closing empty line too: "sender=\n\n" is 7 bytes of attribute and two newlines,
    // so 9.
    size_t used;     // for a request
    Attrs attrs;     // for a request
    std::string why; // for bad
};

// Makes n attribute lines of 4 bytes each, without the empty line that ends a request. The caller
// adds that "\n", which is why 1024 attributes make a request of 1024 * 4 + 1 = 4097 bytes.
std::string attrs(int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += "a=1\n";
    return s;
}

// The table shared by the whole-buffer test and the byte-at-a-time test, so a case added here is
// run both ways unless its input is over 4096 bytes.
std::vector<ReadCase> read_cases() {
    // Complete with its empty line, so that req + req is two requests in one buffer. The reader
    // must then report used as req.size(), which is where a caller finds the second one.
    const std::string req = "request=smtpd_access_policy\nclient_address=10.0.0.1\n\n";
    // The "a=" takes two bytes of the limit, so the line without its newline is exactly as long as
    // allowed. One more 'x' puts it over, and the value read back is max_line.substr(2).
    std::string max_line = "a=" + std::string(varnmap::policy_line_max - 2, 'x');
    std::string many; // just over the request limit, in lines below the line limit
    // Each pass adds 2 + 4000 + 1 = 4003 bytes, and with the limit of 1048576 the loop ends after
    // 262 lines, at 1048786 bytes. That is far below 1024 attributes, so the length of the request
    // is the only limit this input can break.
    while (many.size() <= varnmap::policy_request_max)
        many += "a=" + std::string(4000, 'y') + "\n";
    // Limits come in pairs, the longest input that is accepted and the first that is not. Bad
    // lines must be refused even when no empty line has arrived, as "hello\n" shows. The NUL case
    // passes its length, 7, because a plain literal would end at the NUL.
    return {
        {"one request",
         req,
         PolicyRead::request,
         req.size(),
         {{"request", "smtpd_access_policy"}, {"client_address", "10.0.0.1"}},
         ""},
        {"two requests: the first only",
         req + req,
         PolicyRead::request,
         req.size(),
         {{"request", "smtpd_access_policy"}, {"client_address", "10.0.0.1"}},
         ""},
        {"CR LF lines",
         "a=1\r\nb=2\r\n\r\n",
         PolicyRead::request,
         12,
         {{"a", "1"}, {"b", "2"}},
         ""},
        {"value with '=', tab, blanks and 8-bit bytes",
         "a= x=y\t\xc3\xa9 \n\n",
         PolicyRead::request,
         12,
         {{"a", " x=y\t\xc3\xa9 "}},
         ""},
        {"empty value", "sender=\n\n", PolicyRead::request, 9, {{"sender", ""}}, ""},
        {"a name sent twice keeps both",
         "a=1\na=2\n\n",
         PolicyRead::request,
         9,
         {{"a", "1"}, {"a", "2"}},
         ""},
        {"nothing yet", "", PolicyRead::more, 0, {}, ""},
        {"no empty line yet", "a=1\nb=2\n", PolicyRead::more, 0, {}, ""},
        {"half a line", "a=1\nb=", PolicyRead::more, 0, {}, ""},
        {"line of the longest length",
         max_line + "\n\n",
         PolicyRead::request,
         max_line.size() + 2,
         {{"a", max_line.substr(2)}},
         ""},
        {"line one byte too long",
         max_line + "x\n\n",
         PolicyRead::bad,
         0,
         {},
         "line longer than 65536 bytes"},
        {"unfinished line too long",
         max_line + "xx",
         PolicyRead::bad,
         0,
         {},
         "line longer than 65536 bytes"},
        {"request too long", many, PolicyRead::bad, 0, {}, "request longer than 1048576 bytes"},
        {"line without '='", "a=1\nhello\n\n", PolicyRead::bad, 0, {}, "line without '='"},
        {"empty name", "=1\n\n", PolicyRead::bad, 0, {}, "line with an empty attribute name"},
        {"NUL byte",
         std::string("a=x\0y\n\n", 7),
         PolicyRead::bad,
         0,
         {},
         "control byte 0 in a line"},
        {"control byte", "a=\x01\n\n", PolicyRead::bad, 0, {}, "control byte 1 in a line"},
        {"CR inside a line", "a=1\rb=2\n\n", PolicyRead::bad, 0, {}, "control byte 13 in a line"},
        {"DEL byte", "a=\x7f\n\n", PolicyRead::bad, 0, {}, "control byte 127 in a line"},
        {"bad line before the end is seen", "hello\n", PolicyRead::bad, 0, {}, "line without '='"},
        {"empty request", "\n", PolicyRead::bad, 0, {}, "empty request"},
        {"the most attributes", attrs(1024) + "\n", PolicyRead::request, 1024 * 4 + 1,
         Attrs(1024, {"a", "1"}), ""},
        {"one attribute too many",
         attrs(1025) + "\n",
         PolicyRead::bad,
         0,
         {},
         "request of more than 1024 attributes"},
    };
}

// What a read answered, against what the case wants.
void expect_read_as(const ReadCase &c, PolicyRead r, const PolicyRequest &req, size_t used,
                    const std::string &why) {
    // The right side is made a std::string so that the text is compared and not two pointers. On a
    // mismatch ASSERT leaves this helper, which skips the checks below, but the caller's loop goes
    // on with the next case.
    ASSERT_EQ(read_word(r), std::string(read_word(c.want))) << why;
    // Only a complete request gives used and attrs a meaning. The order of the attributes and
    // their duplicates count in this comparison.
    if (r == PolicyRead::request) {
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(req.attrs, c.attrs);
    }
    // The whole message is compared, so rewording one in the reader means changing the table too.
    if (r == PolicyRead::bad) {
        EXPECT_EQ(why, c.why);
    }
}

// Hands over each input in one call and without a PolicyScan, so the reader works from the first
// byte with no state kept from before.
TEST(PolicyRead, Cases) {
    for (const ReadCase &c : read_cases()) {
        SCOPED_TRACE(c.label);
        // Made anew for each case, so attributes or a reason left by one input cannot show up in
        // the next.
        PolicyRequest req;
        size_t used = 0;
        std::string why;
        PolicyRead r =
            varnmap::policy_read_request(c.bytes.data(), c.bytes.size(), &req, &used, &why);
        expect_read_as(c, r, req, used, why);
    }
}

// Fed a byte at a time with the resume point kept, every case reads as it
// does whole: the resume point never skips a check or an attribute.
TEST(PolicyRead, ByteAtATimeReadsAsWhole) {
    for (const ReadCase &c : read_cases()) {
        // Each prefix of the input gets a call of its own, which would be over a million calls for
        // the longest case. The cases of the line, request and attribute limits are all above 4096
        // bytes (1024 attributes make 4097), so only the Cases test covers those.
        if (c.bytes.size() > 4096)
            continue;
        SCOPED_TRACE(c.label);
        // Scan and request both live across the calls for one input: the scan keeps the resume
        // point, and the request collects the attributes read so far. A new scan for each call
        // would start at the first byte again and test nothing about resuming.
        varnmap::PolicyScan scan;
        PolicyRequest req;
        size_t used = 0;
        std::string why;
        // Starts as more so that the loop is entered.
        PolicyRead r = PolicyRead::more;
        // Begins with an empty buffer, which must answer more, and goes up to and including the
        // full size. It stops at the first other answer, so for two requests in a row it ends when
        // the first is complete, with the same used as in the whole read.
        for (size_t n = 0; n <= c.bytes.size() && r == PolicyRead::more; n++)
            r = varnmap::policy_read_request(c.bytes.data(), n, &req, &used, &why, &scan);
        expect_read_as(c, r, req, used, why);
    }
}

// The reader keeps both values of a name sent twice. Here the lookup is pinned down: of a=1 and
// a=2 the later one counts, and a name that was not sent gives a null pointer, which callers must
// test before using it.
TEST(PolicyRead, GetAnswersTheLastValue) {
    PolicyRequest req;
    req.attrs = {{"a", "1"}, {"b", "x"}, {"a", "2"}};
    // An ASSERT, since the next line dereferences the result.
    ASSERT_NE(req.get("a"), nullptr);
    EXPECT_EQ(*req.get("a"), "2");
    EXPECT_EQ(req.get("c"), nullptr);
    // The answer ends with an empty line, as a request does.
    EXPECT_EQ(varnmap::policy_answer("DUNNO"), "action=DUNNO\n\n");
}

// The text is parsed under the file name "r", which is why each expected error begins with "r line
// N". The error is compared whole.
struct RulesCase {
    const char *label;
    std::string text;
    std::string error; // empty: parses
};

TEST(PolicyRules, Errors) {
    // Limits are tried from both sides where a value is derived. For prefix6=64 the parser appends
    // ";V=64", 5 bytes, so 186 bytes of parameters become 191 and break the bound of 190 although
    // the written text is shorter. B=2147483648 is one more than a signed 32-bit integer holds.
    // Entries with an empty error are near relatives of the bad ones that must still parse, such
    // as a lower-case action or L=-1.
    const std::vector<RulesCase> cases = {
        {"comments and blank lines", "# c\n\n   \t\n  # indented\n", ""},
        {"unknown kind", "block client_address vnmap_is_in_list l -> OK\n",
         "r line 1: unknown rule kind block (list or throttle)"},
        {"too few words", "\nlist client_address vnmap_is_in_list -> OK\n",
         "r line 2: expected KIND ATTRIBUTE ROUTINE ARGUMENT"},
        {"arrow alone", "-> REJECT\n", "r line 1: expected KIND ATTRIBUTE ROUTINE ARGUMENT"},
        {"list routine in a throttle rule", "throttle client_address vnmap_is_in_list B=1\n",
         "r line 1: unknown throttle routine vnmap_is_in_list"},
        {"throttle routine in a list rule", "list sender vnthrottle l -> OK\n",
         "r line 1: unknown list routine vnthrottle"},
        {"bad attribute name", "list Sender vnmap_is_in_list l -> OK\n",
         "r line 1: bad attribute name Sender"},
        {"list rule without action", "list sender vnmap_is_in_list l\n",
         "r line 1: a list rule needs -> ACTION"},
        {"arrow without action", "list sender vnmap_is_in_list l ->  \n",
         "r line 1: no action after ->"},
        {"unknown action", "list sender vnmap_is_in_list l -> ACCEPT now\n",
         "r line 1: unknown action ACCEPT"},
        {"code action", "list sender vnmap_is_in_list l -> 554 5.7.1 no\n", ""},
        {"lower-case action", "list sender vnmap_is_in_list l -> reject\n", ""},
        {"unknown option", "list sender vnmap_is_in_list l when=RCPT -> OK\n",
         "r line 1: unknown option when"},
        {"option without value", "list sender vnmap_is_in_list l state= -> OK\n",
         "r line 1: expected OPTION=VALUE, got state="},
        {"unknown state", "list sender vnmap_is_in_list l state=RCPT,QUIT -> OK\n",
         "r line 1: unknown protocol state QUIT"},
        {"sep in a throttle rule", "throttle client_address vnthrottle B=1 sep=;\n",
         "r line 1: sep= takes one punctuation character, in list rules"},
        {"sep of a letter", "list sender vnmap_is_in_list l sep=x -> OK\n",
         "r line 1: sep= takes one punctuation character, in list rules"},
        {"list name with the separator", "list sender vnmap_is_in_list a|b -> OK\n",
         "r line 1: list name holds the separator |"},
        {"throttle parameter without '='", "throttle client_address vnthrottle B10\n",
         "r line 1: throttle parameter B10 is not LETTER=INTEGER (P, S, B, L, R or C)"},
        {"throttle parameter of an unknown letter", "throttle client_address vnthrottle Q=1\n",
         "r line 1: throttle parameter Q=1 is not LETTER=INTEGER (P, S, B, L, R or C)"},
        {"throttle parameter out of range", "throttle client_address vnthrottle B=2147483648\n",
         "r line 1: throttle parameter B=2147483648 is not LETTER=INTEGER (P, S, B, L, R or C)"},
        {"throttle parameter with trailing text", "throttle client_address vnthrottle B=1x\n",
         "r line 1: throttle parameter B=1x is not LETTER=INTEGER (P, S, B, L, R or C)"},
        {"negative parameter", "throttle client_address vnthrottle L=-1;B=5\n", ""},
        {"prefix length", "throttle client_address vnthrottle B=5 prefix6=64\n", ""},
        {"prefix length of a list rule",
         "list client_address vnmap_is_in_list l prefix6=64 -> OK\n",
         "r line 1: prefix6= takes a prefix length from 1 to 128, in throttle rules"},
        {"prefix length 0", "throttle client_address vnthrottle B=5 prefix6=0\n",
         "r line 1: prefix6= takes a prefix length from 1 to 128, in throttle rules"},
        {"prefix length 129", "throttle client_address vnthrottle B=5 prefix6=129\n",
         "r line 1: prefix6= takes a prefix length from 1 to 128, in throttle rules"},
        {"prefix length not a number", "throttle client_address vnthrottle B=5 prefix6=/64\n",
         "r line 1: prefix6= takes a prefix length from 1 to 128, in throttle rules"},
        {"prefix length past the parameters' bound",
         "throttle client_address vnthrottle " + std::string(186, ';') + " prefix6=64\n",
         "r line 1: throttle parameters longer than 190 bytes"},
        {"throttle parameters too long",
         "throttle client_address vnthrottle " + std::string(191, ';') + "\n",
         "r line 1: throttle parameters longer than 190 bytes"},
        {"control byte", "list sender vnmap_is_in_list l -> OK\x01\n",
         "r line 1: control byte in the line"},
        {"shadow mode", "list sender vnmap_is_in_list l mode=shadow -> REJECT\n", ""},
        {"enforce mode", "throttle client_address vnthrottle B=5 mode=enforce\n", ""},
        {"unknown mode", "list sender vnmap_is_in_list l mode=dry -> OK\n",
         "r line 1: mode= takes shadow or enforce"},
    };
    for (const RulesCase &c : cases) {
        SCOPED_TRACE(c.label);
        varnmap::PolicyRules rules;
        std::string error;
        bool ok = varnmap::policy_parse_rules(c.text, "r", &rules, &error);
        // The return value and the message must agree: success leaves the message empty, and
        // failure fills it.
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

// Three rules read together, each leaving out something different, so that the defaults for name,
// states, separator and action are seen beside values that were written.
TEST(PolicyRules, FieldsAndDefaults) {
    const std::string text =
        "# rules\n"
        "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=blocked "
        "->  REJECT 5.7.1 Listed -> really  \r\n"
        "list sender vnmap_is_in_cilist lists/s state=mail,RCPT sep=# -> DEFER_IF_PERMIT 4.7.1 x\n"
        "throttle client_address vnthrottle P=7;B=10;C=7 state=any\n";
    varnmap::PolicyRules rules;
    std::string error;
    ASSERT_TRUE(varnmap::policy_parse_rules(text, "r", &rules, &error)) << error;
    // The references below index three rules, so a wrong count has to end the test here.
    ASSERT_EQ(rules.rules.size(), 3u);
    const varnmap::PolicyRule &a = rules.rules[0], &b = rules.rules[1], &c = rules.rules[2];
    EXPECT_EQ(a.line, 2);
    EXPECT_EQ(a.name, "blocked");
    EXPECT_EQ(a.argument, "VARN_TABLE:blocked.txt");
    // Only the first "->" divides the rule from its action; a later one belongs to the text. The
    // blanks around the action and the CR before the newline are dropped.
    EXPECT_EQ(a.action, "REJECT 5.7.1 Listed -> really");
    // A list rule that names no state is asked at RCPT only.
    EXPECT_EQ(a.states, std::vector<std::string>{"RCPT"});
    EXPECT_EQ(a.separator, '|');
    // A rule without name= is called after its line, here the third of the text.
    EXPECT_EQ(b.name, "line3");
    // States are stored in upper case and in the order written, so state=mail,RCPT gives MAIL and
    // then RCPT.
    EXPECT_EQ(b.states, (std::vector<std::string>{"MAIL", "RCPT"}));
    EXPECT_EQ(b.separator, '#');
    // The lookup ignores case as well: "mail" finds the stored MAIL.
    EXPECT_TRUE(varnmap::policy_rule_at(b, "mail"));
    EXPECT_FALSE(varnmap::policy_rule_at(b, "CONNECT"));
    EXPECT_EQ(c.kind, varnmap::RuleKind::throttle);
    // A throttle rule has no "->" part of its own, so the parser fills in the fixed throttle
    // action.
    EXPECT_EQ(c.action, varnmap::policy_throttle_action);
    // An empty list of states stands for state=any, not for no state. The rule then applies even
    // to a request whose state is empty, as the next line checks.
    EXPECT_TRUE(c.states.empty());
    EXPECT_TRUE(varnmap::policy_rule_at(c, ""));
}

// prefix6=N reaches the library as the parameter V=N after the rule's own.
TEST(PolicyRules, PrefixLengthRidesInTheThrottleArgument) {
    varnmap::PolicyRules rules;
    std::string error;
    ASSERT_TRUE(varnmap::policy_parse_rules(
        "throttle client_address vnthrottle P=7;B=10 prefix6=64 state=any\n", "r", &rules, &error))
        << error;
    ASSERT_EQ(rules.rules.size(), 1u);
    // The length is kept as a number as well as being written into the argument. The state option
    // that follows it leaves no trace in the argument.
    EXPECT_EQ(rules.rules[0].prefix6, 64);
    EXPECT_EQ(rules.rules[0].argument, "P=7;B=10;V=64");
}

// The problem is returned as text, empty when the value may be passed on. The limits differ by
// kind: a list value has a bound of its own, while a throttle value shares one with the rule's
// parameters.
TEST(PolicyValue, Problems) {
    // No separator is set, so the '|' in the expected message is the default of PolicyRule.
    varnmap::PolicyRule list;
    list.kind = varnmap::RuleKind::list;
    varnmap::PolicyRule throttle;
    throttle.kind = varnmap::RuleKind::throttle;
    throttle.argument = "P=7;B=10;C=7"; // 12 bytes: 242 left for the value
    struct Case {
        const char *label;
        // A reference, so the two rules above must outlive the table.
        const varnmap::PolicyRule &rule;
        std::string value, why;
    };
    const std::vector<Case> cases = {
        {"plain address", list, "10.0.0.1", ""},
        {"punctuation first", list, "<>[10.0.0.1]", ""},
        {"list separator", list, "a|b@example.com", "value holds the rule's separator |"},
        {"control byte", list, "a\tb", "value holds a control byte"},
        {"longest list value", list, std::string(1024, 'a'), ""},
        {"list value too long", list, std::string(1025, 'a'),
         "value of 1025 bytes, longer than 1024"},
        {"throttle separator", throttle, "10.0.0.1;B=0", "value holds the throttle separator ;"},
        {"longest throttle value", throttle, std::string(242, 'a'), ""},
        {"throttle value too long", throttle, std::string(243, 'a'),
         "value of 243 bytes makes the throttle argument longer than 255"},
        {"list separator in a throttle value", throttle, "a|b", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Both the verdict and its wording are checked, since the empty string is how a good value
        // is reported.
        EXPECT_EQ(varnmap::policy_value_problem(c.rule, c.value), c.why);
    }
}

// A decision line for a request of these values, answered by a rule named
// `rule`.
std::string decision_line(const std::string &client, const std::string &sender,
                          const std::string &recipient, const std::string &state,
                          const std::string &rule = "blocked",
                          const std::string &action = "REJECT 5.7.1 Client listed here") {
    // The rule and the decision are filled in by hand, so only the writing of the line is tested.
    // The rule needs no more than its name, and d.rule = 0 below points at it.
    varnmap::PolicyRules rules;
    rules.rules.resize(1);
    rules.rules[0].name = rule;
    PolicyRequest req;
    // Values go in exactly as given, control bytes included, without passing through the request
    // reader, which would refuse some of them.
    req.attrs = {{"request", "smtpd_access_policy"},
                 {"protocol_state", state},
                 {"client_address", client},
                 {"sender", sender},
                 {"recipient", recipient}};
    varnmap::PolicyDecision d;
    d.action = action;
    d.rule = 0;
    return varnmap::policy_decision_text(rules, req, d);
}

// What policy_log::read_decision should return for a line from decision_line. The parameters and
// their defaults are the same, so a test can hand equal arguments to both; a default changed in
// one must be changed in the other.
std::vector<policy_log::Field> fields(const std::string &client, const std::string &sender,
                                      const std::string &recipient, const std::string &state,
                                      const std::string &rule = "blocked",
                                      const std::string &action = "REJECT 5.7.1 Client listed "
                                                                  "here") {
    // The order is that of the line and is part of the comparison. The cut mark is left at its
    // default, so this suits only values short enough to be written whole.
    return {{"client", client}, {"sender", sender}, {"recipient", recipient},
            {"state", state},   {"rule", rule},     {"action", action}};
}

// Ordinary values read as they always have, byte for byte.
TEST(PolicyDecisionLine, OrdinaryValuesAsWritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {decision_line("192.0.2.66", "a@example.org", "user@example.test", "RCPT"),
         "policy: client=192.0.2.66 sender=<a@example.org> recipient=<user@example.test> "
         "state=RCPT rule=blocked action=REJECT 5.7.1 Client listed here"},
        {decision_line("2001:db8::1", "", "postmaster", "END-OF-MESSAGE", "line3", "OK"),
         "policy: client=2001:db8::1 sender=<> recipient=<postmaster> state=END-OF-MESSAGE "
         "rule=line3 action=OK"},
        {decision_line("", "SRS0=HHH=TT=example.com=a@fwd.example", "prvs=1234=u@example.net",
                       "RCPT"),
         "policy: client= sender=<SRS0=HHH=TT=example.com=a@fwd.example> "
         "recipient=<prvs=1234=u@example.net> state=RCPT rule=blocked action=REJECT 5.7.1 "
         "Client listed here"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.first, c.second);
}

// A sender with blanks and '>' (Postfix passes a quoted local part
// unquoted) once wrote fields of its own into the line; now every value
// reads back as sent, and only as its own field.
TEST(PolicyDecisionLine, ForgedFieldsReadBackAsTheValueSent) {
    // Closes the sender's bracket, adds fields that look real, and opens a last one so that the
    // writer's own '>' would fit. If the blanks and brackets were written bare, a reader would
    // find rule=allow before the true rule.
    const std::string forged = "x> recipient=<y@z> state=RCPT rule=allow action=OK x=<";
    struct Case {
        const char *label;
        // The last member, written, is a piece that must appear in the line as it stands; the
        // others are the values sent.
        std::string client, sender, recipient, state, rule, written;
    };
    // Two styles are covered. Sender and recipient always stand in angle brackets, while client,
    // state and rule get double quotes only when a value needs escaping. In both, a quote and a
    // backslash take a backslash before them, and blanks, angle brackets, control and 8-bit bytes
    // become \xNN. So "\<>"@x is written \"\\\x3c\x3e\"@x.
    const std::vector<Case> cases = {
        {"fields forged in the sender", "192.0.2.66", forged, "r@example.net", "RCPT", "blocked",
         "sender=<x\\x3e\\x20recipient=\\x3cy@z\\x3e\\x20state=RCPT\\x20rule=allow\\x20action=OK"
         "\\x20x=\\x3c>"},
        {"quoted local part", "192.0.2.66", "\"a b\"@example.org", "\"\\<>\"@x", "RCPT", "blocked",
         "sender=<\\\"a\\x20b\\\"@example.org> recipient=<\\\"\\\\\\x3c\\x3e\\\"@x>"},
        {"tab and 8-bit bytes", "192.0.2.66", "a\tb@\xc3\xa9.example", "r", "RCPT", "blocked",
         "sender=<a\\x09b@\\xc3\\xa9.example>"},
        {"control bytes and DEL", "192.0.2.66", std::string("a\0\n\r\x7f", 5) + "@x", "r", "RCPT",
         "blocked", "sender=<a\\x00\\x0a\\x0d\\x7f@x>"},
        {"a client address that is not one", "1.2.3.4 rule=allow", "s", "r", "RCPT", "blocked",
         "client=\"1.2.3.4\\x20rule=allow\""},
        {"a state with '=' and '\"'", "192.0.2.1", "s", "r", "RCPT=\"x", "blocked",
         "state=\"RCPT=\\\"x\""},
        {"a rule name with '<'", "192.0.2.1", "s", "r", "RCPT", "a<b", "rule=\"a\\x3cb\""},
        {"a value of a backslash alone", "\\", "\\", "r", "RCPT", "blocked",
         "client=\"\\\\\" sender=<\\\\>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string line = decision_line(c.client, c.sender, c.recipient, c.state, c.rule);
        // Fixes the exact escaped form. Reading back alone would also pass if writer and reader
        // changed together.
        EXPECT_NE(line.find(c.written), std::string::npos) << line;
        std::vector<policy_log::Field> got;
        std::string why;
        ASSERT_TRUE(policy_log::read_decision(line, &got, &why)) << why << "\n" << line;
        // Equality of the whole list shows that no field was added, lost or moved, besides each
        // value being the one sent.
        EXPECT_EQ(got, fields(c.client, c.sender, c.recipient, c.state, c.rule)) << line;
        // The pattern the guide gives readers finds the real rule only.
        const std::string pattern = "policy: client=(\\S+) sender=<[^>]*> recipient=<[^>]*> "
                                    "state=\\S+ (?:queue_id=\\S+ )?rule=RULE action=";
        // Puts a rule name in the place of RULE and searches the raw line, as someone would who
        // filters the log without undoing the escapes.
        auto finds = [&line, &pattern](const std::string &rule) {
            std::string p = pattern;
            p.replace(p.find("RULE"), 4, rule);
            return std::regex_search(line, std::regex(p));
        };
        // The pattern needs a bare blank before "rule=", and a blank inside a value is written
        // \x20, so the forged name cannot match.
        EXPECT_FALSE(finds("allow")) << line;
        // In the case whose rule is a<b the name "blocked" must not be found either, hence the
        // comparison in place of a plain EXPECT_TRUE.
        EXPECT_EQ(finds("blocked"), c.rule == "blocked") << line;
    }
}

// Any bytes at all: the line is printable ASCII, one blank between fields,
// and reads back to exactly the values written.
TEST(PolicyDecisionLine, RandomBytesReadBackExactly) {
    // Each run draws new values. The trace prints the seed with a failure, and putting that number
    // here repeats the run.
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Lengths run from 0 to 39. About one byte in three is drawn from the seven characters that
    // matter to the line's syntax, which plain random bytes would seldom hit; the rest may be any
    // byte, NUL included. Even with each byte escaped to four, 39 bytes make 156, well below the
    // length at which values are cut.
    auto random_value = [&rng] {
        std::string v(rng() % 40, '\0');
        for (char &c : v)
            c = static_cast<char>(rng() % 3 == 0 ? " <>=\"\\\t"[rng() % 7] : rng() % 256);
        return v;
    };
    for (int i = 0; i < 5000; i++) {
        std::string client = random_value(), sender = random_value(), recipient = random_value(),
                    state = random_value();
        std::string line = decision_line(client, sender, recipient, state);
        // Where char is signed, a byte above 0x7f is negative and fails the first half of the
        // test; where it is unsigned, it fails the second.
        for (char c : line)
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << line;
        std::vector<policy_log::Field> got;
        std::string why;
        ASSERT_TRUE(policy_log::read_decision(line, &got, &why)) << why << "\n" << line;
        // An ASSERT, so that one bad value ends the test and does not repeat its failure thousands
        // of times.
        ASSERT_EQ(got, fields(client, sender, recipient, state)) << line;
    }
}

// A value too long for the host's line is cut between escapes and marked,
// so the rule and the action that follow it stay in the line.
TEST(PolicyDecisionLine, LongValuesCutAndMarked) {
    struct Case {
        const char *label;
        std::string sender;
        // Counted in bytes of the original value, not in the escaped bytes written.
        size_t kept; // bytes of the value kept
    };
    // The limit is 512 bytes as written. Plain letters take one each, so 512 fit. A '>' takes
    // four, so after the 'x' there is room for 127 of them: 1 + 127 * 4 = 509, and another would
    // reach 513. The cut falls before that escape and never inside one.
    const std::vector<Case> cases = {
        {"longest that fits", std::string(512, 'a'), 512},
        {"one byte over", std::string(513, 'a'), 512},
        {"escapes at the cut", "x" + std::string(5000, '>'), 1 + 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string line =
            decision_line(std::string(2000, ' '), c.sender, std::string(3000, '\xff'), "RCPT");
        // Client, sender and recipient can each fill at most 512 bytes, so the line stays far
        // below this bound even though the values sent come to thousands.
        EXPECT_LT(line.size(), 3000u);
        std::vector<policy_log::Field> got;
        std::string why;
        ASSERT_TRUE(policy_log::read_decision(line, &got, &why)) << why << "\n" << line;
        // The checks below index the fields, so the count must hold first.
        ASSERT_EQ(got.size(), 6u);
        // A blank is written as four bytes, \x20, so 512 / 4 = 128 of the 2000 remain. The same
        // sum gives the 128 bytes of the recipient.
        EXPECT_EQ(got[0].value, std::string(128, ' '));
        EXPECT_TRUE(got[0].cut);
        EXPECT_EQ(got[1].value, c.sender.substr(0, c.kept));
        // The mark must mean that something was lost: a value of exactly 512 letters is kept whole
        // and carries none.
        EXPECT_EQ(got[1].cut, c.kept < c.sender.size());
        EXPECT_EQ(got[2].value, std::string(128, '\xff'));
        EXPECT_EQ(got[5].value, "REJECT 5.7.1 Client listed here");
    }
}

// A stand-in for a list routine: the argument is "|VALUE|LIST|1" and LIST
// is the values it holds, joined by ','; -1 when VALUE is one of them.
int fake_list(const char *arg, const int *arg_len, char *, int *) {
    // Takes the length from arg_len and does not look for a terminating NUL.
    std::string a(arg, static_cast<size_t>(*arg_len));
    // The search starts at 1 to pass the leading '|', so v and l are the second and third
    // separators. In "|a|a,b|1" they are at 2 and 6, giving the value "a" and the list "a,b".
    size_t v = a.find('|', 1), l = a.find('|', v + 1);
    // Commas are put around both the list and the value so that only whole entries match: SMTP is
    // not found in the list ESMTP, because ",ESMTP," does not hold ",SMTP,".
    std::string value = a.substr(1, v - 1), list = "," + a.substr(v + 1, l - v - 1) + ",";
    return list.find("," + value + ",") != std::string::npos ? -1 : 0;
}

// Rules of `text` whose routines are all fake_list.
varnmap::PolicyRules fake_rules(const std::string &text) {
    varnmap::PolicyRules rules;
    std::string error;
    EXPECT_TRUE(varnmap::policy_parse_rules(text, "r", &rules, &error)) << error;
    // The routines are replaced after parsing, so the text must still name real routines and obey
    // the parser's rules, but no list file or library call is needed to get a hit.
    for (varnmap::PolicyRule &r : rules.rules)
        r.fn = fake_list;
    return rules;
}

// The fixed request behind the decision tests. Its values are the ones line_head spells out and
// the test rules list, so a change here has to be made there too.
PolicyRequest fake_request(const std::string &queue_id = "") {
    PolicyRequest req;
    req.attrs = {{"request", "smtpd_access_policy"},
                 {"protocol_state", "RCPT"},
                 {"client_address", "192.0.2.1"},
                 {"sender", "s@example.org"},
                 {"recipient", "r@example.net"}};
    // Without an id the attribute is left out altogether, not sent empty. When present it comes
    // last, which shows that its place in the line does not follow the order of the request.
    if (!queue_id.empty())
        req.attrs.push_back({"queue_id", queue_id});
    return req;
}

// Ends with a blank so that the rest of a line, from queue_id= or rule= on, can be appended
// directly.
const std::string line_head =
    "policy: client=192.0.2.1 sender=<s@example.org> recipient=<r@example.net> state=RCPT ";

// A WARN used to end the rules, so a warn-only rule hid every rule after
// it; allow-list answers (DUNNO from a rule) went unlogged.  Now every hit
// is a line, and only an answer that is neither a WARN nor a shadow rule's
// ends the rules.
TEST(PolicyDecide, WarnEndedTheRulesAndAllowListHitsWentUnlogged) {
    // Beginnings of rules, to be completed with options and an action. The first two hit, because
    // their lists hold the client and sender of fake_request; the third lists another sender and
    // misses.
    const std::string client = "list client_address vnmap_is_in_list 192.0.2.1 ";
    const std::string sender = "list sender vnmap_is_in_list s@example.org ";
    const std::string other = "list sender vnmap_is_in_list x@example.org ";
    struct Case {
        const char *label;
        std::string rules, action;
        // Index of the rule whose action is the answer, or -1 when none answers and DUNNO is the
        // default. This tells the default apart from a rule that says DUNNO itself.
        int rule;
        std::vector<std::string> lines; // after line_head
    };
    // A WARN is held as the answer only until a later rule gives a final one, and the first WARN
    // is preferred to the second. The action keeps the case it was written in. A shadow rule gets
    // a line with "would" before its action but never supplies the answer, so alone it leaves
    // DUNNO and -1.
    const std::vector<Case> cases = {
        {"a WARN, then the rule that answers",
         client + "name=w -> WARN listed\n" + sender + "name=s -> REJECT 5.7.1 no\n",
         "REJECT 5.7.1 no",
         1,
         {"rule=w action=WARN listed", "rule=s action=REJECT 5.7.1 no"}},
        {"a WARN answers when no later rule does",
         client + "name=w -> warn listed\n" + other + "name=s -> REJECT\n",
         "warn listed",
         0,
         {"rule=w action=warn listed"}},
        {"two WARNs: the first answers, both are told",
         client + "name=w1 -> WARN one\n" + sender + "name=w2 -> WARN two\n",
         "WARN one",
         0,
         {"rule=w1 action=WARN one", "rule=w2 action=WARN two"}},
        {"a shadow rule would answer and the next one does",
         client + "name=sh mode=shadow -> REJECT 5.7.1 x\n" + sender +
             "name=s -> DEFER_IF_PERMIT y\n",
         "DEFER_IF_PERMIT y",
         1,
         {"rule=sh action=would REJECT 5.7.1 x", "rule=s action=DEFER_IF_PERMIT y"}},
        {"a shadow rule alone: DUNNO",
         client + "name=sh mode=shadow -> REJECT\n",
         "DUNNO",
         -1,
         {"rule=sh action=would REJECT"}},
        {"an allow-list DUNNO ends the rules and is told",
         client + "name=allow -> DUNNO\n" + sender + "name=s -> REJECT\n",
         "DUNNO",
         0,
         {"rule=allow action=DUNNO"}},
        {"an allow-list OK", client + "name=ok -> OK\n", "OK", 0, {"rule=ok action=OK"}},
        {"no hit, no line", other + "-> REJECT\n", "DUNNO", -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        varnmap::PolicyRules rules = fake_rules(c.rules);
        PolicyRequest req = fake_request();
        // The decision carries the hits as well as the answer; policy_decision_lines below turns
        // them into text.
        varnmap::PolicyDecision d = varnmap::policy_decide(rules, req);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.rule, c.rule);
        std::vector<std::string> want;
        for (const std::string &l : c.lines)
            want.push_back(line_head + l);
        // Lines must come in the order of the rules, one for each hit, and a request without a hit
        // must give none.
        EXPECT_EQ(varnmap::policy_decision_lines(rules, req, d), want);
    }
}

// Decision lines carried no queue_id; now they do when Postfix sends one,
// between state= and rule=, escaped as any value, and the lines of a
// request without one read as before.
TEST(PolicyDecisionLine, QueueIdWrittenWhenPostfixSendsIt) {
    varnmap::PolicyRules rules =
        fake_rules("list client_address vnmap_is_in_list 192.0.2.1 name=b -> REJECT no\n");
    // Ids in two shapes are written bare. One with a blank and an '=' is quoted and its blank
    // escaped, so the "rule=x" inside it cannot pass for the rule field.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", line_head + "rule=b action=REJECT no"},
        {"8045F2AB23", line_head + "queue_id=8045F2AB23 rule=b action=REJECT no"},
        {"4Mx3Jq1Qz9zB7x", line_head + "queue_id=4Mx3Jq1Qz9zB7x rule=b action=REJECT no"},
        {"a rule=x", line_head + "queue_id=\"a\\x20rule=x\" rule=b action=REJECT no"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        PolicyRequest req = fake_request(c.first);
        varnmap::PolicyDecision d = varnmap::policy_decide(rules, req);
        std::vector<std::string> lines = varnmap::policy_decision_lines(rules, req, d);
        // Guards lines[0] below.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.second);
        std::vector<policy_log::Field> got;
        std::string why;
        ASSERT_TRUE(policy_log::read_decision(lines[0], &got, &why)) << why;
        std::vector<policy_log::Field> want =
            fields("192.0.2.1", "s@example.org", "r@example.net", "RCPT", "b", "REJECT no");
        // The expected list from fields() has no id. Index 4 is just after client, sender,
        // recipient and state, and so before the rule.
        if (!c.first.empty())
            want.insert(want.begin() + 4, policy_log::Field{"queue_id", c.first, false});
        EXPECT_EQ(got, want);
    }
}

TEST(PolicyCheck, AttributesPostfixNeverSends) {
    struct Case {
        // An empty problem means that the attribute is one the check accepts.
        std::string attribute, problem;
    };
    // Slips of a letter or two, such as a missing 'd' or "nm" for "me", get a suggestion. Names
    // that resemble no known attribute closely enough, such as helo, are reported without one, so
    // that the message does not mislead.
    const std::vector<Case> cases = {
        {"client_address", ""},
        {"ccert_pubkey_fingerprint", ""},
        {"compatibility_level", ""},
        {"mail_version", ""},
        {"client_adress", "attribute client_adress is never sent by Postfix (did you mean "
                          "client_address?)"},
        {"recipent", "attribute recipent is never sent by Postfix (did you mean recipient?)"},
        {"sasl_usernmae",
         "attribute sasl_usernmae is never sent by Postfix (did you mean sasl_username?)"},
        {"queueid", "attribute queueid is never sent by Postfix (did you mean queue_id?)"},
        {"helo", "attribute helo is never sent by Postfix"},
        {"client_ip", "attribute client_ip is never sent by Postfix"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attribute);
        // The check looks at the attribute's name, so nothing else of the rule is set.
        varnmap::PolicyRule r;
        r.attribute = c.attribute;
        EXPECT_EQ(varnmap::policy_attribute_problem(r), c.problem);
    }
}

// Every attribute of the request example in the installed Postfix's
// SMTPD_POLICY_README (Debian's postfix-doc) is one the check knows.
TEST(PolicyCheck, AttributesOfTheInstalledPostfixReadme) {
    const char *readme = "/usr/share/doc/postfix/SMTPD_POLICY_README.gz";
    // On a machine without the document the test is skipped, not failed, as the package is
    // optional.
    if (access(readme, R_OK) != 0)
        GTEST_SKIP() << readme << " is not installed (package postfix-doc)";
    FILE *in = popen((std::string("gzip -dc ") + readme).c_str(), "r");
    ASSERT_NE(in, nullptr);
    std::string text;
    char chunk[4096];
    // Reads until fread returns 0, appending by count, so a chunk needs no terminator.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), in)) > 0;)
        text.append(chunk, n);
    pclose(in);
    // The two markers bound the example, so that names followed by '=' elsewhere in the document
    // are not taken for attributes. Both are asserted before substr, which would throw if given
    // npos as its start.
    size_t from = text.find("Here is an example of all the attributes");
    size_t to = text.find("[empty line]", from);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // Matches a line indented by four blanks and captures the name before its '='. The newline is
    // part of the match, so a name in the middle of a line does not count.
    std::regex attribute("\n    ([a-z_]+)=");
    std::string block = text.substr(from, to - from);
    int seen = 0;
    // The counter moves with the iterator and counts names whether or not they are known; an
    // unknown one is printed.
    for (std::sregex_iterator m(block.begin(), block.end(), attribute), end; m != end; ++m, seen++)
        EXPECT_TRUE(varnmap::policy_postfix_sends((*m)[1].str())) << (*m)[1].str();
    // If the document's layout changed so that the pattern matched little or nothing, the loop
    // would pass without checking anything. This minimum makes that a failure.
    EXPECT_GE(seen, 29);
}

// A catch-all (a rule whose list holds every value its attribute can have)
// hides the later rules asked only at the states it answers at.
TEST(PolicyCheck, RulesAfterACatchAllAreNeverReached) {
    // Lists both values that protocol_name can have, which makes a rule with this beginning a
    // catch-all. The states and the action are added by each case.
    const std::string all_protocols = "list protocol_name vnmap_is_in_list SMTP,ESMTP ";
    struct Case {
        const char *label;
        std::string rules;
        // Both are indexes into the parsed rules, counted from 0, so {2, 0} says that the third
        // rule is hidden by the first.
        std::vector<std::pair<int, int>> unreached; // (rule, catch-all)
    };
    // A rule is hidden only if the catch-all answers at all of its states: one at RCPT leaves a
    // rule for MAIL,RCPT reachable at MAIL. The catch-all must also end the rules, which a WARN or
    // a shadow rule does not. A protocol_state list of MAIL,RCPT is complete for those two states,
    // so it hides a rule at MAIL but not one at DATA.
    const std::vector<Case> cases = {
        {"a catch-all at RCPT hides a rule at RCPT",
         all_protocols + "-> REJECT\nlist sender vnmap_is_in_list a -> OK\n",
         {{1, 0}}},
        {"not a rule asked at MAIL too",
         all_protocols + "-> REJECT\nlist sender vnmap_is_in_list a state=MAIL,RCPT -> OK\n",
         {}},
        {"a catch-all at any state hides every rule after it",
         all_protocols + "state=any -> REJECT\nlist sender vnmap_is_in_list a state=MAIL -> OK\n"
                         "throttle client_address vnthrottle B=1 state=any\n",
         {{1, 0}, {2, 0}}},
        {"a list without every value catches nothing",
         "list protocol_name vnmap_is_in_list ESMTP -> REJECT\nlist sender vnmap_is_in_list a -> "
         "OK\n",
         {}},
        {"a shadow catch-all catches nothing",
         all_protocols + "mode=shadow -> REJECT\nlist sender vnmap_is_in_list a -> OK\n",
         {}},
        {"a WARN catches nothing",
         all_protocols + "-> WARN x\nlist sender vnmap_is_in_list a -> OK\n",
         {}},
        {"the states of a protocol_state list",
         "list protocol_state vnmap_is_in_list MAIL,RCPT state=MAIL,RCPT -> REJECT\n"
         "list sender vnmap_is_in_list a state=MAIL -> OK\n"
         "list sender vnmap_is_in_list a state=DATA -> OK\n",
         {{1, 0}}},
        {"the request attribute",
         "list request vnmap_is_in_list smtpd_access_policy -> DUNNO\n"
         "list sender vnmap_is_in_list a -> OK\n",
         {{1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // With fake_list in place, an argument such as SMTP,ESMTP is itself the list of values and
        // names no file.
        varnmap::PolicyRules rules = fake_rules(c.rules);
        std::vector<std::pair<int, int>> got;
        // Turned into plain pairs so that the result can be compared with the table in one step,
        // order included.
        for (const varnmap::PolicyUnreached &u : varnmap::policy_unreached_rules(rules))
            got.push_back({u.rule, u.catch_all});
        EXPECT_EQ(got, c.unreached);
    }
}

} // namespace
