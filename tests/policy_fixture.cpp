// The policy server tests' fixture (policy_fixture.h).  Waits poll in
// short steps against a monotonic deadline, so that no helper blocks
// without a bound; a server pid of -1 is never signalled, since kill(-1)
// would reach every process of the user.
#include "policy_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace policy_test {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening to int64_t before multiplying keeps the product from overflowing a narrower time_t.
    // The nanoseconds are truncated: 12 s and 345678901 ns give 12345.
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::string request(const std::string &client, const std::string &sender,
                    const std::string &state) {
    // The last two newlines end the recipient line and add the empty line that closes the request;
    // with one fewer it would still be open.
    return "request=smtpd_access_policy\nprotocol_state=" + state + "\nclient_address=" + client +
           "\nsender=" + sender + "\nrecipient=r@example.net\n\n";
}

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The structure starts zeroed and its last byte is never written, so the path stays
    // NUL-terminated whatever its length.
    memcpy(sa.sun_path, path.c_str(), std::min(path.size(), sizeof(sa.sun_path) - 1));
    return sa;
}

int bound_socket(const std::string &path, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa = unix_address(path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        // The failure is recorded before close(), which may overwrite errno.
        ADD_FAILURE() << "bind " << path << ": " << strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int connect_unix(const std::string &path, bool nonblocking) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un sa = unix_address(path);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0)
        return fd;
    // close() may change errno, so the reason for the failure is kept across it; connect_or_fail()
    // prints it.
    int saved = errno;
    if (fd >= 0)
        close(fd);
    errno = saved;
    return -1;
}

int connect_tcp(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0)
        return fd;
    ADD_FAILURE() << "connect to port " << port << ": " << strerror(errno);
    if (fd >= 0)
        close(fd);
    return -1;
}

void send_all(int fd, const std::string &bytes) {
    size_t done = 0;
    // write() may take only part of the bytes: if 4096 of 10000 go out, the next round starts at
    // offset 4096.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string read_answer(int fd, int64_t timeout_ms) {
    std::string got;
    int64_t end = now_ms() + timeout_ms;
    // The size test comes first because size() - 2 would wrap on an answer shorter than two bytes.
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "\n\n") != 0) {
        pollfd p = {fd, POLLIN, 0};
        // The time left is worked out anew for each byte, so the timeout bounds the whole answer
        // and a slow trickle cannot extend it. Bytes received before it runs out are returned
        // unmarked.
        int64_t left = end - now_ms();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return got.empty() ? "(no answer in time)" : got;
        char c;
        // Reading single bytes stops exactly after the empty line, leaving any later answer on the
        // same connection for the next call.
        if (read(fd, &c, 1) != 1)
            return got.empty() ? "(closed)" : got + "(closed)";
        got += c;
    }
    return got;
}

bool readable_now(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void PolicyProcessTest::SetUp() {
    // With SIGPIPE ignored, writing to a connection the server has closed makes write() fail,
    // which send_all() handles, instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    tailor_ = dir_.write("tailor", "VARN_TABLE=" + dir_.slash() + "\nVARN_TMP=" + dir_.slash() +
                                       "\nVARN_EVENT_LOG=" + dir_.file("event.log") + "\n");
    socket_ = dir_.file("policy.sock");
    for (const ListFile &l : lists_)
        dir_.write(l.name, l.text);
    rules_ = dir_.write("rules", rules_text_);
}

