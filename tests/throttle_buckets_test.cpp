// Tests of the tables that VARN_THROTTLE_SLOTS asks for, and of the count of
// connections accepted uncounted on tables of either layout: real map files
// in a scratch directory, real semaphores, the injected clock.
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "throttle_bucket_ops.h"
#include "throttle_test_util.h"

using namespace throttle_test;

namespace {

class ThrottleBucketsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.dir.empty());
        ctx = support::unique_context(26000);
        tmp.contexts = {ctx};
        varnhost::set_tailor("VARN_TMP", tmp.dir + "/");
        varnhost::record(true);
        varnhost::clear_recorded();
        use_clock(int64_t{1000000} * 128);
    }
    void TearDown() override {
        varnhost::unset_tailor("VARN_THROTTLE_SLOTS");
        varnhost::record(false);
    }

    std::string arg(const std::string &ip, const std::string &params = "") const {
        return ip + ";C=" + std::to_string(ctx) + params;
    }
    std::string buckets_name(uint32_t slots) const {
        return tmp.dir + "/.throttle." + std::to_string(ctx) + ".slots-" + std::to_string(slots) +
               ".map";
    }
    // The "198.18.x.y" address of client `i`.
    static std::string client(int i) {
        return "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    }
    // The events that tell of uncounted accepts.
    static std::vector<std::string> uncounted_events() {
        std::vector<std::string> out;
        for (const std::string &line : support::events())
            if (line.find("not counted since the last such line") != std::string::npos)
                out.push_back(line);
        return out;
    }

    scratch tmp;
    int ctx = 0;
};

// The header of a map file, read straight from it.
throttle_buckets_header_t file_header(const std::string &name) {
    throttle_buckets_header_t h;
    memset(&h, 0x55, sizeof(h));
    std::string bytes = support::read_file(name);
    if (bytes.size() >= sizeof(h))
        memcpy(&h, bytes.data(), sizeof(h));
    return h;
}

TEST_F(ThrottleBucketsTest, LargerTableHasItsOwnFileHeaderAndMode) {
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "1500");
    mode_t old = umask(0);
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.1")).rc, 0);
    umask(old);
    std::string name = buckets_name(2048);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, 64 + 2048 * 32);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file holds the hash's secret seed";
    EXPECT_NE(stat(tmp.map_name(ctx).c_str(), &st), 0) << "no 997-slot file is made";
    throttle_buckets_header_t h = file_header(name);
    EXPECT_EQ(std::string(h.magic, 8), "VNTHRBKT");
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.slots, 2048u);
    EXPECT_GT(h.created, 0);
    EXPECT_TRUE(h.seed[0] != 0 || h.seed[1] != 0);
    EXPECT_EQ(h.uncounted, 0u);
    // The address's slot lies in the bucket its seeded hash names.
    uint32_t first = _throttle_bucket_first(&h, "10.0.0.1", 8);
    std::string bytes = support::read_file(name);
    throttle_t s;
    memcpy(&s, bytes.data() + 64 + first * 32, sizeof(s));
    EXPECT_STREQ(s.ip, "10.0.0.1");
    EXPECT_EQ(s.hits, 1);
}

// Each table gets a seed of its own, so no address is bound to collide
// with another in every table.
TEST_F(ThrottleBucketsTest, EveryTableGetsAFreshSeed) {
    throttle_buckets_header_t a, b;
    _throttle_buckets_init(&a, 65536);
    _throttle_buckets_init(&b, 65536);
    EXPECT_TRUE(a.seed[0] != b.seed[0] || a.seed[1] != b.seed[1]);
    int same = 0;
    for (int i = 0; i < 64; i++) {
        std::string ip = client(i);
        same += _throttle_bucket_first(&a, ip.data(), ip.size()) ==
                _throttle_bucket_first(&b, ip.data(), ip.size());
    }
    EXPECT_LT(same, 4) << "buckets follow the seed";
}

