// The reading side of Postfix's policy delegation protocol: a request is
// `name=value` lines ended by an empty line, and one connection carries
// many.  policy_read_request() is a pure function of the bytes received so
// far: it owns no state, does no I/O and allocates only the request it fills
// in, so a connection buffers what it read and calls it again after each
// read, and a fuzzer can call it with any bytes.
#ifndef VARNMAP_POLICY_PROTO_H
#define VARNMAP_POLICY_PROTO_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

namespace varnmap {

// Limits of one request, newlines included, in bytes.
constexpr size_t policy_line_max = 65536;
constexpr size_t policy_request_max = 1 << 20;
// The most attributes in one request (Postfix sends about 30); it bounds the
// memory a request's parsed form takes, as the byte limit bounds its text.
constexpr size_t policy_attrs_max = 1024;

// One request's attributes in the order received.  A name sent twice keeps
// both entries; get() answers the last one.
struct PolicyRequest {
    std::vector<std::pair<std::string, std::string>> attrs;

    // The value of `name`, or null when the request has no such attribute.
    const std::string *get(const std::string &name) const;
};

enum class PolicyRead {
    more,    // no whole request yet, and nothing wrong so far: read more
    request, // one whole request, *used bytes of the buffer
    bad,     // the bytes break the protocol: *why says how; the connection is dropped
};

// Where a scan of an incomplete request may resume, kept by the caller
// between calls on one growing buffer so that a request arriving a few bytes
// at a time is scanned once, not once per read.  Zero-initialised means "from
// the start"; reset it after each request (or bad answer).
struct PolicyScan {
    size_t scanned = 0; // bytes already checked, always at the start of a line
    size_t lines = 0;   // attribute lines in those bytes
};

// Looks for one request at the start of buf[0, len).  A line ends with LF; a
// CR before it is dropped.  A line is bad when it is longer than
// policy_line_max, holds a NUL or another control byte other than a tab, has
// no '=' or has an empty name; a request is bad when it is longer than
// policy_request_max or has more than policy_attrs_max attributes.  An empty line with no attribute
// before it is bad too (a request without attributes is no request).  `scan` may be null.
PolicyRead policy_read_request(const char *buf, size_t len, PolicyRequest *out, size_t *used,
                               std::string *why, PolicyScan *scan = nullptr);

// The answer for an action: "action=ACTION\n\n".
std::string policy_answer(const std::string &action);

} // namespace varnmap

#endif