void PolicyProcessTest::TearDown() {
    if (pid_ > 0) {
        // SIGKILL cannot be caught or ignored, so the waitpid() that follows needs no deadline of
        // its own.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The fixture owns these descriptors. A test must not also close one itself, since its number
    // may have been reused by then.
    for (int fd : fds_)
        close(fd);
    fds_.clear();
}

std::vector<std::string>
PolicyProcessTest::server_args(const std::string &listen,
                               const std::vector<std::string> &extra) const {
    std::vector<std::string> args = {"--tailor", tailor_, "policy", "--listen", listen, rules_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

bool PolicyProcessTest::start(const std::vector<std::string> &extra) {
    return start_on("unix:" + socket_, extra) && wait_connectable();
}

bool PolicyProcessTest::start_on(const std::string &listen, const std::vector<std::string> &extra) {
    support::Command c;
    c.args = server_args(listen, extra);
    // This overwrites pid_, so an earlier server must have been stopped first, or TearDown() would
    // no longer know of it.
    pid_ = support::start_varnmap(c, dir_.file("stderr"));
    return pid_ > 0;
}

bool PolicyProcessTest::wait_connectable() {
    // The probe is a real connection, closed without a request, so the server sees at least one
    // client before the test's own.
    for (int64_t end = now_ms() + deadline_ms; pid_ > 0 && now_ms() < end; usleep(5000)) {
        int fd = connect_once();
        if (fd >= 0) {
            close(fd);
            return true;
        }
        // Clearing pid_ once the child is reaped ends the loop, makes the message say "exited" and
        // keeps later calls from signalling a reused pid.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = -1;
    }
    ADD_FAILURE() << "the server did not come up (" << (pid_ > 0 ? "still running" : "exited")
                  << "); its standard error: " << support::read_file(dir_.file("stderr"));
    return false;
}

bool PolicyProcessTest::start_spawned(int fd, const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"--tailor", tailor_, "policy", rules_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string binary = support::varnmap_binary(), err = dir_.file("stderr");
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // dup2() leaves the copies without close-on-exec, so descriptors 0 to 2 survive execv()
        // even when fd itself would not. Status 126 means this set-up failed, 127 that execv()
        // did.
        if (log < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(log, 2) < 0)
            _exit(126);
        // An ignored signal stays ignored across execv(), so the setting made in SetUp() is undone
        // for the server.
        signal(SIGPIPE, SIG_DFL);
        for (const char *name : {"ACCESSLIST_DEBUG", "VARNMAP_DEBUG", "RELAYED_IP", "VARN_TAILOR"})
            unsetenv(name);
        std::vector<char *> argv{const_cast<char *>(binary.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    EXPECT_GT(pid_, 0) << "fork: " << strerror(errno);
    // The parent's copy of fd stays open. Until the caller closes it, the other end of the pair
    // gets no end of file, even after the server exits.
    return pid_ > 0;
}

int PolicyProcessTest::stop() {
    if (pid_ <= 0) {
        ADD_FAILURE() << "no server to stop";
        return -1;
    }
    kill(pid_, SIGTERM);
    return wait_exit("SIGTERM");
}

int PolicyProcessTest::wait_exit(const char *what) {
    if (pid_ <= 0) {
        ADD_FAILURE() << "no server to wait for after " << what;
        return -1;
    }
    int status = 0;
    int64_t began = now_ms();
    for (int64_t end = began + deadline_ms; now_ms() < end; usleep(2000)) {
        // Polling every 2 ms makes the recorded time slightly longer than the real one. On a
        // timeout pid_ is kept, so TearDown() still kills the server.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_ms_ = now_ms() - began;
            std::printf("exit %lld ms after %s\n", static_cast<long long>(exit_ms_), what);
            // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    ADD_FAILURE() << "the server did not exit within " << deadline_ms << " ms of " << what;
    return -1;
}

int PolicyProcessTest::connect_once() const {
    return connect_unix(socket_);
}

int PolicyProcessTest::connect_or_fail() const {
    int fd = connect_once();
    // EXPECT does not end the test, so the caller may still get -1 and has to cope with it.
    EXPECT_GE(fd, 0) << "connect " << socket_ << ": " << strerror(errno);
    return fd;
}

std::string PolicyProcessTest::ask(const std::string &bytes, int64_t timeout_ms) const {
    int fd = connect_once();
    // No failure is recorded here: the outcome comes back as text, for the test to compare with
    // the answer it wants.
    if (fd < 0)
        return "(no connection)";
    send_all(fd, bytes);
    std::string got = read_answer(fd, timeout_ms);
    close(fd);
    return got;
}

std::vector<std::string> PolicyProcessTest::events() const {
    std::vector<std::string> out;
    for (const std::string &l : support::read_lines(dir_.file("event.log"))) {
        // Only the first "] " counts: "x [7] event<6>: y" becomes "event<6>: y", and a line
        // without one is kept whole.
        size_t at = l.find("] ");
        out.push_back(at == std::string::npos ? l : l.substr(at + 2));
    }
    return out;
}

std::vector<std::string> PolicyProcessTest::await_events(const std::string &prefix,
                                                         const std::string &suffix, bool whole,
                                                         size_t n, int64_t timeout_ms) const {
    std::vector<std::string> seen;
    for (int64_t end = now_ms() + timeout_ms; now_ms() < end; usleep(5000)) {
        // Each round reads the log from its start, so earlier matches are dropped lest they count
        // twice.
        seen.clear();
        for (const std::string &e : events()) {
            // The length test stops prefix and suffix from sharing characters ("ab" and "bc" do
            // not match "abc") and keeps the subtraction below from wrapping.
            bool ends = e.size() >= prefix.size() + suffix.size() && e.rfind(prefix, 0) == 0 &&
                        e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0;
            if (ends && (!whole || e.size() == prefix.size()))
                seen.push_back(e);
        }
        // The wrappers take an empty result for a timeout, so n has to be at least 1.
        if (seen.size() >= n)
            return seen;
    }
    std::string log;
    // The log is read afresh for the message and may show lines that arrived after the last count.
    for (const std::string &e : events())
        log += "\n  " + e;
    ADD_FAILURE() << "wanted " << n << (whole ? " whole" : "") << " event line(s) \"" << prefix
                  << (whole ? "" : "...") << suffix << "\" within " << timeout_ms << " ms; got "
                  << seen.size() << ", in an event log of:" << (log.empty() ? " (none)" : log);
    // Matches short of n are not returned, so a partial result cannot pass for success.
    return {};
}

bool PolicyProcessTest::wait_event(const std::string &line, int64_t timeout_ms) const {
    return !await_events(line, "", true, 1, timeout_ms).empty();
}

bool PolicyProcessTest::wait_events(const std::string &prefix, size_t n, const std::string &suffix,
                                    int64_t timeout_ms) const {
    return !await_events(prefix, suffix, false, n, timeout_ms).empty();
}

std::string PolicyProcessTest::wait_event_starting(const std::string &prefix,
                                                   int64_t timeout_ms) const {
    std::vector<std::string> seen = await_events(prefix, "", false, 1, timeout_ms);
    return seen.empty() ? "" : seen.front();
}

} // namespace policy_test
