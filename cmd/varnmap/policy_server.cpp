// The policy server's conversations, listening socket and signals.
//
// Stopping.  SIGTERM or SIGINT closes the listening socket and the write end
// of the stop pipe; every conversation polls the read end with its own
// descriptor, so each sees the stop at once, answers the requests that have
// arrived whole (without waiting for more), and ends.  The main thread then
// joins them all: a conversation held by a throttle finishes its hold and its
// answer first.
//
// Descriptors.  In the standard-input mode Postfix's spawn service connects
// standard input, output and error to the client.  Anything the library or a
// log might print there would corrupt the conversation, so answers go to a
// duplicate of standard output, and standard output (and standard error,
// when it is a socket) are pointed at /dev/null: logs then need files in the
// tailor (VARN_EVENT_LOG, VARN_WARNING_LOG).
#include "policy_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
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

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "policy_eval.h"
#include "varn_host.h"

namespace varnmap {

namespace {

// One read's worth; a request may take many.
constexpr size_t policy_chunk = 65536;

std::string policy_errno(const std::string &what) {
    return what + ": " + strerror(errno);
}

// Writes all of `text`, waiting at most `idle_timeout` seconds for room each
// time.  False when the peer is gone or does not read.
bool policy_write_all(int fd, const std::string &text, int idle_timeout) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, idle_timeout * 1000) <= 0)
            return false;
    }
    return true;
}

// Answers every whole request at the start of *buf and drops it from the
// buffer.  False after a protocol fault (logged) or a failed write.
bool policy_answer_buffered(PolicyService &svc, std::string *buf, PolicyScan *scan, int out_fd,
                            int idle_timeout) {
    for (;;) {
        PolicyRequest req;
        size_t used = 0;
        std::string why;
        PolicyRead r = policy_read_request(buf->data(), buf->size(), &req, &used, &why, scan);
        if (r == PolicyRead::more)
            return true;
        if (r == PolicyRead::bad) {
            qelog(nullptr, 4, "policy: dropping a connection: %s", why.c_str());
            return false;
        }
        buf->erase(0, used);
        *scan = PolicyScan();
        if (!policy_write_all(out_fd, policy_answer(svc.answer(req)), idle_timeout))
            return false;
    }
}

} // namespace

bool PolicyService::load(std::string *error) {
    auto fresh = std::make_shared<PolicyRules>();
    if (!policy_load_rules(path_, fresh.get(), error) ||
        !policy_bind_rules(session_, fresh.get(), error))
        return false;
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
    const std::string *type = req.get("request");
    if (type == nullptr || *type != "smtpd_access_policy") {
        qelog(nullptr, 4, "policy: answering DUNNO to a request of type %s",
              type == nullptr ? "(none)" : policy_log_value(*type).c_str());
    } else {
        PolicyDecision d = policy_decide(*set, req);
        action = d.action;
        if (action != "DUNNO")
            qelog(nullptr, 6, "%s", policy_decision_text(*set, req, d).c_str());
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - began)
                  .count();
    requests_.fetch_add(1, std::memory_order_relaxed);
    busy_ns_.fetch_add(static_cast<unsigned long long>(ns), std::memory_order_relaxed);
    return action;
}

