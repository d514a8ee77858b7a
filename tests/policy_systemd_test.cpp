// `varnmap policy` started as systemd starts it: the listening socket made
// by the test (as a .socket unit's) handed over as descriptor 3 with
// LISTEN_PID and LISTEN_FDS, and the readiness datagram read from a
// NOTIFY_SOCKET of the test's own, by path and by abstract name.  What
// cannot be served (more sockets, a socket that does not listen, a TCP
// socket open to the network, a file) stops the start with one line.
#include "policy_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using policy_test::deadline_ms;
using policy_test::request;

const std::string rules_text =
    "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=blocked -> REJECT "
    "5.7.1 Listed client\n";

class PolicySystemdTest : public policy_test::PolicyProcessTest {
  protected:
    PolicySystemdTest()
        : PolicyProcessTest("varnmap-systemd", {{"blocked.txt", "10.1.2.3\n"}}, rules_text) {}

    // Starts the server with `passed` as descriptors 3, 4, ..., LISTEN_FDS
    // their count and LISTEN_PID its own pid (or `listen_pid`, when set),
    // `notify` as NOTIFY_SOCKET when not empty; standard error to the file
    // "stderr".
    void start_activated(const std::vector<int> &passed, const std::string &notify,
                         const std::vector<std::string> &extra = {},
                         const std::string &listen_pid = "") {
        std::vector<std::string> args = {"--tailor", tailor_, "policy", rules_};
        args.insert(args.end() - 1, extra.begin(), extra.end());
        std::string binary = support::varnmap_binary(), err = dir_.file("stderr");
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0)
            exec_activated(binary, args, passed, notify, listen_pid, err);
        ASSERT_GT(pid_, 0) << "fork: " << strerror(errno);
    }

    [[noreturn]] static void exec_activated(const std::string &binary,
                                            const std::vector<std::string> &args,
                                            const std::vector<int> &passed,
                                            const std::string &notify,
                                            const std::string &listen_pid, const std::string &err) {
        // Out of the way first, so that moving one to 3 + i cannot close
        // another that happens to sit there.
        std::vector<int> high;
        for (int fd : passed)
            high.push_back(fcntl(fd, F_DUPFD, 100));
        for (size_t i = 0; i < high.size(); i++)
            if (high[i] < 0 || dup2(high[i], 3 + static_cast<int>(i)) < 0)
                _exit(126);
        int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDONLY);
        if (log < 0 || null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
            _exit(126);
        signal(SIGPIPE, SIG_DFL);
        for (const char *name : {"ACCESSLIST_DEBUG", "VARNMAP_DEBUG", "RELAYED_IP", "VARN_TAILOR"})
            unsetenv(name);
        setenv("LISTEN_FDS", std::to_string(passed.size()).c_str(), 1);
        setenv("LISTEN_PID",
               listen_pid.empty() ? std::to_string(getpid()).c_str() : listen_pid.c_str(), 1);
        if (!notify.empty())
            setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        std::vector<char *> argv{const_cast<char *>(binary.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }

    // A listening unix socket at `path`, kept in fds_.
    int listening_unix(const std::string &path) {
        int fd = policy_test::bound_socket(path, SOCK_STREAM);
        EXPECT_EQ(listen(fd, 16), 0) << strerror(errno);
        fds_.push_back(fd);
        return fd;
    }

    // A datagram socket at `address` (a path, or '@' and an abstract
    // name), kept in fds_.
    int notify_socket(const std::string &address) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        memcpy(sa.sun_path, address.data(), address.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        if (address[0] == '@')
            sa.sun_path[0] = '\0';
        else
            len++;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), len), 0)
            << address << ": " << strerror(errno);
        fds_.push_back(fd);
        return fd;
    }

    // The first datagram on `fd`, or what happened instead.
    static std::string datagram(int fd) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline_ms)) != 1)
            return "(no datagram in time)";
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n < 0 ? std::string("(recv failed)") : std::string(buf, static_cast<size_t>(n));
    }

    int port_ = 0; // the port of the TCP socket passed
};

