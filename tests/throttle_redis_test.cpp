// Tests of the Redis table: a private redis-server per test on a unix socket
// in the test's scratch directory (tests/redis_fixture.h), the companion
// library loaded as a host loads it, real map files as the fall-back, other
// processes (fork) as other machines, and faults made on the real server
// (stopped, restarted, paused with DEBUG SLEEP, a wrong password, its
// scripts flushed, its clients killed).  Context numbers are 300000000 plus
// the process id, a range no other test uses.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "redis_fixture.h"
#include "redis_hostile.h"
#include "throttle_test_util.h"
#include "varn_redis.h"
#include "varn_redis_script.h"

using namespace throttle_test;
using support::in_child;
using support::read_file;
using support::warnings;

namespace {

// The parameters of one evaluation.
struct params {
    int P = 7, S = -1, B = -1, L = -1, R = 0;
};

// The command reads the tailor's time-outs as the callouts do; a tailor file
// for the command against a real server sets them as the fixture does.
const char patient_timeouts[] =
    "VARN_THROTTLE_REDIS_TIMEOUT=10000\nVARN_THROTTLE_REDIS_CONNECT_TIMEOUT=10000\n";

bool mapped(const std::string &name) {
    return read_file("/proc/self/maps").find(name) != std::string::npos;
}

class ThrottleRedisTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.dir.empty());
        ctx = 300000000 + static_cast<int>(getpid());
        tmp.contexts = {ctx};
        varnhost::set_tailor("VARN_TMP", tmp.dir + "/");
        varnhost::set_tailor("VARN_THROTTLE_REDIS", redis.address());
        // The default time-outs (50 ms) are a production choice; on a loaded
        // test machine a round trip can take longer, which would start an
        // outage no test asked for.  Tests of the time-outs set their own.
        varnhost::set_tailor("VARN_THROTTLE_REDIS_TIMEOUT", "10000");
        varnhost::set_tailor("VARN_THROTTLE_REDIS_CONNECT_TIMEOUT", "10000");
        varnhost::record(true);
        varnhost::clear_recorded();
    }
    void TearDown() override { varnhost::record(false); }

    void start() { ASSERT_TRUE(redis.start()) << "cannot start " VARNMAP_REDIS_SERVER; }

    std::string arg(const std::string &ip, const std::string &more = "") const {
        return ip + ";C=" + std::to_string(ctx) + more;
    }
    std::string key(const std::string &ip) const {
        return "varnmap:" + std::to_string(ctx) + ":" + ip;
    }
    // The key's field, "(nil)" when absent.
    std::string field(const std::string &ip, const std::string &name) const {
        return redis.command({"HGET", key(ip), name}).text;
    }

    throttle_probe_t probe(const std::string &ip, const params &p) const {
        throttle_probe_t q = {ip.c_str(), p.P, p.S, p.B, p.L, p.R, 0};
        return q;
    }
    // One evaluation on Redis with the clock `clock` (-1: the server's);
    // -99 when Redis did not answer.
    int on_redis(const std::string &ip, const params &p, int64_t clock) const {
        throttle_probe_t q = probe(ip, p);
        int wait = 0;
        if (_throttle_redis_lookup(&q, ip.size(), ctx, clock, &wait) != 0)
            return -99;
        return wait;
    }
    // One evaluation on the machine's map-file table at the injected clock.
    int on_map(const std::string &ip, const params &p) const {
        throttle_probe_t q = probe(ip, p);
        throttle_table_t *t = _throttle_get_table(ctx, 1);
        if (t == nullptr)
            return -99;
        int wait = _throttle_lookup(t, &q);
        _throttle_release_table(t, 1);
        return wait;
    }
    // The event lines that start with `head`.
    static int events_starting(const std::string &head) {
        int n = 0;
        for (const std::string &e : events())
            n += e.compare(0, head.size(), head) == 0;
        return n;
    }
    std::string failed_line(const std::string &why) const {
        return "4 throttle: Redis " + redis.address() + " failed (" + why +
               "); counting on this machine's tables until it answers";
    }
    std::string back_line() const {
        return "4 throttle: Redis " + redis.address() + " answers again; counting on Redis";
    }

    scratch tmp;
    redis_test::server redis{tmp.dir};
    int ctx = 0;
};

TEST_F(ThrottleRedisTest, UnconfiguredProcessNeverLoadsTheCompanion) {
    varnhost::unset_tailor("VARN_THROTTLE_REDIS");
    EXPECT_EQ(call(vnthrottle, arg("192.0.2.1", ";B=10")).rc, 0);
    EXPECT_EQ(call(vnthrottle, arg("192.0.2.1", ";B=10")).rc, -1) << "counted on the map file";
    EXPECT_FALSE(mapped("libvarnmap-redis"));
    EXPECT_FALSE(mapped("libhiredis"));
    EXPECT_TRUE(_throttle_redis_off.load()) << "later calls would still ask for Redis";
}

TEST_F(ThrottleRedisTest, ConfiguredProcessLoadsTheCompanionOnFirstSharedCall) {
    start();
    EXPECT_FALSE(mapped("libvarnmap-redis"));
    call(vnthrottle_private, arg("192.0.2.1"));
    EXPECT_FALSE(mapped("libvarnmap-redis")) << "private tables never use Redis";
    EXPECT_FALSE(_throttle_redis_off.load()) << "no shared call has asked yet";
    call(vnthrottle, arg("192.0.2.1"));
    EXPECT_TRUE(mapped("libvarnmap-redis"));
    EXPECT_TRUE(mapped("libhiredis"));
    EXPECT_FALSE(_throttle_redis_off.load());
}

TEST_F(ThrottleRedisTest, SharedCallsCountOnRedisAndLeaveTheMapFileAlone) {
    start();
    _throttle_debug_on = 1;
    EXPECT_EQ(call(vnthrottle, arg("192.0.2.7", ";B=10")).rc, 0);
    Answer second = call(vnthrottle, arg("192.0.2.7", ";B=10"));
    EXPECT_EQ(second.rc, -1);
    EXPECT_EQ(second.res, "$$N");
    EXPECT_EQ(field("192.0.2.7", "h"), "2");
    EXPECT_EQ(field("192.0.2.7", "b"), "2");
    EXPECT_FALSE(std::filesystem::exists(tmp.map_name(ctx))) << "the local table was used";
    std::vector<std::string> t = traces();
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t[0], "192.0.2.7: L=-1, P=7, R=0, S=-1, B=10");
    EXPECT_NE(t[1].find("192.0.2.7: "), std::string::npos);
    EXPECT_NE(t[1].find(" starting evaluation on Redis - current time = "), std::string::npos);
    EXPECT_EQ(t[2], ": wait time = 0, current hits = 0, last recorded = 0");
    EXPECT_EQ(t[3].substr(t[3].size() - 9), ": new key");
    EXPECT_EQ(t[4], "192.0.2.7: accepting connection with no wait");
    EXPECT_EQ(t.back(), "192.0.2.7: Rejecting connection");
    EXPECT_EQ(events(), std::vector<std::string>{"6 throttle(192.0.2.7): Rejecting connection"});
}

TEST_F(ThrottleRedisTest, ServerKeepsTheScriptUnderTheCompiledDigest) {
    start();
    std::string lua = read_file(VARNMAP_TEST_SOURCE_DIR "/lib/varn-redis/throttle.lua");
    ASSERT_FALSE(lua.empty());
    EXPECT_EQ(lua, _varn_redis_script);
    EXPECT_EQ(redis.command({"SCRIPT", "LOAD", lua}).text, _varn_redis_digest);
}

// Two machines (two processes, each with its own VARN_TMP) and one Redis: a
// client's connections split between them are counted together.  With P=20
// and B=1 the per-sample limit is 1 x 2^20 / 3600 = 291 connections; the
// server's clock (TIME) counts, so both processes use the same samples.
TEST_F(ThrottleRedisTest, TwoMachinesCountAClientTogether) {
    start();
    auto machine = [&](const std::string &name, int accepted, int rejected) {
        return in_child([&, name, accepted, rejected] {
            std::string dir = tmp.dir + "/" + name;
            mkdir(dir.c_str(), 0700);
            varnhost::set_tailor("VARN_TMP", dir + "/");
            for (int i = 0; i < accepted; i++)
                if (call(vnthrottle, arg("198.51.100.9", ";P=20;B=1")).rc != 0)
                    return 10;
            for (int i = 0; i < rejected; i++)
                if (call(vnthrottle, arg("198.51.100.9", ";P=20;B=1")).rc != -1)
                    return 11;
            // Nothing was counted on this machine's own table.
            return access((dir + "/.throttle." + std::to_string(ctx) + ".map").c_str(), F_OK) == 0
                       ? 12
                       : 0;
        });
    };
    EXPECT_EQ(machine("a", 150, 0), 0);
    EXPECT_EQ(machine("b", 141, 2), 0) << "alone, machine b would accept all 143";
    EXPECT_EQ(machine("a", 0, 1), 0);
    EXPECT_EQ(field("198.51.100.9", "h"), "294");
}

