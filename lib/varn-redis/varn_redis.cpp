// The Redis companion of libvarnmap: connections to one server over a unix
// or TCP socket, each operation bounded by a deadline on the monotonic
// clock.  hiredis parses the replies and formats the AUTH command (which
// holds the password and is wiped once sent); every other command is
// written here, into a buffer each connection keeps, so that a busy
// connection formats without allocating.  The socket I/O is done here, so
// that every wait is a poll() with the time left, no write can raise
// SIGPIPE (send with MSG_NOSIGNAL) and no name is looked up.
//
// A connection belongs to one thread at a time (the caller's rule); the
// companion has no global state but the constant script and its digest, so
// it needs no lock.  See varn_redis.h for the interface and its rules.
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <string>
#include <vector>

// The C-boundary guard, header only, shared with libvarnmap; this library
// links nothing of it.
#include "varn_guard.h"
#include "varn_redis.h"
#include "varn_redis_script.h"

// How much one reply may hold: its bytes (headers and line ends included),
// the elements of all its arrays together, and how deep arrays nest (1: a
// flat array).  A bulk string is bounded by the bytes.
struct redis_bounds_t {
    size_t bytes;
    long long elements;
    int depth;
};

enum { _redis_max_depth = 4 };

struct redis_cluster_t;

// How far the first reply waiting in a connection's buffer has been
// checked, so that each byte is looked at once however it trickles in.
struct redis_scan_t {
    size_t pos;                       // bytes checked: whole elements and headers
    size_t searched;                  // bytes from pos on known to hold no line end
    int depth;                        // arrays open at pos
    long long left[_redis_max_depth]; // elements still to come in each open array
    long long elements;               // elements the reply's arrays announced so far
};

struct varn_redis {
    int fd;              // the socket, non-blocking
    redisReader *reader; // parses one checked, whole reply at a time
    char *in;            // bytes received and not yet parsed (malloc), in_len of in_size
    size_t in_len;
    size_t in_size;
    char *out;              // the commands of the round trip being sent (malloc), kept for the next
    size_t out_size;        // bytes at out
    redis_scan_t scan;      // how far the reply at the start of `in` has been checked
    int used;               // non-zero once a request has been answered on it
    int command_timeout_ms; // the bound of each operation after connecting
    int sentinel;           // non-zero: a master found through Sentinel, which may be
                            // demoted (READONLY then ends the connection)
    redis_cluster_t *cluster; // non-null: no socket of its own, but a cluster's nodes
};

// What one operation may take: a deadline on the monotonic clock (ms), the
// time-out it was set from (for the reason given), and the bounds of each
// of its replies.
struct redis_budget_t {
    int64_t deadline;
    int timeout_ms;
    const redis_bounds_t *bounds;
};

namespace {

// ---- errors ----

void _redis_error(char *error, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

void _redis_error(char *error, size_t size, const char *fmt, ...) {
    if (error == nullptr || size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error, size, fmt, ap);
    va_end(ap);
}

// A server's text in a reason: at most 160 bytes, control bytes as '?', so a
// hostile or confused server cannot write control codes into a log.
std::string _redis_printable(const char *text, size_t len) {
    std::string out;
    for (size_t i = 0; i < len && i < 160; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    return out;
}

// ---- time ----

int64_t _redis_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t _redis_deadline(int timeout_ms) {
    return _redis_now_ms() + (timeout_ms > 0 ? timeout_ms : 1);
}

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, -1 error.
int _redis_wait(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - _redis_now_ms();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

// ---- addresses ----

struct redis_addr_t {
    struct sockaddr_storage sa;
    socklen_t len;
    int family;
};

bool _redis_parse_address(const char *address, redis_addr_t *out, char *error, size_t size) {
    memset(out, 0, sizeof(*out));
    if (address == nullptr || *address == '\0') {
        _redis_error(error, size, "no server address");
        return false;
    }
    if (strncmp(address, "unix:", 5) == 0) {
        const char *path = address + 5;
        struct sockaddr_un *un = reinterpret_cast<struct sockaddr_un *>(&out->sa);
        size_t n = strlen(path);
        if (n == 0 || n >= sizeof(un->sun_path)) {
            _redis_error(error, size, "unix socket path of %zu characters (1 to %zu allowed)", n,
                         sizeof(un->sun_path) - 1);
            return false;
        }
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, path, n + 1);
        out->len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + 1);
        out->family = AF_UNIX;
        return true;
    }
    const char *colon = strrchr(address, ':');
    if (colon == nullptr || colon[1] == '\0') {
        _redis_error(error, size, "address %s has no port (HOST:PORT or unix:PATH)", address);
        return false;
    }
    char *end = nullptr;
    long port = strtol(colon + 1, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) {
        _redis_error(error, size, "address %s has no valid port", address);
        return false;
    }
    std::string host(address, static_cast<size_t>(colon - address));
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    struct sockaddr_in *in4 = reinterpret_cast<struct sockaddr_in *>(&out->sa);
    struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&out->sa);
    if (!bracketed && inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        out->len = sizeof(*in4);
        out->family = AF_INET;
        return true;
    }
    if (bracketed && inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        out->len = sizeof(*in6);
        out->family = AF_INET6;
        return true;
    }
    _redis_error(error, size,
                 "%s is not a numeric address (IPv4, or IPv6 in brackets; names are not looked up)",
                 host.c_str());
    return false;
}

// ---- sockets ----

int _redis_open_socket(const redis_addr_t &addr, int64_t deadline, char *error, size_t size) {
    int fd = socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        _redis_error(error, size, "socket: %s", strerror(errno));
        return -1;
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&addr.sa), addr.len) != 0) {
        if (errno != EINPROGRESS) {
            _redis_error(error, size, "connect: %s", strerror(errno));
            close(fd);
            return -1;
        }
        int ready = _redis_wait(fd, POLLOUT, deadline);
        int err = 0;
        socklen_t len = sizeof(err);
        if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (ready != 1 || err != 0) {
            if (ready == 0)
                _redis_error(error, size, "connect timed out");
            else
                _redis_error(error, size, "connect: %s", strerror(ready < 0 ? errno : err));
            close(fd);
            return -1;
        }
    }
    if (addr.family != AF_UNIX) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

// The failure code for a connection that broke: a connection that answered
// before may have been closed by the server while idle (its time-out, a
// restart), and a fresh one may succeed.
int _redis_broken(const varn_redis *c) {
    return c->used ? VARN_REDIS_CLOSED : VARN_REDIS_FAILED;
}

int _redis_send(varn_redis *c, const char *buf, size_t len, const redis_budget_t &budget,
                char *error, size_t size) {
    while (len > 0) {
        ssize_t n = send(c->fd, buf, len, MSG_NOSIGNAL);
        if (n > 0) {
            buf += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (_redis_wait(c->fd, POLLOUT, budget.deadline) == 1)
                continue;
            _redis_error(error, size, "no answer within %d ms", budget.timeout_ms);
            return VARN_REDIS_FAILED;
        }
        _redis_error(error, size, "send: %s", strerror(errno));
        return _redis_broken(c);
    }
    return VARN_REDIS_OK;
}

// ---- bounded replies ----
//
// hiredis allocates what a header announces before the bytes arrive (an
// array of 2^31 elements is 16 GiB of pointers, and freeing it walks them
// all) and keeps buffering a bulk string until it is whole.  So no byte
// reaches hiredis before the whole reply it belongs to has been received
// and checked here against the bounds of the operation.  A reply that
// breaks a bound is refused at the header that breaks it, before anything
// is allocated for it or more of it is read; the connection is then out of
// step and its user closes it (rule 3).

// An evaluation, AUTH, TIME, SCRIPT LOAD, HMGET or DEL: at most ten
// integers or six short strings, or an error line.
const redis_bounds_t _redis_call_bounds = {512, 16, 1};
// ROLE: a master lists its replicas, each an array of three.
const redis_bounds_t _redis_role_bounds = {65536, 4096, 3};
// CLUSTER SLOTS: a range of slots per entry, each with its nodes (an array
// of ip, port, id and a map of more).
const redis_bounds_t _redis_slots_bounds = {size_t{4} << 20, 1 << 20, 4};
// A SCAN step of the listing (COUNT 512): the cursor and the keys found.
const redis_bounds_t _redis_list_bounds = {size_t{16} << 20, 65536, 2};
// The SCAN steps of one listing.
const long _redis_list_steps = 4194304;
// Commands sent in one round trip where many are due (the counts of a SCAN
// step's keys, idle keys to remove): a few milliseconds of server time, so
// that each round trip stays within a command time-out meant for one call.
const size_t _redis_batch = 512;

enum redis_refusal_t {
    _redis_malformed = -1,
    _redis_too_long = -2,
    _redis_too_many = -3,
    _redis_too_deep = -4
};