TEST_F(ThrottleBucketsTest, SlotCountIsRoundedAndBadValuesLeaveThe997SlotTable) {
    EXPECT_EQ(_throttle_slots_round(1024), 1024u);
    EXPECT_EQ(_throttle_slots_round(1025), 2048u);
    EXPECT_EQ(_throttle_slots_round(65536), 65536u);
    EXPECT_EQ(_throttle_slots_round(16777216), 16777216u);
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "512");
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.1")).rc, 0);
    struct stat st;
    EXPECT_EQ(stat(tmp.map_name(ctx).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 31904);
    EXPECT_EQ(varnhost::recorded_texts(varnhost::Log::warning),
              std::vector<std::string>{"throttle: VARN_THROTTLE_SLOTS=512 is not a whole number "
                                       "from 1024 to 16777216; 0 is used"});
}

// A file at the larger table's name whose header is of another slot count
// or layout is never used: the context is not throttled, and says so once.
TEST_F(ThrottleBucketsTest, FileWithAForeignHeaderIsRefused) {
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "1024");
    throttle_buckets_header_t h;
    _throttle_buckets_init(&h, 2048);
    std::string bytes(_throttle_buckets_bytes(1024), '\0');
    memcpy(&bytes[0], &h, sizeof(h));
    std::string name = buckets_name(1024);
    ASSERT_TRUE(support::write_file(name, bytes));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(call(vnthrottle, arg("10.0.0.1", ";B=1")).rc, 0) << "accepted unthrottled";
    EXPECT_EQ(support::events(),
              std::vector<std::string>{"4 throttle: " + name +
                                       " is not a throttle table of 1024 slots "
                                       "(VARN_THROTTLE_SLOTS); context " +
                                       std::to_string(ctx) + " is not throttled"});
    EXPECT_EQ(support::read_file(name), bytes) << "nothing written";
}

// A file of the earlier layout placed its addresses by another hash: the
// library clears it and writes this layout's header, so no slot it held is
// read as a count.
TEST_F(ThrottleBucketsTest, FileOfTheEarlierLayoutIsClearedAndRewritten) {
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "1024");
    throttle_buckets_header_t old;
    _throttle_buckets_init(&old, 1024);
    old.version = 1;
    old.uncounted = 9;
    std::string bytes(_throttle_buckets_bytes(1024), '\0');
    memcpy(&bytes[0], &old, sizeof(old));
    for (size_t i = 64; i < bytes.size(); i++)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    throttle_t stale = {};
    memcpy(stale.ip, "10.0.0.1", 9);
    stale.hits = 50;
    stale.sample = static_cast<int32_t>((int64_t{1000000} * 128) >> 7);
    for (uint32_t i = 0; i < 1024; i++)
        memcpy(&bytes[64 + i * 32], &stale, sizeof(stale));
    std::string name = buckets_name(1024);
    ASSERT_TRUE(support::write_file(name, bytes));
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.1", ";B=100")).rc, 0);
    EXPECT_EQ(support::events(), std::vector<std::string>{});
    std::string got = support::read_file(name);
    ASSERT_EQ(got.size(), bytes.size());
    throttle_buckets_header_t h = file_header(name);
    EXPECT_EQ(_throttle_header_check(&h, 1024), _throttle_header_sound);
    EXPECT_EQ(h.uncounted, 0u);
    int owned = 0;
    for (uint32_t i = 0; i < 1024; i++) {
        throttle_t slot;
        memcpy(&slot, &got[64 + i * 32], sizeof(slot));
        if (slot.ip[0] == '\0')
            continue;
        owned++;
        EXPECT_STREQ(slot.ip, "10.0.0.1");
        EXPECT_EQ(slot.hits, 1) << "counted from nothing, not from the stale 50";
        EXPECT_EQ(i / 8 * 8, _throttle_bucket_first(&h, "10.0.0.1", 8));
    }
    EXPECT_EQ(owned, 1) << "every other slot cleared";
}