TEST_F(PolicySystemdTest, PassedSocketIsServedAndReadinessTold) {
    const struct {
        const char *label;
        std::string notify;               // NOTIFY_SOCKET
        std::vector<std::string> options; // before the rules file
    } cases[] = {
        {"notify by path", dir_.file("notify"), {}},
        {"notify by abstract name", "@varnmap-test-notify-" + std::to_string(getpid()), {}},
        {"the passed socket wins over --listen",
         dir_.file("notify2"),
         {"--listen", "unix:" + dir_.file("unused.sock")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir_.file("activated.sock");
        int listener = listening_unix(path);
        int notify = notify_socket(c.notify);
        start_activated({listener}, c.notify, c.options);
        EXPECT_EQ(datagram(notify), "READY=1");
        ASSERT_TRUE(
            wait_event("event<6>: policy: serving " + rules_ + " (1 rules) on unix:" + path));
        int fd = policy_test::connect_unix(path);
        ASSERT_GE(fd, 0) << strerror(errno);
        policy_test::send_all(fd, request("10.1.2.3"));
        EXPECT_EQ(policy_test::read_answer(fd), "action=REJECT 5.7.1 Listed client\n\n");
        close(fd);
        EXPECT_EQ(stop(), 0) << support::read_file(dir_.file("stderr"));
        // The socket is systemd's: its file stays, and --listen was not bound.
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the passed socket's file was removed";
        EXPECT_NE(lstat(dir_.file("unused.sock").c_str(), &st), 0);
        unlink(path.c_str());
        unlink(c.notify.c_str());
        unlink(dir_.file("event.log").c_str());
    }
}

TEST_F(PolicySystemdTest, SocketMeantForAnotherProcessIsLeftAlone) {
    int listener = listening_unix(dir_.file("activated.sock"));
    start_activated({listener}, "", {"--listen", "unix:" + socket_}, "1");
    ASSERT_TRUE(wait_connectable());
    EXPECT_EQ(ask(request("10.1.2.3")), "action=REJECT 5.7.1 Listed client\n\n");
    EXPECT_TRUE(
        wait_event("event<6>: policy: serving " + rules_ + " (1 rules) on unix:" + socket_));
    EXPECT_EQ(stop(), 0);
}

TEST_F(PolicySystemdTest, PassedSocketsThatCannotBeServedStopTheStart) {
    const struct {
        const char *label;
        std::function<std::vector<int>()> passed;
        std::string line; // standard error, whole
    } cases[] = {
        {"two sockets",
         [this] {
             return std::vector<int>{listening_unix(dir_.file("a.sock")),
                                     listening_unix(dir_.file("b.sock"))};
         },
         "varnmap: policy: systemd passed 2 sockets (LISTEN_FDS); the server takes one\n"},
        {"a socket that does not listen",
         [this] {
             int fd = policy_test::bound_socket(dir_.file("c.sock"), SOCK_STREAM);
             fds_.push_back(fd);
             return std::vector<int>{fd};
         },
         "varnmap: policy: descriptor 3 from systemd is not a listening stream socket\n"},
        {"a file",
         [this] {
             int fd = open(rules_.c_str(), O_RDONLY | O_CLOEXEC);
             fds_.push_back(fd);
             return std::vector<int>{fd};
         },
         "varnmap: policy: descriptor 3 from systemd is not a listening stream socket\n"},
        {"TCP on every address",
         [this] {
             int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in sa = {};
             sa.sin_family = AF_INET;
             sa.sin_addr.s_addr = htonl(INADDR_ANY);
             socklen_t len = sizeof(sa);
             EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), len), 0);
             EXPECT_EQ(listen(fd, 1), 0);
             getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
             fds_.push_back(fd);
             port_ = ntohs(sa.sin_port);
             return std::vector<int>{fd};
         },
         "varnmap: policy: the socket from systemd, inet:0.0.0.0:PORT, is not on a loopback "
         "address (the protocol has no authentication)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        start_activated(c.passed(), "");
        EXPECT_EQ(wait_exit(c.label), 1);
        std::string want = c.line;
        size_t at = want.find("PORT");
        if (at != std::string::npos)
            want.replace(at, 4, std::to_string(port_));
        EXPECT_EQ(support::read_file(dir_.file("stderr")), want);
    }
}

} // namespace