// For addresses of which no two share a slot of the map file, the Redis
// table and the map-file table give the same answers to the same sequence
// of calls, on the same (injected) clock.
TEST_F(ThrottleRedisTest, SameAnswersAsTheMapFileTable) {
    start();
    varnhost::set_tailor("VARN_THROTTLE_REDIS_TTL", "2147483647");
    struct client_t {
        std::string ip;
        params p;
    };
    std::vector<client_t> clients = {
        {"10.0.0.1", {7, 360, -1, -1, 100}},                  // hold grows, cleared each sample
        {"10.0.0.2", {7, -1, 3600, -1, 0}},                   // 128 a sample, then rejected
        {"10.0.0.3", {7, -1, 10, -1, 0}},                     // limit 0: only the first passes
        {"10.0.0.4", {3, 100, 7200, 360, 10}},                // 8 s samples, decay by 360 s/h
        {"10.0.0.5", {0, -1, 7200, 3600, 1}},                 // 1 s samples, S=-1
        {"10.0.0.6", {5, 0, -1, 0, 3}},                       // L=0: hold never forgiven
        {"2001:db8::ff00:42:8329", {7, 200, 5000, 7200, 50}}, // a long address
        {"2001:db8:0:0:0:0:2:1", {31, 10, 1, 100, 1}},        // P above 30 is 30
        {"10.0.0.9", {-4, 3000, 3600, 1, 2}},                 // P below 0 is 0
    };
    std::vector<int> slots;
    for (const client_t &c : clients) {
        int s = slot_of(c.ip);
        ASSERT_EQ(std::count(slots.begin(), slots.end(), s), 0) << c.ip << " shares slot " << s;
        slots.push_back(s);
    }
    int64_t now = int64_t{1000000} * 128;
    use_clock(now);
    std::mt19937 rng(20261224);
    int holds = 0, rejects = 0;
    for (int step = 0; step < 3000; step++) {
        const client_t &c = clients[rng() % clients.size()];
        int burst = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < burst; i++) {
            SCOPED_TRACE("step " + std::to_string(step) + " " + c.ip + " at " +
                         std::to_string(now));
            int local = on_map(c.ip, c.p);
            int shared = on_redis(c.ip, c.p, now);
            ASSERT_EQ(shared, local);
            holds += local > 0;
            rejects += local < 0;
        }
        // Gaps: none, seconds, a few samples (of samples up to 18 hours),
        // up to 11 hours, or a step back; all stay within the keys' life.
        unsigned r = rng() % 100;
        int64_t span = int64_t{1} << std::min(_throttle_period(c.p.P), 16);
        int64_t advance = 0;
        if (r >= 40 && r < 75)
            advance = rng() % 10;
        else if (r >= 75 && r < 95)
            advance = span + static_cast<int64_t>(rng() % (3 * span + 1));
        else if (r >= 95 && r < 98)
            advance = rng() % 40000;
        else if (r >= 98)
            advance = -static_cast<int64_t>(rng() % (span + 1)); // a clock set back
        now += advance;
        use_clock(now);
    }
    EXPECT_GT(holds, 100) << "the sequence must exercise holds";
    EXPECT_GT(rejects, 100) << "the sequence must exercise rejects";
    EXPECT_EQ(events_starting("4 "), 0);
}

TEST_F(ThrottleRedisTest, AddressesOfAnyLengthAndCharacterStayDistinct) {
    start();
    std::string long_a(200, 'a'), long_b = long_a;
    long_b.back() = 'b';
    std::vector<std::string> ips = {long_a, long_b,     "{1}x",      "a:b",      "*",
                                    "a b",  "10.0.0.1", "10.0.0.10", "10.0.0.1 "};
    for (const std::string &ip : ips) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(on_redis(ip, {7, -1, 10, -1, 0}, -1), 0) << "the first call of a new key";
    }
    for (const std::string &ip : ips) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(on_redis(ip, {7, -1, 10, -1, 0}, -1), -1);
        EXPECT_EQ(field(ip, "h"), "2");
    }
    EXPECT_EQ(redis.command({"CLUSTER", "KEYSLOT", key(long_a)}).text,
              redis.command({"CLUSTER", "KEYSLOT", key("{1}x")}).text)
        << "keys of one context share the hash tag";
}