// Processes that build their own view of one shared larger table at the
// same moment and then count the same addresses lose no connection: every
// address's slot holds the sum of every process's calls.
TEST_F(ThrottleBucketsTest, CountsOfForkedProcessesOnTheLargerTableAreExact) {
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "4096");
    const int processes = 4, rounds = 100, addresses = 40;
    support::Gate start;
    std::vector<pid_t> kids;
    for (int p = 0; p < processes; p++)
        kids.push_back(support::spawn([&] {
            start.child_side();
            start.wait();
            for (int r = 0; r < rounds; r++)
                for (int a = 0; a < addresses; a++)
                    if (call(vnthrottle, arg(client(a), ";B=100000000;S=100000000")).rc != 0)
                        return 1;
            return 0;
        }));
    start.release_all();
    for (pid_t pid : kids)
        EXPECT_EQ(support::reap(pid), 0) << "a child's call was not accepted";
    std::string bytes = support::read_file(buckets_name(4096));
    ASSERT_EQ(bytes.size(), _throttle_buckets_bytes(4096));
    throttle_buckets_header_t h = file_header(buckets_name(4096));
    ASSERT_EQ(_throttle_header_check(&h, 4096), _throttle_header_sound);
    for (int a = 0; a < addresses; a++) {
        std::string ip = client(a);
        SCOPED_TRACE(ip);
        uint32_t first = _throttle_bucket_first(&h, ip.data(), ip.size());
        int32_t hits = -1;
        for (uint32_t w = 0; w < _throttle_bucket_ways; w++) {
            throttle_t slot;
            memcpy(&slot, &bytes[64 + (first + w) * 32], sizeof(slot));
            if (ip == std::string(slot.ip, strnlen(slot.ip, sizeof(slot.ip))))
                hits = slot.hits;
        }
        EXPECT_EQ(hits, processes * rounds);
    }
}

// The private table of the context, registered by an earlier call.
const throttle_table_t *private_table_of(int context) {
    for (const throttle_table_t *t = _throttle_registry_head(); t != nullptr;
         t = t->next.load(std::memory_order_acquire))
        if (t->context == context && t->shared == 0)
            return t;
    return nullptr;
}

// A private table of the larger layout has a lock per group of buckets, so
// callouts on different groups run at once: eight threads released
// together on addresses of many groups, and on a ninth address of each of
// two full buckets of different groups, leave every count exact and one
// line of the uncounted.
TEST_F(ThrottleBucketsTest, CountsOfThreadsOnAPrivateLargerTableAreExact) {
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "1024");
    const std::string params = ";B=100000000;S=100000000";
    ASSERT_EQ(call(vnthrottle_private, arg(client(0), params)).rc, 0);
    const throttle_table_t *t = private_table_of(ctx);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->header, nullptr);
    auto bucket = [&](const std::string &ip) {
        return _throttle_bucket_first(t->header, ip.data(), ip.size());
    };
    // Two buckets whose groups differ (1024 slots: 128 buckets in 32
    // groups), each with eight owners and a ninth address, and forty
    // addresses of other buckets.
    const uint32_t full[2] = {bucket(client(0)), bucket(client(0)) ^ 8};
    std::vector<std::string> owners[2], ninth, others;
    for (int i = 0; ninth.size() < 2 || others.size() < 40; i++) {
        std::string ip = client(i);
        int b = bucket(ip) == full[0] ? 0 : bucket(ip) == full[1] ? 1 : -1;
        if (b < 0) {
            if (others.size() < 40)
                others.push_back(ip);
        } else if (owners[b].size() < _throttle_bucket_ways) {
            owners[b].push_back(ip);
        } else if (owners[b].size() == _throttle_bucket_ways) {
            owners[b].push_back(ip);
            ninth.push_back(ip);
        }
    }
    std::vector<std::string> counted = others;
    for (std::vector<std::string> &o : owners) {
        o.pop_back();
        for (const std::string &ip : o) {
            if (ip == client(0))
                continue;
            ASSERT_EQ(call(vnthrottle_private, arg(ip, params)).rc, 0);
        }
        counted.insert(counted.end(), o.begin(), o.end());
    }
    const int threads = 8, rounds = 200;
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([&, i] {
            pthread_barrier_wait(&barrier);
            for (int r = 0; r < rounds; r++) {
                for (const std::string &ip : counted)
                    call(vnthrottle_private, arg(ip, params));
                call(vnthrottle_private, arg(ninth[(r + i) % 2], params));
            }
        });
    for (std::thread &th : pool)
        th.join();
    pthread_barrier_destroy(&barrier);
    const throttle_t *slots = _throttle_buckets_slots(t->header);
    for (const std::string &ip : counted) {
        SCOPED_TRACE(ip);
        int32_t hits = -1;
        for (uint32_t w = 0; w < _throttle_bucket_ways; w++)
            if (_throttle_same_key(slots[bucket(ip) + w].ip, ip.c_str(), ip.size()))
                hits = slots[bucket(ip) + w].hits;
        bool owner = std::find(others.begin(), others.end(), ip) == others.end();
        EXPECT_EQ(hits, threads * rounds + (owner ? 1 : 0));
    }
    EXPECT_EQ(_throttle_uncounted(ctx, 0), uint64_t{threads * rounds});
    EXPECT_EQ(uncounted_events().size(), 1u) << "one line within the minute";
}

