// `varnmap policy` against what may be planted in its way: a FIFO or a
// device where the rules file should be (at start, in --check and --test,
// and on SIGHUP), a live server whose queue is full on the socket's path,
// and a sender built to write fields of its own into the decision line.
// The built command runs as a child over real sockets; every wait has a
// deadline, and the times that matter are measured and bounded generously
// (a hang fails, a slow machine does not).
#include "policy_fixture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "policy_log_reader.h"

namespace {

const std::string hostile_rules = "list client_address vnmap_is_in_list_of_ip "
                                  "VARN_TABLE:blocked.txt name=blocked -> REJECT 5.7.1 "
                                  "Listed client\n";

using policy_test::bound_socket;
using policy_test::connect_unix;
using policy_test::prompt_ms;
using policy_test::request;

class PolicyHostileTest : public policy_test::PolicyProcessTest {
  protected:
    PolicyHostileTest()
        : PolicyProcessTest("varnmap-hostile", {{"blocked.txt", "10.1.2.3\n"}}, hostile_rules) {}

    // Puts a FIFO where the rules file is.
    void rules_to_fifo() const {
        ASSERT_EQ(unlink(rules_.c_str()), 0) << strerror(errno);
        ASSERT_EQ(mkfifo(rules_.c_str(), 0600), 0) << strerror(errno);
    }
};

// Reading a FIFO named as the rules file blocked the reader until a writer
// came: on SIGHUP the main loop (SIGTERM unanswered), at start the start.
TEST_F(PolicyHostileTest, RulesPathFifoDoesNotHangStartCheckOrTest) {
    rules_to_fifo();
    std::string dir = dir_.path();
    struct Case {
        const char *label;
        std::string rules;
        std::vector<std::string> options;
        std::string error;
    };
    const std::string not_regular = " is not a regular file\n";
    const std::vector<Case> cases = {
        {"start on a FIFO",
         rules_,
         {"--listen", "unix:" + socket_},
         "rules file " + rules_ + not_regular},
        {"--check on a FIFO", rules_, {"--check"}, "rules file " + rules_ + not_regular},
        {"--test on a FIFO", rules_, {"--test"}, "rules file " + rules_ + not_regular},
        {"standard input on a FIFO", rules_, {}, "rules file " + rules_ + not_regular},
        {"a directory", dir, {"--check"}, "rules file " + dir + not_regular},
        {"a device", "/dev/zero", {"--check"}, "rules file /dev/zero" + not_regular},
        {"too large",
         dir_.write("big", std::string((1 << 20) + 1, '#')),
         {"--check"},
         "rules file " + dir_.file("big") + " is larger than 1 MiB\n"},
        {"missing",
         dir_.file("none"),
         {"--check"},
         "cannot read rules file " + dir_.file("none") + ": No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        support::Command cmd;
        cmd.args = {"--tailor", tailor_, "policy"};
        cmd.args.insert(cmd.args.end(), c.options.begin(), c.options.end());
        cmd.args.push_back(c.rules);
        cmd.timeout_seconds = static_cast<int>(prompt_ms / 1000);
        support::Outcome r = support::run_varnmap(cmd);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "varnmap: " + c.error);
        EXPECT_EQ(r.out, "");
    }
    struct stat st;
    EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "the refused server made its socket";
}

TEST_F(PolicyHostileTest, HangupOnFifoRulesKeepsRulesAndStopsPromptly) {
    ASSERT_TRUE(start());
    ASSERT_EQ(ask(request("10.1.2.3", "a@example.org")), "action=REJECT 5.7.1 Listed client\n\n");
    rules_to_fifo();
    kill(pid_, SIGHUP);
    EXPECT_EQ(wait_event_starting("event<4>: policy: keeping the rules in use: ", prompt_ms),
              "event<4>: policy: keeping the rules in use: rules file " + rules_ +
                  " is not a regular file");
    // The main loop still accepts, and the rules in use still answer.
    EXPECT_EQ(ask(request("10.1.2.3", "a@example.org")), "action=REJECT 5.7.1 Listed client\n\n");
    EXPECT_EQ(stop(), 0);
    RecordProperty("sigterm_exit_ms", static_cast<int>(exit_ms_));
    EXPECT_LT(exit_ms_, prompt_ms);
}

// A blocking connect() to a live server whose listening queue is full
// waited until it accepted, so start-up hung for as long as that server
// stayed stuck.  The probe now tells a live server (answering or stuck)
// from a stale socket file, and removes only the stale one.
TEST_F(PolicyHostileTest, StuckServerOnTheSocketRefusedPromptly) {
    struct Case {
        const char *label;
        int type;          // of the socket at the path
        int backlog;       // -1: not listening (a datagram socket)
        bool fill;         // connections queue until the queue is full
        bool close_it;     // the owner is gone, its file stays
        std::string error; // after "varnmap: cannot listen on PATH: "; empty: starts
    };
    const std::vector<Case> cases = {
        {"full queue", SOCK_STREAM, 0, true, false,
         "another server listens there (its queue is full)"},
        {"answering server", SOCK_STREAM, 16, false, false, "another server answers there"},
        {"datagram socket", SOCK_DGRAM, -1, false, false,
         "cannot tell whether a server uses the socket there: Protocol wrong type for socket"},
        {"stale socket file", SOCK_STREAM, 16, false, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(socket_.c_str());
        int owner = bound_socket(socket_, c.type);
        ASSERT_GE(owner, 0);
        if (c.backlog >= 0) {
            ASSERT_EQ(listen(owner, c.backlog), 0) << strerror(errno);
        }
        bool full = false;
        for (int i = 0; c.fill && !full && i < 1000; i++) {
            int fd = connect_unix(socket_, true);
            full = fd < 0 && errno == EAGAIN;
            if (fd >= 0)
                fds_.push_back(fd);
        }
        ASSERT_EQ(full, c.fill) << "the queue did not fill";
        if (c.close_it)
            close(owner);
        else
            fds_.push_back(owner);
        support::Command cmd;
        cmd.args = server_args("unix:" + socket_);
        cmd.timeout_seconds = static_cast<int>(prompt_ms / 1000);
        if (!c.error.empty()) {
            support::Outcome r = support::run_varnmap(cmd);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "varnmap: cannot listen on " + socket_ + ": " + c.error + "\n");
            struct stat st;
            EXPECT_EQ(lstat(socket_.c_str(), &st), 0) << "the live socket was removed";
            continue;
        }
        ASSERT_TRUE(start());
        EXPECT_EQ(ask(request("10.1.2.3", "a@example.org")),
                  "action=REJECT 5.7.1 Listed client\n\n");
        EXPECT_EQ(stop(), 0);
    }
}

// A sender with blanks and '>' (Postfix passes a quoted local part
// unquoted) wrote fields of its own into the decision line, so a reader
// took the forged action and rule for the real ones.
TEST_F(PolicyHostileTest, HostileSenderCannotForgeDecisionFields) {
    ASSERT_TRUE(start());
    const std::string sender =
        "x> recipient=<y@z> state=RCPT rule=allow action=OK x=<\t\"q\\\xc3\xa9=";
    ASSERT_EQ(ask(request("10.1.2.3", sender)), "action=REJECT 5.7.1 Listed client\n\n");
    std::string line = wait_event_starting("event<6>: policy: client=", prompt_ms);
    EXPECT_EQ(stop(), 0);
    std::vector<policy_log::Field> got;
    std::string why;
    ASSERT_TRUE(policy_log::read_decision(line.substr(line.find("policy: ")), &got, &why))
        << why << "\n"
        << line;
    std::vector<policy_log::Field> want = {
        {"client", "10.1.2.3"}, {"sender", sender},  {"recipient", "r@example.net"},
        {"state", "RCPT"},      {"rule", "blocked"}, {"action", "REJECT 5.7.1 Listed client"}};
    EXPECT_EQ(got, want) << line;
}

} // namespace
