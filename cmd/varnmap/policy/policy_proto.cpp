// Reading policy requests.  The scan makes two passes over a whole request:
// the first finds where it ends, checking each line as it goes, and may stop
// and resume at a line's start between calls; the second, run once per
// request, checks every line again and splits it into name and value, so a
// caller that misuses the resume point still gets a checked request.
#include "policy/policy_proto.h"

#include <string.h>

namespace varnmap {

namespace {

// A line without its LF, its trailing CR dropped.
struct policy_line {
    const char *text;
    size_t len;
};

policy_line policy_trim(const char *begin, const char *nl) {
    size_t len = static_cast<size_t>(nl - begin);
    if (len > 0 && begin[len - 1] == '\r')
        len--;
    return {begin, len};
}

// Empty when the line is a well-formed attribute, else why it is not.
std::string policy_check_line(policy_line line) {
    if (line.len > policy_line_max)
        return "line longer than " + std::to_string(policy_line_max) + " bytes";
    const char *eq = nullptr;
    for (size_t i = 0; i < line.len; i++) {
        unsigned char c = static_cast<unsigned char>(line.text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return "control byte " + std::to_string(c) + " in a line";
        if (c == '=' && eq == nullptr)
            eq = line.text + i;
    }
    if (eq == nullptr)
        return "line without '='";
    if (eq == line.text)
        return "line with an empty attribute name";
    return "";
}

std::string policy_too_many() {
    return "request of more than " + std::to_string(policy_attrs_max) + " attributes";
}

// Splits the checked lines of buf[0, end) into attributes.
bool policy_split(const char *buf, size_t end, PolicyRequest *out, std::string *why) {
    out->attrs.clear();
    const char *p = buf;
    const char *stop = buf + end;
    while (p < stop) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(stop - p)));
        if (nl == nullptr)
            nl = stop;
        policy_line line = policy_trim(p, nl);
        *why = policy_check_line(line);
        if (!why->empty())
            return false;
        if (out->attrs.size() == policy_attrs_max) {
            *why = policy_too_many();
            return false;
        }
        const char *eq = static_cast<const char *>(memchr(line.text, '=', line.len));
        out->attrs.emplace_back(std::string(line.text, static_cast<size_t>(eq - line.text)),
                                std::string(eq + 1, line.text + line.len));
        p = nl + 1;
    }
    return true;
}

} // namespace

const std::string *PolicyRequest::get(const std::string &name) const {
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
        if (it->first == name)
            return &it->second;
    }
    return nullptr;
}

PolicyRead policy_read_request(const char *buf, size_t len, PolicyRequest *out, size_t *used,
                               std::string *why, PolicyScan *scan) {
    bool resume = scan != nullptr && scan->scanned <= len;
    size_t pos = resume ? scan->scanned : 0;
    size_t lines = resume ? scan->lines : 0;
    if (buf == nullptr)
        len = 0;
    for (;;) {
        // Find the line's end, looking no further than the longest line.
        size_t window = len - pos < policy_line_max + 2 ? len - pos : policy_line_max + 2;
        const char *nl = static_cast<const char *>(memchr(buf + pos, '\n', window));
        if (nl == nullptr) {
            if (len - pos > policy_line_max + 1) {
                *why = "line longer than " + std::to_string(policy_line_max) + " bytes";
                return PolicyRead::bad;
            }
            if (len > policy_request_max) {
                *why = "request longer than " + std::to_string(policy_request_max) + " bytes";
                return PolicyRead::bad;
            }
            if (scan != nullptr) {
                scan->scanned = pos;
                scan->lines = lines;
            }
            return PolicyRead::more;
        }
        size_t next = static_cast<size_t>(nl - buf) + 1;
        if (next > policy_request_max) {
            *why = "request longer than " + std::to_string(policy_request_max) + " bytes";
            return PolicyRead::bad;
        }
        policy_line line = policy_trim(buf + pos, nl);
        // The empty line ends the request.
        if (line.len == 0) {
            if (pos == 0) {
                *why = "empty request";
                return PolicyRead::bad;
            }
            if (!policy_split(buf, pos, out, why))
                return PolicyRead::bad;
            *used = next;
            return PolicyRead::request;
        }
        *why = policy_check_line(line);
        if (why->empty() && ++lines > policy_attrs_max)
            *why = policy_too_many();
        if (!why->empty())
            return PolicyRead::bad;
        pos = next;
    }
}

std::string policy_answer(const std::string &action) {
    return "action=" + action + "\n\n";
}

} // namespace varnmap
