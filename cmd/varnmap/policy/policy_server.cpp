// The policy server's conversations, listening socket and signals.
//
// Stopping.  SIGTERM or SIGINT first takes the connections queued on the
// listening socket (a connection left there would be reset unanswered), then
// closes the socket, cuts every throttle hold short (the held request is
// answered the rule's action) and closes the write end of the stop pipe;
// every conversation polls the read end with its own descriptor, so each
// sees the stop at once, answers the requests that have arrived whole
// (without waiting for more) and ends, all of it within --drain-timeout of
// the stop, however slowly its client reads.  The main thread then joins
// them all.
//
// Deadlines.  Every wait of a conversation has a total deadline that
// progress does not extend: the first whole request (--first-request-timeout,
// so connections that send nothing cannot keep others out for long), each
// later request from its first byte, the silence between requests and each
// answer's write (--idle-timeout), and the drain.
//
// Descriptors.  In the standard-input mode Postfix's spawn service connects
// standard input, output and error to the client.  Anything the library or a
// log might print there would corrupt the conversation, so answers go to a
// duplicate of standard output, and standard output (and standard error,
// when it is a socket) are pointed at /dev/null: logs then need files in the
// tailor (VARN_EVENT_LOG, VARN_WARNING_LOG).
#include "policy/policy_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "policy/policy_eval.h"
#include "policy/policy_log.h"
#include "policy/policy_metrics.h"
#include "policy/policy_scrape.h"
#include "policy/policy_systemd.h"
#include "varn_host.h"

namespace varnmap {

namespace {

// One read's worth; a request may take many.
constexpr size_t policy_chunk = 65536;

// The listening queue's length.  At the stop, at most twice that many
// connections are taken from it (more may arrive meanwhile).
constexpr int policy_backlog = 128;

// All conversations together, held ones included, are at most this many
// times --max-connections.
constexpr size_t policy_held_factor = 4;

using policy_clock = std::chrono::steady_clock;

std::string policy_errno(const std::string &what) {
    return what + ": " + strerror(errno);
}

// One conversation, on its thread.
struct policy_talk {
    policy_talk(PolicyService &service, int in, int out, int stop, const PolicyOptions &options)
        : svc(service), in_fd(in), out_fd(out), stop_fd(stop), o(options), chunk(policy_chunk) {}
    PolicyService &svc;
    int in_fd, out_fd, stop_fd;
    const PolicyOptions &o;
    std::string buf;                   // bytes read and not yet answered
    PolicyScan scan;                   // how far `buf` has been checked
    std::vector<char> chunk;           // one read's buffer
    unsigned long answers = 0;         // requests answered
    policy_clock::time_point whole_by; // the request begun in `buf` (or the first) is whole by then
    policy_clock::time_point idle_by;  // with nothing begun, the next request begins by then
    bool stopping = false;             // the stop has been seen
    policy_clock::time_point stop_by;  // stopping: the last answer is written by then
};

// Milliseconds from now to `t`: 0 once it has passed, at most INT_MAX.
int policy_ms_until(policy_clock::time_point t) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - policy_clock::now()).count();
    if (ms <= 0)
        return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// From the stop on, the drain's deadline bounds every wait of the
// conversation, whatever progress the client lets it make.
void policy_note_stop(policy_talk *t) {
    if (t->stopping)
        return;
    t->stopping = true;
    t->stop_by = policy_clock::now() + std::chrono::seconds(t->o.drain_timeout);
}

// The drain's deadline has passed with answers still to write (logged).
bool policy_tell_drain_over(const policy_talk *t) {
    qelog(nullptr, 4, "policy: dropping a connection: still answering %d s after the stop",
          t->o.drain_timeout);
    return false;
}

// Writes all of `text` within the idle time-out for the whole answer, and
// within the drain's deadline once stopping.  Progress does not extend
// either: a client that reads a few bytes at a time cannot keep the
// conversation, nor the stop, waiting.  False when the peer is gone or too
// slow (logged).
bool policy_write_all(policy_talk *t, const std::string &text) {
    auto end = policy_clock::now() + std::chrono::seconds(t->o.idle_timeout);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(t->out_fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        bool drain = t->stopping && t->stop_by < end;
        int left = policy_ms_until(drain ? t->stop_by : end);
        if (left == 0 && drain)
            return policy_tell_drain_over(t);
        if (left == 0) {
            qelog(nullptr, 4, "policy: dropping a connection: answer not taken within %d s",
                  t->o.idle_timeout);
            return false;
        }
        pollfd p[2] = {{t->out_fd, POLLOUT, 0}, {t->stopping ? -1 : t->stop_fd, POLLIN, 0}};
        if (poll(p, 2, left) < 0 && errno != EINTR)
            return false;
        if (p[1].revents != 0)
            policy_note_stop(t);
    }
    return true;
}

// Answers every whole request at the start of the buffer and drops it from
// the buffer.  False after a protocol fault, a failed write or, stopping,
// the drain's deadline (each logged).
bool policy_answer_buffered(policy_talk *t) {
    for (;;) {
        PolicyRequest req;
        size_t used = 0;
        std::string why;
        PolicyRead r =
            policy_read_request(t->buf.data(), t->buf.size(), &req, &used, &why, &t->scan);
        if (r == PolicyRead::more)
            return true;
        if (r == PolicyRead::bad) {
            qelog(nullptr, 4, "policy: dropping a connection: %s", why.c_str());
            return false;
        }
        if (t->stopping && policy_ms_until(t->stop_by) == 0)
            return policy_tell_drain_over(t);
        t->buf.erase(0, used);
        t->scan = PolicyScan();
        t->answers++;
        if (!policy_write_all(t, policy_answer(t->svc.answer(req))))
            return false;
    }
}

} // namespace

