// `varnmap policy` as Postfix meets it: the built command serving a unix
// socket in a temporary directory, or standard input, with lists, rules and
// an event log of its own.  Conversations are real sockets; waits are
// bounded by deadlines and ordered by the server's own log lines, never by
// sleeping and hoping.
#include "policy_fixture.h"
#include "throttle_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string rules_text =
    "# test rules\n"
    "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=blocked -> REJECT "
    "5.7.1 Listed client\n"
    "list sender vnmap_is_in_cilist VARN_TABLE:senders.txt name=senders -> DEFER_IF_PERMIT 4.7.1 "
    "Sender on hold\n"
    // A hold of 8 s for a client seen in the second before (P=0: one-second
    // samples, 3600 / R = 8 s a connection): long enough for a loaded
    // machine to answer another client meanwhile.
    "throttle client_address vnthrottle_private P=0;S=0;R=450 name=slow state=any\n";

using policy_test::connect_tcp;
using policy_test::now_ms;
using policy_test::read_answer;
using policy_test::readable_now;
using policy_test::request;
using policy_test::send_all;

class PolicyServerTest : public policy_test::PolicyProcessTest {
  protected:
    PolicyServerTest()
        : PolicyProcessTest(
              "varnmap-policy",
              {{"blocked.txt", "10.1.2.3\n198.51.100\n"}, {"senders.txt", "Spammer@Example.com\n"}},
              rules_text) {}

    // Asks once for `client` on a connection of its own, then waits for the
    // next second, in which the rules' throttle holds that client.
    void prime_hold(const std::string &client) {
        int fd = connect_or_fail();
        send_all(fd, request(client));
        EXPECT_EQ(read_answer(fd), "action=DUNNO\n\n");
        close(fd);
        next_second();
    }

    static void next_second() {
        time_t first = time(nullptr);
        while (time(nullptr) == first)
            usleep(10000);
    }
};

// A hold of 100 s for a client seen in the second before (3600 / R), longer
// than any bound of these tests, so that only a cut ends it in time.
const std::string long_hold_rules =
    "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=blocked -> REJECT "
    "5.7.1 Listed client\n"
    "throttle client_address vnthrottle_private P=0;S=0;R=36 name=long state=any\n";

const std::string deferral =
    "action=DEFER_IF_PERMIT 4.7.1 Too many connections, try again later\n\n";

// Rules whose answer to a listed client is some 3 KB, so that a client that
// does not read fills the socket's buffers with a few hundred answers.
const std::string big_answer_rules =
    "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=blocked -> REJECT "
    "5.7.1 " +
    std::string(3000, 'x') + "\n";

TEST_F(PolicyServerTest, ManyRequestsOnOneConnectionInAnyOrder) {
    ASSERT_TRUE(start());
    int fd = connect_or_fail();
    struct Case {
        const char *label;
        std::string request, answer;
    };
    const std::vector<Case> cases = {
        {"listed client", request("10.1.2.3"), "action=REJECT 5.7.1 Listed client\n\n"},
        {"listed by prefix", request("198.51.100.7"), "action=REJECT 5.7.1 Listed client\n\n"},
        {"sender ignoring case", request("192.0.2.1", "SPAMMER@example.COM"),
         "action=DEFER_IF_PERMIT 4.7.1 Sender on hold\n\n"},
        {"unlisted", request("192.0.2.2"), "action=DUNNO\n\n"},
        {"attributes in another order, CR LF",
         "client_address=10.1.2.3\r\nsender=x@y\r\nprotocol_state=RCPT\r\nrequest="
         "smtpd_access_policy\r\n\r\n",
         "action=REJECT 5.7.1 Listed client\n\n"},
        {"other state: only the any-state throttle", request("10.1.2.3", "a@b", "MAIL"),
         "action=DUNNO\n\n"},
        {"no request type", "client_address=10.1.2.3\nprotocol_state=RCPT\n\n", "action=DUNNO\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        send_all(fd, c.request);
        EXPECT_EQ(read_answer(fd), c.answer);
    }
    // Two requests in one write are answered in order.
    send_all(fd, request("10.1.2.3") + request("192.0.2.3"));
    EXPECT_EQ(read_answer(fd), "action=REJECT 5.7.1 Listed client\n\n");
    EXPECT_EQ(read_answer(fd), "action=DUNNO\n\n");
    close(fd);
    EXPECT_EQ(stop(), 0);
    std::vector<std::string> ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[1], "event<6>: policy: client=10.1.2.3 sender=<a@example.org> "
                     "recipient=<r@example.net> state=RCPT rule=blocked action=REJECT 5.7.1 "
                     "Listed client");
    EXPECT_NE(std::find(ev.begin(), ev.end(),
                        "event<4>: policy: answering DUNNO to a request of type (none)"),
              ev.end());
}

