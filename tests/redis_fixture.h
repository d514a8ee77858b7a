// A private Redis server for tests and benchmarks: redis-server started on a
// unix socket in a directory of the caller's, stopped (and its files left
// for the caller's directory clean-up) when the object goes; and a minimal
// blocking client to send it commands and read replies as text.  Nothing
// here depends on the library or on hiredis, so a test process that does not
// configure Redis never maps the client library.
#ifndef REDIS_FIXTURE_H
#define REDIS_FIXTURE_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace redis_test {

inline int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One reply, flattened: a status, error, integer or bulk string as its
// text (errors start with "-", nil is "(nil)"), an array as its elements
// joined by '\n'.  "" with ok false when no complete reply came in time.
struct reply {
    bool ok = false;
    std::string text;
};

class client {
  public:
    client() = default;
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    ~client() {
        if (fd_ >= 0)
            close(fd_);
    }

    bool connect_to(const std::string &socket_path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        if (fd_ < 0 || socket_path.size() >= sizeof(un.sun_path))
            return false;
        memcpy(un.sun_path, socket_path.c_str(), socket_path.size() + 1);
        return connect(fd_, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) == 0;
    }

    bool connect_tcp(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(static_cast<uint16_t>(port));
        return fd_ >= 0 && connect(fd_, reinterpret_cast<struct sockaddr *>(&in), sizeof(in)) == 0;
    }