// Under V=64, two addresses of one /64 are one key, named by the prefix
// where the address was; the command finds it by any address inside it.
TEST_F(ThrottleRedisTest, AddressesOfOnePrefixAreOneKeyNamedByThePrefix) {
    start();
    EXPECT_EQ(call(vnthrottle, arg("2001:db8:1:2::5", ";B=10;V=64")).rc, 0);
    EXPECT_EQ(call(vnthrottle, arg("2001:DB8:1:2:aaaa::6", ";B=10;V=64")).rc, -1);
    EXPECT_EQ(field("2001:db8:1:2::/64", "h"), "2");
    EXPECT_EQ(field("2001:db8:1:2::5", "h"), "(nil)");
    std::string tailor = tmp.dir + "/tailor";
    ASSERT_TRUE(support::write_file(tailor, "VARN_TMP=" + tmp.dir + "/\nVARN_THROTTLE_REDIS=" +
                                                redis.address() + "\n" + patient_timeouts));
    support::Outcome r = support::run_varnmap({"--tailor", tailor, "throttle", "show", "--context",
                                               std::to_string(ctx), "--address",
                                               "2001:db8:1:2:ffff::1", "--prefix6", "64"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2001:db8:1:2::/64"), std::string::npos) << r.out;
}

// A key goes once a new key would answer as its counts do; counts that
// would still add hold time stay VARN_THROTTLE_REDIS_TTL seconds and are
// forgotten after that (where the map file would keep them until another
// address took the slot).
TEST_F(ThrottleRedisTest, KeysLiveUntilTheirCountsHaveDecayed) {
    start();
    varnhost::set_tailor("VARN_THROTTLE_REDIS_TTL", "1000");
    int64_t now = int64_t{1000000} * 128;
    // No hold time to come: the key goes at the end of its sample.
    EXPECT_EQ(on_redis("10.1.0.1", {}, now + 28), 0);
    EXPECT_EQ(field("10.1.0.1", "x"), std::to_string(now + 128));
    long ttl = std::stol(redis.command({"TTL", key("10.1.0.1")}).text);
    EXPECT_GT(ttl, 60);
    EXPECT_LE(ttl, 100 + 60) << "the memory bound is a minute past the counts' end";
    // A hold time of 2 to come after 20 hits with S=360, R=100: kept 1000 s.
    params grow{7, 360, -1, -1, 100};
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(on_redis("10.1.0.2", grow, now), 0);
    EXPECT_EQ(field("10.1.0.2", "x"), std::to_string(now + 1000));
    EXPECT_EQ(on_redis("10.1.0.2", grow, now + 999), 2) << "within its life";
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(on_redis("10.1.0.3", grow, now), 0);
    EXPECT_EQ(on_redis("10.1.0.3", grow, now + 1000), 0) << "forgotten at the end of its life";
    // A hold of 2 s forgiven at 36 s an hour: 36 x 128 / 3600 = 1 s a
    // sample, so it has decayed two samples on, and the key goes then.
    params linger{7, 360, -1, 36, 100};
    for (int i = 0; i < 20; i++)
        on_redis("10.1.0.4", linger, now);
    EXPECT_EQ(on_redis("10.1.0.4", linger, now + 128), 2);
    EXPECT_EQ(field("10.1.0.4", "x"), std::to_string(now + 384));
    EXPECT_EQ(on_redis("10.1.0.4", linger, now + 383), 1) << "one sample forgives 1 s";
}

TEST_F(ThrottleRedisTest, FlushedScriptIsLoadedAgain) {
    start();
    EXPECT_EQ(on_redis("192.0.2.20", {7, -1, 10, -1, 0}, -1), 0);
    EXPECT_EQ(redis.command({"SCRIPT", "FLUSH"}).text, "OK");
    EXPECT_EQ(redis.command({"SCRIPT", "EXISTS", _varn_redis_digest}).text, "0");
    EXPECT_EQ(on_redis("192.0.2.20", {7, -1, 10, -1, 0}, -1), -1) << "counted on Redis";
    EXPECT_EQ(redis.command({"SCRIPT", "EXISTS", _varn_redis_digest}).text, "1");
    EXPECT_EQ(field("192.0.2.20", "h"), "2");
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(ThrottleRedisTest, ConnectionClosedByTheServerIsReplacedWithoutAnOutage) {
    start();
    EXPECT_EQ(on_redis("192.0.2.21", {7, -1, 10, -1, 0}, -1), 0);
    EXPECT_EQ(redis.command({"CLIENT", "KILL", "TYPE", "normal"}).text, "1");
    EXPECT_EQ(on_redis("192.0.2.21", {7, -1, 10, -1, 0}, -1), -1);
    EXPECT_EQ(field("192.0.2.21", "h"), "2");
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(ThrottleRedisTest, NumericTcpAddressCounts) {
    int port = redis_test::free_port();
    ASSERT_NE(port, 0);
    redis_test::server tcp(tmp.dir, "", port);
    ASSERT_TRUE(tcp.start());
    varnhost::set_tailor("VARN_THROTTLE_REDIS", "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(on_redis("192.0.2.26", {7, -1, 10, -1, 0}, -1), 0);
    EXPECT_EQ(on_redis("192.0.2.26", {7, -1, 10, -1, 0}, -1), -1);
    EXPECT_EQ(tcp.command({"HGET", key("192.0.2.26"), "h"}).text, "2");
    EXPECT_EQ(events(), std::vector<std::string>{});
}

// A thread that the host cancels while its callout talks to Redis finishes
// the evaluation (bounded by the time-outs), gives its connection back,
// and is cancelled at its next cancellation point.
TEST_F(ThrottleRedisTest, CancelledThreadFinishesItsEvaluation) {
    start();
    EXPECT_EQ(on_redis("192.0.2.27", {7, -1, 10, -1, 0}, -1), 0);
    std::atomic<bool> go{false}, went_on{false};
    std::atomic<int> rc{-99};
    std::thread thread([&] {
        while (!go.load())
            continue;
        rc.store(call(vnthrottle, arg("192.0.2.27", ";B=10")).rc);
        pthread_testcancel();
        went_on = true;
    });
    ASSERT_EQ(pthread_cancel(thread.native_handle()), 0);
    go = true;
    thread.join();
    EXPECT_FALSE(went_on.load()) << "the cancellation was lost";
    EXPECT_EQ(rc.load(), -1) << "the callout was cut short";
    EXPECT_EQ(field("192.0.2.27", "h"), "2");
    std::string clients = redis.command({"CLIENT", "LIST"}).text;
    EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 2)
        << "the pooled connection and the one asking: " << clients;
}

// Keys under "varnmap:" belong to the script: one of another type, or with
// fields that are not counts, is replaced as if it were not there.
TEST_F(ThrottleRedisTest, ForeignOrDamagedKeyIsReplaced) {
    start();
    struct row_t {
        const char *label;
        std::vector<std::string> write; // the command that plants the key
    };
    std::vector<row_t> rows = {
        {"a string", {"SET", key("192.0.2.28"), "x"}},
        {"a list", {"RPUSH", key("192.0.2.28"), "x"}},
        {"fields not numbers",
         {"HSET", key("192.0.2.28"), "w", "x", "b", "0", "h", "9", "s", "1", "x", "9999999999"}},
        {"hits beyond 32 bits",
         {"HSET", key("192.0.2.28"), "w", "0", "b", "0", "h", "99999999999", "s", "1", "x",
          "9999999999"}},
        {"a field missing",
         {"HSET", key("192.0.2.28"), "w", "0", "b", "0", "h", "9", "x", "9999999999"}},
    };
    // Both calls of a row in the middle of one 128 s sample: at the server's
    // own clock a sample could begin between them.
    int64_t mid = static_cast<int64_t>(time(nullptr)) / 128 * 128 + 64;
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.label);
        redis.command({"DEL", key("192.0.2.28")});
        redis.command(row.write);
        EXPECT_EQ(on_redis("192.0.2.28", {7, -1, 10, -1, 0}, mid), 0);
        EXPECT_EQ(field("192.0.2.28", "h"), "1");
        EXPECT_EQ(on_redis("192.0.2.28", {7, -1, 10, -1, 0}, mid), -1);
    }
    EXPECT_EQ(events(), std::vector<std::string>{});
}

// A server that answers an evaluation with an error is reachable: no
// outage, each such call counts on the map file, and the event log hears of
// it once a minute at most.
TEST_F(ThrottleRedisTest, RefusedEvaluationCountsLocallyAndIsToldOnce) {
    start();
    EXPECT_EQ(redis
                  .command({"ACL", "SETUSER", "mta", "on", ">mta-s3cret", "~varnmap:*", "+evalsha",
                            "+script|load", "+hmget", "+time"})
                  .text,
              "OK");
    std::ofstream(tmp.dir + "/password") << "mta-s3cret\n";
    varnhost::set_tailor("VARN_THROTTLE_REDIS_USER", "mta");
    varnhost::set_tailor("VARN_THROTTLE_REDIS_PASSWORD_FILE", tmp.dir + "/password");
    EXPECT_EQ(call(vnthrottle, arg("192.0.2.29", ";B=10")).rc, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(call(vnthrottle, arg("192.0.2.29", ";B=10")).rc, -1) << "counted locally";
    EXPECT_TRUE(std::filesystem::exists(tmp.map_name(ctx)));
    std::vector<std::string> ev = events();
    ASSERT_EQ(events_starting("4 "), 1) << "one line, and no outage";
    std::string head =
        "4 throttle: Redis " + redis.address() + " refused an evaluation (server error: ";
    std::string tail = "); such calls count on this machine's tables";
    EXPECT_EQ(ev[0].compare(0, head.size(), head), 0) << ev[0];
    EXPECT_NE(ev[0].find("can't run this command"), std::string::npos) << ev[0];
    EXPECT_EQ(ev[0].compare(ev[0].size() - tail.size(), tail.size(), tail), 0) << ev[0];
}

// A child forked after its parent used Redis must not share the parent's
// socket (two processes reading one stream would take each other's
// replies): it connects on its own.
TEST_F(ThrottleRedisTest, ForkedChildConnectsOnItsOwn) {
    start();
    EXPECT_EQ(on_redis("192.0.2.25", {7, -1, 10, -1, 0}, -1), 0);
    support::Gate counted, done;
    pid_t pid = support::spawn([&] {
        counted.parent_side();
        done.child_side();
        int rc = on_redis("192.0.2.25", {7, -1, 10, -1, 0}, -1);
        counted.open();
        done.wait();
        return rc == -1 ? 0 : 1;
    });
    counted.child_side();
    done.parent_side();
    EXPECT_TRUE(counted.wait());
    // The parent's connection, the child's, and the one asking.
    std::string clients = redis.command({"CLIENT", "LIST"}).text;
    EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 3) << clients;
    done.open();
    EXPECT_EQ(support::reap(pid), 0);
    EXPECT_EQ(on_redis("192.0.2.25", {7, -1, 10, -1, 0}, -1), -1);
    EXPECT_EQ(field("192.0.2.25", "h"), "3");
}

TEST_F(ThrottleRedisTest, PasswordFromTheFileIsUsedAndNeverLogged) {
    redis_test::server locked(tmp.dir, "right-s3cret");
    ASSERT_TRUE(locked.start());
    std::ofstream(tmp.dir + "/password") << "right-s3cret\n";
    varnhost::set_tailor("VARN_THROTTLE_REDIS_PASSWORD_FILE", tmp.dir + "/password");
    _throttle_debug_on = 1;
    EXPECT_EQ(call(vnthrottle, arg("192.0.2.22", ";B=10")).rc, 0);
    EXPECT_EQ(call(vnthrottle, arg("192.0.2.22", ";B=10")).rc, -1);
    EXPECT_EQ(locked.command({"HGET", key("192.0.2.22"), "h"}).text, "2");
    for (const varnhost::Line &l : varnhost::recorded())
        EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
}

// The rights docs/throttle_redis.md names for an ACL user are enough, a
// flushed script included (SCRIPT LOAD).
TEST_F(ThrottleRedisTest, AclUserWithTheDocumentedRightsCounts) {
    start();
    EXPECT_EQ(redis
                  .command({"ACL", "SETUSER", "mta", "on", ">mta-s3cret", "~varnmap:*", "+evalsha",
                            "+script|load", "+hmget", "+hset", "+expire", "+time"})
                  .text,
              "OK");
    EXPECT_EQ(redis.command({"SCRIPT", "FLUSH"}).text, "OK");
    std::ofstream(tmp.dir + "/password") << "mta-s3cret\n";
    varnhost::set_tailor("VARN_THROTTLE_REDIS_USER", "mta");
    varnhost::set_tailor("VARN_THROTTLE_REDIS_PASSWORD_FILE", tmp.dir + "/password");
    EXPECT_EQ(on_redis("192.0.2.24", {7, -1, 10, -1, 0}, -1), 0);
    EXPECT_EQ(on_redis("192.0.2.24", {7, -1, 10, -1, 0}, -1), -1);
    EXPECT_EQ(field("192.0.2.24", "h"), "2");
    EXPECT_EQ(events(), std::vector<std::string>{});
}

TEST_F(ThrottleRedisTest, WrongPasswordFallsBackToTheMapFileWithOneEventLine) {
    redis_test::server locked(tmp.dir, "right-s3cret");
    ASSERT_TRUE(locked.start());
    std::ofstream(tmp.dir + "/password") << "wrong-s3cret";
    varnhost::set_tailor("VARN_THROTTLE_REDIS_PASSWORD_FILE", tmp.dir + "/password");
    _throttle_debug_on = 1;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(call(vnthrottle, arg("192.0.2.23", ";B=10")).rc, i == 0 ? 0 : -1)
            << "counted on the local table";
    EXPECT_TRUE(std::filesystem::exists(tmp.map_name(ctx)));
    EXPECT_EQ(events_starting("4 "), 1);
    EXPECT_EQ(events()[0], failed_line("AUTH refused: WRONGPASS invalid username-password pair "
                                       "or user is disabled."));
    for (const varnhost::Line &l : varnhost::recorded())
        EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
}

// Unusable settings: each row runs in a child process of its own, since the
// options are read once per process.  A setting that makes Redis unusable
// says so once in the event log and leaves the callouts on the map file; a
// number that is not usable is told once in the warning log, as every
// numeric option is (throttle_tailor.h), and its default applies.
TEST_F(ThrottleRedisTest, UnusableSettingsAreReportedOnce) {
    start();
    struct row_t {
        const char *label;
        std::vector<std::pair<std::string, std::string>> tailor;
        std::vector<std::string> want; // event lines of two calls
        bool on_redis;
        std::vector<std::string> warned = {}; // warning lines of two calls
    };
    std::string a = redis.address();
    std::vector<row_t> rows = {
        {"missing password file",
         {{"VARN_THROTTLE_REDIS_PASSWORD_FILE", tmp.dir + "/none"}},
         {"4 throttle: Redis " + a + " not used: password file " + tmp.dir +
          "/none: No such file or directory"},
         false},
        {"empty password file",
         {{"VARN_THROTTLE_REDIS_PASSWORD_FILE", "/dev/null"}},
         {"4 throttle: Redis " + a + " not used: password file /dev/null: its first line is empty"},
         false},
        {"missing companion",
         {{"VARN_THROTTLE_REDIS_LIBRARY", tmp.dir + "/none.so"}},
         {"4 throttle: Redis " + a + " not used: " + tmp.dir +
          "/none.so: cannot open shared object file: No such file or directory"},
         false},
        {"name instead of an address",
         {{"VARN_THROTTLE_REDIS", "redis.example:6379"}},
         {"4 throttle: Redis redis.example:6379 failed (redis.example is not a numeric address "
          "(IPv4, or IPv6 in brackets; names are not looked up)); counting on this machine's "
          "tables until it answers"},
         false},
        {"address without a port",
         {{"VARN_THROTTLE_REDIS", "127.0.0.1"}},
         {"4 throttle: Redis 127.0.0.1 failed (address 127.0.0.1 has no port (HOST:PORT or "
          "unix:PATH)); counting on this machine's tables until it answers"},
         false},
        {"port out of range",
         {{"VARN_THROTTLE_REDIS", "[::1]:65536"}},
         {"4 throttle: Redis [::1]:65536 failed (address [::1]:65536 has no valid port); counting "
          "on this machine's tables until it answers"},
         false},
        // A server that is not there fails at once, whatever the time-outs,
        // so the row never depends on how fast the machine is.
        {"bad time-outs keep their defaults",
         {{"VARN_THROTTLE_REDIS", "unix:" + tmp.dir + "/none.sock"},
          {"VARN_THROTTLE_REDIS_TIMEOUT", "fast"},
          {"VARN_THROTTLE_REDIS_CONNECT_TIMEOUT", "0"}},
         {"4 throttle: Redis unix:" + tmp.dir +
          "/none.sock failed (connect: No such file or directory); counting on this "
          "machine's tables until it answers"},
         false,
         {"throttle: VARN_THROTTLE_REDIS_CONNECT_TIMEOUT=0 is not a whole number from 1 to "
          "10000; 50 is used",
          "throttle: VARN_THROTTLE_REDIS_TIMEOUT=fast is not a whole number from 1 to 10000; 50 "
          "is used"}},
        {"bad life keeps its default",
         {{"VARN_THROTTLE_REDIS_TTL", "-5"}},
         {},
         true,
         {"throttle: VARN_THROTTLE_REDIS_TTL=-5 is not a whole number from 1 to 2147483647; "
          "86400 is used"}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.label);
        std::string ip = "192.0.2." + std::to_string(30 + (&row - rows.data()));
        int status = in_child([&] {
            for (const auto &[name, value] : row.tailor)
                varnhost::set_tailor(name, value);
            call(vnthrottle, arg(ip));
            call(vnthrottle, arg(ip));
            return events() == row.want && warnings() == row.warned ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(field(ip, "h"), row.on_redis ? "2" : "(nil)");
    }
}

// The Redis numbers were read by strtol, which skips leading blanks and takes
// a sign, so " 30" and "+20" were good there while every other numeric
// option refused them.  Now they are refused the same way: told once each
// in the warning log, and the default used.
TEST_F(ThrottleRedisTest, RedisNumberWithABlankOrASignFallsBackAsEveryNumericOptionDoes) {
    start();
    const std::vector<std::string> want = {
        "throttle: VARN_THROTTLE_REDIS_CONNECT_TIMEOUT= 30 is not a whole number from 1 to 10000; "
        "50 is used",
        "throttle: VARN_THROTTLE_REDIS_TIMEOUT=+20 is not a whole number from 1 to 10000; 50 is "
        "used",
        "throttle: VARN_THROTTLE_REDIS_TTL=\t60 is not a whole number from 1 to 2147483647; 86400 "
        "is used"};
    int status = in_child([&] {
        varnhost::set_tailor("VARN_THROTTLE_REDIS_CONNECT_TIMEOUT", " 30");
        varnhost::set_tailor("VARN_THROTTLE_REDIS_TIMEOUT", "+20");
        varnhost::set_tailor("VARN_THROTTLE_REDIS_TTL", "\t60");
        call(vnthrottle, arg("192.0.2.60"));
        call(vnthrottle, arg("192.0.2.60"));
        std::vector<std::string> got = warnings();
        for (const std::string &line : got)
            fprintf(stderr, "warning: %s\n", line.c_str());
        return got == want ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "the warning lines got are above";
}

// Redis stopped while four threads call: every call returns within a
// generous bound (a stopped server's socket refuses at once, whatever the
// time-outs), the answers come from the map file, and one event line says
// so.  Restarted, counting moves back to Redis with one more line.
TEST_F(ThrottleRedisTest, StoppedRedisFallsBackAndRestartedRedisCountsAgain) {
    start();
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> after_stop{0};
    std::atomic<int64_t> longest{0};
    auto worker = [&](int n) {
        std::string ip = "10.2.0." + std::to_string(n);
        while (after_stop.load() < 400) {
            int64_t t0 = redis_test::monotonic_ms();
            call(vnthrottle, arg(ip));
            int64_t took = redis_test::monotonic_ms() - t0;
            if (took > longest.load())
                longest.store(took);
            calls++;
            if (stopped.load())
                after_stop++;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 1; i <= 4; i++)
        threads.emplace_back(worker, i);
    while (calls.load() < 200)
        poll(nullptr, 0, 1);
    redis.stop(SIGKILL);
    stopped = true;
    for (std::thread &t : threads)
        t.join();
    EXPECT_LT(longest.load(), 2000) << "a call waited far beyond the time-outs";
    ASSERT_TRUE(std::filesystem::exists(tmp.map_name(ctx))) << "no call fell back";
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    std::string head = "4 throttle: Redis " + redis.address() + " failed (";
    EXPECT_EQ(ev[0].compare(0, head.size(), head), 0) << ev[0];
    EXPECT_NE(ev[0].find("); counting on this machine's tables until it answers"),
              std::string::npos);

    start();
    std::string before = field("10.2.0.1", "h");
    ASSERT_EQ(before, "(nil)") << "a fresh server has no keys";
    for (int64_t end = redis_test::monotonic_ms() + 20000;
         field("10.2.0.1", "h") == "(nil)" && redis_test::monotonic_ms() < end;)
        call(vnthrottle, arg("10.2.0.1"));
    EXPECT_NE(field("10.2.0.1", "h"), "(nil)") << "counting never moved back to Redis";
    ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1], back_line());
}

// A server paused longer than the command time-out: calls return after the
// time-out with answers of the map file; once it runs again, Redis counts.
// The time-out is far above a round trip on a loaded machine and far below
// the pause.
TEST_F(ThrottleRedisTest, PausedRedisFallsBackWithinTheTimeout) {
    start();
    varnhost::set_tailor("VARN_THROTTLE_REDIS_TIMEOUT", "500");
    _throttle_debug_on = 1;
    EXPECT_EQ(on_redis("10.3.0.1", {}, -1), 0);
    std::thread pause([&] { redis.command({"DEBUG", "SLEEP", "3"}, 20000); });
    int64_t longest = 0;
    bool fell_back = false;
    for (int64_t end = redis_test::monotonic_ms() + 2000;
         !fell_back && redis_test::monotonic_ms() < end;) {
        int64_t t0 = redis_test::monotonic_ms();
        call(vnthrottle, arg("10.3.0.1"));
        longest = std::max(longest, redis_test::monotonic_ms() - t0);
        fell_back = std::filesystem::exists(tmp.map_name(ctx));
    }
    pause.join();
    EXPECT_TRUE(fell_back);
    EXPECT_LT(longest, 2500) << "a call waited for the paused server";
    for (int64_t end = redis_test::monotonic_ms() + 20000;
         events().size() < 2 && redis_test::monotonic_ms() < end;)
        call(vnthrottle, arg("10.3.0.1"));
    EXPECT_EQ(events(),
              (std::vector<std::string>{failed_line("no answer within 500 ms"), back_line()}));
}

} // namespace

namespace {

// varnmap throttle show and clear against the Redis table, the built command
// run as a child with a tailor file that names the fixture's server.
TEST_F(ThrottleRedisTest, CommandShowsAndClearsTheRedisTable) {
    start();
    std::string long_ip = "2001:db8::ff00:42:8329:1234";
    call(vnthrottle, arg("192.0.2.40", ";B=10"));
    call(vnthrottle, arg("192.0.2.40", ";B=10"));
    call(vnthrottle, arg(long_ip));
    std::string tailor = tmp.dir + "/tailor";
    std::ofstream(tailor) << "VARN_TMP=" << tmp.dir << "/\nVARN_THROTTLE_REDIS=" << redis.address()
                          << "\n"
                          << patient_timeouts;
    std::string c = std::to_string(ctx);
    auto varnmap = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--tailor", tailor});
        return support::run_varnmap(args);
    };
    support::Outcome show = varnmap({"throttle", "show", "--context", c});
    EXPECT_EQ(show.status, 0) << show.err;
    std::vector<std::string> lines = support::lines_of(show.out);
    ASSERT_EQ(lines.size(), 4u) << show.out;
    EXPECT_EQ(lines[0],
              "slot  address            hold   block      hits       sample  sample began "
              "(UTC, P=7)");
    char row[128];
    snprintf(row, sizeof(row), "%4s  %-15s  %6d  %6d  %8d  %11s  ", "-", "192.0.2.40", 0, 2, 2,
             field("192.0.2.40", "s").c_str());
    EXPECT_EQ(lines[1].substr(0, strlen(row)), row) << lines[1];
    EXPECT_EQ(lines[2].substr(0, 6 + long_ip.size() + 8), "   -  " + long_ip + "       0");
    EXPECT_EQ(lines[3], "2 keys on Redis in context " + c);

    support::Outcome blocked = varnmap({"throttle", "show", "--context", c, "--blocked", "--csv"});
    EXPECT_EQ(blocked.status, 0) << blocked.err;
    EXPECT_EQ(support::lines_of(blocked.out).size(), 2u) << blocked.out;
    std::string csv = "slot,address,hold,block,hits,sample,sample_began\n-,192.0.2.40,0,2,2,";
    EXPECT_EQ(blocked.out.compare(0, csv.size(), csv), 0) << blocked.out;

    support::Outcome local = varnmap({"throttle", "show", "--context", c, "--local"});
    EXPECT_EQ(local.status, 1);
    EXPECT_NE(local.err.find("no throttle map file"), std::string::npos) << local.err;

    support::Outcome cleared = varnmap({"throttle", "clear", "192.0.2.40", "--context", c});
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "cleared 192.0.2.40 from Redis in context " + c + "\n");
    EXPECT_EQ(field("192.0.2.40", "h"), "(nil)");
    support::Outcome again = varnmap({"throttle", "clear", "192.0.2.40", "--context", c});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "varnmap: 192.0.2.40 not found on Redis in context " + c + "\n");
    support::Outcome all = varnmap({"throttle", "clear", "--all", "--context", c});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "cleared 1 key of context " + c + " on Redis\n");
    EXPECT_EQ(field(long_ip, "h"), "(nil)");

    redis.stop();
    support::Outcome down = varnmap({"throttle", "show", "--context", c});
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(down.err,
              "varnmap: Redis " + redis.address() + ": connect: No such file or directory\n");
    std::ofstream(tailor) << "VARN_TMP=" << tmp.dir << "/\n";
    support::Outcome unset = varnmap({"throttle", "clear", "--redis", "--all", "--context", c});
    EXPECT_EQ(unset.status, 2);
    EXPECT_EQ(unset.err, "varnmap: VARN_THROTTLE_REDIS is not set in the tailor options\n");
}

// An address with a blank was listed as "a?b", as the address "a?b" itself
// is: every listing writes an address escaped one way, the Redis table's as
// the map file's, so that no two addresses look alike.
TEST_F(ThrottleRedisTest, CommandShowsABlankInAnAddressEscapedAsTheMapFileListingDoes) {
    std::vector<std::string> ips = {"a b", "a?b", "a\\b", "tab\there"};
    std::vector<std::string> shown = {"a\\x20b", "a?b", "a\\\\b", "tab\\x09here"};
    std::vector<int> slots;
    for (const std::string &ip : ips) {
        ASSERT_EQ(std::count(slots.begin(), slots.end(), slot_of(ip)), 0) << ip;
        slots.push_back(slot_of(ip));
    }
    // The map file's counts, from a process that has no Redis.
    EXPECT_EQ(in_child([&] {
                  varnhost::unset_tailor("VARN_THROTTLE_REDIS");
                  for (const std::string &ip : ips)
                      call(vnthrottle, arg(ip));
                  return std::filesystem::exists(tmp.map_name(ctx)) ? 0 : 1;
              }),
              0);
    start();
    for (const std::string &ip : ips)
        call(vnthrottle, arg(ip));
    std::string tailor = tmp.dir + "/tailor";
    std::ofstream(tailor) << "VARN_TMP=" << tmp.dir << "/\nVARN_THROTTLE_REDIS=" << redis.address()
                          << "\n"
                          << patient_timeouts;
    std::string c = std::to_string(ctx);
    // The address column of each listing, sorted.
    auto addresses = [&](const std::string &table) {
        support::Outcome o =
            support::run_varnmap({"--tailor", tailor, "throttle", "show", "--context", c, table});
        EXPECT_EQ(o.status, 0) << o.err;
        std::vector<std::string> lines = support::lines_of(o.out), got;
        for (size_t i = 1; i + 1 < lines.size(); i++)
            got.push_back(lines[i].substr(6, lines[i].find(' ', 6) - 6));
        std::sort(got.begin(), got.end());
        return got;
    };
    std::vector<std::string> wanted = shown;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(addresses("--redis"), wanted);
    EXPECT_EQ(addresses("--local"), wanted);
    support::Outcome json =
        support::run_varnmap({"--tailor", tailor, "throttle", "show", "--context", c, "--json"});
    EXPECT_NE(json.out.find("\"address\": \"a\\\\x20b\""), std::string::npos) << json.out;
}

} // namespace