TEST_F(PolicyServerTest, MalformedRequestsDropOnlyTheirConnection) {
    ASSERT_TRUE(start());
    struct Case {
        const char *label;
        std::string bytes, event;
    };
    const std::vector<Case> cases = {
        {"no '='", "request=smtpd_access_policy\nhello\n\n",
         "event<4>: policy: dropping a connection: line without '='"},
        {"binary bytes", std::string("request=smtpd\0access\n\n", 22),
         "event<4>: policy: dropping a connection: control byte 0 in a line"},
        {"line over 64 KiB", "sender=" + std::string(70000, 'x'),
         "event<4>: policy: dropping a connection: line longer than 65536 bytes"},
        {"request over 1 MiB",
         [] {
             std::string s;
             while (s.size() <= (1u << 20))
                 s += "x=" + std::string(4000, 'y') + "\n";
             return s;
         }(),
         "event<4>: policy: dropping a connection: request longer than 1048576 bytes"},
        {"closed mid-request", "request=smtpd_access_policy\nclient_address=10.1.2.3\n",
         "event<4>: policy: connection closed in the middle of a request"},
    };
    int good = connect_or_fail(); // a neighbour that must go on being served
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int fd = connect_or_fail();
        send_all(fd, c.bytes);
        if (std::string(c.label) == "closed mid-request")
            shutdown(fd, SHUT_WR);
        EXPECT_EQ(read_answer(fd), "(closed)");
        close(fd);
        EXPECT_TRUE(wait_event(c.event));
        send_all(good, request("10.1.2.3"));
        EXPECT_EQ(read_answer(good), "action=REJECT 5.7.1 Listed client\n\n");
    }
    close(good);
    EXPECT_EQ(stop(), 0);
}

TEST_F(PolicyServerTest, HeldClientDoesNotDelayAnother) {
    ASSERT_TRUE(start());
    int held = connect_or_fail();
    send_all(held, request("192.0.2.50"));
    ASSERT_EQ(read_answer(held), "action=DUNNO\n\n");
    // The next second begins a new sample, in which this client is held.
    next_second();
    send_all(held, request("192.0.2.50"));
    ASSERT_TRUE(wait_event("event<6>: throttle(192.0.2.50): Holding connection for 8 second(s)"));
    int other = connect_or_fail();
    send_all(other, request("10.1.2.3"));
    EXPECT_EQ(read_answer(other), "action=REJECT 5.7.1 Listed client\n\n");
    EXPECT_FALSE(readable_now(held)) << "the held client was answered before the other one";
    close(other);
    // SIGTERM during the hold cuts it short: the held request is answered
    // the throttle's action at once, then the server ends.
    kill(pid_, SIGTERM);
    EXPECT_EQ(read_answer(held), deferral);
    EXPECT_EQ(read_answer(held), "(closed)");
    close(held);
    EXPECT_EQ(wait_exit("SIGTERM during a hold"), 0);
    EXPECT_TRUE(wait_events("event<6>: policy: rule slow: hold cut after ", 1,
                            " s: the server is stopping"));
    std::vector<std::string> ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().rfind("event<6>: policy: stopped after 3 requests; CPU ", 0), 0u)
        << ev.back();
}

// Postfix gives up on a held request after its time-out and opens a new
// connection for the client's next session: held requests used to sleep out
// their whole hold, each keeping a --max-connections slot, until the server
// answered no one.  Now a hold ends when its client closes or half-closes
// the connection, held conversations leave room for others, and the stop
// does not wait for holds.
TEST_F(PolicyServerTest, HeldRequestsOutlivingTheirClientsStarveTheServer) {
    support::write_file(rules_, long_hold_rules);
    ASSERT_TRUE(start({"--max-connections", "2"}));
    prime_hold("192.0.2.60");
    std::vector<int> held;
    for (int i = 0; i < 4; i++) {
        held.push_back(connect_or_fail());
        send_all(held.back(), request("192.0.2.60"));
        ASSERT_TRUE(wait_events(
            "event<6>: throttle(192.0.2.60): Holding connection for 100 second(s)", held.size()));
    }
    // Twice --max-connections are held; another client is answered at once.
    int64_t asked = now_ms();
    int other = connect_or_fail();
    send_all(other, request("10.1.2.3"));
    EXPECT_EQ(read_answer(other), "action=REJECT 5.7.1 Listed client\n\n");
    std::printf("unrelated client answered in %lld ms while 4 held\n",
                static_cast<long long>(now_ms() - asked));
    close(other);
    // Two clients give up and close: their holds end.
    close(held[0]);
    close(held[1]);
    EXPECT_TRUE(
        wait_events("event<4>: policy: rule long: hold cut after ", 2, " s: the client has gone"));
    // One half-closes: it is answered the throttle's action at once.
    shutdown(held[2], SHUT_WR);
    EXPECT_EQ(read_answer(held[2]), deferral);
    EXPECT_EQ(read_answer(held[2]), "(closed)");
    close(held[2]);
    // The stop cuts the last hold short.
    kill(pid_, SIGTERM);
    EXPECT_EQ(read_answer(held[3]), deferral);
    close(held[3]);
    EXPECT_EQ(wait_exit("SIGTERM with a held request"), 0);
}