// The length of a '$' or '*' header: -1, or 0 and up (digits beyond 18 read
// as LLONG_MAX, which every bound refuses).  False when it is no number.
bool _redis_length(const char *p, size_t n, long long *v) {
    if (n == 2 && p[0] == '-' && p[1] == '1')
        return *v = -1, true;
    if (n == 0)
        return false;
    long long x = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        x = i < 18 ? x * 10 + (p[i] - '0') : LLONG_MAX;
    }
    *v = x;
    return true;
}

// An element of the innermost open array has come (a scalar, or the header
// of an array within it).
void _redis_count_element(redis_scan_t *s) {
    if (s->depth > 0)
        s->left[s->depth - 1]--;
}

// Closes the arrays whose elements have all come.
void _redis_close_done(redis_scan_t *s) {
    while (s->depth > 0 && s->left[s->depth - 1] == 0)
        s->depth--;
}

// Checks the reply at the start of buf (len bytes), going on from where the
// last call on the same reply stopped: 1 when it is whole (its length in
// s->pos), 0 when more bytes are needed, or a redis_refusal_t.
int _redis_scan(redis_scan_t *s, const char *buf, size_t len, const redis_bounds_t &b) {
    for (;;) {
        // The next header line, whole.
        if (s->pos >= len)
            return len > b.bytes ? _redis_too_long : 0;
        const char *line = buf + s->pos;
        if (strchr("+-:$*", line[0]) == nullptr || line[0] == '\0')
            return _redis_malformed;
        size_t from = s->pos + s->searched;
        const char *lf = static_cast<const char *>(memchr(buf + from, '\n', len - from));
        if (lf == nullptr) {
            s->searched = len - s->pos;
            return len > b.bytes ? _redis_too_long : 0;
        }
        size_t end = static_cast<size_t>(lf - buf) + 1;
        if (end - s->pos < 3 || lf[-1] != '\r')
            return _redis_malformed;
        // Its length, its bounds, and a bulk string's bytes.
        long long n = 0;
        bool counted = line[0] == '$' || line[0] == '*';
        if (counted && !_redis_length(line + 1, end - s->pos - 3, &n))
            return _redis_malformed;
        if (line[0] == '$' && n >= 0)
            end = n > static_cast<long long>(b.bytes) ? b.bytes + 1
                                                      : end + static_cast<size_t>(n) + 2;
        if (end > b.bytes)
            return _redis_too_long;
        if (line[0] == '*' && n > b.elements - s->elements)
            return _redis_too_many;
        if (line[0] == '*' && n > 0 && s->depth >= b.depth)
            return _redis_too_deep;
        if (end > len)
            return 0;
        if (line[0] == '$' && n >= 0 && (buf[end - 2] != '\r' || buf[end - 1] != '\n'))
            return _redis_malformed;
        // The element counts in its array; an array opens.
        s->pos = end;
        s->searched = 0;
        _redis_count_element(s);
        if (line[0] == '*' && n > 0) {
            s->elements += n;
            s->left[s->depth++] = n;
            continue;
        }
        _redis_close_done(s);
        if (s->depth == 0)
            return 1;
    }
}

void _redis_refused_reply(int why, const redis_bounds_t &b, char *error, size_t size) {
    if (why == _redis_too_long)
        _redis_error(error, size, "reply longer than %zu bytes", b.bytes);
    else if (why == _redis_too_many)
        _redis_error(error, size, "reply of more than %lld elements", b.elements);
    else if (why == _redis_too_deep)
        _redis_error(error, size, "reply nested deeper than %d", b.depth);
    else
        _redis_error(error, size, "malformed reply");
}

// Room for the next recv(): up to 16 KiB past what is held, never more than
// the bound and 16 KiB.  The scan has found the held bytes within the bound.
bool _redis_make_room(varn_redis *c, const redis_bounds_t &b) {
    size_t cap = b.bytes + 16384, want = c->in_len + 16384;
    if (want > cap)
        want = cap;
    if (c->in_size >= want)
        return true;
    size_t grown = c->in_size * 2 > want ? c->in_size * 2 : want;
    char *in = static_cast<char *>(realloc(c->in, grown > cap ? cap : grown));
    if (in == nullptr)
        return false;
    c->in = in;
    c->in_size = grown > cap ? cap : grown;
    return true;
}

// Hands the checked, whole reply at the start of the buffer to hiredis and
// keeps what follows it.
int _redis_take_reply(varn_redis *c, redisReply **reply, char *error, size_t size) {
    size_t n = c->scan.pos;
    void *r = nullptr;
    int fed = redisReaderFeed(c->reader, c->in, n);
    if (fed != REDIS_OK || redisReaderGetReply(c->reader, &r) != REDIS_OK || r == nullptr) {
        if (r != nullptr)
            freeReplyObject(r);
        _redis_error(error, size, fed != REDIS_OK ? "out of memory" : "malformed reply");
        return VARN_REDIS_FAILED;
    }
    memmove(c->in, c->in + n, c->in_len - n);
    c->in_len -= n;
    c->scan = redis_scan_t{};
    *reply = static_cast<redisReply *>(r);
    return VARN_REDIS_OK;
}

// Receives until the next reply, within the bounds `b`, sits whole at the
// start of the buffer (its c->scan.pos bytes checked).
int _redis_receive(varn_redis *c, const redis_budget_t &budget, char *error, size_t size) {
    const redis_bounds_t &b = *budget.bounds;
    for (;;) {
        int whole = _redis_scan(&c->scan, c->in, c->in_len, b);
        if (whole > 0)
            return VARN_REDIS_OK;
        if (whole < 0) {
            _redis_refused_reply(whole, b, error, size);
            return VARN_REDIS_FAILED;
        }
        if (!_redis_make_room(c, b)) {
            _redis_error(error, size, "out of memory");
            return VARN_REDIS_FAILED;
        }
        int ready = _redis_wait(c->fd, POLLIN, budget.deadline);
        if (ready == 0) {
            _redis_error(error, size, "no answer within %d ms", budget.timeout_ms);
            return VARN_REDIS_FAILED;
        }
        ssize_t n = ready < 0 ? -1 : recv(c->fd, c->in + c->in_len, c->in_size - c->in_len, 0);
        if (n > 0) {
            c->in_len += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n == 0)
            _redis_error(error, size, "connection closed by the server");
        else
            _redis_error(error, size, "recv: %s", strerror(errno));
        return _redis_broken(c);
    }
}

// The next reply within the bounds `b`, owned by the caller
// (freeReplyObject).
int _redis_read(varn_redis *c, const redis_budget_t &budget, redisReply **reply, char *error,
                size_t size) {
    int rc = _redis_receive(c, budget, error, size);
    return rc == VARN_REDIS_OK ? _redis_take_reply(c, reply, error, size) : rc;
}

// The bytes of a RESP length header ("*12\r\n", "$40\r\n") for a count of
// at most 20 digits.
const size_t _redis_header_max = 24;