    // Sends one command and waits up to `timeout_ms` for its reply.
    reply command(const std::vector<std::string> &args, int timeout_ms = 10000) {
        std::string out = "*" + std::to_string(args.size()) + "\r\n";
        for (const std::string &a : args)
            out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        reply r;
        if (fd_ < 0 ||
            send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return r;
        deadline_ = monotonic_ms() + timeout_ms;
        r.ok = parse(&r.text);
        return r;
    }

  private:
    bool fill() {
        int64_t left = deadline_ - monotonic_ms();
        struct pollfd p = {fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool line(std::string *l) {
        size_t end;
        while ((end = in_.find("\r\n")) == std::string::npos)
            if (!fill())
                return false;
        *l = in_.substr(0, end);
        in_.erase(0, end + 2);
        return true;
    }
    bool parse(std::string *text) {
        std::string l;
        if (!line(&l) || l.empty())
            return false;
        char kind = l[0];
        std::string rest = l.substr(1);
        if (kind == '+' || kind == ':') {
            *text = rest;
            return true;
        }
        if (kind == '-') {
            *text = l;
            return true;
        }
        long n = strtol(rest.c_str(), nullptr, 10);
        if (kind == '$') {
            if (n < 0) {
                *text = "(nil)";
                return true;
            }
            while (in_.size() < static_cast<size_t>(n) + 2)
                if (!fill())
                    return false;
            *text = in_.substr(0, static_cast<size_t>(n));
            in_.erase(0, static_cast<size_t>(n) + 2);
            return true;
        }
        if (kind == '*') {
            text->clear();
            for (long i = 0; i < n; i++) {
                std::string e;
                if (!parse(&e))
                    return false;
                *text += (i > 0 ? "\n" : "") + e;
            }
            return true;
        }
        return false;
    }

    int fd_ = -1;
    int64_t deadline_ = 0;
    std::string in_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, or 0.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(in);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&in), sizeof(in)) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&in), &len) == 0)
        port = ntohs(in.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// redis-server on `dir`/redis.sock (and on 127.0.0.1:`port` when `port` is
// not 0), no persistence, DEBUG allowed from the socket.  `password`
// non-empty requires it (requirepass); `more` are further options
// ("--replicaof", "127.0.0.1 6379", "--cluster-enabled", "yes").
class server {
  public:
    explicit server(std::string dir, std::string password = "", int port = 0,
                    std::vector<std::string> more = {})
        : dir_(std::move(dir)), password_(std::move(password)), port_(port),
          more_(std::move(more)) {}
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    ~server() { stop(); }

    std::string socket_path() const { return dir_ + "/redis.sock"; }
    std::string address() const { return "unix:" + socket_path(); }

    // Starts the server and waits (at most 10 s) until it answers PING.
    bool start() {
        std::vector<std::pair<std::string, std::string>> options = {
            {"--port", std::to_string(port_)},
            {"--bind", "127.0.0.1"},
            {"--unixsocket", socket_path()},
            {"--unixsocketperm", "700"},
            {"--save", ""},
            {"--appendonly", "no"},
            {"--dir", dir_},
            {"--logfile", dir_ + "/redis.log"},
            {"--enable-debug-command", "local"},
        };
        std::vector<std::string> args = {VARNMAP_REDIS_SERVER};
        for (const auto &[name, value] : options) {
            args.push_back(name);
            args.push_back(value);
        }
        if (!password_.empty()) {
            args.push_back("--requirepass");
            args.push_back(password_);
        }
        args.insert(args.end(), more_.begin(), more_.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        for (int64_t end = monotonic_ms() + 10000; monotonic_ms() < end;) {
            client c;
            if (c.connect_to(socket_path())) {
                reply r = c.command({"PING"}, 1000);
                if (r.ok)
                    return true;
            }
            poll(nullptr, 0, 10);
        }
        stop();
        return false;
    }

    // Stops the server with `sig` and reaps it (SIGKILL after 10 s).
    void stop(int sig = SIGTERM) {
        if (pid_ <= 0)
            return;
        kill(pid_, sig);
        for (int64_t end = monotonic_ms() + 10000; monotonic_ms() < end;) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                unlink(socket_path().c_str());
                return;
            }
            poll(nullptr, 0, 5);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        unlink(socket_path().c_str());
    }

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // One command on a fresh connection (authenticated when needed).
    reply command(const std::vector<std::string> &args, int timeout_ms = 10000) const {
        client c;
        if (!c.connect_to(socket_path()))
            return {};
        if (!password_.empty() && c.command({"AUTH", password_}).text != "OK")
            return {};
        return c.command(args, timeout_ms);
    }

  private:
    std::string dir_;
    std::string password_;
    int port_ = 0;
    std::vector<std::string> more_;
    pid_t pid_ = -1;
};

// One command to 127.0.0.1:`port` on a fresh connection.
inline reply tcp_command(int port, const std::vector<std::string> &args, int timeout_ms = 10000) {
    client c;
    if (!c.connect_tcp(port))
        return {};
    return c.command(args, timeout_ms);
}

#ifdef VARNMAP_REDIS_SENTINEL
// redis-sentinel on 127.0.0.1:`port` with its configuration file in `dir`
// (Sentinel rewrites it), watching master `name` at 127.0.0.1:`master_port`
// with a quorum of 2, down after `down_ms` and fail-overs timed out after
// `failover_ms`; stopped (SIGKILL) and reaped when the object goes.
class sentinel {
  public:
    sentinel(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}
    sentinel(const sentinel &) = delete;
    sentinel &operator=(const sentinel &) = delete;
    ~sentinel() { stop(); }

    bool start(const std::string &name, int master_port, int down_ms, int failover_ms) {
        std::string conf = dir_ + "/sentinel.conf";
        FILE *f = fopen(conf.c_str(), "w");
        if (f == nullptr)
            return false;
        fprintf(f,
                "port %d\nbind 127.0.0.1\ndir %s\nlogfile %s/sentinel.log\n"
                "sentinel monitor %s 127.0.0.1 %d 2\n"
                "sentinel down-after-milliseconds %s %d\n"
                "sentinel failover-timeout %s %d\n",
                port_, dir_.c_str(), dir_.c_str(), name.c_str(), master_port, name.c_str(), down_ms,
                name.c_str(), failover_ms);
        fclose(f);
        std::string bin = VARNMAP_REDIS_SENTINEL;
        char *argv[] = {bin.data(), conf.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return false;
        }
        for (int64_t end = monotonic_ms() + 10000; monotonic_ms() < end; poll(nullptr, 0, 10))
            if (tcp_command(port_, {"PING"}, 1000).text == "PONG")
                return true;
        stop();
        return false;
    }

    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    int port() const { return port_; }

  private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};
#endif

#ifdef VARNMAP_REDIS_CLI
// Runs a program to its end: its exit status, or -1.
inline int run(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Whether 127.0.0.1:`port` can be bound now.
inline bool port_free(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&in), sizeof(in)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// A port for a cluster node: it and its cluster bus port (10000 above) were
// free a moment ago; 0 when none was found.
inline int cluster_port() {
    static unsigned seed = static_cast<unsigned>(getpid());
    for (int tries = 0; tries < 1000; tries++) {
        int port = 20000 + static_cast<int>(rand_r(&seed) % 25000);
        if (port_free(port) && port_free(port + 10000))
            return port;
    }
    return 0;
}

// Three masters with cluster support in subdirectories m0, m1, m2 of `dir`
// (nodes on loopback ports, the nodes' files beside them) joined by
// `redis-cli --cluster create`; a node may be stopped alone (its slots stay
// its own: full coverage is not required), every node goes with the object.
class cluster {
  public:
    explicit cluster(std::string dir) : dir_(std::move(dir)) {}

    bool start() {
        std::vector<std::string> create = {VARNMAP_REDIS_CLI, "--cluster", "create"};
        for (int i = 0; i < 3; i++) {
            std::string dir = dir_ + "/m" + std::to_string(i);
            int port = cluster_port();
            if (mkdir(dir.c_str(), 0700) != 0 || port == 0)
                return false;
            masters.push_back(std::make_unique<server>(
                dir, "", port,
                std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file",
                                         dir + "/nodes.conf", "--cluster-node-timeout", "2000",
                                         "--cluster-require-full-coverage", "no"}));
            if (!masters.back()->start())
                return false;
            create.push_back("127.0.0.1:" + std::to_string(port));
        }
        create.push_back("--cluster-yes");
        if (run(create) != 0)
            return false;
        for (auto &m : masters)
            for (int64_t end = monotonic_ms() + 15000;; poll(nullptr, 0, 20)) {
                if (m->command({"CLUSTER", "INFO"}).text.find("cluster_state:ok") !=
                    std::string::npos)
                    break;
                if (monotonic_ms() > end)
                    return false;
            }
        return true;
    }

    // "cluster:127.0.0.1:P0,127.0.0.1:P1,127.0.0.1:P2".
    std::string address() const {
        std::string a = "cluster:";
        for (size_t i = 0; i < masters.size(); i++)
            a +=
                (i > 0 ? "," : "") + std::string("127.0.0.1:") + std::to_string(masters[i]->port());
        return a;
    }

    std::vector<std::unique_ptr<server>> masters;

  private:
    std::string dir_;
};
#endif

} // namespace redis_test

#endif // REDIS_FIXTURE_H