// A hold never outlasts --max-hold: the request is answered the rule's
// action then, and the conversation goes on.
TEST_F(PolicyServerTest, HoldEndsAtMaxHold) {
    support::write_file(rules_, long_hold_rules);
    ASSERT_TRUE(start({"--max-hold", "1"}));
    prime_hold("192.0.2.61");
    int fd = connect_or_fail();
    send_all(fd, request("192.0.2.61"));
    EXPECT_EQ(read_answer(fd), deferral);
    EXPECT_TRUE(
        wait_events("event<6>: policy: rule long: hold cut after ", 1, " s: --max-hold reached"));
    EXPECT_TRUE(wait_event("event<6>: policy: client=192.0.2.61 sender=<a@example.org> "
                           "recipient=<r@example.net> state=RCPT rule=long action=DEFER_IF_PERMIT "
                           "4.7.1 Too many connections, try again later"));
    send_all(fd, request("10.1.2.3"));
    EXPECT_EQ(read_answer(fd), "action=REJECT 5.7.1 Listed client\n\n");
    close(fd);
    EXPECT_EQ(stop(), 0);
}

TEST_F(PolicyServerTest, IdleConnectionIsClosed) {
    ASSERT_TRUE(start({"--idle-timeout", "2"}));
    int fd = connect_or_fail();
    send_all(fd, request("192.0.2.9"));
    EXPECT_EQ(read_answer(fd), "action=DUNNO\n\n");
    EXPECT_EQ(read_answer(fd), "(closed)");
    close(fd);
    EXPECT_EQ(stop(), 0);
}

// A request dripped a line at a time is dropped once the idle timeout has
// passed since its first byte, however lively the drip.
TEST_F(PolicyServerTest, DrippedRequestIsDropped) {
    ASSERT_TRUE(start({"--idle-timeout", "2"}));
    int fd = connect_or_fail();
    send_all(fd, request("192.0.2.9"));
    EXPECT_EQ(read_answer(fd), "action=DUNNO\n\n");
    send_all(fd, "request=smtpd_access_policy\n");
    bool closed = false;
    for (int64_t end = now_ms() + 30000; !closed && now_ms() < end;) {
        usleep(100000);
        send_all(fd, "x=1\n");
        char c;
        closed = readable_now(fd) && read(fd, &c, 1) == 0;
    }
    EXPECT_TRUE(closed);
    close(fd);
    EXPECT_TRUE(wait_event("event<4>: policy: dropping a connection: request not whole after 2 s"));
    EXPECT_EQ(stop(), 0);
}

// Connections that sent nothing (or no whole request) used to keep their
// slots for the whole idle time-out, so --max-connections of them shut
// Postfix out for 330 s at a time.  A first request must now be whole
// within --first-request-timeout.
TEST_F(PolicyServerTest, ConnectionsThatNeverSendShutOthersOut) {
    ASSERT_TRUE(start({"--max-connections", "4", "--first-request-timeout", "1"}));
    std::vector<int> idle;
    for (int i = 0; i < 4; i++) {
        idle.push_back(connect_or_fail());
        if (i % 2 == 1)
            send_all(idle.back(), "request=smtpd_access_policy\n"); // never whole
    }
    EXPECT_TRUE(wait_event("event<4>: policy: 4 connections at once; more wait to be accepted"));
    int64_t asked = now_ms();
    int fd = connect_or_fail();
    send_all(fd, request("10.1.2.3"));
    EXPECT_EQ(read_answer(fd), "action=REJECT 5.7.1 Listed client\n\n");
    std::printf("answered in %lld ms behind 4 silent connections\n",
                static_cast<long long>(now_ms() - asked));
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read_answer(idle[static_cast<size_t>(i)]), "(closed)");
        close(idle[static_cast<size_t>(i)]);
    }
    EXPECT_TRUE(
        wait_events("event<4>: policy: dropping a connection: no whole request within 1 s", 4));
    // Past its first request, a connection has the idle time-out.
    send_all(fd, request("192.0.2.9"));
    EXPECT_EQ(read_answer(fd, 1500), "action=DUNNO\n\n");
    close(fd);
    EXPECT_EQ(stop(), 0);
}

// A client that reads its answers a little at a time used to restart the
// write's time-out with each bit of progress, and so held off SIGTERM for
// as long as it kept reading.  The drain after the stop now has a total
// deadline (--drain-timeout, 5 s by default).
TEST_F(PolicyServerTest, SlowReaderHoldsOffTheStop) {
    support::write_file(rules_, big_answer_rules);
    ASSERT_TRUE(start());
    int fd = connect_or_fail();
    std::string many;
    for (int i = 0; i < 400; i++)
        many += request("10.1.2.3");
    send_all(fd, many);
    ASSERT_TRUE(wait_event("event<6>: policy: client=10.1.2.3 sender=<a@example.org> "
                           "recipient=<r@example.net> state=RCPT rule=blocked action=REJECT "
                           "5.7.1 " +
                           std::string(3000, 'x')));
    // 3,000 bytes every 200 ms: 1.2 MB of answers would take 80 s.
    std::atomic<bool> done{false};
    std::thread reader([fd, &done] {
        char buf[3000];
        while (!done.load()) {
            if (read(fd, buf, sizeof(buf)) <= 0)
                return;
            usleep(200000);
        }
    });
    EXPECT_EQ(stop(), 0);
    done.store(true);
    shutdown(fd, SHUT_RDWR);
    reader.join();
    close(fd);
    EXPECT_LT(exit_ms_, 25000);
    EXPECT_TRUE(wait_event("event<4>: policy: dropping a connection: still answering 5 s after the "
                           "stop"));
}