bool PolicyService::load(std::string *error, bool lists) {
    auto fresh = std::make_shared<PolicyRules>();
    if (!policy_load_rules(path_, fresh.get(), error) ||
        !policy_bind_rules(session_, fresh.get(), error))
        return false;
    for (const PolicyRule &r : fresh->rules) {
        std::string why = lists && r.kind == RuleKind::list ? policy_list_file_problem(r) : "";
        if (!why.empty()) {
            *error = "rule " + r.name + ": " + why;
            return false;
        }
    }
    use(std::move(fresh));
    return true;
}

void PolicyService::use(std::shared_ptr<const PolicyRules> rules) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(rules);
}

std::shared_ptr<const PolicyRules> PolicyService::rules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rules_;
}

std::string PolicyService::answer(const PolicyRequest &req) {
    auto began = std::chrono::steady_clock::now();
    std::shared_ptr<const PolicyRules> set = rules();
    std::string action = "DUNNO";
    PolicyDecision d;
    const std::string *type = req.get("request");
    bool access = type != nullptr && *type == "smtpd_access_policy";
    if (!access) {
        qelog(nullptr, 4, "policy: answering DUNNO to a request of type %s",
              type == nullptr ? "(none)" : policy_log_value(*type).c_str());
    } else {
        d = policy_decide(*set, req);
        action = d.action;
        for (const std::string &line : policy_decision_lines(*set, req, d))
            qelog(nullptr, 6, "%s", line.c_str());
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - began)
                  .count();
    requests_.fetch_add(1, std::memory_order_relaxed);
    busy_ns_.fetch_add(static_cast<unsigned long long>(ns), std::memory_order_relaxed);
    if (metrics_ != nullptr)
        metrics_->request(*set, access ? &d : nullptr, static_cast<double>(ns) / 1e9);
    return action;
}