// A private table of the larger layout that memory cannot hold is not
// built: each call answers as one without a table would, accepting, and
// tries again; the event log says so once.  The address
// space is bounded in a child, which the sanitizers' shadow mappings leave
// no room for.
TEST_F(ThrottleBucketsTest, PrivateLargerTableThatMemoryCannotHoldIsAcceptedUncounted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a bounded address space leaves the sanitizer no room";
#endif
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "16777216"); // 512 MiB of slots
    int rc = support::in_child([&] {
        long pages = 0;
        FILE *f = fopen("/proc/self/statm", "r");
        if (f == nullptr || fscanf(f, "%ld", &pages) != 1)
            return 2;
        fclose(f);
        struct rlimit r;
        r.rlim_cur = r.rlim_max = static_cast<rlim_t>(pages) * 4096 + (128 << 20);
        if (setrlimit(RLIMIT_AS, &r) != 0)
            return 2;
        for (int i = 0; i < 3; i++)
            if (call(vnthrottle_private, arg(client(0), ";B=10")).rc != 0)
                return 3; // counted: B=10 rejects the second in a sample
        std::vector<std::string> want = {
            "4 throttle: no memory for a private table of 16777216 slots (536870976 bytes); "
            "context " +
            std::to_string(ctx) + " is not throttled"};
        return support::events() == want ? 0 : 4;
    });
    EXPECT_EQ(rc, 0) << "2: the child could not bound itself; 3: a call was not accepted; "
                        "4: not one line telling why";
}

// A creator killed before it wrote the header leaves a short file of
// zeros: the next process extends it and writes the header.
TEST_F(ThrottleBucketsTest, ShortBlankFileIsExtendedAndGetsAHeader) {
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "1024");
    std::string name = buckets_name(1024);
    ASSERT_TRUE(support::write_file(name, std::string(40, '\0')));
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.1", ";B=100")).rc, 0);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 + 1024 * 32);
    throttle_buckets_header_t h = file_header(name);
    EXPECT_EQ(_throttle_header_check(&h, 1024), _throttle_header_sound);
}

// The fixed hash of the 997-slot table lets a client pick an address that
// shares the slot of an active one and so goes uncounted; in the larger
// table that address gets a slot of its own and is counted.
TEST_F(ThrottleBucketsTest, ColludingAddressOfTheFixedHashIsCountedInTheLargerTable) {
    std::string owner = "2001:db8::1", twin;
    for (int i = 2; twin.empty(); i++) {
        char text[64];
        snprintf(text, sizeof(text), "2001:db8::%x", i);
        if (slot_of(text) == slot_of(owner))
            twin = text;
    }
    // Limit B x 2^P / 3600 = 3 a sample: the fourth connection is rejected.
    for (const char *slots : {"", "65536"}) {
        SCOPED_TRACE(slots);
        ctx = support::unique_context(26000);
        tmp.contexts.push_back(ctx);
        varnhost::set_tailor("VARN_THROTTLE_SLOTS", slots);
        EXPECT_EQ(call(vnthrottle, arg(owner, ";B=100")).rc, 0);
        int rejected = 0;
        for (int i = 0; i < 6; i++)
            rejected += call(vnthrottle, arg(twin, ";B=100")).rc == -1;
        EXPECT_EQ(rejected, *slots == '\0' ? 0 : 3);
        EXPECT_EQ(_throttle_uncounted(ctx, 1), *slots == '\0' ? 6u : 0u);
    }
}