// Connections that sent whole requests just before SIGTERM, some of them
// still in the listening queue, used to be reset unanswered.
TEST_F(PolicyServerTest, ConnectionsQueuedAtTheStopAreReset) {
    ASSERT_TRUE(start());
    std::string twenty;
    for (int i = 0; i < 20; i++)
        twenty += request("10.1.2.3");
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) {
        fds.push_back(connect_or_fail());
        send_all(fds.back(), twenty);
    }
    kill(pid_, SIGTERM);
    size_t answers = 0;
    for (int fd : fds) {
        std::string got;
        for (;;) {
            std::string a = read_answer(fd);
            if (a != "action=REJECT 5.7.1 Listed client\n\n")
                break;
            answers++;
        }
        close(fd);
    }
    std::printf("%zu of 2000 answered\n", answers);
    EXPECT_EQ(answers, 2000u);
    EXPECT_EQ(wait_exit("SIGTERM"), 0);
}

TEST_F(PolicyServerTest, HangupRereadsTheRules) {
    ASSERT_TRUE(start());
    int fd = connect_or_fail();
    send_all(fd, request("203.0.113.5"));
    EXPECT_EQ(read_answer(fd), "action=DUNNO\n\n");
    // A bad file leaves the rules in use.
    support::write_file(rules_, "list client_address nosuch x -> OK\n");
    kill(pid_, SIGHUP);
    EXPECT_TRUE(wait_event("event<4>: policy: keeping the rules in use: rules file " + rules_ +
                           " line 1: unknown list routine nosuch"));
    send_all(fd, request("10.1.2.3"));
    EXPECT_EQ(read_answer(fd), "action=REJECT 5.7.1 Listed client\n\n");
    support::write_file(rules_, "list client_address vnmap_is_in_list_of_ip VARN_TABLE:b2.txt "
                                "state=any -> 554 5.7.1 Now listed\n"
                                "list sender vnmap_is_in_list VARN_TABLE:none.txt -> OK\n");
    dir_.write("b2.txt", "203.0.113\n");
    // Rules and lists change together: a list missing keeps the old set.
    kill(pid_, SIGHUP);
    EXPECT_TRUE(wait_event("event<4>: policy: keeping the rules in use: rule line2: list " +
                           dir_.slash() + "none.txt: No such file or directory"));
    send_all(fd, request("10.1.2.3"));
    EXPECT_EQ(read_answer(fd), "action=REJECT 5.7.1 Listed client\n\n");
    dir_.write("none.txt", "");
    kill(pid_, SIGHUP);
    EXPECT_TRUE(wait_event("event<6>: policy: reloaded " + rules_ + " (2 rules)"));
    send_all(fd, request("203.0.113.5"));
    EXPECT_EQ(read_answer(fd), "action=554 5.7.1 Now listed\n\n");
    close(fd);
    EXPECT_EQ(stop(), 0);
}

// A list file replaced by rename answers from its new copy within
// --list-reload, on the same connection, with no signal and no restart.
TEST_F(PolicyServerTest, ListReplacedByRenameAnswersOnTheSameConnection) {
    ASSERT_TRUE(start({"--list-reload", "1"}));
    int fd = connect_or_fail();
    send_all(fd, request("10.1.2.3"));
    EXPECT_EQ(read_answer(fd), "action=REJECT 5.7.1 Listed client\n\n");
    send_all(fd, request("203.0.113.5"));
    EXPECT_EQ(read_answer(fd), "action=DUNNO\n\n");
    dir_.write("blocked.txt.new", "10.1.2.3\n203.0.113.5\n");
    ASSERT_EQ(rename(dir_.file("blocked.txt.new").c_str(), dir_.file("blocked.txt").c_str()), 0);
    // Past the interval, and past the second after the last request, in
    // which the rules' throttle would hold this client.
    usleep(2500000);
    send_all(fd, request("203.0.113.5"));
    EXPECT_EQ(read_answer(fd), "action=REJECT 5.7.1 Listed client\n\n");
    EXPECT_TRUE(wait_events("event<6>: accesslist: reloaded list " + dir_.file("blocked.txt") +
                                ": 2 entries from 21 bytes in ",
                            1, " ms, 2 entries before"));
    close(fd);
    EXPECT_EQ(stop(), 0);
}

// Port 0 takes a free loopback port, which the start line names.
TEST_F(PolicyServerTest, LoopbackPortNamedInTheStartLine) {
    ASSERT_TRUE(start_on("inet:127.0.0.1:0"));
    std::string prefix = "event<6>: policy: serving " + rules_ + " (3 rules) on inet:127.0.0.1:";
    int port = 0;
    for (int64_t end = now_ms() + 30000; port == 0 && now_ms() < end; usleep(5000)) {
        for (const std::string &e : events())
            if (e.rfind(prefix, 0) == 0)
                port = std::stoi(e.substr(prefix.size()));
    }
    ASSERT_GT(port, 0) << "no start line";
    int fd = connect_tcp(port);
    send_all(fd, request("10.1.2.3"));
    EXPECT_EQ(read_answer(fd), "action=REJECT 5.7.1 Listed client\n\n");
    close(fd);
    EXPECT_EQ(stop(), 0);
}