// ---- hostile servers ----
//
// A fake Redis (tests/redis_hostile.h) answers each request with hostile
// bytes; the callouts run in a child process per server (the options are
// read once a process), with time-outs far above a round trip and far below
// what the faults cost, and every callout is timed.

namespace {

using redis_test::hostile_server;
using redis_test::hostile_step;

const int hostile_connect_ms = 100, hostile_command_ms = 200;
// Scheduling on a loaded machine, on top of the time-outs.
const int hostile_margin_ms = 300;

// What a child saw, in memory shared with the test process.
struct hostile_seen {
    int64_t first_ms;   // the first callout (no outage yet)
    int64_t longest_ms; // the longest callout of all
    int calls;
    int64_t cpu_ms;  // the child's CPU time (user and system) while its threads called
    char event[512]; // the first event line
    int events;
};

class ThrottleRedisHostileTest : public ThrottleRedisTest {
  protected:
    void SetUp() override {
        ThrottleRedisTest::SetUp();
        void *m = mmap(nullptr, sizeof(hostile_seen), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        seen = static_cast<hostile_seen *>(m);
    }
    void TearDown() override {
        munmap(seen, sizeof(hostile_seen));
        ThrottleRedisTest::TearDown();
    }

    static int64_t cpu_ms() {
        struct rusage u;
        getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    }

    // In a child: one callout (which finds the server hostile), then
    // `threads` threads calling for `run_ms`, each pausing 1 ms between
    // calls.
    void run(const std::string &address, int threads, int run_ms) {
        *seen = hostile_seen{};
        int status = in_child([&] {
            varnhost::set_tailor("VARN_THROTTLE_REDIS", address);
            varnhost::set_tailor("VARN_THROTTLE_REDIS_CONNECT_TIMEOUT",
                                 std::to_string(hostile_connect_ms));
            varnhost::set_tailor("VARN_THROTTLE_REDIS_TIMEOUT", std::to_string(hostile_command_ms));
            std::atomic<int64_t> longest{0};
            std::atomic<int> calls{0};
            auto timed = [&](const std::string &ip) {
                int64_t t0 = redis_test::monotonic_ms();
                call(vnthrottle, arg(ip));
                int64_t took = redis_test::monotonic_ms() - t0;
                for (int64_t l = longest.load(); took > l;)
                    if (longest.compare_exchange_weak(l, took))
                        break;
                calls++;
                return took;
            };
            seen->first_ms = timed("10.9.0.1");
            int64_t cpu0 = cpu_ms(), end = redis_test::monotonic_ms() + run_ms;
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; t++)
                workers.emplace_back([&, t] {
                    while (redis_test::monotonic_ms() < end) {
                        timed("10.9.1." + std::to_string(t));
                        poll(nullptr, 0, 1);
                    }
                });
            for (std::thread &w : workers)
                w.join();
            seen->cpu_ms = cpu_ms() - cpu0;
            seen->longest_ms = longest.load();
            seen->calls = calls.load();
            std::vector<std::string> ev = events();
            seen->events = static_cast<int>(ev.size());
            if (!ev.empty())
                snprintf(seen->event, sizeof(seen->event), "%s", ev[0].c_str());
            return 0;
        });
        EXPECT_EQ(status, 0);
    }