namespace {

// Stopping: answers the whole requests that have arrived, without waiting
// for more, until the drain's deadline.
void policy_drain(policy_talk *t) {
    while (policy_answer_buffered(t)) {
        pollfd p = {t->in_fd, POLLIN, 0};
        int n = poll(&p, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        ssize_t got = read(t->in_fd, t->chunk.data(), t->chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        t->buf.append(t->chunk.data(), static_cast<size_t>(got));
    }
}

// The deadline that applies while waiting for input: the first request's
// (a connection that sends nothing whole is closed soon), a begun request's,
// or the idle time-out's between requests.
policy_clock::time_point policy_wait_end(const policy_talk *t) {
    return t->answers == 0 || !t->buf.empty() ? t->whole_by : t->idle_by;
}

// Tells why a conversation ends at its deadline (silence between requests
// needs no word).
void policy_tell_deadline(const policy_talk *t) {
    if (t->answers == 0)
        qelog(nullptr, 4, "policy: dropping a connection: no whole request within %d s",
              std::min(t->o.first_request_timeout, t->o.idle_timeout));
    else if (!t->buf.empty())
        qelog(nullptr, 4, "policy: dropping a connection: request not whole after %d s",
              t->o.idle_timeout);
}

// Answers what one read brought.  False when the conversation ends.
bool policy_take(policy_talk *t, size_t got) {
    bool fresh = t->buf.empty();
    unsigned long before = t->answers;
    t->buf.append(t->chunk.data(), got);
    if (!policy_answer_buffered(t))
        return false;
    auto now = policy_clock::now();
    t->idle_by = now + std::chrono::seconds(t->o.idle_timeout);
    // A request left in the buffer after an answer, or in a buffer that was
    // empty, began in this read; the first one keeps its own deadline.
    if (t->answers > 0 && (fresh || t->answers != before))
        t->whole_by = now + std::chrono::seconds(t->o.idle_timeout);
    return true;
}

} // namespace

void policy_converse(PolicyService &svc, int in_fd, int out_fd, int stop_fd, const PolicyOptions &o,
                     PolicyHolds *holds) {
    PolicyHoldScope watched(holds, in_fd, out_fd);
    policy_talk t(svc, in_fd, out_fd, stop_fd, o);
    auto start = policy_clock::now();
    t.whole_by = start + std::chrono::seconds(std::min(o.first_request_timeout, o.idle_timeout));
    t.idle_by = start + std::chrono::seconds(o.idle_timeout);
    for (;;) {
        if (t.stopping)
            return policy_drain(&t);
        int left = policy_ms_until(policy_wait_end(&t));
        if (left == 0)
            return policy_tell_deadline(&t);
        pollfd p[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int n = poll(p, 2, left);
        if (n < 0 && errno != EINTR)
            return;
        if (n <= 0)
            continue; // a signal, or the deadline (told above)
        if (p[1].revents != 0) {
            policy_note_stop(&t);
            continue;
        }
        ssize_t got = read(in_fd, t.chunk.data(), t.chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0) {
            if (!t.buf.empty())
                qelog(nullptr, 4, "policy: connection closed in the middle of a request");
            return;
        }
        if (!policy_take(&t, static_cast<size_t>(got)))
            return;
    }
}

bool policy_parse_listen(const std::string &text, PolicyListen *out, std::string *error) {
    *out = PolicyListen();
    if (text.rfind("unix:", 0) == 0) {
        out->unix_socket = true;
        out->path = text.substr(5);
        if (out->path.empty() || out->path.size() >= sizeof(sockaddr_un{}.sun_path)) {
            *error = "--listen unix:PATH needs a PATH of 1 to 107 bytes";
            return false;
        }
        return true;
    }
    size_t colon = text.rfind(':');
    if (text.rfind("inet:", 0) != 0 || colon <= 4) {
        *error = "--listen takes unix:PATH or inet:HOST:PORT, not " + text;
        return false;
    }
    out->host = text.substr(5, colon - 5);
    std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        *error = "--listen inet:HOST:PORT needs a PORT of 0 to 65535, not " + port;
        return false;
    }
    out->port = std::stoi(port);
    if (out->host == "localhost")
        out->host = "127.0.0.1";
    in_addr a4;
    bool loop4 = inet_pton(AF_INET, out->host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
    if (!loop4 && out->host != "[::1]") {
        *error = "--listen inet: only a loopback address is served (127.0.0.0/8 or [::1]), not " +
                 out->host;
        return false;
    }
    return true;
}

namespace {

// The listening socket, and how to take it down.
struct policy_listener {
    int fd = -1;
    std::string name; // as logged: unix:PATH or inet:HOST:PORT
    std::string path; // unix socket to unlink at the end
    dev_t dev = 0;
    ino_t ino = 0;
};

// What a connection to the socket file at the path found: a server that
// answers, a server alive but not accepting (its queue full), nobody (a
// file left by a server that is gone), no file any more, or a failure that
// tells neither.
enum class policy_probe { answers, busy, stale, gone, unknown };

// The longest wait for a probe's connection in progress, in milliseconds.
constexpr int policy_probe_ms = 1000;

// Connects to `sa` without blocking.  A blocking connect to a live server
// whose queue is full waits until that server accepts, perhaps for ever; on
// a unix socket the full queue answers EAGAIN at once instead.
policy_probe policy_probe_socket(const sockaddr_un &sa, int *err) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = errno;
        return policy_probe::unknown;
    }
    *err = connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) == 0 ? 0 : errno;
    if (*err == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        socklen_t len = sizeof(*err);
        if (poll(&p, 1, policy_probe_ms) == 1 &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len) != 0)
            *err = errno;
    }
    close(fd);
    if (*err == 0)
        return policy_probe::answers;
    if (*err == EAGAIN || *err == EINPROGRESS)
        return policy_probe::busy;
    if (*err == ECONNREFUSED)
        return policy_probe::stale;
    return *err == ENOENT ? policy_probe::gone : policy_probe::unknown;
}