TEST_F(PolicyServerTest, ServerOptionsRefused) {
    std::string live = dir_.write("plain-file", "x");
    std::string sock = "unix:" + dir_.file("s");
    struct Case {
        const char *label;
        std::vector<std::string> options;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not loopback",
         {"--listen", "inet:0.0.0.0:10040"},
         "varnmap: --listen inet: only a loopback address is served (127.0.0.0/8 or [::1]), not "
         "0.0.0.0\n"},
        {"no port",
         {"--listen", "inet:127.0.0.1:"},
         "varnmap: --listen inet:HOST:PORT needs a PORT of 0 to 65535, not \n"},
        {"port too big",
         {"--listen", "inet:127.0.0.1:65536"},
         "varnmap: --listen inet:HOST:PORT needs a PORT of 0 to 65535, not 65536\n"},
        {"other scheme",
         {"--listen", "tcp:127.0.0.1:1"},
         "varnmap: --listen takes unix:PATH or inet:HOST:PORT, not tcp:127.0.0.1:1\n"},
        {"a file in the way",
         {"--listen", "unix:" + live},
         "varnmap: cannot listen on " + live + ": not a socket\n"},
        {"idle timeout too long",
         {"--listen", sock, "--idle-timeout", "2147484"},
         "varnmap: policy: --idle-timeout must be 1 to 2147483 seconds\n"},
        {"no first request time",
         {"--listen", sock, "--first-request-timeout", "0"},
         "varnmap: policy: --first-request-timeout must be 1 to 2147483 seconds\n"},
        {"no hold allowed",
         {"--listen", sock, "--max-hold", "0"},
         "varnmap: policy: --max-hold must be 1 to 2147483 seconds\n"},
        {"drain too long",
         {"--listen", sock, "--drain-timeout", "2147484"},
         "varnmap: policy: --drain-timeout must be 1 to 2147483 seconds\n"},
        {"no connection allowed",
         {"--listen", sock, "--max-connections", "0"},
         "varnmap: policy: --max-connections must be at least 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"--tailor", tailor_, "policy"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(rules_);
        support::Outcome r = support::run_varnmap(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
    }
    EXPECT_EQ(support::read_file(live), "x");
}

// Over the limit, a connection waits to be accepted until one ends.
TEST_F(PolicyServerTest, ConnectionsOverTheLimitWait) {
    ASSERT_TRUE(start({"--max-connections", "1"}));
    int first = connect_or_fail();
    send_all(first, request("10.1.2.3"));
    EXPECT_EQ(read_answer(first), "action=REJECT 5.7.1 Listed client\n\n");
    int second = connect_or_fail(); // queued by the kernel, not yet accepted
    send_all(second, request("10.1.2.3"));
    EXPECT_TRUE(wait_event("event<4>: policy: 1 connections at once; more wait to be accepted"));
    EXPECT_FALSE(readable_now(second));
    close(first);
    EXPECT_EQ(read_answer(second), "action=REJECT 5.7.1 Listed client\n\n");
    close(second);
    EXPECT_EQ(stop(), 0);
}

// As Postfix's spawn service runs it: one conversation on standard input
// and output, ended by the client.
TEST_F(PolicyServerTest, StandardInputConversation) {
    support::Command c;
    c.args = {"--tailor", tailor_, "policy", rules_};
    c.input = request("10.1.2.3") + request("192.0.2.77");
    support::Outcome r = support::run_varnmap(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "action=REJECT 5.7.1 Listed client\n\naction=DUNNO\n\n");
    EXPECT_EQ(r.err, "");
}

// A rule's prefix6=64 counts two addresses of one /64 as one client: the
// second is deferred, an address of another /64 is not.
TEST_F(PolicyServerTest, Ipv6ClientsOfOnePrefixAreThrottledTogether) {
    // Samples of 4096 s (P=12) with B=1: the second connection of a sample
    // is rejected.
    std::string rules = dir_.write(
        "prefix", "throttle client_address vnthrottle_private P=12;B=1 prefix6=64 name=v6\n");
    support::Command c;
    c.args = {"--tailor", tailor_, "policy", rules};
    c.input = request("2001:db8:1:2::5") + request("2001:DB8:1:2:aaaa::6") +
              request("2001:db8:1:3::5") + request("10.0.0.1");
    support::Outcome r = support::run_varnmap(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "action=DUNNO\n\n" + deferral + "action=DUNNO\n\naction=DUNNO\n\n");
}

// As spawn runs it, a peer that stops reading used to block the process in
// write() for ever: neither SIGTERM nor --idle-timeout was looked at.
TEST_F(PolicyServerTest, SpawnedServerBlocksInWriteWhenThePeerStopsReading) {
    support::write_file(rules_, big_answer_rules);
    struct Case {
        const char *label;
        std::vector<std::string> options;
        bool term;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"SIGTERM",
         {},
         true,
         "event<4>: policy: dropping a connection: still answering 5 s after the stop"},
        {"idle time-out",
         {"--idle-timeout", "2"},
         false,
         "event<4>: policy: dropping a connection: answer not taken within 2 s"},
    };
    std::string many;
    for (int i = 0; i < 400; i++)
        many += request("10.1.2.3");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_TRUE(start_spawned(sv[1], c.options));
        close(sv[1]);
        send_all(sv[0], many);
        ASSERT_TRUE(wait_event("event<6>: policy: client=10.1.2.3 sender=<a@example.org> "
                               "recipient=<r@example.net> state=RCPT rule=blocked action=REJECT "
                               "5.7.1 " +
                               std::string(3000, 'x')));
        if (c.term)
            kill(pid_, SIGTERM);
        EXPECT_EQ(wait_exit(c.label), 0);
        EXPECT_TRUE(wait_event(c.event));
        close(sv[0]);
    }
}