    std::string failed_at(const std::string &address, const std::string &why) const {
        return "4 throttle: Redis " + address + " failed (" + why +
               "); counting on this machine's tables until it answers";
    }

    hostile_seen *seen = nullptr;
};

std::string repeated(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// An answer to the evaluation: ten integers, the first -1 (reject, where a
// fresh local key would accept).
const std::string fake_reject = "*10\r\n:-1\r\n:1\r\n" + repeated(":0\r\n", 8);

// A server that announced a huge array held every probing callout for
// seconds (hiredis allocated 2^31 pointers, and freeing them walked them
// all), and seven nested headers for most of a minute.  Against each kind
// of hostile server every callout now ends within the connect and command
// time-outs, falls back to the local table, and the outage says why.
TEST_F(ThrottleRedisHostileTest, HugeArrayAndOtherHostileRepliesEndWithinTheTimeouts) {
    struct row_t {
        const char *label;
        hostile_step step;
        hostile_server::mode_t mode;
        std::string why;
    };
    hostile_step stream_x;
    stream_x.stream = true;
    hostile_step huge_bulk{"$2147483647\r\n", 0, 0, false, true};
    hostile_step long_line{"+OK", 0, 0, false, true};
    hostile_step trickle{fake_reject, 0, 20, false, false};
    hostile_step late{fake_reject, 1000, 0, false, false};
    std::string silent = "no answer within " + std::to_string(hostile_command_ms) + " ms";
    std::vector<row_t> rows = {
        {"silent", {}, hostile_server::answering, silent},
        {"garbage",
         {"HTTP/1.1 400 Bad Request\r\n\r\n"},
         hostile_server::answering,
         "malformed reply"},
        {"garbage without a line end", stream_x, hostile_server::answering, "malformed reply"},
        {"negative count", {"*-5\r\n"}, hostile_server::answering, "malformed reply"},
        {"half a reply", {"*10\r\n:1\r\n:2\r\n"}, hostile_server::answering, silent},
        {"huge array",
         {"*2147483647\r\n"},
         hostile_server::answering,
         "reply of more than 16 elements"},
        {"huge arrays nested",
         {repeated("*2147483647\r\n", 7)},
         hostile_server::answering,
         "reply of more than 16 elements"},
        {"small arrays nested",
         {repeated("*1\r\n", 7) + ":1\r\n"},
         hostile_server::answering,
         "reply nested deeper than 1"},
        {"huge bulk string, streamed", huge_bulk, hostile_server::answering,
         "reply longer than 512 bytes"},
        {"endless status line", long_line, hostile_server::answering,
         "reply longer than 512 bytes"},
        {"an answer a byte each 20 ms", trickle, hostile_server::answering, silent},
        {"an answer after a second", late, hostile_server::answering, silent},
        {"an answer and bytes after it",
         {fake_reject + "+OK\r\n"},
         hostile_server::answering,
         "more bytes than the replies asked for"},
        {"stall after accept", {}, hostile_server::never_reading, silent},
        {"never accepted", {}, hostile_server::never_accepting, silent},
    };
    const int64_t bound = hostile_connect_ms + hostile_command_ms + hostile_margin_ms;
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.label);
        hostile_step step = row.step;
        hostile_server fake(
            tmp.dir, [step](int) { return step; }, row.mode);
        ASSERT_TRUE(fake.running());
        run(fake.address(), 4, 700);
        printf("hostile %-28s first %4lld ms, longest %4lld ms of %d callouts "
               "(connect %d ms + command %d ms)\n",
               row.label, static_cast<long long>(seen->first_ms),
               static_cast<long long>(seen->longest_ms), seen->calls, hostile_connect_ms,
               hostile_command_ms);
        EXPECT_LE(seen->first_ms, bound);
        EXPECT_LE(seen->longest_ms, bound);
        EXPECT_GT(seen->calls, 100) << "the callers were held up";
        EXPECT_EQ(seen->events, 1);
        EXPECT_EQ(std::string(seen->event), failed_at(fake.address(), row.why));
        EXPECT_GE(fake.counts().accepted.load(),
                  row.mode == hostile_server::never_accepting ? 0 : 1);
    }
}

