// Tests of the Redis table on more than one server: a master, a replica and
// three sentinels (real redis-server and redis-sentinel processes on
// loopback ports in the test's scratch directory), a fail-over made by
// killing the master.  Context numbers are 310000000 plus the process id.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "redis_fixture.h"
#include "redis_hostile.h"
#include "throttle_test_util.h"

using namespace throttle_test;

namespace {

using redis_test::monotonic_ms;

// A field of INFO's text ("role", "master_link_status"), or "".
std::string info_field(const std::string &info, const std::string &name) {
    size_t at = info.find(name + ":");
    if (at == std::string::npos)
        return "";
    size_t from = at + name.size() + 1, end = info.find_first_of("\r\n", from);
    return info.substr(from, end - from);
}

// Waits up to `ms` for `ready`, polling every 20 ms.
template <class F> bool wait_for(int ms, F ready) {
    for (int64_t end = monotonic_ms() + ms; monotonic_ms() < end; poll(nullptr, 0, 20))
        if (ready())
            return true;
    return ready();
}

class ThrottleSentinelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.dir.empty());
        ctx = 310000000 + static_cast<int>(getpid());
        tmp.contexts = {ctx};
        for (const char *d : {"master", "replica", "s0", "s1", "s2"})
            std::filesystem::create_directory(tmp.dir + "/" + d);
        varnhost::set_tailor("VARN_TMP", tmp.dir + "/");
        varnhost::set_tailor("VARN_THROTTLE_REDIS_TIMEOUT", "300");
        varnhost::set_tailor("VARN_THROTTLE_REDIS_CONNECT_TIMEOUT", "300");
        varnhost::record(true);
        varnhost::clear_recorded();
    }
    void TearDown() override { varnhost::record(false); }

    // The master and its replica, the replica in step.
    void start_pair() {
        ASSERT_TRUE(master.start());
        ASSERT_TRUE(replica.start());
        ASSERT_TRUE(wait_for(10000, [&] {
            return info_field(replica.command({"INFO", "replication"}).text,
                              "master_link_status") == "up";
        })) << "the replica does not follow the master";
    }

    // Three sentinels that know the replica and each other.  A sentinel
    // learns of replicas from the master's INFO, which it reads every 10 s,
    // and of the others from their hellos every 2 s: on a loaded machine
    // that can take more than 15 s, so the bound is twice that.
    void start_sentinels() {
        for (auto &s : sentinels)
            ASSERT_TRUE(s->start("varnmaster", master.port(), 1000, 3000));
        for (auto &s : sentinels)
            ASSERT_TRUE(wait_for(30000,
                                 [&] {
                                     std::string m =
                                         redis_test::tcp_command(
                                             s->port(), {"SENTINEL", "master", "varnmaster"})
                                             .text;
                                     return m.find("num-slaves\n1\n") != std::string::npos &&
                                            m.find("num-other-sentinels\n2\n") != std::string::npos;
                                 }))
                << "sentinel on port " << s->port() << " does not see the replica and the others";
    }

    std::string sentinel_address() const {
        std::string a = "sentinel:varnmaster@";
        for (size_t i = 0; i < sentinels.size(); i++)
            a += (i > 0 ? "," : "") + std::string("127.0.0.1:") +
                 std::to_string(sentinels[i]->port());
        return a;
    }

    // One evaluation on Redis: its answer, or -99 when it went to the local
    // table.  Every call of a test is made at one clock, the middle of the
    // 128 s sample the test began in: at the server's own clock a sample
    // could begin during a fail-over and start the counts again.
    int on_redis(const std::string &ip, int B = -1) const {
        throttle_probe_t q = {ip.c_str(), 7, -1, B, -1, 0, 0};
        int wait = 0;
        return _throttle_redis_lookup(&q, ip.size(), ctx, mid, &wait) != 0 ? -99 : wait;
    }
    const int64_t mid = static_cast<int64_t>(time(nullptr)) / 128 * 128 + 64;
    std::string key(const std::string &ip) const {
        return "varnmap:" + std::to_string(ctx) + ":" + ip;
    }
    // Whether a server ran (or refused) any evaluation since it started.
    static bool evaluated_on(const redis_test::server &s) {
        return s.command({"INFO", "commandstats"}).text.find("cmdstat_evalsha") !=
               std::string::npos;
    }

    scratch tmp;
    // Both start copying to a new replica at once (the default waits 5 s
    // for more replicas to come).
    redis_test::server master{
        tmp.dir + "/master", "", redis_test::free_port(), {"--repl-diskless-sync-delay", "0"}};
    redis_test::server replica{tmp.dir + "/replica",
                               "",
                               redis_test::free_port(),
                               {"--replicaof", "127.0.0.1", std::to_string(master.port()),
                                "--repl-diskless-sync-delay", "0"}};
    std::vector<std::unique_ptr<redis_test::sentinel>> sentinels = [this] {
        std::vector<std::unique_ptr<redis_test::sentinel>> v;
        for (int i = 0; i < 3; i++)
            v.push_back(std::make_unique<redis_test::sentinel>(tmp.dir + "/s" + std::to_string(i),
                                                               redis_test::free_port()));
        return v;
    }();
    int ctx = 0;
};