// A socket file left by a server that is gone refuses connections; only
// such a file is removed, never a live server's socket (answering or not),
// a socket that cannot be probed, or another file.
bool policy_clear_stale(const std::string &path, std::string *error) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    std::string why = "cannot listen on " + path + ": ";
    if (!S_ISSOCK(st.st_mode)) {
        *error = why + "not a socket";
        return false;
    }
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size());
    int err = 0;
    switch (policy_probe_socket(sa, &err)) {
    case policy_probe::answers:
        *error = why + "another server answers there";
        return false;
    case policy_probe::busy:
        *error = why + "another server listens there (its queue is full)";
        return false;
    case policy_probe::unknown:
        *error = why + "cannot tell whether a server uses the socket there: " + strerror(err);
        return false;
    case policy_probe::stale:
        unlink(path.c_str());
        return true;
    case policy_probe::gone:
        break;
    }
    return true;
}

bool policy_listen_unix(const PolicyListen &l, policy_listener *out, std::string *error) {
    if (!policy_clear_stale(l.path, error))
        return false;
    out->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, l.path.c_str(), l.path.size());
    if (out->fd < 0 || bind(out->fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        *error = policy_errno("cannot listen on " + l.path);
        return false;
    }
    // Postfix's SMTP server connects as its own user; the directory holding
    // the socket is what keeps others out.
    struct stat st;
    if (chmod(l.path.c_str(), 0666) != 0 || stat(l.path.c_str(), &st) != 0) {
        *error = policy_errno("cannot set the mode of " + l.path);
        return false;
    }
    out->path = l.path;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->name = "unix:" + l.path;
    return true;
}

} // namespace

int policy_bind_loopback(const PolicyListen &l, int *port) {
    bool six = l.host == "[::1]";
    sockaddr_storage ss = {};
    socklen_t len;
    if (six) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(l.port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof(*a);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(l.port));
        inet_pton(AF_INET, l.host.c_str(), &a->sin_addr);
        len = sizeof(*a);
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        errno = err;
        return -1;
    }
    *port = ntohs(six ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return fd;
}

namespace {

bool policy_listen_inet(const PolicyListen &l, policy_listener *out, std::string *error) {
    int port = 0;
    out->fd = policy_bind_loopback(l, &port);
    if (out->fd < 0) {
        *error = policy_errno("cannot listen on inet:" + l.host + ":" + std::to_string(l.port));
        return false;
    }
    out->name = "inet:" + l.host + ":" + std::to_string(port);
    return true;
}

bool policy_listen(const std::string &text, policy_listener *out, std::string *error) {
    PolicyListen l;
    if (!policy_parse_listen(text, &l, error))
        return false;
    if (!(l.unix_socket ? policy_listen_unix(l, out, error) : policy_listen_inet(l, out, error)))
        return false;
    if (listen(out->fd, policy_backlog) != 0) {
        *error = policy_errno("cannot listen on " + out->name);
        return false;
    }
    return true;
}

// A listening socket passed by systemd is served instead of --listen;
// otherwise --listen is bound, when given.
bool policy_open_listener(const PolicyOptions &o, policy_listener *l, std::string *error) {
    l->fd = policy_systemd_socket(&l->name, error);
    if (l->fd >= 0 || !error->empty())
        return l->fd >= 0;
    return o.listen.empty() || policy_listen(o.listen, l, error);
}

void policy_unlisten(policy_listener *l) {
    if (l->fd >= 0)
        close(l->fd);
    l->fd = -1;
    struct stat st;
    if (!l->path.empty() && lstat(l->path.c_str(), &st) == 0 && st.st_dev == l->dev &&
        st.st_ino == l->ino)
        unlink(l->path.c_str());
    l->path.clear();
}

// Points `fd` at /dev/null.
void policy_to_null(int fd) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, fd);
        close(null);
    }
}