// Spawned, a held request outlived its client as well: the process slept
// out the whole hold after Postfix had given up and closed.
TEST_F(PolicyServerTest, SpawnedHoldOutlivesItsClient) {
    support::write_file(rules_, long_hold_rules);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_TRUE(start_spawned(sv[1]));
    close(sv[1]);
    send_all(sv[0], request("192.0.2.62"));
    EXPECT_EQ(read_answer(sv[0]), "action=DUNNO\n\n");
    next_second();
    send_all(sv[0], request("192.0.2.62"));
    ASSERT_TRUE(wait_event("event<6>: throttle(192.0.2.62): Holding connection for 100 second(s)"));
    close(sv[0]);
    EXPECT_EQ(wait_exit("the client closed during a hold"), 0);
    EXPECT_TRUE(
        wait_events("event<4>: policy: rule long: hold cut after ", 1, " s: the client has gone"));
}

// --check tells the holds that can reach Postfix's time-out, and passes.
TEST_F(PolicyServerTest, CheckWarnsOfHoldsPastPostfixsTimeout) {
    std::string holds = dir_.write("holds", "throttle client_address vnthrottle P=7;R=100;R=0\n"
                                            "throttle client_address vnthrottle P=0;S=0;R=10\n");
    struct Case {
        const char *label;
        std::string cap; // VARN_THROTTLE_MAX_HOLD, or "" for none
        std::vector<std::string> options;
        std::string err;
    };
    const std::string line2 =
        "varnmap: warning: rules file " + holds + " line 2: rule line2 can hold a request up to ";
    const std::vector<Case> cases = {
        {"library's cap, server's default",
         "",
         {},
         line2 + "3600 s (VARN_THROTTLE_MAX_HOLD), past Postfix's smtpd_policy_service_timeout of "
                 "100 s; the server answers the rule's action after --max-hold 60 s\n"},
        {"cap below Postfix's time-out", "99", {}, ""},
        {"a bad cap is the library's default",
         "0",
         {"--max-hold", "30"},
         line2 + "3600 s (VARN_THROTTLE_MAX_HOLD), past Postfix's smtpd_policy_service_timeout of "
                 "100 s; the server answers the rule's action after --max-hold 30 s\n"},
        {"--max-hold past it",
         "100",
         {"--max-hold", "120"},
         "varnmap: warning: --max-hold 120 s is not below Postfix's smtpd_policy_service_timeout "
         "of 100 s: Postfix gives up on a held request first\n" +
             line2 +
             "100 s (VARN_THROTTLE_MAX_HOLD), past Postfix's smtpd_policy_service_timeout of 100 "
             "s; the server answers the rule's action after --max-hold 100 s\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string tailor = dir_.write(
            "tailor-" + c.cap,
            "VARN_TABLE=" + dir_.slash() + "\n" +
                (c.cap.empty() ? std::string() : "VARN_THROTTLE_MAX_HOLD=" + c.cap + "\n"));
        std::vector<std::string> args = {"--tailor", tailor, "policy", "--check"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(holds);
        support::Outcome r = support::run_varnmap(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, holds + ": 2 rules, OK\n");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(PolicyServerTest, CheckAndTest) {
    support::Outcome ok = support::run_varnmap({"--tailor", tailor_, "policy", "--check", rules_});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, rules_ + ": 3 rules, OK\n");
    EXPECT_EQ(ok.err, "varnmap: warning: rules file " + rules_ +
                          " line 4: rule slow can hold a request up to 3600 s "
                          "(VARN_THROTTLE_MAX_HOLD), past Postfix's smtpd_policy_service_timeout "
                          "of 100 s; the server answers the rule's action after --max-hold 60 s\n");

    std::string bad = dir_.write("bad", "# x\nlist sender vnmap_is_in_list VARN_TABLE:none.txt "
                                        "-> OK\n");
    support::Outcome missing =
        support::run_varnmap({"--tailor", tailor_, "policy", "--check", bad});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "varnmap: rules file " + bad + " line 2: list " + dir_.slash() +
                               "none.txt: No such file or directory\n");

    std::string long_name(248 - dir_.slash().size(), 'n');
    support::write_file(bad, "list sender vnmap_is_in_list VARN_TABLE:" + long_name + " -> OK\n");
    support::Outcome too_long =
        support::run_varnmap({"--tailor", tailor_, "policy", "--check", bad});
    EXPECT_EQ(too_long.status, 1);
    EXPECT_EQ(too_long.err, "varnmap: rules file " + bad + " line 1: list " + dir_.slash() +
                                long_name + ": name longer than 247 bytes, which no list holds\n");

    support::write_file(bad, "throttle client_address vnthrottle B10\n");
    support::Outcome syntax = support::run_varnmap({"--tailor", tailor_, "policy", bad});
    EXPECT_EQ(syntax.status, 1);
    EXPECT_EQ(syntax.err, "varnmap: rules file " + bad +
                              " line 1: throttle parameter B10 is not LETTER=INTEGER (P, S, B, L, "
                              "R or C)\n");

    support::Command t;
    t.args = {"--tailor", tailor_, "policy", "--test", rules_};
    t.input = "protocol_state=RCPT\nclient_address=192.0.2.1\nsender=spammer@EXAMPLE.com";
    support::Outcome test = support::run_varnmap(t);
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(test.out, "blocked: list client_address vnmap_is_in_list_of_ip "
                        "VARN_TABLE:blocked.txt: not listed\n"
                        "senders: list sender vnmap_is_in_cilist VARN_TABLE:senders.txt: listed\n"
                        "slow: throttle client_address vnthrottle_private P=0;S=0;R=450: not "
                        "reached\n"
                        "action=DEFER_IF_PERMIT 4.7.1 Sender on hold\n");
}

// --test counted its throttle rules as real requests, so rehearsing a
// request pushed a real client towards its limit.  Now it evaluates a copy
// of the table: nothing is created or counted, and what it reads is the
// real count.
TEST_F(PolicyServerTest, TestCountedThrottlesForReal) {
    char sem[_throttle_sem_name_size], holder[_throttle_holder_name_size];
    std::string ctx = std::to_string(throttle_test::own_context(60000000, sem, holder));
    // Samples of 4096 s with B=1: the second request of a sample is rejected.
    std::string params = "P=12;B=1;C=" + ctx;
    std::string rules =
        dir_.write("rate", "throttle client_address vnthrottle " + params + " name=rate\n");
    support::Command t;
    t.args = {"--tailor", tailor_, "policy", "--test", rules};
    t.input = "protocol_state=RCPT\nclient_address=192.0.2.9\n";
    const std::string head = "rate: throttle client_address vnthrottle " + params + ": ";
    const std::string accepted = head + "accepted\naction=DUNNO\n";
    const std::string rejected =
        head + "rejected\naction=" + deferral.substr(7, deferral.size() - 9) + "\n";
    for (int i = 0; i < 2; i++) {
        support::Outcome r = support::run_varnmap(t);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, accepted) << "rehearsal " << i + 1;
    }
    sem_t *made = sem_open(sem, 0);
    EXPECT_EQ(made, SEM_FAILED) << "a rehearsal made the table's semaphore";
    if (made != SEM_FAILED)
        sem_close(made);

    const std::vector<std::string> call = {"--tailor", tailor_, "call", "vnthrottle",
                                           "192.0.2.9;" + params};
    EXPECT_EQ(support::run_varnmap(call).out, "0\n");
    for (int i = 0; i < 2; i++) {
        support::Outcome r = support::run_varnmap(t);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, rejected) << "rehearsal " << i + 1 << " after one real request";
    }
    EXPECT_EQ(support::run_varnmap(call).out.substr(0, 3), "-1 ");
    sem_unlink(sem);
    shm_unlink(holder);
}