// The sentinels name the master, the callouts count there; the master is
// killed, the sentinels promote the replica, and counting resumes on it
// within one back-off (2 s at most) of the promotion, with one outage line
// and one line when it answers again, no call longer than its time-outs,
// and the counts the replica had copied.  The old master, back as a
// replica, is never written to.
TEST_F(ThrottleSentinelTest, FailOverResumesCountingOnThePromotedReplica) {
    start_pair();
    start_sentinels();
    std::string address = sentinel_address();
    varnhost::set_tailor("VARN_THROTTLE_REDIS", address);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(on_redis("192.0.2.1"), 0) << "call " << i;
    EXPECT_EQ(master.command({"HGET", key("192.0.2.1"), "h"}).text, "5");
    ASSERT_TRUE(wait_for(5000, [&] {
        return replica.command({"HGET", key("192.0.2.1"), "h"}).text == "5";
    }));

    int64_t killed = monotonic_ms(), promoted = -1, resumed = -1, longest = 0;
    master.stop(SIGKILL);
    while (resumed < 0 && monotonic_ms() - killed < 30000) {
        int64_t began = monotonic_ms();
        int rc = on_redis("192.0.2.1");
        int64_t took = monotonic_ms() - began;
        longest = took > longest ? took : longest;
        if (promoted < 0 &&
            info_field(replica.command({"INFO", "replication"}).text, "role") == "master")
            promoted = monotonic_ms();
        if (rc != -99)
            resumed = monotonic_ms();
        poll(nullptr, 0, 10);
    }
    printf("sentinel fail-over: replica promoted %lld ms after the kill, counting on Redis "
           "again %lld ms after the kill, longest call %lld ms\n",
           static_cast<long long>(promoted - killed), static_cast<long long>(resumed - killed),
           static_cast<long long>(longest));
    ASSERT_GE(promoted, 0) << "the sentinels never promoted the replica";
    ASSERT_GE(resumed, 0) << "counting never resumed on Redis";
    EXPECT_LE(resumed - promoted, 2000 + 300) << "more than one back-off after the promotion";
    EXPECT_LE(longest, 300 + 300 + 150) << "a call waited past its time-outs";
    EXPECT_EQ(replica.command({"HGET", key("192.0.2.1"), "h"}).text, "6");
    std::vector<std::string> lines = events();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("4 throttle: Redis " + address + " failed (", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "4 throttle: Redis " + address + " answers again; counting on Redis");

    // The old master comes back and the sentinels make it a replica; the
    // callouts stay on the new master.  The sentinels tell it so once they
    // see it answer again, which on a loaded machine has taken over 15 s.
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(wait_for(30000, [&] {
        return info_field(master.command({"INFO", "replication"}).text, "role") == "slave";
    })) << "the sentinels did not turn the old master into a replica";
    for (int i = 0; i < 20; i++)
        EXPECT_NE(on_redis("192.0.2.2"), -99) << "call " << i;
    EXPECT_EQ(replica.command({"HGET", key("192.0.2.2"), "h"}).text, "20");
    EXPECT_FALSE(evaluated_on(master)) << "an evaluation was sent to a replica";
}

// A sentinel that names a replica (one that has not seen a fail-over yet)
// is not believed: ROLE says "slave", nothing is written there, and the
// call counts locally, telling why.
TEST_F(ThrottleSentinelTest, SentinelNamingAReplicaIsNotWrittenTo) {
    std::string port = std::to_string(replica.port());
    std::string answer =
        "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(port.size()) + "\r\n" + port + "\r\n";
    redis_test::hostile_server fake(tmp.dir,
                                    [answer](int) { return redis_test::hostile_step{answer}; });
    ASSERT_TRUE(fake.running());
    start_pair();
    std::string address = "sentinel:varnmaster@" + fake.address();
    varnhost::set_tailor("VARN_THROTTLE_REDIS", address);
    EXPECT_EQ(on_redis("192.0.2.3"), -99);
    EXPECT_EQ(events(), std::vector<std::string>{"4 throttle: Redis " + address +
                                                 " failed (master 127.0.0.1:" + port +
                                                 " of sentinel " + fake.address() +
                                                 ": is not a master (ROLE)); counting on this "
                                                 "machine's tables until it answers"});
    EXPECT_EQ(replica.command({"HGET", key("192.0.2.3"), "h"}).text, "(nil)");
    EXPECT_FALSE(evaluated_on(replica));
}

} // namespace