// Conversation threads and the main loop's wake-up, shared with them.
struct policy_crew {
    std::mutex mutex;
    std::vector<unsigned long> done; // ids of conversations that ended (guarded by mutex)
    std::map<unsigned long, std::thread> threads; // main thread only
    unsigned long next = 0;                       // main thread only
    int wake[2] = {-1, -1};
    int stop[2] = {-1, -1};
};

void policy_reap(policy_crew *crew) {
    std::vector<unsigned long> done;
    {
        std::lock_guard<std::mutex> lock(crew->mutex);
        done.swap(crew->done);
    }
    for (unsigned long id : done) {
        auto it = crew->threads.find(id);
        if (it != crew->threads.end()) {
            it->second.join();
            crew->threads.erase(it);
        }
    }
}

// Starts a conversation on its own thread; `owns` closes the descriptors
// when it ends.
void policy_start(PolicyService &svc, policy_crew *crew, int in_fd, int out_fd, bool owns,
                  const PolicyOptions &o, PolicyHolds *holds) {
    unsigned long id = crew->next++;
    try {
        crew->threads.emplace(id, std::thread([&svc, crew, id, in_fd, out_fd, owns, &o, holds] {
                                  try {
                                      policy_converse(svc, in_fd, out_fd, crew->stop[0], o, holds);
                                  } catch (const std::exception &e) {
                                      qelog(nullptr, 4, "policy: dropping a connection: %s",
                                            e.what());
                                  }
                                  if (owns)
                                      close(in_fd);
                                  std::lock_guard<std::mutex> lock(crew->mutex);
                                  crew->done.push_back(id);
                                  char c = 0;
                                  ssize_t w = write(crew->wake[1], &c, 1);
                                  (void)w; // a full pipe already wakes the main loop
                              }));
    } catch (const std::exception &e) {
        qelog(nullptr, 4, "policy: cannot serve a connection: %s", e.what());
        if (owns)
            close(in_fd);
    }
}

// A list missing now stays empty for the life of the process.
void policy_tell_missing_lists(const PolicyRules &rules) {
    for (const PolicyRule &r : rules.rules) {
        std::string why = r.kind == RuleKind::list ? policy_list_file_problem(r) : "";
        if (!why.empty())
            qelog(nullptr, 4, "policy: rule %s: %s", r.name.c_str(), why.c_str());
    }
}

struct policy_state {
    policy_state(PolicyService &service, const PolicyOptions &options)
        : svc(service), o(options), holds(options.max_hold) {}
    PolicyService &svc;
    const PolicyOptions &o;
    policy_crew crew;
    policy_listener listener;
    PolicyHolds holds; // outlives every conversation: the loop joins them all first
    int sig = -1;
    bool stopping = false;
    bool full_told = false;
    bool accept_told = false; // the accept failure has been logged
};

