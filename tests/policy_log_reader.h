// A reader of the policy server's decision lines, written from the grammar
// in docs/policy.md and not from the writer's code, so that the tests that
// use it check the writer against the documented format:
//
//     policy: client=V sender=<A> recipient=<A> state=V rule=V action=TEXT
//
// Fields are separated by one blank and no value holds one; `action=` takes
// the rest of the line.  V is bare (bytes 0x21-0x7e but " \ < > =) or
// quoted ("..."), A sits between < and >; inside both, \\ is a backslash,
// \" a quote and \xHH the byte HH.  A quoted or <> value followed by "..."
// was cut.
#ifndef VARNMAP_TEST_POLICY_LOG_READER_H
#define VARNMAP_TEST_POLICY_LOG_READER_H

#include <string.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace policy_log {

struct Field {
    std::string name, value;
    bool cut = false;
    bool operator==(const Field &o) const {
        return name == o.name && value == o.value && cut == o.cut;
    }
};

// How GoogleTest shows a field in a failure message.
inline void PrintTo(const Field &f, std::ostream *os) {
    *os << f.name << "=[" << f.value << "]" << (f.cut ? "..." : "");
}

// Undoes the escapes of `text`; false on a byte or an escape the grammar
// does not allow there.
inline bool unescape(const std::string &text, std::string *out) {
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>')
            return false;
        if (c != '\\') {
            *out += text[i];
            continue;
        }
        if (i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            *out += text[++i];
            continue;
        }
        // \xHH, two lower-case hexadecimal digits.
        const char *hex = "0123456789abcdef";
        const char *hi = i + 3 < text.size() ? strchr(hex, text[i + 2]) : nullptr;
        const char *lo = hi != nullptr ? strchr(hex, text[i + 3]) : nullptr;
        if (text[i + 1] != 'x' || hi == nullptr || lo == nullptr || *hi == '\0' || *lo == '\0')
            return false;
        *out += static_cast<char>((hi - hex) * 16 + (lo - hex));
        i += 3;
    }
    return true;
}

// One value (the token after NAME=); false when it breaks the grammar.
inline bool read_value(const std::string &token, Field *f) {
    std::string body = token;
    f->cut = false;
    if (!token.empty() && (token[0] == '<' || token[0] == '"')) {
        char close = token[0] == '<' ? '>' : '"';
        size_t end = 1;
        while (end < token.size() && token[end] != close)
            end += token[end] == '\\' ? 2 : 1;
        if (end >= token.size())
            return false;
        std::string rest = token.substr(end + 1);
        if (rest != "" && rest != "...")
            return false;
        f->cut = rest == "...";
        body = token.substr(1, end - 1);
    } else if (token.find_first_of("\\=") != std::string::npos) {
        return false; // a bare value holds no escape and no '='
    }
    return unescape(body, &f->value);
}

// The fields of a decision line (the text after the log's prefix); false
// with *why set when the line breaks the grammar.
inline bool read_decision(const std::string &line, std::vector<Field> *fields, std::string *why) {
    fields->clear();
    const std::string head = "policy: ";
    if (line.compare(0, head.size(), head) != 0) {
        *why = "no \"policy: \" at the start";
        return false;
    }
    for (size_t p = head.size(); p <= line.size();) {
        size_t blank = line.find(' ', p);
        std::string token = line.substr(p, blank == std::string::npos ? blank : blank - p);
        size_t eq = token.find('=');
        if (eq == std::string::npos || eq == 0) {
            *why = "a field without NAME=: " + token;
            return false;
        }
        Field f;
        f.name = token.substr(0, eq);
        if (f.name == "action") {
            f.value = line.substr(p + eq + 1);
            fields->push_back(f);
            return true;
        }
        if (!read_value(token.substr(eq + 1), &f)) {
            *why = "a value the grammar does not allow: " + token;
            return false;
        }
        fields->push_back(f);
        if (blank == std::string::npos)
            break;
        p = blank + 1;
    }
    *why = "no action= field";
    return false;
}

} // namespace policy_log

#endif