// Writes the header `kind` `n` CR LF at p; answers the end.
char *_redis_put_header(char *p, char kind, size_t n) {
    char digits[20];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    *p++ = kind;
    while (len > 0)
        *p++ = digits[--len];
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

// Reads a checked reply of len bytes that is a flat array of n integers,
// each of at most 18 digits (so it fits, as hiredis would read it), into
// v[]; false for any other reply, which is then hiredis's to parse.
bool _redis_flat_integers(const char *p, size_t len, long long *v, size_t n) {
    const char *end = p + len;
    char head[_redis_header_max];
    size_t head_len = static_cast<size_t>(_redis_put_header(head, '*', n) - head);
    if (len < head_len || memcmp(p, head, head_len) != 0)
        return false;
    p += head_len;
    for (size_t i = 0; i < n; i++) {
        if (end - p < 4 || *p++ != ':')
            return false;
        bool negative = *p == '-';
        p += negative ? 1 : 0;
        long long x = 0;
        int digits = 0;
        for (; p < end && *p >= '0' && *p <= '9'; p++, digits++) {
            if (digits == 18)
                return false;
            x = x * 10 + (*p - '0');
        }
        if (digits == 0 || end - p < 2 || p[0] != '\r' || p[1] != '\n')
            return false;
        p += 2;
        v[i] = negative ? -x : x;
    }
    return p == end;
}

// One command of argc arguments, as hiredis formats it.
struct redis_command_t {
    int argc;
    const char *argv[12];
    size_t lens[12];

    void add(const char *s, size_t n) {
        argv[argc] = s;
        lens[argc++] = n;
    }
    void add(const char *s) { add(s, strlen(s)); }
    void add(const std::string &s) { add(s.data(), s.size()); }
};

// The bytes `cmd` takes as a RESP array of bulk strings, as hiredis would
// format it.
size_t _redis_command_bytes(const redis_command_t &cmd) {
    size_t bytes = _redis_header_max;
    for (int i = 0; i < cmd.argc; i++)
        bytes += _redis_header_max + cmd.lens[i] + 2;
    return bytes;
}

// Formats the n commands into the connection's output buffer, grown when
// they do not fit (it is kept for the next round trip, so that a busy
// connection formats without allocating); *len gets their bytes.
bool _redis_format(varn_redis *c, const redis_command_t *cmds, int n, size_t *len) {
    size_t need = 0;
    for (int i = 0; i < n; i++)
        need += _redis_command_bytes(cmds[i]);
    if (need > c->out_size) {
        char *out = static_cast<char *>(realloc(c->out, need));
        if (out == nullptr)
            return false;
        c->out = out;
        c->out_size = need;
    }
    char *p = c->out;
    for (int i = 0; i < n; i++) {
        p = _redis_put_header(p, '*', static_cast<size_t>(cmds[i].argc));
        for (int a = 0; a < cmds[i].argc; a++) {
            p = _redis_put_header(p, '$', cmds[i].lens[a]);
            memcpy(p, cmds[i].argv[a], cmds[i].lens[a]);
            p += cmds[i].lens[a];
            *p++ = '\r';
            *p++ = '\n';
        }
    }
    *len = static_cast<size_t>(p - c->out);
    return true;
}

// Formats the `n` commands and sends them at once, within the budget.
int _redis_send_commands(varn_redis *c, const redis_command_t *cmds, int n,
                         const redis_budget_t &budget, char *error, size_t size) {
    size_t len = 0;
    if (!_redis_format(c, cmds, n, &len)) {
        _redis_error(error, size, "out of memory");
        return VARN_REDIS_FAILED;
    }
    return _redis_send(c, c->out, len, budget, error, size);
}

// Sends `n` commands at once (one round trip) and reads their `n` replies
// into replies[], all within the budget.  On failure no reply is left.
int _redis_round_trip(varn_redis *c, const redis_command_t *cmds, int n, redisReply **replies,
                      const redis_budget_t &budget, char *error, size_t size) {
    int rc = _redis_send_commands(c, cmds, n, budget, error, size);
    int got = 0;
    while (got < n && rc == VARN_REDIS_OK)
        rc = _redis_read(c, budget, &replies[got++], error, size);
    // Bytes beyond the replies asked for would be taken for the next
    // request's reply: the server is out of step.
    if (rc == VARN_REDIS_OK && c->in_len > 0) {
        _redis_error(error, size, "more bytes than the replies asked for");
        rc = VARN_REDIS_FAILED;
        got++;
    }
    if (rc != VARN_REDIS_OK)
        for (int j = 0; j < got - 1; j++)
            freeReplyObject(replies[j]);
    return rc;
}

// An error reply as a reason: "server error: TEXT".  The reply was read
// whole, so the connection stays in step.
int _redis_error_reply(const redisReply *r, char *error, size_t size) {
    _redis_error(error, size, "server error: %s", _redis_printable(r->str, r->len).c_str());
    return VARN_REDIS_REFUSED;
}

// One operation's budget: the command time-out from now.
redis_budget_t _redis_budget(const varn_redis *c, const redis_bounds_t &bounds) {
    return redis_budget_t{_redis_deadline(c->command_timeout_ms), c->command_timeout_ms, &bounds};
}

std::string _redis_key(int context, const char *ip, size_t ip_len) {
    std::string key = VARN_REDIS_KEY_PREFIX;
    key += std::to_string(context);
    key += ":";
    key.append(ip, ip_len);
    return key;
}

// ---- connect ----

int _redis_auth(varn_redis *c, const varn_redis_server *server, const redis_budget_t &budget,
                char *error, size_t size) {
    redis_command_t cmd = {};
    cmd.add("AUTH");
    if (server->user != nullptr && *server->user != '\0')
        cmd.add(server->user);
    cmd.add(server->password);
    char *text = nullptr;
    int len = redisFormatCommandArgv(&text, cmd.argc, cmd.argv, cmd.lens);
    if (len < 0 || text == nullptr) {
        _redis_error(error, size, "out of memory");
        return VARN_REDIS_FAILED;
    }
    int rc = _redis_send(c, text, static_cast<size_t>(len), budget, error, size);
    // The formatted command holds the password: wipe it before freeing.
    memset(text, 0, static_cast<size_t>(len));
    redisFreeCommand(text);
    redisReply *r = nullptr;
    if (rc == VARN_REDIS_OK)
        rc = _redis_read(c, budget, &r, error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    if (r->type == REDIS_REPLY_ERROR)
        _redis_error(error, size, "AUTH refused: %s", _redis_printable(r->str, r->len).c_str());
    else if (r->type != REDIS_REPLY_STATUS)
        _redis_error(error, size, "AUTH: unexpected reply");
    rc = r->type == REDIS_REPLY_STATUS ? VARN_REDIS_OK : VARN_REDIS_FAILED;
    freeReplyObject(r);
    return rc;
}

void _redis_cluster_free(redis_cluster_t *cluster);

void _redis_close(varn_redis *c) {
    if (c == nullptr)
        return;
    if (c->cluster != nullptr)
        _redis_cluster_free(c->cluster);
    if (c->fd >= 0)
        close(c->fd);
    if (c->reader != nullptr)
        redisReaderFree(c->reader);
    free(c->in);
    free(c->out);
    free(c);
}

// A connection to one server at `address`, authenticated, within `budget`.
int _redis_open(const char *address, const varn_redis_server *server, const redis_budget_t &budget,
                varn_redis **conn, char *error, size_t size) {
    redis_addr_t addr;
    if (!_redis_parse_address(address, &addr, error, size))
        return VARN_REDIS_FAILED;
    varn_redis *c = static_cast<varn_redis *>(calloc(1, sizeof(varn_redis)));
    if (c == nullptr) {
        _redis_error(error, size, "out of memory");
        return VARN_REDIS_FAILED;
    }
    c->fd = -1;
    c->command_timeout_ms = server->command_timeout_ms > 0 ? server->command_timeout_ms : 1;
    c->reader = redisReaderCreate();
    if (c->reader == nullptr) {
        _redis_error(error, size, "out of memory");
        _redis_close(c);
        return VARN_REDIS_FAILED;
    }
    c->fd = _redis_open_socket(addr, budget.deadline, error, size);
    if (c->fd < 0) {
        _redis_close(c);
        return VARN_REDIS_FAILED;
    }
    if (server->password != nullptr &&
        _redis_auth(c, server, budget, error, size) != VARN_REDIS_OK) {
        _redis_close(c);
        return VARN_REDIS_FAILED;
    }
    *conn = c;
    return VARN_REDIS_OK;
}

// ---- Sentinel ----
//
// "sentinel:NAME@ADDR[,ADDR...]": the sentinels are asked in turn for the
// address of master NAME (SENTINEL get-master-addr-by-name), and the server
// there is used only once ROLE says it is a master; a sentinel that does not
// answer, knows no such master or names a server that is not (yet) a master
// passes the turn to the next.  The sentinels are asked without AUTH; the
// master with the configured user and password.  Every step takes its time
// from the connect time-out, which bounds the whole.  A connection made
// this way treats a READONLY answer (its master demoted to a replica) as a
// failure, so that its user closes it and the next connection asks again.

// The schemes of an address of sentinels and of a cluster; what follows
// is the list of their addresses.
const char _redis_sentinel_scheme[] = "sentinel:";
const char _redis_cluster_scheme[] = "cluster:";

// The addresses of a comma-separated list (the sentinels', a cluster's
// seeds) appended to `out`; false for an empty one or more than 16.
bool _redis_split_addresses(const std::string &list, std::vector<std::string> *out) {
    for (size_t from = 0; from <= list.size();) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos)
            comma = list.size();
        if (comma == from || out->size() == 16)
            return false;
        out->push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return true;
}

// The master's name and the sentinels' addresses of a "sentinel:" address.
bool _redis_parse_sentinel(const char *address, std::string *name,
                           std::vector<std::string> *sentinels, char *error, size_t size) {
    std::string rest(address + sizeof(_redis_sentinel_scheme) - 1);
    size_t at = rest.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == rest.size()) {
        _redis_error(error, size, "%s is not sentinel:MASTERNAME@ADDRESS[,ADDRESS...]", address);
        return false;
    }
    *name = rest.substr(0, at);
    if (!_redis_split_addresses(rest.substr(at + 1), sentinels)) {
        _redis_error(error, size, "%s: an empty sentinel address, or more than 16", address);
        return false;
    }
    return true;
}