// Takes what is queued on the listening socket, so that a connection that
// came before the stop is answered instead of reset; then closes it, cuts
// the holds short and tells every conversation.
void policy_begin_stop(policy_state *st) {
    st->stopping = true;
    for (int n = 0; st->listener.fd >= 0 && n < 2 * policy_backlog; n++) {
        int fd = accept4(st->listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            break;
        policy_start(st->svc, &st->crew, fd, fd, true, st->o, &st->holds);
    }
    policy_unlisten(&st->listener);
    st->holds.stop();
    close(st->crew.stop[1]);
    st->crew.stop[1] = -1;
}

// SIGHUP: the logs are opened again first (a rotation renamed them), so
// that the reload's own line goes to the new files; then the rules.
void policy_on_hangup(policy_state *st) {
    std::string error;
    if (!policy_logs_reopen(&error))
        qelog(nullptr, 4, "policy: %s", error.c_str());
    // Rules and lists together: the library reads a changed list file at
    // its next check (--list-reload).
    bool ok = st->svc.load(&error, true);
    if (ok) {
        qelog(nullptr, 6, "policy: reloaded %s (%zu rules)", st->svc.path().c_str(),
              st->svc.rules()->rules.size());
        policy_tell_missing_lists(*st->svc.rules());
    } else
        qelog(nullptr, 4, "policy: keeping the rules in use: %s", error.c_str());
    PolicyMetrics *m = st->svc.metrics();
    if (m != nullptr) {
        m->reload(ok);
        m->rules_in_use(st->svc.rules()->rules.size());
        m->measure_lists(*st->svc.rules());
    }
}

void policy_on_signal(policy_state *st) {
    signalfd_siginfo si;
    while (read(st->sig, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
        if (si.ssi_signo == SIGHUP) {
            policy_on_hangup(st);
            continue;
        }
        if (!st->stopping)
            policy_begin_stop(st);
    }
}

void policy_on_accept(policy_state *st) {
    int fd = accept4(st->listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Out of descriptors or memory, the connection stays queued and the
        // socket stays readable: wait a little instead of spinning on it.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if (!st->accept_told)
                qelog(nullptr, 4, "policy: cannot accept connections: %s", strerror(errno));
            st->accept_told = true;
            poll(nullptr, 0, 100);
        }
        return;
    }
    st->accept_told = false;
    policy_start(st->svc, &st->crew, fd, fd, true, st->o, &st->holds);
}

// Whether another connection may be accepted.  A conversation inside a
// throttle call (held, most likely) does not count against
// --max-connections, so that held clients cannot fill the server; all
// together are bounded still.
bool policy_room(const policy_state *st) {
    size_t all = st->crew.threads.size(), held = st->holds.calls();
    size_t max = static_cast<size_t>(st->o.max_connections);
    return all - std::min(all, held) < max && all < max * policy_held_factor;
}

// Accepts and joins until stopped (or, on standard input, until the one
// conversation ends).
void policy_loop(policy_state *st) {
    bool listening = st->listener.fd >= 0;
    for (;;) {
        policy_reap(&st->crew);
        if (st->crew.threads.empty() && (st->stopping || !listening))
            return;
        bool room = policy_room(st);
        if (!room && !st->full_told)
            qelog(nullptr, 4, "policy: %d connections at once; more wait to be accepted",
                  st->o.max_connections);
        st->full_told = !room;
        pollfd p[3] = {{st->sig, POLLIN, 0}, {st->crew.wake[0], POLLIN, 0}, {-1, POLLIN, 0}};
        if (!st->stopping && room)
            p[2].fd = st->listener.fd;
        // Full, the loop looks again soon: a conversation entering a hold
        // makes room without waking it.
        if (poll(p, 3, room || st->stopping ? -1 : 100) < 0)
            continue;
        if (p[0].revents != 0)
            policy_on_signal(st);
        char drain[64];
        if (p[1].revents != 0)
            while (read(st->crew.wake[0], drain, sizeof(drain)) > 0) {
            }
        if (p[2].revents != 0 && !st->stopping)
            policy_on_accept(st);
    }
}

double policy_cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void policy_close_pair(int fds[2]) {
    for (int i = 0; i < 2; i++) {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
}

} // namespace

namespace {

// Signals are taken from a signalfd by the main loop alone, so they are
// blocked before any conversation thread exists (threads inherit the mask).
// They stay blocked to the end: a second SIGTERM while the command exits
// must not turn a clean stop into a kill.
bool policy_setup(policy_state *st, std::string *error) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    st->sig = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (st->sig < 0 || pipe2(st->crew.wake, O_CLOEXEC | O_NONBLOCK) != 0 ||
        pipe2(st->crew.stop, O_CLOEXEC) != 0) {
        *error = policy_errno("policy: cannot set up the server");
        return false;
    }
    // Started with the signals blocked, the watcher inherits the mask.
    return st->holds.start(error);
}

// The one conversation on standard input and output.  The answers'
// descriptor is made non-blocking, so that every write is bounded by a poll
// as on a socket: a client that stops reading cannot hold the process.  It
// may share its open file with standard input (one socket, as spawn makes
// it), whose reads then do not block either; both are put back at the end.
bool policy_serve_stdin(policy_state *st, std::string *error) {
    int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int flags = out >= 0 ? fcntl(out, F_GETFL) : -1;
    if (flags < 0 || fcntl(out, F_SETFL, flags | O_NONBLOCK) != 0) {
        *error = policy_errno("policy: cannot keep standard output");
        if (out >= 0)
            close(out);
        return false;
    }
    policy_to_null(STDOUT_FILENO);
    struct stat es;
    if (fstat(STDERR_FILENO, &es) == 0 && S_ISSOCK(es.st_mode))
        policy_to_null(STDERR_FILENO);
    policy_start(st->svc, &st->crew, STDIN_FILENO, out, false, st->o, &st->holds);
    policy_loop(st);
    fcntl(out, F_SETFL, flags);
    close(out);
    return true;
}

void policy_tell_end(const PolicyService &svc) {
    unsigned long n = svc.requests();
    double per = n > 0 ? 1e6 / static_cast<double>(n) : 0.0;
    // The whole process's CPU time: start-up and list loading included.
    double cpu = policy_cpu_seconds();
    qelog(nullptr, 6,
          "policy: stopped after %lu requests; CPU %.3f s (%.1f us a request); "
          "answering took %.1f us a request",
          n, cpu, cpu * per, svc.busy_seconds() * per);
}

} // namespace