// The bounds of an evaluation's reply, at their edges: an error line of 512
// bytes is read (a refusal: the server is reachable), one of 513 refused
// unread (an outage); likewise a bulk string; an array of 16 elements is
// read (and is no answer), one of 17 refused.  "ADDRESS" in a row's line
// stands for the server's address.
TEST_F(ThrottleRedisHostileTest, EvaluationReplyBoundsAtTheirEdges) {
    const std::string failed = "4 throttle: Redis ADDRESS failed (";
    const std::string failed_tail = "); counting on this machine's tables until it answers";
    struct row_t {
        const char *label;
        std::string answer;
        std::string line; // the one event line
    };
    std::vector<row_t> rows = {
        {"an error line of 512 bytes", "-ERR " + std::string(505, 'x') + "\r\n",
         "4 throttle: Redis ADDRESS refused an evaluation (server error: ERR " +
             std::string(156, 'x') + "); such calls count on this machine's tables"},
        {"an error line of 513 bytes", "-ERR " + std::string(506, 'x') + "\r\n",
         failed + "reply longer than 512 bytes" + failed_tail},
        {"a bulk string of 512 bytes in all", "$504\r\n" + std::string(504, 'x') + "\r\n",
         failed + "unexpected reply to the throttle script" + failed_tail},
        {"a bulk string of 513 bytes in all", "$505\r\n" + std::string(505, 'x') + "\r\n",
         failed + "reply longer than 512 bytes" + failed_tail},
        {"16 elements", "*16\r\n" + repeated(":0\r\n", 16),
         failed + "unexpected reply to the throttle script" + failed_tail},
        {"17 elements", "*17\r\n" + repeated(":0\r\n", 17),
         failed + "reply of more than 16 elements" + failed_tail},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.label);
        std::string answer = row.answer;
        hostile_server fake(tmp.dir, [answer](int) { return hostile_step{answer}; });
        ASSERT_TRUE(fake.running());
        std::string address = fake.address(), want = row.line;
        want.replace(want.find("ADDRESS"), 7, address);
        int status = in_child([&] {
            varnhost::set_tailor("VARN_THROTTLE_REDIS", address);
            int rc = call(vnthrottle, arg("10.9.2.1")).rc;
            std::vector<std::string> ev = events();
            snprintf(seen->event, sizeof(seen->event), "%s", ev.empty() ? "" : ev[0].c_str());
            if (ev != std::vector<std::string>{want})
                return 2;
            return rc == 0 ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "1: not counted locally, 2: other event lines, the first: "
                             << seen->event;
    }
    // The fake server's answer itself is taken.
    hostile_server fake(tmp.dir, [](int) { return hostile_step{fake_reject}; });
    ASSERT_TRUE(fake.running());
    std::string address = fake.address();
    EXPECT_EQ(in_child([&] {
                  varnhost::set_tailor("VARN_THROTTLE_REDIS", address);
                  return call(vnthrottle, arg("10.9.2.1")).rc == -1 && events_starting("4 ") == 0
                             ? 0
                             : 1;
              }),
              0);
}

// The usual answer, ten integers, is read straight from the bytes, and any
// integer of more than 18 digits by hiredis: each spelling of a reject is
// a reject, taken without an event line.
TEST_F(ThrottleRedisHostileTest, TenIntegersReadAlikeWhateverTheirDigits) {
    const std::string rest = ":1\r\n" + repeated(":0\r\n", 8);
    struct row_t {
        const char *label;
        std::string first; // the result's line
    };
    std::vector<row_t> rows = {
        {"-1", ":-1\r\n"},
        {"leading zeros", ":-0001\r\n"},
        {"18 digits", ":-999999999999999999\r\n"},
        {"19 digits", ":-9223372036854775808\r\n"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.label);
        std::string answer = "*10\r\n" + row.first + rest;
        hostile_server fake(tmp.dir, [answer](int) { return hostile_step{answer}; });
        ASSERT_TRUE(fake.running());
        std::string address = fake.address();
        EXPECT_EQ(in_child([&] {
                      varnhost::set_tailor("VARN_THROTTLE_REDIS", address);
                      return call(vnthrottle, arg("10.9.2.1")).rc == -1 &&
                                     events_starting("4 ") == 0
                                 ? 0
                                 : 1;
                  }),
                  0);
    }
}

// During an outage at most one call of a process tries Redis at a time: a
// stuck server holds up one thread for its time-outs, not a new one each
// back-off interval (100 ms) while the one before is still stuck.  The
// time-out (300 ms) is three back-off intervals.
TEST_F(ThrottleRedisHostileTest, OneProbeAtATimeDuringAnOutage) {
    struct row_t {
        const char *label;
        hostile_step step;
    };
    std::vector<row_t> rows = {
        {"silent", {}},
        {"huge array", {"*2147483647\r\n"}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.label);
        hostile_step step = row.step;
        hostile_server fake(tmp.dir, [step](int) { return step; });
        ASSERT_TRUE(fake.running());
        varnhost::set_tailor("VARN_THROTTLE_REDIS_TIMEOUT", "300");
        redis_test::hostile_counts &counts = fake.counts();
        int status = in_child([&] {
            varnhost::set_tailor("VARN_THROTTLE_REDIS", fake.address());
            call(vnthrottle, arg("10.9.3.1"));
            // The first call's connection is gone before the threads start.
            for (int64_t end = redis_test::monotonic_ms() + 5000;
                 counts.open.load() > 0 && redis_test::monotonic_ms() < end;)
                poll(nullptr, 0, 1);
            counts.most_open = 0;
            int before = counts.accepted.load();
            std::atomic<bool> stop{false};
            std::vector<std::thread> workers;
            int64_t cpu0 = cpu_ms();
            for (int t = 0; t < 8; t++)
                workers.emplace_back([&, t] {
                    while (!stop.load()) {
                        call(vnthrottle, arg("10.9.3." + std::to_string(10 + t)));
                        poll(nullptr, 0, 1);
                    }
                });
            poll(nullptr, 0, 2000);
            stop = true;
            for (std::thread &w : workers)
                w.join();
            seen->cpu_ms = cpu_ms() - cpu0;
            seen->calls = counts.accepted.load() - before;
            return 0;
        });
        EXPECT_EQ(status, 0);
        printf("stuck server (%s): 8 callers for 2 s used %lld ms of CPU; %d probes\n", row.label,
               static_cast<long long>(seen->cpu_ms), seen->calls);
        EXPECT_GE(seen->calls, 2) << "Redis was probed again";
        EXPECT_EQ(counts.most_open.load(), 1) << "probes at once";
    }
}

// A pooled connection that the server closes late (after most of the
// command time-out) is replaced within what is left of the time-out, so
// the call still ends within the connect and command time-outs.
TEST_F(ThrottleRedisHostileTest, PooledConnectionClosedLateIsReplacedWithinTheTimeouts) {
    hostile_server fake(tmp.dir, [](int request) {
        if (request == 0)
            return hostile_step{fake_reject};
        if (request == 1)
            return hostile_step{"", 900, 0, true, false};
        return hostile_step{};
    });
    ASSERT_TRUE(fake.running());
    std::string address = fake.address();
    int status = in_child([&] {
        varnhost::set_tailor("VARN_THROTTLE_REDIS", address);
        varnhost::set_tailor("VARN_THROTTLE_REDIS_CONNECT_TIMEOUT", "100");
        varnhost::set_tailor("VARN_THROTTLE_REDIS_TIMEOUT", "1000");
        if (call(vnthrottle, arg("10.9.4.1")).rc != -1)
            return 1; // not answered by the fake server
        int64_t t0 = redis_test::monotonic_ms();
        call(vnthrottle, arg("10.9.4.1"));
        seen->longest_ms = redis_test::monotonic_ms() - t0;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_GE(fake.counts().accepted.load(), 2) << "the closed connection was replaced";
    EXPECT_GE(seen->longest_ms, 900);
    EXPECT_LE(seen->longest_ms, 100 + 1000 + hostile_margin_ms);
}

} // namespace

namespace {

// `varnmap throttle show` reads a listing's SCAN steps within bounds of
// their own (16 MiB, 65536 elements), larger than an evaluation's but
// finite: a step announcing 2^31 keys is refused at once.
TEST_F(ThrottleRedisHostileTest, ShowRefusesAListingStepBeyondItsBounds) {
    hostile_server fake(tmp.dir, [](int request) {
        if (request == 0) // TIME
            return hostile_step{"*2\r\n$10\r\n1798238966\r\n$1\r\n0\r\n"};
        return hostile_step{"*2\r\n$1\r\n0\r\n*2147483647\r\n"};
    });
    ASSERT_TRUE(fake.running());
    std::string tailor = tmp.dir + "/tailor";
    std::ofstream(tailor) << "VARN_TMP=" << tmp.dir << "/\nVARN_THROTTLE_REDIS=" << fake.address()
                          << "\n";
    int64_t t0 = redis_test::monotonic_ms();
    support::Outcome o = support::run_varnmap(
        {"--tailor", tailor, "throttle", "show", "--context", std::to_string(ctx)});
    EXPECT_LT(redis_test::monotonic_ms() - t0, 5000) << "the command waited for its time-out";
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "varnmap: Redis " + fake.address() + ": reply of more than 65536 elements\n");
}

} // namespace

namespace {

// The listing's bounds leave room for a real server's SCAN steps: keys with
// long addresses, many steps.
TEST_F(ThrottleRedisTest, ShowListsManyKeysWithinTheListingBounds) {
    start();
    redis_test::client c;
    ASSERT_TRUE(c.connect_to(redis.socket_path()));
    const int n = 3000;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(c.command({"HSET", key(std::string(200, 'a') + std::to_string(i)), "w", "0", "b",
                             "0", "h", "1", "s", "1", "x", "9999999999", "p", "7"})
                      .text,
                  "6");
    std::string tailor = tmp.dir + "/tailor";
    std::ofstream(tailor) << "VARN_TMP=" << tmp.dir << "/\nVARN_THROTTLE_REDIS=" << redis.address()
                          << "\n"
                          << patient_timeouts;
    support::Outcome o = support::run_varnmap(
        {"--tailor", tailor, "throttle", "show", "--context", std::to_string(ctx)});
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string> lines = support::lines_of(o.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(n) + 2);
    EXPECT_EQ(lines.back(), std::to_string(n) + " keys on Redis in context " + std::to_string(ctx));
}

} // namespace

namespace {

// `throttle show` and `clear` waited 2 s to connect and 5 s a round trip
// whatever the tailor said.  They now take VARN_THROTTLE_REDIS_CONNECT_TIMEOUT
// and VARN_THROTTLE_REDIS_TIMEOUT as the callouts do: against a server that
// never reads, each ends with the tailor's bound in its message.
TEST_F(ThrottleRedisTest, ShowAndClearWaitTheTailorsTimeoutsNotTheirOwn) {
    hostile_server fake(
        tmp.dir, [](int) { return hostile_step{}; }, hostile_server::never_reading);
    ASSERT_TRUE(fake.running());
    std::string password = tmp.dir + "/password";
    std::ofstream(password) << "secret\n";
    struct row_t {
        const char *label;
        std::string tailor; // beyond VARN_THROTTLE_REDIS
        std::vector<std::string> verb;
        int status;
        int bound_ms; // the time-out the message must name
    };
    std::string c = std::to_string(ctx);
    std::vector<row_t> rows = {
        {"show, a round trip",
         "VARN_THROTTLE_REDIS_TIMEOUT=300\nVARN_THROTTLE_REDIS_CONNECT_TIMEOUT=10000\n",
         {"throttle", "show", "--context", c},
         1,
         300},
        {"clear, a round trip",
         "VARN_THROTTLE_REDIS_TIMEOUT=300\nVARN_THROTTLE_REDIS_CONNECT_TIMEOUT=10000\n",
         {"throttle", "clear", "--all", "--context", c},
         2,
         300},
        {"show, authenticating",
         "VARN_THROTTLE_REDIS_TIMEOUT=10000\nVARN_THROTTLE_REDIS_CONNECT_TIMEOUT=250\n"
         "VARN_THROTTLE_REDIS_PASSWORD_FILE=" +
             password + "\n",
         {"throttle", "show", "--context", c},
         1,
         250},
    };
    std::string tailor = tmp.dir + "/tailor";
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.label);
        std::ofstream(tailor) << "VARN_TMP=" << tmp.dir
                              << "/\nVARN_THROTTLE_REDIS=" << fake.address() << "\n"
                              << row.tailor;
        std::vector<std::string> args = {"--tailor", tailor};
        args.insert(args.end(), row.verb.begin(), row.verb.end());
        int64_t t0 = redis_test::monotonic_ms();
        support::Outcome o = support::run_varnmap(args);
        // Far below the 5 s the command used to wait; only shows it did not.
        EXPECT_LT(redis_test::monotonic_ms() - t0, 4500);
        EXPECT_EQ(o.status, row.status);
        EXPECT_EQ(o.err, "varnmap: Redis " + fake.address() + ": no answer within " +
                             std::to_string(row.bound_ms) + " ms\n");
    }
}

