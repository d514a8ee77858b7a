// Fuzzes the reader of the policy delegation protocol (`varnmap policy`):
// the fuzzed bytes are what a client sent on one connection.
//
// Oracles:
//  - reading the bytes as they arrive one at a time, with one scan position
//    kept between the calls, gives what one call on the whole buffer gives:
//    the same answer, length used, attributes and reason;
//  - a request ends with a line end within the bytes, and a reference reader
//    (lines end with LF, a CR before it dropped, name before the first '=')
//    finds the same attributes in those bytes;
//  - every name is non-empty, without '=' or a control byte other than tab,
//    and every value without a control byte other than tab;
//  - the attributes written out again ("name=value" lines and an empty line)
//    read back as the same request, using all of the bytes written;
//  - a refusal gives a reason, one line.
#include "fuzz_support.h"

#include "policy/policy_proto.h"

namespace {

using attrs_t = std::vector<std::pair<std::string, std::string>>;

struct reading_t {
    varnmap::PolicyRead status;
    size_t used = 0;
    attrs_t attrs;
    std::string why;
};

reading_t read_whole(const std::string &bytes) {
    reading_t r;
    varnmap::PolicyRequest req;
    r.status = varnmap::policy_read_request(bytes.data(), bytes.size(), &req, &r.used, &r.why);
    r.attrs = req.attrs;
    return r;
}

// The same bytes arriving one at a time: the first answer that is not `more`.
reading_t read_bytewise(const std::string &bytes) {
    varnmap::PolicyScan scan;
    reading_t r;
    for (size_t len = 0; len <= bytes.size(); len++) {
        varnmap::PolicyRequest req;
        r.why.clear();
        r.status = varnmap::policy_read_request(bytes.data(), len, &req, &r.used, &r.why, &scan);
        if (r.status != varnmap::PolicyRead::more) {
            r.attrs = req.attrs;
            return r;
        }
    }
    return r;
}

bool control(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

attrs_t reference_attrs(const std::string &text) {
    attrs_t out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        std::string line = text.substr(p, e - p);
        p = e + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        size_t eq = line.find('=');
        out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

const char *status_text(varnmap::PolicyRead s) {
    return s == varnmap::PolicyRead::more      ? "more"
           : s == varnmap::PolicyRead::request ? "request"
                                               : "bad";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    reading_t whole = read_whole(bytes);
    reading_t parts = read_bytewise(bytes);
    // Byte by byte a request may be complete before the whole buffer's end,
    // and so may a fault: both readings stop at the same first answer.
    fuzz::check(whole.status == parts.status && whole.used == parts.used &&
                    whole.attrs == parts.attrs && whole.why == parts.why,
                "read at once and byte by byte differ",
                std::string(status_text(whole.status)) + " [" + whole.why + "] vs " +
                    status_text(parts.status) + " [" + parts.why + "]");
    if (whole.status == varnmap::PolicyRead::bad) {
        fuzz::check(!whole.why.empty() && whole.why.find('\n') == std::string::npos,
                    "a refusal gives a one-line reason", whole.why);
        return 0;
    }
    if (whole.status == varnmap::PolicyRead::more)
        return 0;

    fuzz::check(whole.used > 0 && whole.used <= size && bytes[whole.used - 1] == '\n',
                "a request ends with a line end", std::to_string(whole.used));
    fuzz::check(!whole.attrs.empty(), "a request has attributes");
    fuzz::check(reference_attrs(bytes.substr(0, whole.used)) == whole.attrs,
                "the attributes a reference reader finds");
    std::string again;
    for (const auto &a : whole.attrs) {
        fuzz::check(!a.first.empty() && a.first.find('=') == std::string::npos, "a name", a.first);
        for (char c : a.first)
            fuzz::check(!control(static_cast<unsigned char>(c)), "a control byte in a name",
                        a.first);
        for (char c : a.second)
            fuzz::check(!control(static_cast<unsigned char>(c)), "a control byte in a value",
                        a.second);
        again += a.first + "=" + a.second + "\n";
    }
    again += "\n";
    reading_t back = read_whole(again);
    fuzz::check(back.status == varnmap::PolicyRead::request && back.used == again.size() &&
                    back.attrs == whole.attrs,
                "a request written out again reads back the same", back.why);
    return 0;
}