std::string policy_options_problem(const PolicyOptions &o) {
    const struct {
        const char *name;
        int value;
    } times[] = {{"--idle-timeout", o.idle_timeout},
                 {"--first-request-timeout", o.first_request_timeout},
                 {"--max-hold", o.max_hold},
                 {"--drain-timeout", o.drain_timeout}};
    for (const auto &t : times)
        if (t.value < 1 || t.value > policy_idle_max)
            return std::string("policy: ") + t.name + " must be 1 to " +
                   std::to_string(policy_idle_max) + " seconds";
    if (o.max_connections < 1)
        return "policy: --max-connections must be at least 1";
    if (!o.metrics.empty() && o.listen.empty())
        return "policy: --metrics needs --listen (a standing server)";
    return "";
}

// Started as root for an owner (--user, VARN_USER): the socket is bound
// and the logs are open, so the server now runs as the owner, before any
// thread exists and before any table is touched.
static bool policy_become_owner(const Session &s, std::string *error) {
    if (!s.has_owner || geteuid() != 0 || s.owner.uid == 0)
        return true;
    if (!owner_drop(s.owner, error)) {
        *error = "policy: " + *error;
        return false;
    }
    return true;
}

bool policy_run(Session &s, const PolicyOptions &o, std::string *error) {
    *error = policy_options_problem(o);
    if (!error->empty())
        return false;
    PolicyService svc(s, o.rules_path);
    if (!s.configure_host(error) || !policy_logs_start(error))
        return false;
    // Counting starts before the library loads, so that its first lines
    // are seen; the endpoint ends (scrape's destructor) before the counts.
    PolicyMetrics metrics(varn_read_tailor("VARN_THROTTLE_REDIS") != nullptr);
    PolicyScrape scrape(metrics);
    bool counted = !o.metrics.empty();
    if (counted) {
        metrics.tap();
        svc.count_in(&metrics);
    }
    if (!s.open(error) || !svc.load(error))
        return false;
    policy_state st(svc, o);
    bool ok = policy_open_listener(o, &st.listener, error) &&
              (!counted || scrape.listen(o.metrics, error)) && policy_become_owner(s, error) &&
              policy_setup(&st, error) && (!counted || scrape.start(error));
    if (ok) {
        policy_tell_missing_lists(*svc.rules());
        if (counted) {
            metrics.rules_in_use(svc.rules()->rules.size());
            metrics.measure_lists(*svc.rules());
        }
        std::string where = st.listener.fd >= 0 ? st.listener.name : "standard input";
        qelog(nullptr, 6, "policy: serving %s (%zu rules) on %s", o.rules_path.c_str(),
              svc.rules()->rules.size(), where.c_str());
        if (counted)
            qelog(nullptr, 6, "policy: metrics on %s", scrape.name().c_str());
        policy_systemd_ready();
        if (st.listener.fd >= 0)
            policy_loop(&st);
        else
            ok = policy_serve_stdin(&st, error);
    }
    policy_unlisten(&st.listener);
    if (ok)
        policy_tell_end(svc);
    if (st.sig >= 0)
        close(st.sig);
    policy_close_pair(st.crew.wake);
    policy_close_pair(st.crew.stop);
    return ok;
}

} // namespace varnmap