// 20,000 distinct clients in one sample on a 65,536-slot table: at least
// 99.9% are counted, and the header's count is of those that were not.
// The share left uncounted varies with the seed (about 0.05%, seen from
// 0.04% to 0.1%), so the table is given a header of a fixed seed, which
// the library adopts as it is.
TEST_F(ThrottleBucketsTest, TwentyThousandClientsOnA65536SlotTableAreCounted) {
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "65536");
    throttle_buckets_header_t fixed;
    _throttle_buckets_init(&fixed, 65536);
    fixed.seed[0] = 0x5eed0000000000a1ULL;
    fixed.seed[1] = 0x5eed0000000000b2ULL;
    std::string blank(_throttle_buckets_bytes(65536), '\0');
    memcpy(&blank[0], &fixed, sizeof(fixed));
    ASSERT_TRUE(support::write_file(buckets_name(65536), blank));
    ASSERT_EQ(chmod(buckets_name(65536).c_str(), 0600), 0);
    const int clients = 20000;
    for (int i = 0; i < clients; i++)
        ASSERT_EQ(call(vnthrottle, arg(client(i), ";B=100")).rc, 0);
    uint64_t uncounted = _throttle_uncounted(ctx, 1);
    EXPECT_LE(uncounted, uint64_t{clients} / 1000);
    EXPECT_GT(uncounted, 0u) << "a table this full has some full buckets";
    std::string bytes = support::read_file(buckets_name(65536));
    ASSERT_EQ(bytes.size(), _throttle_buckets_bytes(65536));
    throttle_buckets_header_t h;
    memcpy(&h, bytes.data(), sizeof(h));
    EXPECT_EQ(h.uncounted, uncounted);
    int owned = 0;
    for (uint32_t i = 0; i < 65536; i++)
        owned += bytes[64 + i * 32] != '\0';
    EXPECT_EQ(static_cast<uint64_t>(owned), clients - uncounted);
    // Each counted client is counted again on its next connection.
    EXPECT_EQ(call(vnthrottle, arg(client(7), ";B=100")).rc, 0);
    EXPECT_EQ(call(vnthrottle, arg(client(7), ";B=100")).rc, 0);
    EXPECT_EQ(call(vnthrottle, arg(client(7), ";B=100")).rc, -1);
}

// On the 997-slot table a client is uncounted exactly when an earlier
// client of the sample took its slot: the count is what the test computes
// from the hash.
TEST_F(ThrottleBucketsTest, UncountedOnThe997SlotTableAreTheSlotCollisions) {
    for (int kind : {0, 1}) {
        SCOPED_TRACE(kind);
        std::set<int> taken;
        uint64_t want = 0;
        for (int i = 0; i < 1200; i++) {
            std::string ip = client(i);
            want += !taken.insert(slot_of(ip)).second;
            call(kind != 0 ? vnthrottle : vnthrottle_private, arg(ip));
        }
        EXPECT_EQ(_throttle_uncounted(ctx, kind), want);
        EXPECT_GT(want, 300u);
    }
}

// The event log tells of uncounted accepts at once, then at most once a
// minute with the number since its last line.
TEST_F(ThrottleBucketsTest, UncountedAcceptsAreToldAtMostOnceAMinute) {
    std::string owner = client(0), twin;
    for (int i = 1; twin.empty(); i++)
        if (slot_of(client(i)) == slot_of(owner))
            twin = client(i);
    std::string c = std::to_string(ctx);
    auto line = [&](int n) {
        return "4 throttle: context " + c + ": " + std::to_string(n) + " accepted connection" +
               (n == 1 ? "" : "s") +
               " not counted since the last such line: their slot held by other active "
               "addresses (997-slot table)";
    };
    call(vnthrottle, arg(owner));
    call(vnthrottle, arg(twin));
    EXPECT_EQ(uncounted_events(), std::vector<std::string>{line(1)});
    for (int i = 0; i < 5; i++)
        call(vnthrottle, arg(twin));
    now += 59;
    call(vnthrottle, arg(owner));
    call(vnthrottle, arg(twin));
    EXPECT_EQ(uncounted_events(), std::vector<std::string>{line(1)}) << "within the minute";
    now += 1;
    call(vnthrottle, arg(owner));
    call(vnthrottle, arg(twin));
    EXPECT_EQ(uncounted_events(), (std::vector<std::string>{line(1), line(7)}));
    EXPECT_EQ(_throttle_uncounted(ctx, 1), 8u);
}