// The command looked for the companion beside itself and in ../LIBDIR, the
// library beside itself: a library loaded from elsewhere (--library) found
// one companion in a callout and another in `throttle show`.  Both now look
// beside the library: an unloadable file put there is the one both name.
TEST_F(ThrottleRedisTest, CommandFindsTheCompanionBesideTheLibraryAsTheLibraryDoes) {
    start();
    std::string dir = tmp.dir + "/elsewhere";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string bin = support::varnmap_binary();
    std::string library = dir + "/libvarnmap.so.1", companion = dir + "/libvarnmap-redis.so.1";
    std::filesystem::copy_file(bin.substr(0, bin.rfind('/')) + "/libvarnmap.so.1", library);
    std::ofstream(companion) << "not a shared object\n";
    std::string tailor = tmp.dir + "/tailor";
    std::ofstream(tailor) << "VARN_TMP=" << tmp.dir << "/\nVARN_THROTTLE_REDIS=" << redis.address()
                          << "\n"
                          << patient_timeouts;
    std::string c = std::to_string(ctx);
    support::Outcome show = support::run_varnmap(
        {"--library", library, "--tailor", tailor, "throttle", "show", "--context", c});
    EXPECT_EQ(show.status, 1);
    std::string head = "varnmap: cannot load the Redis companion: " + companion + ": ";
    EXPECT_EQ(show.err.compare(0, head.size(), head), 0) << show.err;
    support::Outcome callout = support::run_varnmap(
        {"--library", library, "--tailor", tailor, "call", "vnthrottle", arg("192.0.2.90")});
    std::string event = "throttle: Redis " + redis.address() + " not used: " + companion + ": ";
    EXPECT_NE(callout.err.find(event), std::string::npos) << callout.err;
    std::filesystem::remove(companion);
    std::filesystem::remove(library);
    rmdir(dir.c_str());
}

} // namespace