// A shadow rule is evaluated (its throttle counts) and logs "would ACTION";
// a WARN is logged; both leave the answer to the rules after them, and
// every hit is a decision line, with the queue_id Postfix sent.
TEST_F(PolicyServerTest, ShadowAndWarnRulesLogAndTheNextRuleAnswers) {
    std::string rules = dir_.write(
        "shadow",
        "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=try mode=shadow "
        "-> REJECT 5.7.1 Listed client\n"
        "throttle client_address vnthrottle_private P=12;B=1 name=rate mode=shadow state=any\n"
        "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=warn -> WARN "
        "listed\n"
        "list sender vnmap_is_in_cilist VARN_TABLE:senders.txt name=senders -> DEFER_IF_PERMIT "
        "4.7.1 Sender on hold\n");
    support::Command c;
    c.args = {"--tailor", tailor_, "policy", rules};
    c.input = request("10.1.2.3") + "queue_id=4F2AB23\n" +
              request("10.1.2.3", "spammer@example.com") + request("192.0.2.9");
    support::Outcome r = support::run_varnmap(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "action=WARN listed\n\naction=DEFER_IF_PERMIT 4.7.1 Sender on hold\n\n"
                     "action=DUNNO\n\n");
    const std::string first = "event<6>: policy: client=10.1.2.3 sender=<a@example.org> "
                              "recipient=<r@example.net> state=RCPT rule=",
                      second = "event<6>: policy: client=10.1.2.3 sender=<spammer@example.com> "
                               "recipient=<r@example.net> state=RCPT queue_id=4F2AB23 rule=";
    std::vector<std::string> got;
    for (const std::string &e : events())
        if (e.rfind("event<6>: policy: client=", 0) == 0)
            got.push_back(e);
    EXPECT_EQ(got, (std::vector<std::string>{
                       first + "try action=would REJECT 5.7.1 Listed client",
                       first + "warn action=WARN listed",
                       second + "try action=would REJECT 5.7.1 Listed client",
                       second + "rate action=would " + deferral.substr(7, deferral.size() - 9),
                       second + "warn action=WARN listed",
                       second + "senders action=DEFER_IF_PERMIT 4.7.1 Sender on hold",
                   }));
}