TEST_F(ThrottleBucketsTest, FullBucketIsToldAndCountedInTheHeader) {
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "1024");
    // Nine clients of one bucket: the ninth finds every slot active.
    EXPECT_EQ(call(vnthrottle, arg(client(0))).rc, 0);
    std::string name = buckets_name(1024);
    throttle_buckets_header_t h = file_header(name);
    uint32_t first = _throttle_bucket_first(&h, client(0).data(), client(0).size());
    std::vector<std::string> same;
    for (int i = 1; same.size() < 8; i++) {
        std::string ip = client(i);
        if (_throttle_bucket_first(&h, ip.data(), ip.size()) == first)
            same.push_back(ip);
    }
    for (const std::string &ip : same)
        call(vnthrottle, arg(ip));
    EXPECT_EQ(_throttle_uncounted(ctx, 1), 1u);
    EXPECT_EQ(file_header(name).uncounted, 1u);
    EXPECT_EQ(uncounted_events(),
              std::vector<std::string>{"4 throttle: context " + std::to_string(ctx) +
                                       ": 1 accepted connection not counted since the last such "
                                       "line: every slot of their bucket held by other active "
                                       "addresses (1024-slot table)"});
    // In a later sample the idle slots are taken again.
    now += 128;
    call(vnthrottle, arg(same.back()));
    EXPECT_EQ(_throttle_uncounted(ctx, 1), 1u);
}

// A 997-slot map file written before the larger tables existed is read and
// updated exactly as before: the bytes after a few calls are the old bytes
// with the slots those calls changed, as the test computes them.
TEST_F(ThrottleBucketsTest, Old997SlotMapFileIsUpdatedByteForByte) {
    std::string old(31904, '\0');
    for (size_t i = 0; i < old.size(); i++)
        old[i] = static_cast<char>((i * 131 + 7) % 251);
    auto put = [&old](const std::string &ip, int32_t wait, int32_t block, int32_t hits,
                      int32_t sample) {
        throttle_t s;
        memset(&s, 0x7b, sizeof(s)); // bytes after the NUL stay as they were
        memcpy(s.ip, ip.c_str(), ip.size() + 1);
        s.wait_time = wait;
        s.block = block;
        s.hits = hits;
        s.sample = sample;
        memcpy(&old[static_cast<size_t>(slot_of(ip)) * 32], &s, sizeof(s));
        return s;
    };
    throttle_t same = put("10.0.0.1", 0, 0, 5, 1000000);
    throttle_t later = put("10.0.0.2", 3, 0, 40, 999990);
    ASSERT_NE(slot_of("10.0.0.1"), slot_of("10.0.0.2"));
    ASSERT_TRUE(support::write_file(tmp.map_name(ctx), old));
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.1", ";B=3600")).rc, 0);
    EXPECT_EQ(call(vnthrottle, arg("10.0.0.2", ";L=3600;S=0;R=10000")).rc, 0);
    std::string want = old;
    same.hits = 6;
    same.block = 6 - 128;
    memcpy(&want[static_cast<size_t>(slot_of("10.0.0.1")) * 32], &same, sizeof(same));
    // Ten samples of 128 s forgive 1,280 s of hold; 40 hits in a sample of
    // 128 s are 1,125 an hour, under R=10000 for a second of hold.
    later.wait_time = 0;
    later.hits = 1;
    later.sample = 1000000;
    memcpy(&want[static_cast<size_t>(slot_of("10.0.0.2")) * 32], &later, sizeof(later));
    std::string got = support::read_file(tmp.map_name(ctx));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(got[i], want[i]) << "byte " << i << " of slot " << i / 32;
    struct stat st;
    EXPECT_NE(stat(buckets_name(65536).c_str(), &st), 0);
}

} // namespace

namespace {

// Whoever can write the map file can change its counts, but a header
// rewritten under a running table (its slot count above all) must never
// send an evaluation outside the mapping.
TEST_F(ThrottleBucketsTest, HeaderRewrittenUnderARunningTableNeverMovesABucketOutside) {
    varnhost::set_tailor("VARN_THROTTLE_SLOTS", "1024");
    EXPECT_EQ(call(vnthrottle, arg(client(0))).rc, 0);
    std::string name = buckets_name(1024);
    int fd = open(name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint32_t slots = 0x7fffffff;
    const uint64_t seed[2] = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    ASSERT_EQ(pwrite(fd, &slots, sizeof(slots), 12), 4);
    ASSERT_EQ(pwrite(fd, seed, sizeof(seed), 24), 16);
    close(fd);
    for (int i = 0; i < 2000; i++)
        EXPECT_EQ(call(vnthrottle, arg(client(i))).rc, 0);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 + 1024 * 32);
}

} // namespace
