// Tests of the Redis table on a Redis Cluster: three masters (real
// redis-server processes on loopback ports in the test's scratch directory)
// joined by `redis-cli --cluster create`; a slot moved between masters
// while counting goes on; a master killed.  Context numbers are 320000000
// plus the process id.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "redis_fixture.h"
#include "throttle_test_util.h"

using namespace throttle_test;

namespace {

using redis_test::monotonic_ms;

class ThrottleClusterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.dir.empty());
        ctx = 320000000 + static_cast<int>(getpid());
        tmp.contexts = {ctx};
        varnhost::set_tailor("VARN_TMP", tmp.dir + "/");
        varnhost::set_tailor("VARN_THROTTLE_REDIS_TIMEOUT", "300");
        varnhost::set_tailor("VARN_THROTTLE_REDIS_CONNECT_TIMEOUT", "300");
        varnhost::record(true);
        varnhost::clear_recorded();
        start_cluster();
    }
    void TearDown() override { varnhost::record(false); }

    void start_cluster() {
        ASSERT_TRUE(cluster.start()) << "cannot make a cluster of three masters";
        address = cluster.address();
        varnhost::set_tailor("VARN_THROTTLE_REDIS", address);
        // The clock of the counting: the start of the server's next sample
        // (P=7), so that every call falls into one sample, whose keys still
        // count (for `throttle show`) at least 128 s after the test began.
        fixed_clock = ((std::stoll(masters[0]->command({"TIME"}).text) >> 7) + 1) << 7;
    }

    std::string key(const std::string &ip) const {
        return "varnmap:" + std::to_string(ctx) + ":" + ip;
    }
    // The master that serves the key of `ip` (the others answer MOVED).
    int owner(const std::string &ip) const {
        for (size_t i = 0; i < masters.size(); i++)
            if (masters[i]->running() &&
                masters[i]->command({"EXISTS", key(ip)}).text.rfind("-MOVED", 0) != 0)
                return static_cast<int>(i);
        return -1;
    }
    std::string hits(const std::string &ip) const {
        int m = owner(ip);
        return m < 0 ? "(none)"
                     : masters[static_cast<size_t>(m)]->command({"HGET", key(ip), "h"}).text;
    }
    int on_redis(const std::string &ip, int64_t clock) const {
        throttle_probe_t q = {ip.c_str(), 7, -1, -1, -1, 0, 0};
        int wait = 0;
        return _throttle_redis_lookup(&q, ip.size(), ctx, clock, &wait) != 0 ? -99 : wait;
    }
    std::string id(size_t m) const { return masters[m]->command({"CLUSTER", "MYID"}).text; }
    int slot_of(const std::string &ip) const {
        return std::stoi(masters[0]->command({"CLUSTER", "KEYSLOT", key(ip)}).text);
    }
    // Moves every key of `slot` from master `from` to master `to` (MIGRATE).
    bool migrate_keys(int slot, size_t from, size_t to) const {
        for (;;) {
            std::string keys =
                masters[from]
                    ->command({"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "100"})
                    .text;
            if (keys.empty())
                return true;
            std::vector<std::string> cmd = {
                "MIGRATE", "127.0.0.1", std::to_string(masters[to]->port()), "", "0",
                "5000",    "KEYS"};
            for (const std::string &k : support::lines_of(keys))
                cmd.push_back(k);
            if (masters[from]->command(cmd).text != "OK")
                return false;
        }
    }
    void set_slot(int slot, size_t m, const std::string &state, const std::string &node) const {
        EXPECT_EQ(
            masters[m]->command({"CLUSTER", "SETSLOT", std::to_string(slot), state, node}).text,
            "OK");
    }
    // Ends the move of `slot`: the new master takes it first (and raises its
    // epoch, so that its claim wins), then the old one, then the third.
    // Waits (10 s at most) until every master sends `ip`'s key to `to`, so
    // that moves one after another do not race in the nodes' epochs.
    void finish_move(int slot, size_t from, size_t to, const std::string &ip) const {
        set_slot(slot, to, "NODE", id(to));
        set_slot(slot, from, "NODE", id(to));
        for (size_t m = 0; m < masters.size(); m++)
            if (m != from && m != to)
                set_slot(slot, m, "NODE", id(to));
        std::string there = " 127.0.0.1:" + std::to_string(masters[to]->port());
        for (int64_t end = monotonic_ms() + 10000; monotonic_ms() < end; poll(nullptr, 0, 10)) {
            bool agreed = true;
            for (size_t m = 0; m < masters.size(); m++) {
                std::string r = masters[m]->command({"EXISTS", key(ip)}).text;
                agreed =
                    agreed &&
                    (m == to ? r.rfind("-", 0) != 0
                             : r.rfind("-MOVED", 0) == 0 && r.size() > there.size() &&
                                   r.compare(r.size() - there.size(), there.size(), there) == 0);
            }
            if (agreed)
                return;
        }
        ADD_FAILURE() << "the masters do not agree that slot " << slot << " moved";
    }

    scratch tmp;
    redis_test::cluster cluster{tmp.dir};
    std::vector<std::unique_ptr<redis_test::server>> &masters = cluster.masters;
    std::string address;
    int64_t fixed_clock = 0;
    int ctx = 0;
};

std::vector<std::string> client_addresses(int n) {
    std::vector<std::string> ips;
    for (int i = 0; i < n; i++)
        ips.push_back("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                      std::to_string(i & 255));
    return ips;
}

// 10,000 clients counted by two processes land on every master, each
// counted exactly twice, also one whose slot moves to another master
// meanwhile; then the slot of one of them is moved step by step (its key
// migrated: the old master answers ASK, then, once the move is done, MOVED)
// and its counts go on there.  `throttle show` lists the keys
// of every master.
TEST_F(ThrottleClusterTest, ClientsCountExactlyOnEveryMasterAndFollowAMovedSlot) {
    std::vector<std::string> ips = client_addresses(10000);
    ASSERT_EQ(on_redis("192.0.2.200", fixed_clock), 0) << "the parent reads the slot map";
    std::vector<pid_t> children;
    for (int p = 0; p < 2; p++)
        children.push_back(support::spawn([&] {
            int local = 0;
            for (const std::string &ip : ips)
                local += on_redis(ip, fixed_clock) != 0;
            return local > 255 ? 255 : local;
        }));
    // Meanwhile the slot of a client moves to the next master, while the two
    // processes may be counting it (before, during or after the move: ASK,
    // MOVED or neither).  One slot only: with 16 slots moved in quick
    // succession, the new master of one was seen to send its keys back to
    // the old master afterwards (both answering MOVED), a disagreement of
    // the nodes' own that no client can count through.
    const std::string &during = ips[5000];
    int during_slot = slot_of(during);
    size_t during_from = static_cast<size_t>(owner(during));
    size_t during_to = (during_from + 1) % masters.size();
    set_slot(during_slot, during_to, "IMPORTING", id(during_from));
    set_slot(during_slot, during_from, "MIGRATING", id(during_to));
    EXPECT_TRUE(migrate_keys(during_slot, during_from, during_to));
    finish_move(during_slot, during_from, during_to, during);
    for (pid_t c : children)
        EXPECT_EQ(support::reap(c), 0) << "calls that did not count on Redis";
    std::vector<int> per_master(masters.size(), 0);
    for (size_t i = 0; i < masters.size(); i++)
        per_master[i] = std::stoi(masters[i]->command({"DBSIZE"}).text);
    EXPECT_EQ(per_master[0] + per_master[1] + per_master[2], 10001);
    for (size_t i = 0; i < masters.size(); i++)
        EXPECT_GT(per_master[i], 2500) << "master " << i << " holds few keys";
    for (int i = 0; i < 10000; i += 97)
        EXPECT_EQ(hits(ips[static_cast<size_t>(i)]), "2") << ips[static_cast<size_t>(i)];
    EXPECT_EQ(hits(ips.back()), "2");
    EXPECT_EQ(hits(during), "2") << "moved during the run";
    EXPECT_EQ(static_cast<size_t>(owner(during)), during_to);
    // The slot of ips[0] moves from its master to the next one.
    std::string moved = ips[0];
    int slot = slot_of(moved);
    size_t from = static_cast<size_t>(owner(moved)), to = (from + 1) % masters.size();
    set_slot(slot, to, "IMPORTING", id(from));
    set_slot(slot, from, "MIGRATING", id(to));
    ASSERT_TRUE(migrate_keys(slot, from, to));
    EXPECT_EQ(on_redis(moved, fixed_clock), 0) << "asked on the new master";
    redis_test::client asking;
    ASSERT_TRUE(asking.connect_to(masters[to]->socket_path()));
    EXPECT_EQ(asking.command({"ASKING"}).text, "OK");
    EXPECT_EQ(asking.command({"HGET", key(moved), "h"}).text, "3");
    EXPECT_NE(masters[to]->command({"INFO", "commandstats"}).text.find("cmdstat_asking"),
              std::string::npos);
    finish_move(slot, from, to, moved);
    EXPECT_EQ(on_redis(moved, fixed_clock), 0) << "sent on after MOVED";
    EXPECT_EQ(hits(moved), "4");
    EXPECT_EQ(static_cast<size_t>(owner(moved)), to);
    EXPECT_EQ(events(), std::vector<std::string>{});

    std::string tailor = tmp.dir + "/tailor";
    std::ofstream(tailor) << "VARN_TMP=" << tmp.dir << "/\nVARN_THROTTLE_REDIS=" << address
                          << "\nVARN_THROTTLE_REDIS_TIMEOUT=10000\n"
                             "VARN_THROTTLE_REDIS_CONNECT_TIMEOUT=10000\n";
    support::Outcome o = support::run_varnmap(
        {"--tailor", tailor, "throttle", "show", "--context", std::to_string(ctx)});
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string> lines = support::lines_of(o.out);
    ASSERT_EQ(lines.size(), 10001u + 2u) << o.out;
    EXPECT_EQ(lines.back(), "10001 keys on Redis in context " + std::to_string(ctx));
    support::Outcome c = support::run_varnmap(
        {"--tailor", tailor, "throttle", "clear", moved, "--context", std::to_string(ctx)});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(hits(moved), "(nil)");
}

// A master that dies takes only its own slots to the local tables: the
// clients it served count locally, with one line, and no call waits past
// its time-outs; the clients of the other masters still count on Redis.
TEST_F(ThrottleClusterTest, KilledMasterSendsOnlyItsSlotsToTheLocalTables) {
    std::vector<std::string> ips = client_addresses(60);
    std::vector<int> owners;
    for (const std::string &ip : ips)
        owners.push_back(owner(ip));
    for (int m = 0; m < 3; m++)
        ASSERT_NE(std::count(owners.begin(), owners.end(), m), 0) << "no client on master " << m;
    for (const std::string &ip : ips)
        ASSERT_EQ(on_redis(ip, fixed_clock), 0);
    masters[2]->stop(SIGKILL);
    int64_t longest = 0;
    for (int round = 0; round < 3; round++)
        for (size_t i = 0; i < ips.size(); i++) {
            SCOPED_TRACE(ips[i]);
            int64_t began = monotonic_ms();
            int rc = on_redis(ips[i], fixed_clock);
            int64_t took = monotonic_ms() - began;
            longest = took > longest ? took : longest;
            EXPECT_EQ(rc, owners[i] == 2 ? -99 : 0);
        }
    printf("cluster: longest call with one master down %lld ms\n", static_cast<long long>(longest));
    EXPECT_LE(longest, 300 + 300 + 150) << "a call waited past its time-outs";
    for (size_t i = 0; i < ips.size(); i++) {
        if (owners[i] == 2)
            continue;
        EXPECT_EQ(hits(ips[i]), "4") << ips[i];
    }
    std::string port = std::to_string(masters[2]->port());
    EXPECT_EQ(events(),
              std::vector<std::string>{
                  "4 throttle: Redis " + address + " cannot reach a node (node 127.0.0.1:" + port +
                  ": connect: Connection refused); the calls whose keys it serves count "
                  "on this machine's tables"});
}

// Threads of one process each take a connection of their own from the pool,
// with a slot map and a connection to each master of its own: four threads
// calling at once count every client exactly.
TEST_F(ThrottleClusterTest, ThreadsCountTogetherOnTheCluster) {
    std::vector<std::string> ips = client_addresses(2000);
    std::atomic<int> local{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; t++)
        pool.emplace_back([&, t] {
            for (int round = 0; round < 2; round++)
                for (size_t i = static_cast<size_t>(t); i < ips.size(); i += 4)
                    local += on_redis(ips[i], fixed_clock) != 0;
        });
    for (std::thread &t : pool)
        t.join();
    EXPECT_EQ(local.load(), 0);
    for (size_t i = 0; i < ips.size(); i += 37)
        EXPECT_EQ(hits(ips[i]), "2") << ips[i];
    EXPECT_EQ(events(), std::vector<std::string>{});
}

} // namespace