// --check said OK of a rule on an attribute Postfix never sends, and of
// lists with problems; now both fail it, the lists reported as `varnmap
// check` reports them, each once.
TEST_F(PolicyServerTest, CheckPassedAMisspelledAttributeAndListsWithProblems) {
    dir_.write("unaligned.txt", "10.0.0.5/30\n192.0.2.1\n");
    dir_.write("plain.txt", "a@example.org\na@example.org\n");
    std::string rules =
        dir_.write("mistakes",
                   "list client_adress vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt -> REJECT\n"
                   "list client_address vnmap_is_in_list_of_ip VARN_TABLE:unaligned.txt -> REJECT\n"
                   "list sender vnmap_is_in_list VARN_TABLE:plain.txt -> REJECT\n"
                   "list client_address vnmap_is_in_list_of_ip VARN_TABLE:unaligned.txt state=MAIL "
                   "-> REJECT\n");
    support::Outcome r = support::run_varnmap({"--tailor", tailor_, "policy", "--check", rules});
    support::Outcome address = support::run_varnmap(
        {"--tailor", tailor_, "check", "--address", "VARN_TABLE:unaligned.txt"});
    support::Outcome plain =
        support::run_varnmap({"--tailor", tailor_, "check", "VARN_TABLE:plain.txt"});
    EXPECT_EQ(address.status, 1);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, address.out + plain.out);
    const std::string where = "varnmap: rules file " + rules + " line ";
    EXPECT_EQ(r.err, where +
                         "1: attribute client_adress is never sent by Postfix (did you mean "
                         "client_address?)\n" +
                         where + "2: list " + dir_.slash() +
                         "unaligned.txt has 1 problem (varnmap check --address)\n" + where +
                         "3: list " + dir_.slash() + "plain.txt has 1 problem (varnmap check)\n");
}

// A rule after a catch-all (here a list of every protocol name Postfix
// sends) is never asked: a warning, and the check passes.
TEST_F(PolicyServerTest, CheckWarnsOfRulesAfterACatchAll) {
    dir_.write("protocols.txt", "SMTP\nESMTP\n");
    std::string rules = dir_.write(
        "catch", "list protocol_name vnmap_is_in_list VARN_TABLE:protocols.txt name=all -> REJECT\n"
                 "list sender vnmap_is_in_cilist VARN_TABLE:senders.txt name=late -> OK\n"
                 "list sender vnmap_is_in_cilist VARN_TABLE:senders.txt state=MAIL -> OK\n");
    support::Outcome r = support::run_varnmap({"--tailor", tailor_, "policy", "--check", rules});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, rules + ": 3 rules, OK\n");
    EXPECT_EQ(r.err, "varnmap: warning: rules file " + rules +
                         " line 2: rule late can never be reached: rule all (line 1) answers every "
                         "request at its states first\n");
}

// A syslog facility the server refuses at start passed --check.
TEST_F(PolicyServerTest, CheckPassedSyslogOptionsTheServerRefuses) {
    std::string tailor =
        dir_.write("tailor.syslog", support::read_file(tailor_) + "VARN_POLICY_SYSLOG=kern\n");
    support::Outcome r = support::run_varnmap({"--tailor", tailor, "policy", "--check", rules_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "varnmap: VARN_POLICY_SYSLOG: unknown facility kern (mail, daemon, user, "
                     "local0 to local7)\n");
}

// A shadow rule's throttle held its request as a live one does, delaying
// the answer of a rule that answers nothing.  Now its count stands and the
// hold is cut at once: the next rule answers.
TEST_F(PolicyServerTest, ShadowThrottleHoldDelayedTheAnswer) {
    support::write_file(rules_, "throttle client_address vnthrottle_private P=0;S=0;R=36 name=long "
                                "mode=shadow state=any\n"
                                "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt "
                                "name=blocked -> REJECT 5.7.1 Listed client\n");
    ASSERT_TRUE(start());
    prime_hold("192.0.2.62");
    int64_t began = now_ms();
    EXPECT_EQ(ask(request("192.0.2.62")), "action=DUNNO\n\n");
    EXPECT_LT(now_ms() - began, policy_test::prompt_ms);
    // The rule after it still answers.
    EXPECT_EQ(ask(request("10.1.2.3")), "action=REJECT 5.7.1 Listed client\n\n");
    EXPECT_TRUE(wait_events("event<6>: throttle(192.0.2.62): Holding connection for ", 1));
    EXPECT_EQ(stop(), 0);
    for (const std::string &e : events())
        EXPECT_EQ(e.find("rule=long"), std::string::npos) << e;
}

} // namespace