namespace {

// The companion as the library loaded it (the first shared callout loads
// it), for the steps of `varnmap throttle clear` one by one.
const varn_redis_ops *loaded_companion() {
    void *h = dlopen(VARNMAP_TEST_BINARY_DIR "/bin/libvarnmap-redis.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return nullptr;
    auto entry = reinterpret_cast<varn_redis_interface_fn>(dlsym(h, VARN_REDIS_ENTRY));
    return entry != nullptr ? entry() : nullptr;
}

int list_one(const varn_redis_entry *e, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->emplace_back(e->ip, e->ip_len);
    return 0;
}

// `throttle clear --idle` listed the keys, then deleted the idle ones with
// no second look: a client counted between the two lost its counts, and
// one at its limit (B=1, P=13: two connections a sample) was given a third.
// Now the server decides and deletes in one step: the key counted since the
// listing is kept, the one still idle goes.
TEST_F(ThrottleRedisTest, KeyCountedBetweenListingAndClearingIsKept) {
    start();
    params limit{13, -1, 1, -1, 0};
    ASSERT_EQ(on_redis("192.0.2.99", limit, -1), 0) << "the companion is loaded";
    const varn_redis_ops *ops = loaded_companion();
    ASSERT_NE(ops, nullptr);
    int64_t now = std::stoll(redis.command({"TIME"}).text);
    std::string old_sample = std::to_string((now >> 13) - 3);
    for (const std::string ip : {"192.0.2.60", "192.0.2.61"})
        ASSERT_EQ(redis
                      .command({"HSET", key(ip), "w", "0", "b", "0", "h", "1", "s", old_sample, "x",
                                "9999999999", "p", "13"})
                      .text,
                  "6");
    std::string address = redis.address();
    varn_redis_server server = {address.c_str(), nullptr, nullptr, 10000, 10000};
    varn_redis *conn = nullptr;
    char why[256] = "";
    ASSERT_EQ(ops->connect(&server, &conn, why, sizeof(why)), VARN_REDIS_OK) << why;
    long long server_now = 0;
    std::vector<std::string> listed;
    ASSERT_EQ(ops->list(conn, ctx, &server_now, list_one, &listed, why, sizeof(why)), VARN_REDIS_OK)
        << why;
    EXPECT_EQ(listed.size(), 3u);
    // Between the listing and the clearing, 192.0.2.60 comes back twice.
    EXPECT_EQ(on_redis("192.0.2.60", limit, -1), 0);
    EXPECT_EQ(on_redis("192.0.2.60", limit, -1), 0);
    const char *ips[2] = {"192.0.2.60", "192.0.2.61"};
    size_t lens[2] = {10, 10};
    unsigned char removed[2] = {9, 9};
    EXPECT_EQ(ops->clear_idle(conn, ctx, ips, lens, 2, 0, removed, why, sizeof(why)), VARN_REDIS_OK)
        << why;
    ops->close(conn);
    EXPECT_EQ(removed[0], 0) << "counted since the listing";
    EXPECT_EQ(removed[1], 1) << "still idle";
    EXPECT_EQ(field("192.0.2.60", "h"), "2");
    EXPECT_EQ(field("192.0.2.61", "h"), "(nil)");
    EXPECT_EQ(on_redis("192.0.2.60", limit, -1), -1) << "a third connection in the sample";
}

// The command removes the keys idle for the given seconds and keeps the
// others, whether the server has the script or not.
TEST_F(ThrottleRedisTest, CommandClearsIdleKeysOnRedis) {
    start();
    int64_t now = std::stoll(redis.command({"TIME"}).text);
    struct row {
        const char *ip;
        int64_t samples_ago; // of 128 s
        bool cleared;
    } rows[] = {{"192.0.2.70", 0, false},
                {"192.0.2.71", 2, false},
                {"192.0.2.72", 3, true},
                {"192.0.2.73", 50, true}};
    for (const row &r : rows)
        ASSERT_EQ(
            redis
                .command({"HSET", key(r.ip), "w", "0", "b", "0", "h", "1", "s",
                          std::to_string((now >> 7) - r.samples_ago), "x", "9999999999", "p", "7"})
                .text,
            "6");
    std::string tailor = tmp.dir + "/tailor";
    std::ofstream(tailor) << "VARN_TMP=" << tmp.dir << "/\nVARN_THROTTLE_REDIS=" << redis.address()
                          << "\n"
                          << patient_timeouts;
    EXPECT_EQ(redis.command({"SCRIPT", "FLUSH"}).text, "OK");
    // Two samples back ended less than 256 s ago; three back, 256 s or more.
    support::Outcome o = support::run_varnmap({"--tailor", tailor, "throttle", "clear", "--idle",
                                               "256", "--context", std::to_string(ctx)});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "cleared 2 keys of context " + std::to_string(ctx) + " on Redis\n");
    for (const row &r : rows) {
        SCOPED_TRACE(r.ip);
        EXPECT_EQ(field(r.ip, "h"), r.cleared ? "(nil)" : "1");
    }
}

} // namespace

namespace {

// Every key of a context carried the hash tag {C}, so a cluster kept a
// context on one node.  Keys are named without a tag now, and a key of the
// old name is neither counted nor listed: it is left to its expiry.
TEST_F(ThrottleRedisTest, KeysCarryNoHashTagAndOldNamesAreLeftToExpire) {
    start();
    std::string old_key = "varnmap:{" + std::to_string(ctx) + "}:192.0.2.80";
    ASSERT_EQ(redis
                  .command({"HSET", old_key, "w", "0", "b", "0", "h", "5", "s", "1", "x",
                            "9999999999", "p", "7"})
                  .text,
              "6");
    ASSERT_EQ(redis.command({"EXPIRE", old_key, "600"}).text, "1");
    EXPECT_EQ(on_redis("192.0.2.80", {7, -1, 10, -1, 0}, -1), 0);
    EXPECT_EQ(field("192.0.2.80", "h"), "1") << "counted under the new name";
    EXPECT_EQ(redis.command({"HGET", old_key, "h"}).text, "5") << "the old key untouched";
    EXPECT_EQ(redis.command({"KEYS", "varnmap:" + std::to_string(ctx) + ":*"}).text,
              key("192.0.2.80"));
    std::string tailor = tmp.dir + "/tailor";
    std::ofstream(tailor) << "VARN_TMP=" << tmp.dir << "/\nVARN_THROTTLE_REDIS=" << redis.address()
                          << "\n"
                          << patient_timeouts;
    support::Outcome o = support::run_varnmap(
        {"--tailor", tailor, "throttle", "show", "--context", std::to_string(ctx), "--csv"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(support::lines_of(o.out).size(), 2u) << o.out;
    EXPECT_NE(o.out.find(",192.0.2.80,0,0,1,"), std::string::npos) << o.out;
}

} // namespace

namespace {

// A Sentinel or Cluster address that names no server, or none that
// answers, is an outage like any other, with its reason.
TEST_F(ThrottleRedisTest, SentinelAndClusterAddressesThatReachNoServerSayWhy) {
    struct row {
        const char *address;
        const char *why;
    } rows[] = {
        {"sentinel:varnmaster",
         "sentinel:varnmaster is not sentinel:MASTERNAME@ADDRESS[,ADDRESS...]"},
        {"sentinel:varnmaster@127.0.0.1:1,,127.0.0.1:2",
         "sentinel:varnmaster@127.0.0.1:1,,127.0.0.1:2: an empty sentinel address, or more than "
         "16"},
        {"sentinel:varnmaster@127.0.0.1:1", "sentinel 127.0.0.1:1: connect: Connection refused"},
        {"cluster:", "cluster:: an empty node address, or more than 16"},
        {"cluster:127.0.0.1:1,127.0.0.1:2", "127.0.0.1:2: connect: Connection refused"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.address);
        EXPECT_EQ(in_child([&] {
                      varnhost::set_tailor("VARN_THROTTLE_REDIS", r.address);
                      if (on_redis("192.0.2.90", {}, -1) != -99)
                          return 1;
                      std::string want = "4 throttle: Redis " + std::string(r.address) +
                                         " failed (" + r.why +
                                         "); counting on this machine's tables until it answers";
                      std::vector<std::string> got = events();
                      if (got != std::vector<std::string>{want}) {
                          fprintf(stderr, "got %s\n", testing::PrintToString(got).c_str());
                          return 2;
                      }
                      return 0;
                  }),
                  0);
    }
}

} // namespace