namespace {

// When stopping: answers the whole requests that have already arrived, at
// most a request's worth of bytes, without waiting for more.
void policy_drain(PolicyService &svc, int in_fd, int out_fd, std::string *buf, PolicyScan *scan,
                  std::vector<char> *chunk, int idle_timeout) {
    for (size_t taken = 0; taken <= policy_request_max;) {
        pollfd p = {in_fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return;
        ssize_t got = read(in_fd, chunk->data(), chunk->size());
        if (got <= 0)
            return;
        taken += static_cast<size_t>(got);
        buf->append(chunk->data(), static_cast<size_t>(got));
        if (!policy_answer_buffered(svc, buf, scan, out_fd, idle_timeout))
            return;
    }
}

} // namespace

void policy_converse(PolicyService &svc, int in_fd, int out_fd, int stop_fd, int idle_timeout) {
    using clock = std::chrono::steady_clock;
    std::string buf;
    PolicyScan scan;
    std::vector<char> chunk(policy_chunk);
    // A request must arrive whole within the idle timeout of its first byte,
    // so a client dripping a byte at a time cannot keep a conversation.
    clock::time_point deadline;
    for (;;) {
        int wait_ms = idle_timeout * 1000;
        if (!buf.empty()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) {
                qelog(nullptr, 4, "policy: dropping a connection: request not whole after %d s",
                      idle_timeout);
                return;
            }
            wait_ms = left.count() < wait_ms ? static_cast<int>(left.count()) : wait_ms;
        }
        pollfd p[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int n = poll(p, 2, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && !buf.empty())
            continue; // the deadline, told above
        // Silent too long.
        if (n <= 0)
            return;
        if (p[1].revents != 0)
            return policy_drain(svc, in_fd, out_fd, &buf, &scan, &chunk, idle_timeout);
        ssize_t got = read(in_fd, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0) {
            if (!buf.empty())
                qelog(nullptr, 4, "policy: connection closed in the middle of a request");
            return;
        }
        bool fresh = buf.empty();
        buf.append(chunk.data(), static_cast<size_t>(got));
        if (!policy_answer_buffered(svc, &buf, &scan, out_fd, idle_timeout))
            return;
        // A buffer that holds only this read's bytes holds a request that
        // began in this read.
        if (fresh || got == static_cast<ssize_t>(buf.size()))
            deadline = clock::now() + std::chrono::seconds(idle_timeout);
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

bool policy_listen_inet(const PolicyListen &l, policy_listener *out, std::string *error) {
    bool six = l.host == "[::1]";
    out->fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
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
    if (out->fd < 0 || setsockopt(out->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(out->fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        getsockname(out->fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        *error = policy_errno("cannot listen on inet:" + l.host + ":" + std::to_string(l.port));
        return false;
    }
    int port = ntohs(six ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    out->name = "inet:" + l.host + ":" + std::to_string(port);
    return true;
}

bool policy_listen(const std::string &text, policy_listener *out, std::string *error) {
    PolicyListen l;
    if (!policy_parse_listen(text, &l, error))
        return false;
    if (!(l.unix_socket ? policy_listen_unix(l, out, error) : policy_listen_inet(l, out, error)))
        return false;
    if (listen(out->fd, 128) != 0) {
        *error = policy_errno("cannot listen on " + out->name);
        return false;
    }
    return true;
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
                  int idle_timeout) {
    unsigned long id = crew->next++;
    try {
        crew->threads.emplace(
            id, std::thread([&svc, crew, id, in_fd, out_fd, owns, idle_timeout] {
                try {
                    policy_converse(svc, in_fd, out_fd, crew->stop[0], idle_timeout);
                } catch (const std::exception &e) {
                    qelog(nullptr, 4, "policy: dropping a connection: %s", e.what());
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
    PolicyService &svc;
    const PolicyOptions &o;
    policy_crew crew;
    policy_listener listener;
    int sig = -1;
    bool stopping = false;
    bool full_told = false;
    bool accept_told = false; // the accept failure has been logged
};

void policy_on_signal(policy_state *st) {
    signalfd_siginfo si;
    while (read(st->sig, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
        if (si.ssi_signo == SIGHUP) {
            std::string error;
            if (st->svc.load(&error)) {
                qelog(nullptr, 6, "policy: reloaded %s (%zu rules)", st->svc.path().c_str(),
                      st->svc.rules()->rules.size());
                policy_tell_missing_lists(*st->svc.rules());
            } else
                qelog(nullptr, 4, "policy: keeping the rules in use: %s", error.c_str());
            continue;
        }
        if (!st->stopping) {
            st->stopping = true;
            policy_unlisten(&st->listener);
            close(st->crew.stop[1]);
            st->crew.stop[1] = -1;
        }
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
    policy_start(st->svc, &st->crew, fd, fd, true, st->o.idle_timeout);
}

// Accepts and joins until stopped (or, on standard input, until the one
// conversation ends).
void policy_loop(policy_state *st) {
    bool listening = st->listener.fd >= 0;
    for (;;) {
        policy_reap(&st->crew);
        if (st->crew.threads.empty() && (st->stopping || !listening))
            return;
        bool room = st->crew.threads.size() < static_cast<size_t>(st->o.max_connections);
        if (!room && !st->full_told)
            qelog(nullptr, 4, "policy: %d connections at once; more wait to be accepted",
                  st->o.max_connections);
        st->full_told = !room;
        pollfd p[3] = {{st->sig, POLLIN, 0}, {st->crew.wake[0], POLLIN, 0}, {-1, POLLIN, 0}};
        if (!st->stopping && room)
            p[2].fd = st->listener.fd;
        if (poll(p, 3, -1) < 0)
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
    return true;
}

// The one conversation on standard input and output.
bool policy_serve_stdin(policy_state *st, std::string *error) {
    int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0) {
        *error = policy_errno("policy: cannot keep standard output");
        return false;
    }
    policy_to_null(STDOUT_FILENO);
    struct stat es;
    if (fstat(STDERR_FILENO, &es) == 0 && S_ISSOCK(es.st_mode))
        policy_to_null(STDERR_FILENO);
    policy_start(st->svc, &st->crew, STDIN_FILENO, out, false, st->o.idle_timeout);
    policy_loop(st);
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

bool policy_run(Session &s, const PolicyOptions &o, std::string *error) {
    if (o.idle_timeout < 1 || o.idle_timeout > policy_idle_max || o.max_connections < 1) {
        *error = "policy: --idle-timeout must be 1 to " + std::to_string(policy_idle_max) +
                 " seconds and --max-connections at least 1";
        return false;
    }
    PolicyService svc(s, o.rules_path);
    if (!s.open(error) || !svc.load(error))
        return false;
    policy_state st{svc, o, {}, {}, -1, false, false, false};
    bool ok = (o.listen.empty() || policy_listen(o.listen, &st.listener, error)) &&
              policy_setup(&st, error);
    if (ok) {
        policy_tell_missing_lists(*svc.rules());
        std::string where = st.listener.fd >= 0 ? st.listener.name : "standard input";
        qelog(nullptr, 6, "policy: serving %s (%zu rules) on %s", o.rules_path.c_str(),
              svc.rules()->rules.size(), where.c_str());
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
