// A fake Redis server that answers with hostile bytes, for the tests of the
// Redis table's bounds: a forked process (single-threaded, one poll loop)
// listening on a unix socket in the caller's directory.  What it answers to
// the N-th request it gets (counted over all its connections; one read is
// one request, as the callouts send one command at a time) comes from the
// caller's script: bytes sent after a pause, all at once or a byte at a
// time, then the connection held, closed, or fed 'x' for as long as the
// client reads.  It can also leave connections in its backlog unaccepted,
// or accept and never read.  Counts of what it saw live in a shared
// mapping: connections accepted, open now and at most at once, requests.
//
// The process is forked when the object is made, so make it before the
// test process starts threads; it is killed and reaped, and its socket
// unlinked, when the object goes.
#ifndef REDIS_HOSTILE_H
#define REDIS_HOSTILE_H

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "redis_fixture.h"

namespace redis_test {

// What the server does with one request.
struct hostile_step {
    std::string bytes;   // sent once the request has come
    int delay_ms = 0;    // pause before the first byte
    int trickle_ms = 0;  // above 0: one byte each trickle_ms
    bool close = false;  // once the bytes are sent, close the connection
    bool stream = false; // once the bytes are sent, send 'x' for ever
};

// The step for the request numbered `request` (0 for the server's first).
using hostile_script = std::function<hostile_step(int request)>;

// Counts the server keeps, in memory shared with the test process.
struct hostile_counts {
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};      // accepted and not yet closed by either side
    std::atomic<int> most_open{0}; // the most open at once since the last reset
    std::atomic<int> requests{0};
};

class hostile_server {
  public:
    enum mode_t { answering, never_reading, never_accepting };

    hostile_server(const std::string &dir, hostile_script script, mode_t mode = answering)
        : path_(dir + "/hostile.sock") {
        void *m = mmap(nullptr, sizeof(hostile_counts), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        counts_ = new (m) hostile_counts();
        int fd = listen_on(path_);
        if (fd < 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            serve(fd, script, mode, counts_);
            _exit(0);
        }
        close(fd);
    }
    hostile_server(const hostile_server &) = delete;
    hostile_server &operator=(const hostile_server &) = delete;
    ~hostile_server() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(path_.c_str());
        if (counts_ != nullptr)
            munmap(counts_, sizeof(hostile_counts));
    }

    bool running() const { return pid_ > 0 && counts_ != nullptr; }
    std::string address() const { return "unix:" + path_; }
    hostile_counts &counts() const { return *counts_; }

  private:
    struct conn_t {
        int fd;
        std::string out;     // bytes of the step still to send
        int64_t send_at = 0; // monotonic ms of the next byte
        bool due = false;    // a request has come and its step is not over
        hostile_step step;
    };

    static int listen_on(const std::string &path) {
        struct sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        if (path.size() >= sizeof(un.sun_path))
            return -1;
        memcpy(un.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) == 0 &&
            listen(fd, 64) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    }

    static void drop(std::vector<conn_t> &conns, size_t i, hostile_counts *counts) {
        close(conns[i].fd);
        conns.erase(conns.begin() + static_cast<long>(i));
        counts->open--;
    }

    static void accept_all(int lfd, std::vector<conn_t> &conns, hostile_counts *counts) {
        for (int fd; (fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            conns.push_back(conn_t{fd, "", 0, false, {}});
            counts->accepted++;
            int open = ++counts->open;
            for (int most = counts->most_open.load(); open > most;)
                if (counts->most_open.compare_exchange_weak(most, open))
                    break;
        }
    }

    // Reads what the client sent: false when it has closed.
    static bool take_request(conn_t &c, const hostile_script &script, hostile_counts *counts) {
        char buf[65536];
        ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n < 0)
            return true;
        c.step = script(counts->requests++);
        c.out = c.step.bytes;
        c.send_at = monotonic_ms() + c.step.delay_ms;
        c.due = true;
        return true;
    }

    // Sends what is due: false when the connection is to be closed.
    static bool send_due(conn_t &c) {
        if (!c.due || monotonic_ms() < c.send_at)
            return true;
        if (c.out.empty() && c.step.stream)
            c.out.assign(65536, 'x');
        if (!c.out.empty()) {
            size_t n = c.step.trickle_ms > 0 ? 1 : c.out.size();
            ssize_t sent = send(c.fd, c.out.data(), n, MSG_NOSIGNAL);
            if (sent < 0)
                return errno == EAGAIN || errno == EINTR;
            c.out.erase(0, static_cast<size_t>(sent));
            if (c.step.trickle_ms > 0)
                c.send_at = monotonic_ms() + c.step.trickle_ms;
        }
        if (!c.out.empty() || c.step.stream)
            return true;
        c.due = false;
        return !c.step.close;
    }

    static void serve(int lfd, const hostile_script &script, mode_t mode, hostile_counts *counts) {
        std::vector<conn_t> conns;
        for (;;) {
            std::vector<struct pollfd> p = {{lfd, POLLIN, 0}};
            if (mode == never_accepting)
                p[0].events = 0;
            for (const conn_t &c : conns) {
                short ev = mode == never_reading ? 0 : POLLIN;
                if (c.due && monotonic_ms() >= c.send_at)
                    ev |= POLLOUT;
                p.push_back({c.fd, ev, 0});
            }
            poll(p.data(), p.size(), 5);
            // Closes are taken before new connections, so that a client that
            // closed one and opened the next never counts as two open.
            for (size_t i = p.size() - 1; i >= 1; i--) {
                conn_t &c = conns[i - 1];
                bool keep = true;
                if (mode != never_reading && (p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    keep = take_request(c, script, counts);
                if (keep)
                    keep = send_due(c);
                if (!keep)
                    drop(conns, i - 1, counts);
            }
            if (p[0].revents & POLLIN)
                accept_all(lfd, conns, counts);
        }
    }

    std::string path_;
    pid_t pid_ = -1;
    hostile_counts *counts_ = nullptr;
};

} // namespace redis_test

#endif // REDIS_HOSTILE_H