// A sentinel's answer for the master: "HOST:PORT" (IPv6 in brackets).
int _redis_ask_sentinel(const std::string &sentinel, const std::string &name,
                        const varn_redis_server *server, const redis_budget_t &budget,
                        std::string *master, char *error, size_t size) {
    varn_redis_server plain = *server;
    plain.user = nullptr;
    plain.password = nullptr;
    varn_redis *c = nullptr;
    int rc = _redis_open(sentinel.c_str(), &plain, budget, &c, error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    redis_command_t ask = {};
    ask.add("SENTINEL");
    ask.add("get-master-addr-by-name");
    ask.add(name);
    redisReply *r = nullptr;
    rc = _redis_round_trip(c, &ask, 1, &r, budget, error, size);
    _redis_close(c);
    if (rc != VARN_REDIS_OK)
        return rc;
    bool ok = r->type == REDIS_REPLY_ARRAY && r->elements == 2 &&
              r->element[0]->type == REDIS_REPLY_STRING &&
              r->element[1]->type == REDIS_REPLY_STRING && r->element[0]->len < 64 &&
              r->element[1]->len < 8;
    if (ok) {
        std::string host(r->element[0]->str, r->element[0]->len);
        if (host.find(':') != std::string::npos)
            host = "[" + host + "]";
        *master = host + ":" + std::string(r->element[1]->str, r->element[1]->len);
    } else if (r->type == REDIS_REPLY_ERROR)
        _redis_error(error, size, "server error: %s", _redis_printable(r->str, r->len).c_str());
    else
        _redis_error(error, size, "knows no master %s",
                     _redis_printable(name.data(), name.size()).c_str());
    freeReplyObject(r);
    return ok ? VARN_REDIS_OK : VARN_REDIS_FAILED;
}

// Whether the server of `c` says it is a master (ROLE).
int _redis_check_master(varn_redis *c, const redis_budget_t &budget, char *error, size_t size) {
    redis_command_t role = {};
    role.add("ROLE");
    redisReply *r = nullptr;
    redis_budget_t b = {budget.deadline, budget.timeout_ms, &_redis_role_bounds};
    int rc = _redis_round_trip(c, &role, 1, &r, b, error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    bool master = r->type == REDIS_REPLY_ARRAY && r->elements >= 1 &&
                  r->element[0]->type == REDIS_REPLY_STRING && r->element[0]->len == 6 &&
                  memcmp(r->element[0]->str, "master", 6) == 0;
    if (!master)
        _redis_error(error, size, "is not a master (ROLE)");
    freeReplyObject(r);
    return master ? VARN_REDIS_OK : VARN_REDIS_FAILED;
}

int _redis_connect_sentinel(const varn_redis_server *server, varn_redis **conn, char *error,
                            size_t size) {
    std::string name;
    std::vector<std::string> sentinels;
    if (!_redis_parse_sentinel(server->address, &name, &sentinels, error, size))
        return VARN_REDIS_FAILED;
    int64_t deadline = _redis_deadline(server->connect_timeout_ms);
    redis_budget_t budget = {deadline, server->connect_timeout_ms, &_redis_call_bounds};
    std::string why = "no sentinel";
    for (const std::string &sentinel : sentinels) {
        char reason[256] = "";
        std::string master;
        varn_redis *c = nullptr;
        int rc =
            _redis_ask_sentinel(sentinel, name, server, budget, &master, reason, sizeof(reason));
        if (rc != VARN_REDIS_OK) {
            why = "sentinel " + sentinel + ": " + reason;
            continue;
        }
        rc = _redis_open(master.c_str(), server, budget, &c, reason, sizeof(reason));
        if (rc == VARN_REDIS_OK)
            rc = _redis_check_master(c, budget, reason, sizeof(reason));
        if (rc == VARN_REDIS_OK) {
            c->sentinel = 1;
            *conn = c;
            return VARN_REDIS_OK;
        }
        _redis_close(c);
        why = "master " + master + " of sentinel " + sentinel + ": " + reason;
    }
    _redis_error(error, size, "%s", why.c_str());
    return VARN_REDIS_FAILED;
}

int _redis_connect_cluster(const varn_redis_server *server, varn_redis **conn, char *error,
                           size_t size);

int _redis_connect(const varn_redis_server *server, varn_redis **conn, char *error, size_t size) {
    if (server->address != nullptr &&
        strncmp(server->address, _redis_sentinel_scheme, sizeof(_redis_sentinel_scheme) - 1) == 0)
        return _redis_connect_sentinel(server, conn, error, size);
    if (server->address != nullptr &&
        strncmp(server->address, _redis_cluster_scheme, sizeof(_redis_cluster_scheme) - 1) == 0)
        return _redis_connect_cluster(server, conn, error, size);
    redis_budget_t budget = {_redis_deadline(server->connect_timeout_ms),
                             server->connect_timeout_ms, &_redis_call_bounds};
    return _redis_open(server->address, server, budget, conn, error, size);
}

// ---- evaluate ----

bool _redis_int(const redisReply *r, long long *v) {
    if (r == nullptr || r->type != REDIS_REPLY_INTEGER)
        return false;
    *v = r->integer;
    return true;
}

int _redis_int32(long long v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
}

// The script's ten integers as the answer.
void _redis_fill_answer(const long long *v, varn_redis_answer *a) {
    a->result = _redis_int32(v[0]);
    a->now = v[1];
    a->sample = _redis_int32(v[2]);
    a->kind = _redis_int32(v[3]);
    a->prior_wait = _redis_int32(v[4]);
    a->prior_hits = _redis_int32(v[5]);
    a->prior_sample = _redis_int32(v[6]);
    a->wait_time = _redis_int32(v[7]);
    a->block = _redis_int32(v[8]);
    a->hits = _redis_int32(v[9]);
}

// The script's answer: ten integers.
int _redis_take_answer(const redisReply *r, varn_redis_answer *a, char *error, size_t size) {
    if (r->type == REDIS_REPLY_ERROR)
        return _redis_error_reply(r, error, size);
    long long v[10];
    bool ok = r->type == REDIS_REPLY_ARRAY && r->elements == 10;
    for (size_t i = 0; ok && i < 10; i++)
        ok = _redis_int(r->element[i], &v[i]);
    if (!ok) {
        _redis_error(error, size, "unexpected reply to the throttle script");
        return VARN_REDIS_FAILED;
    }
    _redis_fill_answer(v, a);
    return VARN_REDIS_OK;
}

bool _redis_noscript(const redisReply *r) {
    return r->type == REDIS_REPLY_ERROR && r->len >= 8 && memcmp(r->str, "NOSCRIPT", 8) == 0;
}

// The server has become a replica (a fail-over demoted it).
bool _redis_readonly(const redisReply *r) {
    return r->type == REDIS_REPLY_ERROR && r->len >= 8 && memcmp(r->str, "READONLY", 8) == 0;
}

// A script of the companion's: its text and the digest the server keeps it
// under.
struct redis_script_t {
    const char *name; // for a reason
    const char *text;
    size_t len;
    const char *digest;
};

const redis_script_t _redis_throttle_script = {"throttle script", _varn_redis_script,
                                               sizeof(_varn_redis_script) - 1, _varn_redis_digest};
const redis_script_t _redis_idle_script = {"idle key script", _varn_redis_idle_script,
                                           sizeof(_varn_redis_idle_script) - 1,
                                           _varn_redis_idle_digest};

void _redis_free_replies(redisReply **replies, size_t n) {
    for (size_t i = 0; i < n; i++) {
        freeReplyObject(replies[i]);
        replies[i] = nullptr;
    }
}

// Runs the n EVALSHA commands `evals` of `script` in one round trip, their
// replies into replies[] (the caller frees them).  When the server has lost
// the script (a restart, SCRIPT FLUSH, a fail-over to a replica that never
// saw it) it answers NOSCRIPT without running anything: the script is loaded
// and the commands sent again, both in one more round trip, within what is
// left of the same budget.
int _redis_reload_lost(varn_redis *c, const redis_script_t &script,
                       const std::vector<redis_command_t> &evals, redisReply **replies,
                       const redis_budget_t &budget, char *error, size_t size);

int _redis_run_script(varn_redis *c, const redis_script_t &script,
                      const std::vector<redis_command_t> &evals, redisReply **replies,
                      const redis_budget_t &budget, char *error, size_t size) {
    int n = static_cast<int>(evals.size());
    int rc = _redis_round_trip(c, evals.data(), n, replies, budget, error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    return _redis_reload_lost(c, script, evals, replies, budget, error, size);
}

// The replies of `evals` have come: when one says NOSCRIPT, they are freed,
// and the script is loaded and the commands sent again, their replies
// taking the place of the first.
int _redis_reload_lost(varn_redis *c, const redis_script_t &script,
                       const std::vector<redis_command_t> &evals, redisReply **replies,
                       const redis_budget_t &budget, char *error, size_t size) {
    int n = static_cast<int>(evals.size());
    int rc = VARN_REDIS_OK;
    bool lost = false;
    for (int i = 0; i < n; i++)
        lost = lost || _redis_noscript(replies[i]);
    if (!lost)
        return VARN_REDIS_OK;
    _redis_free_replies(replies, static_cast<size_t>(n));
    std::vector<redis_command_t> cmds(1 + evals.size());
    cmds[0].add("SCRIPT");
    cmds[0].add("LOAD");
    cmds[0].add(script.text, script.len);
    std::copy(evals.begin(), evals.end(), cmds.begin() + 1);
    std::vector<redisReply *> rs(cmds.size());
    rc = _redis_round_trip(c, cmds.data(), n + 1, rs.data(), budget, error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    bool same = rs[0]->type == REDIS_REPLY_STRING && rs[0]->len == 40 &&
                memcmp(rs[0]->str, script.digest, 40) == 0;
    if (rs[0]->type == REDIS_REPLY_ERROR)
        rc = _redis_error_reply(rs[0], error, size);
    else if (!same) {
        _redis_error(error, size, "the server gives the %s another digest", script.name);
        rc = VARN_REDIS_FAILED;
    }
    freeReplyObject(rs[0]);
    std::copy(rs.begin() + 1, rs.end(), replies);
    if (rc != VARN_REDIS_OK)
        _redis_free_replies(replies, static_cast<size_t>(n));
    return rc;
}

// One EVALSHA of the throttle script (eval, one command) in one round trip.
// Its usual reply, ten integers, is read straight into v[] with *flat set,
// so an evaluation makes no reply objects; any other reply (an error,
// NOSCRIPT, a redirection) goes to hiredis into replies[0] and on as
// _redis_run_script would take it, the script reloaded when it was lost.
int _redis_evaluate_flat(varn_redis *c, const std::vector<redis_command_t> &eval,
                         redisReply **replies, long long *v, bool *flat,
                         const redis_budget_t &budget, char *error, size_t size) {
    int rc = _redis_send_commands(c, eval.data(), 1, budget, error, size);
    if (rc == VARN_REDIS_OK)
        rc = _redis_receive(c, budget, error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    if (c->in_len == c->scan.pos && _redis_flat_integers(c->in, c->scan.pos, v, 10)) {
        c->in_len = 0;
        c->scan = redis_scan_t{};
        *flat = true;
        return VARN_REDIS_OK;
    }
    rc = _redis_take_reply(c, &replies[0], error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    // As in _redis_round_trip: bytes beyond the reply put the server out of
    // step.
    if (c->in_len > 0) {
        freeReplyObject(replies[0]);
        replies[0] = nullptr;
        _redis_error(error, size, "more bytes than the replies asked for");
        return VARN_REDIS_FAILED;
    }
    return _redis_reload_lost(c, _redis_throttle_script, eval, replies, budget, error, size);
}

// One evaluation; `asking` sends ASKING before it (a cluster's slot being
// moved to this node), in the same round trip.
int _redis_evaluate_on(varn_redis *c, const varn_redis_request *q, bool asking,
                       varn_redis_answer *a, char *error, size_t size) {
    std::string key = _redis_key(q->context, q->ip, q->ip_len);
    std::string args[7] = {std::to_string(q->period),
                           std::to_string(q->slowdown_threshold),
                           std::to_string(q->blocking_threshold),
                           std::to_string(q->linger),
                           std::to_string(q->rate),
                           std::to_string(q->max_life),
                           q->now < 0 ? std::string() : std::to_string(q->now)};
    std::vector<redis_command_t> eval(asking ? 2 : 1);
    if (asking)
        eval[0].add("ASKING");
    redis_command_t &e = eval.back();
    e.add("EVALSHA");
    e.add(_varn_redis_digest);
    e.add("1");
    e.add(key);
    for (const std::string &arg : args)
        e.add(arg);
    redisReply *rs[2] = {};
    // One budget for the evaluation and the reloading of the script.
    redis_budget_t budget = _redis_budget(c, _redis_call_bounds);
    if (q->timeout_ms > 0 && q->timeout_ms < c->command_timeout_ms)
        budget = redis_budget_t{_redis_deadline(q->timeout_ms), q->timeout_ms, &_redis_call_bounds};
    long long v[10];
    bool flat = false;
    int rc = asking ? _redis_run_script(c, _redis_throttle_script, eval, rs, budget, error, size)
                    : _redis_evaluate_flat(c, eval, rs, v, &flat, budget, error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    if (flat) {
        _redis_fill_answer(v, a);
        c->used = 1;
        return VARN_REDIS_OK;
    }
    if (asking)
        freeReplyObject(rs[0]);
    redisReply *r = rs[eval.size() - 1];
    rc = _redis_take_answer(r, a, error, size);
    if (rc == VARN_REDIS_REFUSED && c->sentinel && _redis_readonly(r))
        rc = VARN_REDIS_FAILED;
    freeReplyObject(r);
    if (rc == VARN_REDIS_OK || rc == VARN_REDIS_REFUSED)
        c->used = 1;
    return rc;
}

int _redis_evaluate(varn_redis *c, const varn_redis_request *q, varn_redis_answer *a, char *error,
                    size_t size) {
    return _redis_evaluate_on(c, q, false, a, error, size);
}

// ---- list and clear ----

bool _redis_field(const redisReply *r, long long *v) {
    if (r == nullptr || r->type != REDIS_REPLY_STRING || r->len == 0 || r->len > 20)
        return false;
    char text[24];
    memcpy(text, r->str, r->len);
    text[r->len] = '\0';
    char *end = nullptr;
    errno = 0;
    *v = strtoll(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// The entry of a key from its HMGET reply (w b h s x p); false for a key
// without counts or one that has stopped counting.
bool _redis_entry(const redisReply *key, const redisReply *r, size_t prefix, long long now,
                  varn_redis_entry *e) {
    long long v[6];
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 6 || key->len < prefix)
        return false;
    for (size_t i = 0; i < 6; i++)
        if (!_redis_field(r->element[i], &v[i]))
            return false;
    if (v[4] <= now)
        return false;
    e->ip = key->str + prefix;
    e->ip_len = key->len - prefix;
    e->wait_time = _redis_int32(v[0]);
    e->block = _redis_int32(v[1]);
    e->hits = _redis_int32(v[2]);
    e->sample = _redis_int32(v[3]);
    e->gone = v[4];
    e->period = _redis_int32(v[5]);
    return true;
}

int _redis_server_time(varn_redis *c, long long *now, char *error, size_t size) {
    redis_command_t cmd = {};
    cmd.add("TIME");
    redisReply *r = nullptr;
    int rc = _redis_round_trip(c, &cmd, 1, &r, _redis_budget(c, _redis_call_bounds), error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    long long v = 0;
    bool ok = r->type == REDIS_REPLY_ARRAY && r->elements == 2 && _redis_field(r->element[0], &v);
    if (r->type == REDIS_REPLY_ERROR)
        rc = _redis_error_reply(r, error, size);
    else if (!ok) {
        _redis_error(error, size, "unexpected reply to TIME");
        rc = VARN_REDIS_FAILED;
    }
    freeReplyObject(r);
    *now = v;
    return rc;
}

// The counts of n keys found by a SCAN step (n at most _redis_batch), read in
// one round trip, each live one handed to each().
int _redis_list_counts(varn_redis *c, redisReply *const *keys, size_t n, size_t prefix,
                       long long now, int (*each)(const varn_redis_entry *, void *), void *arg,
                       bool *stop, char *error, size_t size) {
    std::vector<redis_command_t> gets;
    std::vector<const redisReply *> named;
    for (size_t i = 0; i < n; i++) {
        if (keys[i]->type != REDIS_REPLY_STRING)
            continue;
        gets.emplace_back();
        gets.back().add("HMGET");
        gets.back().add(keys[i]->str, keys[i]->len);
        for (const char *f : {"w", "b", "h", "s", "x", "p"})
            gets.back().add(f);
        named.push_back(keys[i]);
    }
    if (gets.empty())
        return VARN_REDIS_OK;
    std::vector<redisReply *> got(gets.size());
    int rc = _redis_round_trip(c, gets.data(), static_cast<int>(gets.size()), got.data(),
                               _redis_budget(c, _redis_call_bounds), error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    for (size_t i = 0; i < got.size() && !*stop; i++) {
        varn_redis_entry e;
        if (_redis_entry(named[i], got[i], prefix, now, &e) && each(&e, arg) != 0)
            *stop = true;
    }
    _redis_free_replies(got.data(), got.size());
    return VARN_REDIS_OK;
}

// One SCAN step and the counts of the keys it found; answers the next cursor
// in *cursor ("0" at the end).
int _redis_list_step(varn_redis *c, const std::string &pattern, size_t prefix, long long now,
                     std::string *cursor, int (*each)(const varn_redis_entry *, void *), void *arg,
                     bool *stop, char *error, size_t size) {
    redis_command_t scan = {};
    scan.add("SCAN");
    scan.add(*cursor);
    scan.add("MATCH");
    scan.add(pattern);
    scan.add("COUNT");
    scan.add("512");
    redisReply *r = nullptr;
    int rc = _redis_round_trip(c, &scan, 1, &r, _redis_budget(c, _redis_list_bounds), error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    if (r->type == REDIS_REPLY_ERROR) {
        rc = _redis_error_reply(r, error, size);
        freeReplyObject(r);
        return rc;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[0]->type != REDIS_REPLY_STRING || r->element[1]->type != REDIS_REPLY_ARRAY) {
        freeReplyObject(r);
        _redis_error(error, size, "unexpected reply to SCAN");
        return VARN_REDIS_FAILED;
    }
    *cursor = std::string(r->element[0]->str, r->element[0]->len);
    const redisReply *keys = r->element[1];
    for (size_t i = 0; i < keys->elements && rc == VARN_REDIS_OK && !*stop; i += _redis_batch)
        rc = _redis_list_counts(c, keys->element + i,
                                std::min<size_t>(_redis_batch, keys->elements - i), prefix, now,
                                each, arg, stop, error, size);
    freeReplyObject(r);
    return rc;
}

int _redis_list(varn_redis *c, int context, long long *now,
                int (*each)(const varn_redis_entry *, void *), void *arg, char *error,
                size_t size) {
    int rc = _redis_server_time(c, now, error, size);
    std::string prefix = _redis_key(context, "", 0);
    std::string pattern = prefix + "*";
    std::string cursor = "0";
    bool stop = false;
    // A server whose cursor never comes back to 0 would keep the walk going
    // for ever; 2^22 steps of COUNT 512 cover any real keyspace.
    for (long steps = 0; rc == VARN_REDIS_OK && !stop; steps++) {
        if (steps == _redis_list_steps) {
            _redis_error(error, size, "SCAN did not end within %ld steps", _redis_list_steps);
            return VARN_REDIS_FAILED;
        }
        rc = _redis_list_step(c, pattern, prefix.size(), *now, &cursor, each, arg, &stop, error,
                              size);
        if (cursor == "0")
            break;
    }
    if (rc == VARN_REDIS_OK)
        c->used = 1;
    return rc;
}

int _redis_clear(varn_redis *c, int context, const char *ip, size_t ip_len, char *error,
                 size_t size) {
    std::string key = _redis_key(context, ip, ip_len);
    redis_command_t del = {};
    del.add("DEL");
    del.add(key);
    redisReply *r = nullptr;
    int rc = _redis_round_trip(c, &del, 1, &r, _redis_budget(c, _redis_call_bounds), error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    long long n = 0;
    if (r->type == REDIS_REPLY_ERROR)
        rc = _redis_error_reply(r, error, size);
    else if (!_redis_int(r, &n)) {
        _redis_error(error, size, "unexpected reply to DEL");
        rc = VARN_REDIS_FAILED;
    }
    freeReplyObject(r);
    if (rc != VARN_REDIS_OK)
        return rc;
    c->used = 1;
    return n > 0 ? 1 : 0;
}

// Removes those of the n keys (n at most _redis_batch) that are idle at the
// server's clock, each decided and removed in one step on the server.
int _redis_clear_idle(varn_redis *c, int context, const char *const *ips, const size_t *lens, int n,
                      long long idle, unsigned char *removed, char *error, size_t size) {
    if (n < 0 || static_cast<size_t>(n) > _redis_batch) {
        _redis_error(error, size, "%d keys in one step (0 to %zu allowed)", n, _redis_batch);
        return VARN_REDIS_FAILED;
    }
    std::string seconds = std::to_string(idle);
    std::vector<std::string> keys(static_cast<size_t>(n));
    std::vector<redis_command_t> evals(static_cast<size_t>(n));
    for (size_t i = 0; i < keys.size(); i++) {
        keys[i] = _redis_key(context, ips[i], lens[i]);
        evals[i].add("EVALSHA");
        evals[i].add(_varn_redis_idle_digest);
        evals[i].add("1");
        evals[i].add(keys[i]);
        evals[i].add(seconds);
    }
    if (n == 0)
        return VARN_REDIS_OK;
    std::vector<redisReply *> r(keys.size());
    int rc = _redis_run_script(c, _redis_idle_script, evals, r.data(),
                               _redis_budget(c, _redis_call_bounds), error, size);
    if (rc != VARN_REDIS_OK)
        return rc;
    for (size_t i = 0; i < r.size() && rc == VARN_REDIS_OK; i++) {
        long long one = 0;
        if (r[i]->type == REDIS_REPLY_ERROR)
            rc = _redis_error_reply(r[i], error, size);
        else if (!_redis_int(r[i], &one)) {
            _redis_error(error, size, "unexpected reply to the idle key script");
            rc = VARN_REDIS_FAILED;
        }
        removed[i] = one > 0 ? 1 : 0;
    }
    _redis_free_replies(r.data(), r.size());
    if (rc == VARN_REDIS_OK)
        c->used = 1;
    return rc;
}

// ---- Cluster ----
//
// "cluster:ADDR[,ADDR...]": a handle with no socket of its own but the
// cluster's slot map (CLUSTER SLOTS, read from the first of the given nodes
// that answers) and one connection to each master it has used.  An
// evaluation goes to the master serving its key's slot (CRC16 of the key,
// or of its hash tag, modulo 16384, as Redis computes it).  A MOVED answer
// sends it to the node named there and has the map read again (at most once
// in _redis_refresh_ms); an ASK answer sends it there once, after ASKING.
// A node that cannot be reached is left alone for a back-off (100 ms
// doubling to 2 s) and its slots answer VARN_REDIS_PART_DOWN meanwhile, at
// once; when its back-off ends the map is read again (a replica may have
// been promoted) before it is tried.  Each call has one deadline, the
// connect time-out plus the command time-out from its start, shared by its
// connections and round trips.

enum {
    _redis_slot_count = 16384,
    _redis_refresh_ms = 100,
    _redis_node_first_backoff_ms = 100,
    _redis_node_last_backoff_ms = 2000,
    _redis_max_hops = 3,
    _redis_max_nodes = 1024,
};

} // namespace

// The cluster's records live beside varn_redis, outside the unnamed
// namespace, since varn_redis points at them.
struct redis_node_t {
    std::string address; // "HOST:PORT", IPv6 in brackets
    varn_redis *conn;    // null until used, and after a failure
    int64_t retry_at;    // monotonic ms: not tried before (0: not down)
    int backoff_ms;      // the next back-off
    std::string why;     // the last failure, while down
};

struct redis_cluster_t {
    varn_redis_server server;       // the caller's, address and all (they outlive the handle)
    std::vector<std::string> seeds; // the addresses given
    std::vector<redis_node_t> nodes;
    std::vector<int> slots;           // node index serving each slot, or -1
    int64_t refreshed_at = INT64_MIN; // monotonic ms of the last reading of the map
    bool stale = false;               // a MOVED or a node's return asks for a new reading
};

namespace {

void _redis_cluster_free(redis_cluster_t *cluster) {
    for (redis_node_t &n : cluster->nodes)
        _redis_close(n.conn);
    delete cluster;
}

// CRC16-CCITT (XMODEM: polynomial 0x1021, initial 0), Redis's key hash, a
// byte at a time from a table the compiler computes: crc16_table[b] is the
// CRC of the byte b shifted through the eight steps of the polynomial.
struct redis_crc16_table_t {
    uint16_t v[256];
    constexpr redis_crc16_table_t() : v() {
        for (int b = 0; b < 256; b++) {
            uint16_t crc = static_cast<uint16_t>(b << 8);
            for (int i = 0; i < 8; i++)
                crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                     : static_cast<uint16_t>(crc << 1);
            v[b] = crc;
        }
    }
};
constexpr redis_crc16_table_t _redis_crc16_table;
static_assert(_redis_crc16_table.v[1] == 0x1021 && _redis_crc16_table.v[255] == 0x1ef0,
              "the CRC16 table is the XMODEM polynomial's");

constexpr uint16_t _redis_crc16(const char *buf, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; i++)
        crc = static_cast<uint16_t>(
            (crc << 8) ^
            _redis_crc16_table.v[((crc >> 8) ^ static_cast<unsigned char>(buf[i])) & 0xff]);
    return crc;
}
static_assert(_redis_crc16("123456789", 9) == 0x31c3, "the XMODEM check value");

// The slot of a key: the hash of its hash tag (the bytes between the first
// '{' and the first '}' after it, when there are any), else of the key.
int _redis_key_slot(const std::string &key) {
    size_t open = key.find('{');
    if (open != std::string::npos) {
        size_t close = key.find('}', open + 1);
        if (close != std::string::npos && close > open + 1)
            return _redis_crc16(key.data() + open + 1, close - open - 1) & (_redis_slot_count - 1);
    }
    return _redis_crc16(key.data(), key.size()) & (_redis_slot_count - 1);
}

// The index of the node at `address`, added when new; -1 past the bound.
int _redis_node_index(redis_cluster_t *cl, const std::string &address) {
    for (size_t i = 0; i < cl->nodes.size(); i++)
        if (cl->nodes[i].address == address)
            return static_cast<int>(i);
    if (cl->nodes.size() == _redis_max_nodes)
        return -1;
    cl->nodes.push_back(redis_node_t{address, nullptr, 0, _redis_node_first_backoff_ms, ""});
    return static_cast<int>(cl->nodes.size() - 1);
}

// "HOST:PORT" of a node entry of CLUSTER SLOTS ([ip, port, ...]); an empty
// ip is the node that was asked.
bool _redis_node_text(const redisReply *n, const std::string &asked, std::string *out) {
    if (n->type != REDIS_REPLY_ARRAY || n->elements < 2 ||
        n->element[0]->type != REDIS_REPLY_STRING || n->element[1]->type != REDIS_REPLY_INTEGER ||
        n->element[0]->len > 64)
        return false;
    std::string host(n->element[0]->str, n->element[0]->len);
    if (host.empty())
        host = asked.substr(0, asked.rfind(':'));
    else if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    *out = host + ":" + std::to_string(n->element[1]->integer);
    return true;
}

// The slot map from a reply to CLUSTER SLOTS.
bool _redis_take_slots(redis_cluster_t *cl, const redisReply *r, const std::string &asked) {
    if (r->type != REDIS_REPLY_ARRAY)
        return false;
    std::vector<int> slots(_redis_slot_count, -1);
    for (size_t i = 0; i < r->elements; i++) {
        const redisReply *e = r->element[i];
        std::string master;
        if (e->type != REDIS_REPLY_ARRAY || e->elements < 3 ||
            e->element[0]->type != REDIS_REPLY_INTEGER ||
            e->element[1]->type != REDIS_REPLY_INTEGER ||
            !_redis_node_text(e->element[2], asked, &master))
            return false;
        long long from = e->element[0]->integer, to = e->element[1]->integer;
        int node = _redis_node_index(cl, master);
        if (from < 0 || to >= _redis_slot_count || from > to || node < 0)
            return false;
        for (long long slot = from; slot <= to; slot++)
            slots[static_cast<size_t>(slot)] = node;
    }
    cl->slots.swap(slots);
    return true;
}

// Reads the map from the first node that answers: the known masters, then
// the addresses given.  False with the last reason.
int _redis_read_map(redis_cluster_t *cl, int64_t deadline, char *error, size_t size) {
    cl->refreshed_at = _redis_now_ms();
    cl->stale = false;
    std::vector<std::string> ask;
    for (const redis_node_t &n : cl->nodes)
        if (n.retry_at == 0)
            ask.push_back(n.address);
    ask.insert(ask.end(), cl->seeds.begin(), cl->seeds.end());
    _redis_error(error, size, "no node to ask for the slots");
    for (const std::string &address : ask) {
        int left = static_cast<int>(deadline - _redis_now_ms());
        if (left <= 0)
            return VARN_REDIS_FAILED;
        redis_budget_t budget = {deadline, left, &_redis_slots_bounds};
        varn_redis *c = nullptr;
        char why[256] = "";
        int rc = _redis_open(address.c_str(), &cl->server, budget, &c, why, sizeof(why));
        redis_command_t cmd = {};
        cmd.add("CLUSTER");
        cmd.add("SLOTS");
        redisReply *r = nullptr;
        if (rc == VARN_REDIS_OK)
            rc = _redis_round_trip(c, &cmd, 1, &r, budget, why, sizeof(why));
        _redis_close(c);
        if (rc == VARN_REDIS_OK && !_redis_take_slots(cl, r, address)) {
            snprintf(why, sizeof(why), "unexpected reply to CLUSTER SLOTS");
            rc = VARN_REDIS_FAILED;
        }
        if (r != nullptr)
            freeReplyObject(r);
        if (rc == VARN_REDIS_OK)
            return VARN_REDIS_OK;
        _redis_error(error, size, "%s: %s", address.c_str(), why);
    }
    return VARN_REDIS_FAILED;
}

// Reads the map again when it is asked for and the last reading is at least
// _redis_refresh_ms old; a failed reading leaves the map as it was
// (_redis_take_slots replaces it whole or not at all).
void _redis_maybe_refresh(redis_cluster_t *cl, int64_t deadline) {
    if (!cl->stale || _redis_now_ms() - cl->refreshed_at < _redis_refresh_ms)
        return;
    char why[256];
    _redis_read_map(cl, deadline, why, sizeof(why));
}

int _redis_connect_cluster(const varn_redis_server *server, varn_redis **conn, char *error,
                           size_t size) {
    redis_cluster_t *cl = new redis_cluster_t();
    cl->server = *server;
    bool bad =
        !_redis_split_addresses(server->address + sizeof(_redis_cluster_scheme) - 1, &cl->seeds);
    int rc = VARN_REDIS_FAILED;
    if (bad)
        _redis_error(error, size, "%s: an empty node address, or more than 16", server->address);
    else
        rc = _redis_read_map(cl, _redis_deadline(server->connect_timeout_ms), error, size);
    varn_redis *c =
        rc == VARN_REDIS_OK ? static_cast<varn_redis *>(calloc(1, sizeof(varn_redis))) : nullptr;
    if (c == nullptr) {
        if (rc == VARN_REDIS_OK)
            _redis_error(error, size, "out of memory");
        _redis_cluster_free(cl);
        return VARN_REDIS_FAILED;
    }
    c->fd = -1;
    c->command_timeout_ms = server->command_timeout_ms > 0 ? server->command_timeout_ms : 1;
    c->cluster = cl;
    *conn = c;
    return VARN_REDIS_OK;
}

int _redis_node_failed(redis_cluster_t *cl, int i, const char *why, char *error, size_t size);

// The connection to node `i`, made when there is none; VARN_REDIS_PART_DOWN
// while the node is in its back-off.
int _redis_node_conn(redis_cluster_t *cl, int i, int64_t deadline, varn_redis **out, char *error,
                     size_t size) {
    redis_node_t &n = cl->nodes[static_cast<size_t>(i)];
    if (n.conn == nullptr && n.retry_at != 0 && _redis_now_ms() < n.retry_at) {
        _redis_error(error, size, "node %s: %s", n.address.c_str(), n.why.c_str());
        return VARN_REDIS_PART_DOWN;
    }
    if (n.conn == nullptr) {
        int64_t limit = _redis_deadline(cl->server.connect_timeout_ms);
        limit = limit < deadline ? limit : deadline;
        int left = static_cast<int>(limit - _redis_now_ms());
        redis_budget_t budget = {limit, left > 0 ? left : 1, &_redis_call_bounds};
        char why[256] = "";
        if (_redis_open(n.address.c_str(), &cl->server, budget, &n.conn, why, sizeof(why)) !=
            VARN_REDIS_OK) {
            n.conn = nullptr;
            return _redis_node_failed(cl, i, why, error, size);
        }
    }
    *out = n.conn;
    return VARN_REDIS_OK;
}

// Node `i` failed: its connection goes and it is left alone for its
// back-off; the map is read again once the back-off is over.
int _redis_node_failed(redis_cluster_t *cl, int i, const char *why, char *error, size_t size) {
    redis_node_t &n = cl->nodes[static_cast<size_t>(i)];
    _redis_close(n.conn);
    n.conn = nullptr;
    n.why = why;
    n.retry_at = _redis_now_ms() + n.backoff_ms;
    n.backoff_ms = n.backoff_ms >= _redis_node_last_backoff_ms / 2 ? _redis_node_last_backoff_ms
                                                                   : n.backoff_ms * 2;
    cl->stale = true;
    _redis_error(error, size, "node %s: %s", n.address.c_str(), why);
    return VARN_REDIS_PART_DOWN;
}

// A redirection in an error reason ("server error: MOVED 3999 HOST:PORT"):
// 1 MOVED, 2 ASK, 0 none; the address into *to.
int _redis_redirection(const char *error, std::string *to) {
    const char *text = strncmp(error, "server error: ", 14) == 0 ? error + 14 : error;
    int kind = strncmp(text, "MOVED ", 6) == 0 ? 1 : strncmp(text, "ASK ", 4) == 0 ? 2 : 0;
    const char *space = kind != 0 ? strchr(text + (kind == 1 ? 6 : 4), ' ') : nullptr;
    if (space == nullptr || space[1] == '\0')
        return 0;
    *to = space + 1;
    return kind;
}

// The milliseconds left before `deadline`, or 0.
int _redis_left(int64_t deadline) {
    int64_t left = deadline - _redis_now_ms();
    return left > 0 ? static_cast<int>(left > INT_MAX ? INT_MAX : left) : 0;
}

int _redis_cluster_evaluate(varn_redis *c, const varn_redis_request *q, varn_redis_answer *a,
                            char *error, size_t size) {
    redis_cluster_t *cl = c->cluster;
    int timeout = q->timeout_ms > 0 && q->timeout_ms < c->command_timeout_ms
                      ? q->timeout_ms
                      : c->command_timeout_ms;
    int64_t deadline = _redis_deadline(cl->server.connect_timeout_ms + timeout);
    _redis_maybe_refresh(cl, deadline);
    int slot = _redis_key_slot(_redis_key(q->context, q->ip, q->ip_len));
    int node = cl->slots[static_cast<size_t>(slot)];
    bool asking = false;
    for (int hop = 0; hop < _redis_max_hops; hop++) {
        if (node < 0) {
            cl->stale = true;
            _redis_error(error, size, "slot %d is served by no node", slot);
            return VARN_REDIS_REFUSED;
        }
        redis_node_t &n = cl->nodes[static_cast<size_t>(node)];
        if (n.retry_at != 0 && n.conn == nullptr && _redis_now_ms() >= n.retry_at && cl->stale) {
            // Back from its back-off: the map may have moved its slots.
            _redis_maybe_refresh(cl, deadline);
            node = cl->slots[static_cast<size_t>(slot)];
            if (node < 0)
                continue;
        }
        varn_redis *nc = nullptr;
        int rc = _redis_node_conn(cl, node, deadline, &nc, error, size);
        if (rc != VARN_REDIS_OK)
            return rc;
        varn_redis_request hop_q = *q;
        hop_q.timeout_ms = _redis_left(deadline) < timeout ? _redis_left(deadline) : timeout;
        if (hop_q.timeout_ms <= 0)
            return _redis_node_failed(cl, node, "no time left", error, size);
        rc = _redis_evaluate_on(nc, &hop_q, asking, a, error, size);
        if (rc == VARN_REDIS_CLOSED) {
            // Closed while idle: once more on a fresh connection.
            _redis_close(nc);
            cl->nodes[static_cast<size_t>(node)].conn = nullptr;
            rc = _redis_node_conn(cl, node, deadline, &nc, error, size);
            if (rc != VARN_REDIS_OK)
                return rc;
            hop_q.timeout_ms = _redis_left(deadline) < timeout ? _redis_left(deadline) : timeout;
            if (hop_q.timeout_ms <= 0)
                return _redis_node_failed(cl, node, "no time left", error, size);
            rc = _redis_evaluate_on(nc, &hop_q, asking, a, error, size);
        }
        if (rc == VARN_REDIS_OK) {
            cl->nodes[static_cast<size_t>(node)].retry_at = 0;
            cl->nodes[static_cast<size_t>(node)].backoff_ms = _redis_node_first_backoff_ms;
            c->used = 1;
            return rc;
        }
        if (rc != VARN_REDIS_REFUSED) {
            std::string why = error;
            return _redis_node_failed(cl, node, why.c_str(), error, size);
        }
        std::string to;
        int kind = _redis_redirection(error, &to);
        if (kind == 0)
            return rc;
        node = _redis_node_index(cl, to);
        asking = kind == 2;
        if (kind == 1) {
            cl->stale = true;
            if (node >= 0)
                cl->slots[static_cast<size_t>(slot)] = node;
        }
    }
    return VARN_REDIS_REFUSED;
}

// The masters the map names, each once.
std::vector<int> _redis_masters(const redis_cluster_t *cl) {
    std::vector<int> out;
    for (int node : cl->slots)
        if (node >= 0 && std::find(out.begin(), out.end(), node) == out.end())
            out.push_back(node);
    return out;
}

// A node's failure for the command: its address in the reason.
int _redis_cluster_failed(redis_cluster_t *cl, int node, int rc, char *error, size_t size) {
    std::string why = error;
    _redis_close(cl->nodes[static_cast<size_t>(node)].conn);
    cl->nodes[static_cast<size_t>(node)].conn = nullptr;
    _redis_error(error, size, "node %s: %s", cl->nodes[static_cast<size_t>(node)].address.c_str(),
                 why.c_str());
    return rc == VARN_REDIS_REFUSED ? rc : VARN_REDIS_FAILED;
}

// A connection to `node` for the command, whatever its back-off.
int _redis_command_conn(redis_cluster_t *cl, int node, varn_redis **out, char *error, size_t size) {
    cl->nodes[static_cast<size_t>(node)].retry_at = 0;
    int rc = _redis_node_conn(cl, node, _redis_deadline(cl->server.connect_timeout_ms), out, error,
                              size);
    return rc == VARN_REDIS_OK ? rc : VARN_REDIS_FAILED;
}

int _redis_list(varn_redis *c, int context, long long *now,
                int (*each)(const varn_redis_entry *, void *), void *arg, char *error, size_t size);

// Every master's keys of `context`, one master after another; the clock is
// the first master's.
int _redis_cluster_list(varn_redis *c, int context, long long *now,
                        int (*each)(const varn_redis_entry *, void *), void *arg, char *error,
                        size_t size) {
    redis_cluster_t *cl = c->cluster;
    bool first = true;
    for (int node : _redis_masters(cl)) {
        varn_redis *nc = nullptr;
        long long node_now = 0;
        int rc = _redis_command_conn(cl, node, &nc, error, size);
        if (rc == VARN_REDIS_OK)
            rc = _redis_list(nc, context, &node_now, each, arg, error, size);
        if (rc != VARN_REDIS_OK)
            return _redis_cluster_failed(cl, node, rc, error, size);
        if (first)
            *now = node_now;
        first = false;
    }
    return VARN_REDIS_OK;
}

// The connection to the master of the key of `ip`.
int _redis_key_conn(varn_redis *c, int context, const char *ip, size_t ip_len, int *node,
                    varn_redis **out, char *error, size_t size) {
    redis_cluster_t *cl = c->cluster;
    *node = cl->slots[static_cast<size_t>(_redis_key_slot(_redis_key(context, ip, ip_len)))];
    if (*node < 0) {
        _redis_error(error, size, "the key's slot is served by no node");
        return VARN_REDIS_FAILED;
    }
    return _redis_command_conn(cl, *node, out, error, size);
}

int _redis_clear(varn_redis *c, int context, const char *ip, size_t ip_len, char *error,
                 size_t size);
int _redis_clear_idle(varn_redis *c, int context, const char *const *ips, const size_t *lens, int n,
                      long long idle, unsigned char *removed, char *error, size_t size);

int _redis_cluster_clear(varn_redis *c, int context, const char *ip, size_t ip_len, char *error,
                         size_t size) {
    int node = -1;
    varn_redis *nc = nullptr;
    int rc = _redis_key_conn(c, context, ip, ip_len, &node, &nc, error, size);
    if (rc == VARN_REDIS_OK)
        rc = _redis_clear(nc, context, ip, ip_len, error, size);
    return rc >= 0 ? rc : node < 0 ? rc : _redis_cluster_failed(c->cluster, node, rc, error, size);
}

// Each key on its master, one round trip per key's master and batch.
int _redis_cluster_clear_idle(varn_redis *c, int context, const char *const *ips,
                              const size_t *lens, int n, long long idle, unsigned char *removed,
                              char *error, size_t size) {
    for (int i = 0; i < n; i++) {
        int node = -1;
        varn_redis *nc = nullptr;
        int rc = _redis_key_conn(c, context, ips[i], lens[i], &node, &nc, error, size);
        if (rc == VARN_REDIS_OK)
            rc = _redis_clear_idle(nc, context, ips + i, lens + i, 1, idle, removed + i, error,
                                   size);
        if (rc != VARN_REDIS_OK)
            return node < 0 ? rc : _redis_cluster_failed(c->cluster, node, rc, error, size);
    }
    return VARN_REDIS_OK;
}

// ---- the C boundary: nothing throws across it ----

// What an operation answers, or, when it throws (a std::string that cannot
// grow), VARN_REDIS_FAILED with the error text "out of memory".  A cancelled
// thread's unwinding goes on (see varn_guard.h).
template <class Body> int _redis_guard(char *error, size_t size, Body &&body) {
    return varn_guard_or(body, [&] {
        _redis_error(error, size, "out of memory");
        return static_cast<int>(VARN_REDIS_FAILED);
    });
}

int _redis_op_connect(const varn_redis_server *server, varn_redis **conn, char *error,
                      size_t size) {
    return _redis_guard(error, size, [&] { return _redis_connect(server, conn, error, size); });
}

int _redis_op_evaluate(varn_redis *c, const varn_redis_request *q, varn_redis_answer *a,
                       char *error, size_t size) {
    return _redis_guard(error, size, [&] {
        return c->cluster != nullptr ? _redis_cluster_evaluate(c, q, a, error, size)
                                     : _redis_evaluate(c, q, a, error, size);
    });
}

int _redis_op_list(varn_redis *c, int context, long long *now,
                   int (*each)(const varn_redis_entry *, void *), void *arg, char *error,
                   size_t size) {
    return _redis_guard(error, size, [&] {
        return c->cluster != nullptr ? _redis_cluster_list(c, context, now, each, arg, error, size)
                                     : _redis_list(c, context, now, each, arg, error, size);
    });
}

int _redis_op_clear(varn_redis *c, int context, const char *ip, size_t ip_len, char *error,
                    size_t size) {
    return _redis_guard(error, size, [&] {
        return c->cluster != nullptr ? _redis_cluster_clear(c, context, ip, ip_len, error, size)
                                     : _redis_clear(c, context, ip, ip_len, error, size);
    });
}

int _redis_op_clear_idle(varn_redis *c, int context, const char *const *ips, const size_t *lens,
                         int n, long long idle, unsigned char *removed, char *error, size_t size) {
    return _redis_guard(error, size, [&] {
        return c->cluster != nullptr
                   ? _redis_cluster_clear_idle(c, context, ips, lens, n, idle, removed, error, size)
                   : _redis_clear_idle(c, context, ips, lens, n, idle, removed, error, size);
    });
}

const varn_redis_ops _redis_ops = {
    VARN_REDIS_INTERFACE, _redis_op_connect, _redis_op_evaluate,   _redis_op_list,
    _redis_op_clear,      _redis_close,      _redis_op_clear_idle,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const varn_redis_ops *varn_redis_interface(void) {
    return &_redis_ops;
}
