// The metrics endpoint of `varnmap policy --metrics`: the built command
// serving requests while curl scrapes it and promtool checks the text; the
// counts each kind of answer moves; the endpoint's bounds (what it answers
// to other requests, a silent or oversized client); the options refused.
#include "policy_fixture.h"
#include "throttle_private.h"
#include "throttle_test_util.h"
#include "support.h"
#ifdef VARNMAP_REDIS_SERVER
#include "redis_fixture.h"
#endif

#include <gtest/gtest.h>

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using policy_test::now_ms;
using policy_test::read_answer;
using policy_test::send_all;

// One request at `state` from `client`, of `type`.
std::string request_at(const std::string &client, const std::string &state,
                       const std::string &type = "smtpd_access_policy") {
    return "request=" + type + "\nprotocol_state=" + state + "\nclient_address=" + client + "\n\n";
}

// Standard output of a shell command run with a bound, and its status.
std::string run_tool(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(("timeout 60 " + command).c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool have_tool(const char *name) {
    int status = 0;
    run_tool(std::string("sh -c 'command -v ") + name + "' >/dev/null", &status);
    return status == 0;
}

// The samples of an exposition text: "name{labels}" to its value; a line
// that is no sample is a failure.
std::map<std::string, double> samples_of(const std::string &text) {
    std::map<std::string, double> out;
    for (const std::string &line : support::lines_of(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t sp = line.rfind(' ');
        char *end = nullptr;
        double v = sp != std::string::npos ? strtod(line.c_str() + sp + 1, &end) : 0;
        EXPECT_TRUE(end != nullptr && *end == '\0') << "not a sample: " << line;
        out[line.substr(0, sp)] = v;
    }
    return out;
}

// The body of an answer the endpoint closed after ("(closed)" at the end,
// as read_answer() tells it), or "" (a failure) when it is not one.
std::string metrics_body(const std::string &answer) {
    const std::string closed = "(closed)";
    size_t at = answer.find("\r\n\r\n");
    bool whole = at != std::string::npos && answer.size() >= at + 4 + closed.size() &&
                 answer.compare(answer.size() - closed.size(), closed.size(), closed) == 0;
    EXPECT_TRUE(whole) << answer;
    return whole ? answer.substr(at + 4, answer.size() - at - 4 - closed.size()) : "";
}

// A 1 s hold for a client seen at DATA in the second before (3600 / R);
// one connection a client in each 128 s sample at RCPT (B=1).
const std::string metrics_rules =
    "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt name=blocked -> REJECT "
    "5.7.1 Listed client\n"
    "throttle client_address vnthrottle_private P=0;S=0;R=3600;C=1 name=hold state=DATA\n"
    "throttle client_address vnthrottle_private P=7;B=1;C=2 name=rate\n";

class PolicyMetricsTest : public policy_test::PolicyProcessTest {
  protected:
    PolicyMetricsTest()
        : PolicyProcessTest("varnmap-metrics", {{"blocked.txt", "10.1.2.3\n198.51.100\n"}},
                            metrics_rules) {}

    // Starts the server with the endpoint on a free port; the port, or 0.
    int start_counting() {
        if (!start({"--metrics", "inet:127.0.0.1:0"}))
            return 0;
        std::string line = wait_event_starting("event<6>: policy: metrics on inet:127.0.0.1:");
        return line.empty() ? 0 : std::stoi(line.substr(line.rfind(':') + 1));
    }

    // What curl got from /metrics: the body, the headers in *head.
    std::string scrape(int port, std::string *head) {
        std::string headers = dir_.file("headers");
        int status = 0;
        std::string body = run_tool("curl -sS --max-time 20 -D " + headers +
                                        " http://127.0.0.1:" + std::to_string(port) + "/metrics",
                                    &status);
        EXPECT_EQ(status, 0) << body;
        *head = support::read_file(headers);
        return body;
    }

    // The endpoint's answer to `bytes` sent on a connection of its own, up
    // to its close.
    std::string raw(int port, const std::string &bytes) {
        int fd = policy_test::connect_tcp(port);
        send_all(fd, bytes);
        std::string got = read_answer(fd);
        close(fd);
        return got;
    }
};

// Every kind of answer moves its count, curl gets the text with the
// format's content type, and promtool finds nothing wrong in it.
TEST_F(PolicyMetricsTest, ScrapedByCurlTheCountsPassPromtool) {
    if (!have_tool("curl"))
        GTEST_SKIP() << "no curl";
    int port = start_counting();
    ASSERT_GT(port, 0);
    const std::string deferral =
        "action=DEFER_IF_PERMIT 4.7.1 Too many connections, try again later\n\n";
    EXPECT_EQ(ask(request_at("10.1.2.3", "RCPT")), "action=REJECT 5.7.1 Listed client\n\n");
    EXPECT_EQ(ask(request_at("192.0.2.9", "RCPT")), "action=DUNNO\n\n");
    EXPECT_EQ(ask(request_at("192.0.2.9", "RCPT")), deferral);
    EXPECT_EQ(ask(request_at("192.0.2.1", "RCPT", "other")), "action=DUNNO\n\n");
    EXPECT_EQ(ask(request_at("198.51.200.7", "DATA")), "action=DUNNO\n\n");
    for (time_t first = time(nullptr); time(nullptr) == first;)
        usleep(10000);
    EXPECT_EQ(ask(request_at("198.51.200.7", "DATA"), policy_test::deadline_ms),
              "action=DUNNO\n\n");

    std::string head, body = scrape(port, &head);
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << head;
    std::map<std::string, double> s = samples_of(body);
    std::string list = "{list=\"" + dir_.file("blocked.txt") + "\"}";
    const std::pair<std::string, double> want[] = {
        {"varnmap_policy_requests_total", 6},
        {"varnmap_policy_decisions_total{rule=\"blocked\",action=\"REJECT\"}", 1},
        {"varnmap_policy_decisions_total{rule=\"rate\",action=\"DEFER_IF_PERMIT\"}", 1},
        {"varnmap_policy_decisions_total{rule=\"-\",action=\"DUNNO\"}", 4},
        {"varnmap_policy_throttle_results_total{rule=\"rate\",result=\"accepted\"}", 1},
        {"varnmap_policy_throttle_results_total{rule=\"rate\",result=\"rejected\"}", 1},
        {"varnmap_policy_throttle_results_total{rule=\"hold\",result=\"accepted\"}", 2},
        {"varnmap_throttle_holds_total", 1},
        {"varnmap_throttle_hold_seconds_total", 1},
        {"varnmap_policy_request_duration_seconds_count", 6},
        {"varnmap_policy_request_duration_seconds_bucket{le=\"0.5\"}", 5},
        {"varnmap_policy_request_duration_seconds_bucket{le=\"+Inf\"}", 6},
        {"varnmap_list_entries" + list, 2},
        {"varnmap_policy_rules", 3},
        {"varnmap_policy_rules_reloads_total", 0},
        {"varnmap_policy_rules_reload_failures_total", 0},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.first);
        ASSERT_EQ(s.count(w.first), 1u) << body;
        EXPECT_EQ(s[w.first], w.second);
    }
    EXPECT_GE(s["varnmap_policy_request_duration_seconds_sum"], 1.0);
    EXPECT_GT(s["varnmap_list_load_seconds" + list], 0.0);
    EXPECT_EQ(s.count("varnmap_redis_up"), 0u) << "no Redis is configured";

    if (have_tool("promtool")) {
        std::string file = dir_.write("metrics.txt", body);
        int status = 0;
        std::string out = run_tool("promtool check metrics < " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out, "");
    }

    // A reload that fails and one that succeeds.
    support::write_file(rules_, "list client_address nosuch x -> OK\n");
    kill(pid_, SIGHUP);
    ASSERT_TRUE(wait_event_starting("event<4>: policy: keeping the rules in use: ") != "");
    support::write_file(rules_, "list client_address vnmap_is_in_list_of_ip VARN_TABLE:b2.txt "
                                "-> REJECT\n");
    dir_.write("b2.txt", "203.0.113.0/24\n");
    kill(pid_, SIGHUP);
    ASSERT_TRUE(wait_event("event<6>: policy: reloaded " + rules_ + " (1 rules)"));
    s = samples_of(scrape(port, &head));
    EXPECT_EQ(s["varnmap_policy_rules_reload_failures_total"], 1);
    EXPECT_EQ(s["varnmap_policy_rules_reloads_total"], 1);
    EXPECT_EQ(s["varnmap_policy_rules"], 1);
    EXPECT_EQ(s["varnmap_list_entries{list=\"" + dir_.file("b2.txt") + "\"}"], 256);
    EXPECT_EQ(stop(), 0);
}

// A client whose slot of the 997-slot table another active address holds is
// accepted without being counted: the library's line about it moves the
// counter, by context.
TEST_F(PolicyMetricsTest, AcceptsTheLibraryCouldNotCountAreCounted) {
    const std::string owner = "192.0.2.9";
    std::string twin;
    int slot = _throttle_hash(owner.c_str(), static_cast<int>(owner.size()));
    for (int i = 0; twin.empty() && i < 65536; i++) {
        std::string ip = "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        if (_throttle_hash(ip.c_str(), static_cast<int>(ip.size())) == slot)
            twin = ip;
    }
    ASSERT_NE(twin, "");
    int port = start_counting();
    ASSERT_GT(port, 0);
    EXPECT_EQ(ask(request_at(owner, "RCPT")), "action=DUNNO\n\n");
    EXPECT_EQ(ask(request_at(twin, "RCPT")), "action=DUNNO\n\n");
    EXPECT_EQ(ask(request_at(twin, "RCPT")), "action=DUNNO\n\n") << "uncounted, so never limited";
    ASSERT_NE(
        wait_event_starting("event<4>: throttle: context 2: 1 accepted connection not counted"),
        "");
    std::string head;
    std::map<std::string, double> s = samples_of(scrape(port, &head));
    EXPECT_EQ(s["varnmap_throttle_uncounted_total{context=\"2\"}"], 1);
    EXPECT_EQ(stop(), 0);
}

// A list the library reloads shows the entries of its new copy, not those
// counted from the file at start.
TEST_F(PolicyMetricsTest, ReloadedListShowsItsNewCopysEntries) {
    support::write_file(rules_, "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt "
                                "name=blocked -> REJECT 5.7.1 Listed\n");
    ASSERT_TRUE(start({"--metrics", "inet:127.0.0.1:0", "--list-reload", "1"}));
    std::string line = wait_event_starting("event<6>: policy: metrics on inet:127.0.0.1:");
    ASSERT_NE(line, "");
    int port = std::stoi(line.substr(line.rfind(':') + 1));
    std::string head, list = "varnmap_list_entries{list=\"" + dir_.file("blocked.txt") + "\"}";
    EXPECT_EQ(samples_of(scrape(port, &head))[list], 2);
    std::string next = dir_.write("blocked.txt.new", "10.1.2.3\n198.51.100\n192.0.2.22\n");
    ASSERT_EQ(rename(next.c_str(), dir_.file("blocked.txt").c_str()), 0);
    for (int64_t end = now_ms() + policy_test::deadline_ms; now_ms() < end; usleep(100000)) {
        if (ask(request_at("192.0.2.22", "RCPT")) != "action=DUNNO\n\n")
            break;
    }
    ASSERT_TRUE(wait_event_starting("event<6>: accesslist: reloaded list " +
                                    dir_.file("blocked.txt") + ": 3 entries") != "");
    EXPECT_EQ(samples_of(scrape(port, &head))[list], 3);
    EXPECT_EQ(stop(), 0);
}

// Scrapes while four clients ask at once: each scrape is whole, its counts
// never go back, and the last one has every request.
TEST_F(PolicyMetricsTest, ScrapesDuringRequestsSeeCountsOnlyGrow) {
    int port = start_counting();
    ASSERT_GT(port, 0);
    const int clients = 4, each = 50; // no ASSERT until the threads are joined
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, clients + 1);
    std::thread threads[clients];
    for (int c = 0; c < clients; c++)
        threads[c] = std::thread([&, c] {
            pthread_barrier_wait(&barrier);
            for (int i = 0; i < each; i++) {
                std::string got = ask(request_at("10.1.2." + std::to_string(3 + c % 2), "RCPT"));
                EXPECT_EQ(got.rfind("action=", 0), 0u) << got;
            }
        });
    pthread_barrier_wait(&barrier);
    double last = 0;
    for (int n = 0; n < 50; n++) {
        std::string body = metrics_body(raw(port, "GET /metrics HTTP/1.0\r\n\r\n"));
        EXPECT_NE(body.find("varnmap_policy_rules_reload_failures_total 0\n"), std::string::npos)
            << body;
        double now = samples_of(body)["varnmap_policy_requests_total"];
        EXPECT_GE(now, last);
        last = now;
    }
    for (auto &t : threads)
        t.join();
    pthread_barrier_destroy(&barrier);
    std::map<std::string, double> s =
        samples_of(metrics_body(raw(port, "GET /metrics HTTP/1.0\r\n\r\n")));
    EXPECT_EQ(s["varnmap_policy_requests_total"], clients * each);
    double decided = 0;
    for (const auto &kv : s)
        if (kv.first.rfind("varnmap_policy_decisions_total{", 0) == 0)
            decided += kv.second;
    EXPECT_EQ(decided, clients * each);
    EXPECT_EQ(stop(), 0);
}

// Only GET and HEAD of /metrics are answered with the text; a client that
// sends nothing is dropped after the time-out and delays neither the
// policy answers nor, past it, the next scrape.
TEST_F(PolicyMetricsTest, EndpointAnswersWithinItsBounds) {
    int port = start_counting();
    ASSERT_GT(port, 0);
    struct {
        const char *label;
        std::string request;
        std::string starts; // the answer begins so
        bool body;          // the text of the metrics follows
    } cases[] = {
        {"GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"GET 1.0, query, LF", "GET /metrics?a=1 HTTP/1.0\n\n", "HTTP/1.0 200 OK\r\n", true},
        {"HEAD", "HEAD /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", false},
        {"other path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
        {"POST", "POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", false},
        {"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
        {"HTTP/2", "GET /metrics HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
        {"oversized head", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string got = raw(port, c.request);
        EXPECT_EQ(got.rfind(c.starts, 0), 0u) << got;
        EXPECT_EQ(got.find("# TYPE varnmap_policy_requests_total counter") != std::string::npos,
                  c.body)
            << got;
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    }

    int silent = policy_test::connect_tcp(port);
    fds_.push_back(silent);
    int64_t began = now_ms();
    EXPECT_EQ(ask(request_at("10.1.2.3", "RCPT")), "action=REJECT 5.7.1 Listed client\n\n");
    EXPECT_LT(now_ms() - began, policy_test::prompt_ms) << "the policy answer waited";
    EXPECT_EQ(read_answer(silent, policy_test::deadline_ms), "(closed)")
        << "the silent client was not dropped";
    EXPECT_EQ(raw(port, "GET /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    EXPECT_EQ(stop(), 0);
}

// Redis named but not answering: the library tells of the outage at the
// first shared throttle call, and the endpoint shows it; once a Redis
// answers there, the library's next probe ends the outage.
TEST_F(PolicyMetricsTest, RedisOutageShownAsAFallback) {
    support::write_file(tailor_, support::read_file(tailor_) +
                                     "VARN_THROTTLE_REDIS=unix:" + dir_.file("redis.sock") + "\n");
    int context = support::unique_context(61000000);
    // The server's shared table, once it falls back to this machine's, has a
    // semaphore and a holder record: they go when the test ends.
    struct Unlink {
        int c;
        ~Unlink() {
            sem_unlink(throttle_test::sem_name(c).c_str());
            shm_unlink(("/." + std::to_string(c) + ".throttle.holder").c_str());
        }
    } unlink_at_end{context};
    support::write_file(rules_, "throttle client_address vnthrottle P=7;B=1000;C=" +
                                    std::to_string(context) + " name=shared\n");
    int port = start_counting();
    ASSERT_GT(port, 0);
    std::string head;
    std::map<std::string, double> s = samples_of(scrape(port, &head));
    EXPECT_EQ(s["varnmap_redis_up"], 1);
    EXPECT_EQ(s["varnmap_redis_fallbacks_total"], 0);
    EXPECT_EQ(ask(request_at("192.0.2.9", "RCPT")), "action=DUNNO\n\n");
    ASSERT_TRUE(wait_event_starting("event<4>: throttle: Redis ") != "");
    s = samples_of(scrape(port, &head));
    EXPECT_EQ(s["varnmap_redis_up"], 0);
    EXPECT_EQ(s["varnmap_redis_fallbacks_total"], 1);
    EXPECT_EQ(s["varnmap_policy_throttle_results_total{rule=\"shared\",result=\"accepted\"}"], 1);
#ifdef VARNMAP_REDIS_SERVER
    // The tailor points at redis.sock in the directory.
    redis_test::server redis(dir_.path());
    ASSERT_TRUE(redis.start());
    ASSERT_EQ(redis.socket_path(), dir_.file("redis.sock"));
    for (int64_t end = now_ms() + policy_test::deadline_ms; now_ms() < end; usleep(100000)) {
        ask(request_at("192.0.2.9", "RCPT"));
        if (samples_of(scrape(port, &head))["varnmap_redis_up"] == 1)
            break;
    }
    EXPECT_TRUE(wait_event_starting("event<4>: throttle: Redis unix:" + redis.socket_path() +
                                    " answers again") != "");
    s = samples_of(scrape(port, &head));
    EXPECT_EQ(s["varnmap_redis_up"], 1);
    EXPECT_EQ(s["varnmap_redis_fallbacks_total"], 1);
#endif
    EXPECT_EQ(stop(), 0);
}

TEST_F(PolicyMetricsTest, MetricsOptionRefused) {
    struct {
        const char *label;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"without --listen",
         {"--metrics", "inet:127.0.0.1:0"},
         "varnmap: policy: --metrics needs --listen (a standing server)\n"},
        {"unix socket",
         {"--listen", "unix:" + socket_, "--metrics", "unix:" + dir_.file("m")},
         "varnmap: policy: --metrics takes inet:HOST:PORT\n"},
        {"with --check",
         {"--check", "--metrics", "inet:127.0.0.1:0"},
         "varnmap: policy: --check excludes --metrics (see varnmap policy --help)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"--tailor", tailor_, "policy", rules_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        support::Outcome r = support::run_varnmap(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
