// Tests of the throttle callouts, argument parsing, trace, slot evaluation
// and clock.  Each test runs in a process of its own; the clock is injected
// so that samples advance without waiting.
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "throttle_test_util.h"

using namespace throttle_test;

namespace {

// Checks the throttle from its parts up to its callouts: hash, key, clock and trace on their own,
// slot evaluation on an array the fixture owns, then whole requests through the private callouts
// and their registry tables. An evaluation answers -1 to reject, 0 to accept and a positive number
// of seconds to hold. Time moves only where a test moves the injected clock, and most expected
// numbers follow from how many samples that step crosses. Requests without C use context -1, so
// calls within one test meet in the same table.
const int64_t T0 = int64_t{1000000} * 128; // start of sample 1000000 at P=7

// Holds a table of its own, built over a plain array, so that eval reaches slot evaluation without
// the registry, a lock or a file. Tests that use call instead go through registry tables and leave
// this array alone.
class ThrottleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        varnhost::record(true);
        varnhost::clear_recorded();
        use_clock(T0);
        // An all-zero slot is a free one: it has no address, no hits and no hold time.
        memset(slots, 0, sizeof(slots));
        table.map = slots;
    }
    void TearDown() override { varnhost::record(false); }

    // One evaluation on the test's own slots, as the callouts do it.
    int eval(const char *ip, int P, int S, int B, int L, int R) {
        // The last member receives the sample number that the lookup works out; the others follow
        // eval's own parameter order.
        throttle_probe_t probe{ip, P, S, B, L, R, 0};
        return _throttle_lookup(&table, &probe);
    }
    // A reference into the live array, so a test can prepare a slot before an evaluation or
    // inspect it afterwards.
    throttle_t &slot(const std::string &ip) { return slots[slot_of(ip)]; }
    // The trace lines of one vnthrottle_private_debug call, which must
    // answer 0 with `res` and `res_len` untouched.
    std::vector<std::string> traces_of_zero_answer(const std::string &arg) {
        varnhost::clear_recorded();
        Answer a = call(vnthrottle_private_debug, arg);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.res, "untouched");
        EXPECT_EQ(a.res_len, -7);
        return traces();
    }

    throttle_t slots[_throttle_hash_size];
    throttle_table_t table;
};

// Two texts of the given length prefix that hash to one slot.
std::pair<std::string, std::string> colliding(const std::string &prefix) {
    // An empty string marks a slot not met so far; the candidates end in a digit and are never
    // empty.
    std::vector<std::string> seen(_throttle_hash_size);
    // Needs no bound: with 997 slots, the 998th text at the latest lands in one already taken.
    for (int i = 0;; i++) {
        std::string s = prefix + std::to_string(i);
        int n = slot_of(s);
        if (!seen[n].empty())
            return {seen[n], s};
        seen[n] = s;
    }
}

TEST(ThrottleHash, GivesTheSlotIndexOfTheText) {
    struct {
        const char *text;
        int len;
        int want;
    } cases[] = {{"abc", 3, 869}, {"10.0.0.1", 8, 507}, {"", 0, 0}, {"abc", -1, 0}};
    // A length of zero or less gives slot 0 without regard to the text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_throttle_hash(c.text, c.len), c.want);
    }
    // Bytes above 127 count as negative.
    unsigned char high[] = {0xff};
    EXPECT_EQ(_throttle_hash(reinterpret_cast<const char *>(high), 1),
              static_cast<int>(0xffffffffu % 997));
}

TEST_F(ThrottleTest, HoldsTwoSecondsAfterTwentyHitsAtS360R100) {
    // The hold is worked out when a new sample begins, so all twenty hits of the first sample pass
    // at once.
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(eval("10.0.0.1", 7, 360, -1, -1, 100), 0) << "hit " << i + 1;
    use_clock(T0 + 128);
    // 20 hits in 128 seconds are 20 x 3600 / 128 = 562 an hour, and (562 - 360) / 100 = 2 seconds.
    // The second connection of the sample gets the same hold and does not add to it.
    EXPECT_EQ(eval("10.0.0.1", 7, 360, -1, -1, 100), 2);
    EXPECT_EQ(eval("10.0.0.1", 7, 360, -1, -1, 100), 2);
    // The count restarted at 1 with the new sample and does not carry the twenty on.
    EXPECT_EQ(slot("10.0.0.1").hits, 2);
}

TEST_F(ThrottleTest, RejectsThe129thConnectionAtB3600) {
    // The limit is 3600 x 128 / 3600 = 128 hits, and the 128th is still within it.
    for (int i = 1; i <= 128; i++)
        ASSERT_EQ(eval("10.0.0.1", 7, -1, 3600, -1, 0), 0) << "connection " << i;
    EXPECT_EQ(eval("10.0.0.1", 7, -1, 3600, -1, 0), -1);
    // Rejected connections go on counting, so asking again inside the sample does not help.
    EXPECT_EQ(eval("10.0.0.1", 7, -1, 3600, -1, 0), -1);
    use_clock(T0 + 128);
    EXPECT_EQ(eval("10.0.0.1", 7, -1, 3600, -1, 0), 0) << "a new sample starts over";
}

TEST_F(ThrottleTest, B10PassesOnlyTheFirstConnectionOfEachSample) {
    for (int s = 0; s < 3; s++) {
        SCOPED_TRACE("sample " + std::to_string(s));
        use_clock(T0 + 128 * s);
        // The limit is 10 x 128 / 3600 = 0 in whole numbers, yet the hit that opens a sample is
        // not measured against it; the next one is.
        EXPECT_EQ(eval("10.0.0.1", 7, -1, 10, -1, 0), 0);
        EXPECT_EQ(eval("10.0.0.1", 7, -1, 10, -1, 0), -1);
        EXPECT_EQ(eval("10.0.0.1", 7, -1, 10, -1, 0), -1);
    }
}

TEST_F(ThrottleTest, DecaysBy25WithL360AfterTwoSamples) {
    throttle_t &s = slot("10.0.0.1");
    strcpy(s.ip, "10.0.0.1");
    s.wait_time = 100;
    s.hits = 1;
    s.sample = 1000000;
    use_clock(T0 + 2 * 128);
    _throttle_debug_on = 1;
    // Two samples forgive 360 x 2 x 128 / 3600 = 25 seconds, so 100 becomes 75. The fraction is
    // cut once, at the end; cutting it per sample would forgive 2 x 12 = 24 and leave 76. With R=0
    // nothing is added for the earlier hit.
    EXPECT_EQ(eval("10.0.0.1", 7, -1, -1, 360, 0), 75);
    std::vector<std::string> want = {
        "10.0.0.1: 1000002 starting evaluation - current time = 128000256",
        "10.0.0.1: wait time = 100, current hits = 1, last recorded = 1000000",
        "10.0.0.1: 1000002: 1 hits in previous sample",
        "10.0.0.1: 1000002: updating counters - wait time = 75",
    };
    EXPECT_EQ(traces(), want);
}

// The empty address (throttle_simul passes any text) takes a free slot over
// like any other: its empty text is no owner's.  R=1 with S=-1 would hold it
// for a second were the free slot counted as its earlier sample.
TEST_F(ThrottleTest, CountsTracesAndBlocksInOneSample) {
    _throttle_debug_on = 1;
    // The two addresses hash to slots 507 and 0, so the second round finds a free slot as well.
    for (std::string ip : {"10.0.0.1", ""}) {
        SCOPED_TRACE("address '" + ip + "'");
        varnhost::clear_recorded();
        EXPECT_EQ(eval(ip.c_str(), 7, -1, 10, -1, 1), 0);
        // Two hits against a limit of 0 give the blocking status 2 seen in the last trace line.
        EXPECT_EQ(eval(ip.c_str(), 7, -1, 10, -1, 1), -1);
        std::vector<std::string> want = {
            ip + ": 1000000 starting evaluation - current time = 128000000",
            ": wait time = 0, current hits = 0, last recorded = 0", // a free slot
            ip + ": 1000000: new IP address for this slot",
            ip + ": 1000000 starting evaluation - current time = 128000000",
            ip + ": wait time = 0, current hits = 1, last recorded = 1000000",
            ip + ": 1000000: 2 hits in current sample",
            ip + ": 1000000: blocking status = 2",
        };
        EXPECT_EQ(traces(), want);
    }
}

TEST_F(ThrottleTest, BusySlotAcceptsAnotherAddressUncounted) {
    auto [first, second] = colliding("10.1.");
    EXPECT_EQ(eval(first.c_str(), 7, -1, -1, -1, 0), 0);
    // Counted as the owner's second hit, this would be rejected at B=10; the answer 0 shows that
    // the newcomer is let through unmeasured.
    EXPECT_EQ(eval(second.c_str(), 7, -1, 10, -1, 0), 0) << "owner active this sample";
    EXPECT_STREQ(slot(first).ip, first.c_str());
    EXPECT_EQ(slot(first).hits, 1);
    // A later sample with no hold time: the slot is taken over.
    use_clock(T0 + 128);
    // The owner's sample is over and it has no hold time to protect, so the newcomer replaces it
    // and starts at one hit.
    EXPECT_EQ(eval(second.c_str(), 7, -1, -1, -1, 0), 0);
    EXPECT_STREQ(slot(second).ip, second.c_str());
    EXPECT_EQ(slot(second).hits, 1);
    // An owner with hold time keeps the slot however long it stays away.
    slot(second).wait_time = 3;
    use_clock(T0 + 128 * 1000);
    // A thousand samples do not wear the hold down by themselves, because a stranger's visit
    // leaves the owner's slot as it is.
    EXPECT_EQ(eval(first.c_str(), 7, -1, 10, -1, 0), 0);
    EXPECT_STREQ(slot(second).ip, second.c_str());
}

TEST_F(ThrottleTest, ClockGoingBackCountsAsTheSameSample) {
    // Five samples ahead, so the first hit is recorded under sample 1000005.
    use_clock(T0 + 128 * 5);
    eval("10.0.0.1", 7, -1, -1, -1, 0);
    use_clock(T0);
    eval("10.0.0.1", 7, -1, -1, -1, 0);
    // A difference below zero opens no new sample: the hit is added, and the slot takes over the
    // lower number, so the next sample begins at 1000001.
    EXPECT_EQ(slot("10.0.0.1").hits, 2);
    EXPECT_EQ(slot("10.0.0.1").sample, 1000000);
}

// S is subtracted as it stands even when it is -1, which raises the excess by one.
TEST_F(ThrottleTest, GrowthWithSMinus1AddsRatePlusOne) {
    for (int i = 0; i < 2; i++)
        eval("10.0.0.1", 7, -1, -1, -1, 10);
    use_clock(T0 + 128);
    // (2 x 3600 / 128 + 1) / 10 = (56 + 1) / 10 = 5
    EXPECT_EQ(eval("10.0.0.1", 7, -1, -1, -1, 10), 5);
}

// Long addresses are stored as a digest; two that share their first 15
// characters and their slot stay two owners.
TEST_F(ThrottleTest, LongAddressesStayDistinct) {
    // The prefix alone is longer than 15 characters, so both texts are stored as digests. Cut to
    // 15 characters they would both read "2001:db8:85a3::" and count as one owner.
    auto [a, b] = colliding("2001:db8:85a3::8a2e:370:");
    EXPECT_EQ(eval(a.c_str(), 7, -1, 10, -1, 0), 0);
    // At B=10 a second hit of the same owner would give -1, so the answer 0 proves the two are
    // told apart.
    EXPECT_EQ(eval(b.c_str(), 7, -1, 10, -1, 0), 0) << "busy slot, not a second hit of a";
    EXPECT_EQ(eval(a.c_str(), 7, -1, 10, -1, 0), -1) << "second hit of a";
    const throttle_t &s = slot(a);
    EXPECT_EQ(s.hits, 2);
    EXPECT_EQ(s.ip[0], '#');
    // The mark and 14 digest characters fill the 16-byte field up to its terminating NUL.
    EXPECT_EQ(strnlen(s.ip, sizeof(s.ip)), 15u);
    char ka[16], kb[16];
    _throttle_key(a.data(), a.size(), ka);
    _throttle_key(b.data(), b.size(), kb);
    EXPECT_STRNE(ka, kb);
    EXPECT_STREQ(s.ip, ka);
}

// The key of a long address is persisted in shared files: pin the rule.
TEST(ThrottleKey, ShortAsWrittenLongAsPinnedDigest) {
    // The rows stand on both sides of the limit: 15 characters are kept as written, 16 are
    // digested. A changed digest would orphan the counts in existing map files.
    struct {
        std::string ip;
        std::string want;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"123.123.123.123", "123.123.123.123"},
        {"", ""},
        {"2001:db8::ff00:42:8329", "#yIPk+zEuSpDWAA"},
        {"1234567890123456", "#TvUH8pq5w0DQAA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        char key[16];
        // Filled with a letter so that the string comparison below goes wrong unless the key
        // writes its own terminator.
        memset(key, 'x', sizeof(key));
        _throttle_key(c.ip.data(), c.ip.size(), key);
        EXPECT_EQ(std::string(key), c.want);
    }
}

// Around 2^31 seconds (2038-01-19): samples keep advancing and compare as
// serial numbers, at P=0 where the 32-bit sample itself wraps.
TEST_F(ThrottleTest, ClockPast2038KeepsCountingHoldingAndRejecting) {
    const int64_t wrap = int64_t{1} << 31;
    // At P=0 a sample is one second and B=3600 allows one hit in it, so the second hit of each
    // second is rejected.
    use_clock(wrap - 1);
    EXPECT_EQ(eval("10.0.0.1", 0, -1, 3600, -1, 0), 0);
    EXPECT_EQ(eval("10.0.0.1", 0, -1, 3600, -1, 0), -1);
    EXPECT_EQ(slot("10.0.0.1").sample, INT32_MAX);
    // The stored sample jumps from INT32_MAX to INT32_MIN. Subtracted with wraparound the
    // difference is 1, a new sample; an ordinary comparison would see time going back.
    use_clock(wrap);
    EXPECT_EQ(eval("10.0.0.1", 0, -1, 3600, -1, 0), 0) << "a new sample after the wrap";
    EXPECT_EQ(slot("10.0.0.1").sample, INT32_MIN);
    EXPECT_EQ(eval("10.0.0.1", 0, -1, 3600, -1, 0), -1);
    use_clock(wrap + 1);
    EXPECT_EQ(eval("10.0.0.1", 0, -1, 3600, -1, 0), 0);

    // Hold time at P=7 across the boundary, from 20 hits before it.
    use_clock(wrap - 100);
    for (int i = 0; i < 20; i++)
        eval("10.0.0.2", 7, 360, -1, -1, 100);
    use_clock(wrap + 100);
    EXPECT_EQ(eval("10.0.0.2", 7, 360, -1, -1, 100), 2);
}

// A slot written by a process before the boundary (P=0, sample 2^31 - 1) is
// read after it: the later sample is a new one and the old hold is cleared
// (L < 0) or decayed (L >= 0), not stuck.
TEST_F(ThrottleTest, SlotWrittenBefore2038IsUsableAfter) {
    throttle_t &s = slot("10.0.0.1");
    strcpy(s.ip, "10.0.0.1");
    s.wait_time = 50;
    s.hits = 1;
    s.sample = INT32_MAX;
    // 36001 samples of one second have passed since the slot was written, and at L=3600 each
    // forgives one second, far more than the 50 held.
    use_clock((int64_t{1} << 31) + 3600 * 10);
    EXPECT_EQ(eval("10.0.0.1", 0, -1, -1, 3600, 0), 0) << "10 hours forgive 36000 s";
    EXPECT_EQ(s.hits, 1);
    EXPECT_EQ(s.sample, static_cast<int32_t>(INT32_MIN + 3600 * 10));
    // Another hit in the same sample, which shows that the rewritten sample number is matched and
    // counting goes on.
    EXPECT_EQ(eval("10.0.0.1", 0, -1, -1, -1, 0), 0);
    EXPECT_EQ(s.hits, 2);
}

// Extreme numbers saturate instead of overflowing (the UB sanitizer watches).
TEST_F(ThrottleTest, BigNumbersSaturate) {
    // Puts a slot into a chosen state and clears the rest, the blocking status included, so that
    // the cases do not influence each other.
    auto reset = [&](const char *ip, int wait, int hits, int sample) {
        throttle_t &s = slot(ip);
        memset(&s, 0, sizeof(s));
        strcpy(s.ip, ip);
        s.wait_time = wait;
        s.hits = hits;
        s.sample = sample;
        return &s;
    };
    use_clock(T0);
    throttle_t *s = reset("10.0.0.1", 0, INT32_MAX, 1000000 - 1);
    // The hourly rate is near 60 billion, beyond 32 bits, and subtracting INT_MIN raises it
    // further. The slot stores the saturated INT32_MAX, while the answer is cut to the longest
    // hold.
    EXPECT_EQ(eval("10.0.0.1", 7, INT_MIN, -1, -1, 1), _throttle_max_hold);
    EXPECT_EQ(s->wait_time, INT32_MAX);

    s = reset("10.0.0.1", INT32_MAX, 7, 1000000);
    // The cut applies to a hold already stored as well, not just to one worked out in this call.
    EXPECT_EQ(eval("10.0.0.1", 7, -1, -1, -1, 0), _throttle_max_hold);

    // B x 2^P needs 64 bits: INT_MAX x 128 / 3600 = 76354974.
    s = reset("10.0.0.1", 0, INT32_MAX, 1000000);
    // The hit count is already at its top and stays there; one more step would wrap it to a
    // negative number and lift the block.
    EXPECT_EQ(eval("10.0.0.1", 7, -1, INT_MAX, -1, 0), -1);
    EXPECT_EQ(s->hits, INT32_MAX);
    EXPECT_EQ(s->block, INT32_MAX - 76354974);

    // A gap of 2^30 samples is still below half the 32-bit range, so it reads as time passed. The
    // forgiven time, about 2^31 x 2^30 x 2^7, does not fit in 64 bits and has to saturate before
    // it is subtracted.
    s = reset("10.0.0.1", INT32_MAX, 5, 1000000 - (1 << 30));
    EXPECT_EQ(eval("10.0.0.1", 7, -1, -1, INT_MAX, 0), 0);
    EXPECT_EQ(s->wait_time, 0);

    // Damaged counts from a file: never negative afterwards.
    s = reset("10.0.0.1", -5, -9, 1000000);
    // The negative hold is taken as zero and so is the negative count, which this hit then raises
    // to 1.
    EXPECT_EQ(eval("10.0.0.1", 7, -1, -1, -1, 0), 0);
    EXPECT_EQ(s->hits, 1);

    // P is kept between 0 and 30: -5 acts as 0, so second 77 is sample 77, while 31 and INT_MAX
    // act as 30, so 3 x 2^30 seconds are sample 3.
    struct {
        int P;
        int64_t clock;
        int32_t want_sample;
    } periods[] = {{-5, 77, 77}, {31, int64_t{3} << 30, 3}, {INT_MAX, int64_t{5} << 30, 5}};
    for (const auto &p : periods) {
        SCOPED_TRACE("P=" + std::to_string(p.P));
        use_clock(p.clock);
        throttle_probe_t probe{"10.0.0.9", p.P, -1, -1, -1, 0, 0};
        _throttle_lookup(&table, &probe);
        EXPECT_EQ(probe.current_time_sample, p.want_sample);
    }
}

TEST(ThrottleClock, SimulatedClockAndHoldOfZero) {
    throttle_simul_clock *simulated = _throttle_simul_clock();
    // Ticking moves the simulated clock alone; _throttle_time does not follow it until
    // _throttle_clock_use installs it.
    for (int i = 0; i < 42; i++)
        simulated->tick(1);
    EXPECT_NE(_throttle_time(), 42);
    _throttle_clock_use(simulated);
    EXPECT_EQ(_throttle_time(), 42);
    _throttle_sleep(0); // returns at once
    // A simulated hold ends when another thread moves the clock.
    std::thread mover([simulated] {
        for (int i = 0; i < 3; i++) {
            poll(nullptr, 0, 30);
            simulated->tick(1);
        }
    });
    _throttle_sleep(2);
    // The hold ends at 44 or later, depending on how many of the ticks came first.
    EXPECT_GE(simulated->now(), 44);
    mover.join();
}

TEST(ThrottleTrace, PrefixAndCutAt1023Characters) {
    varnhost::record(true);
    // Tracing is still off, so this line must not be recorded; the two sent after the switch are
    // the ones counted.
    _throttle_debug("silent %d", 1);
    EXPECT_TRUE(varnhost::recorded_texts(varnhost::Log::trace).empty());
    _throttle_debug_on = 1;
    std::string big(2000, 'x');
    _throttle_debug("%s", big.c_str());
    _throttle_debug("short %d", 7);
    std::vector<std::string> lines = varnhost::recorded_texts(varnhost::Log::trace);
    ASSERT_EQ(lines.size(), 2u);
    std::string prefix = "throttle p=" + std::to_string(getpid()) +
                         " t=" + std::to_string(syscall(SYS_gettid)) + " ";
    EXPECT_EQ(lines[0].size(), 1023u);
    // The limit covers the prefix too, so a longer process or thread id leaves less room for the
    // text.
    EXPECT_EQ(lines[0], prefix + big.substr(0, 1023 - prefix.size()));
    EXPECT_EQ(lines[1], prefix + "short 7");
}

// ---- callouts ----

TEST_F(ThrottleTest, ParsesArgumentsAsTheGrammarSays) {
    // In the rows, a parameter is a letter, one skipped character of any kind and a number read as
    // atoi does. That is why "R55" gives 5 and a lone "S" gives 0. Texts with a NUL inside are
    // built with an explicit length, or they would end at it.
    struct {
        const char *label;
        std::string arg;
        std::vector<std::string> want; // lines before the table lines
    } cases[] = {
        {"address only", "10.0.0.1", {"10.0.0.1: L=-1, P=7, R=0, S=-1, B=-1"}},
        {"all letters",
         "10.0.0.1;P=5;S=360;B=3600;L=360;R=100;C=-1",
         {"10.0.0.1: L=360, P=5, R=100, S=360, B=3600"}},
        {"doubled, leading, trailing separators",
         ";;10.0.0.1;;S=360;;;R=100;",
         {"10.0.0.1: L=-1, P=7, R=100, S=360, B=-1"}},
        {"blank after separator",
         "10.0.0.1; S=5",
         {"10.0.0.1: invalid parameter  ", "10.0.0.1: L=-1, P=7, R=0, S=-1, B=-1"}},
        {"blank before address", " 10.0.0.1", {" 10.0.0.1: L=-1, P=7, R=0, S=-1, B=-1"}},
        {"invalid letters",
         "10.0.0.1;Q=1;s=2;1=3;-=4;S=9",
         {"10.0.0.1: invalid parameter Q", "10.0.0.1: invalid parameter s",
          "10.0.0.1: invalid parameter 1", "10.0.0.1: invalid parameter -",
          "10.0.0.1: L=-1, P=7, R=0, S=9, B=-1"}},
        {"one character", "10.0.0.1;S", {"10.0.0.1: L=-1, P=7, R=0, S=0, B=-1"}},
        {"two characters", "10.0.0.1;S=", {"10.0.0.1: L=-1, P=7, R=0, S=0, B=-1"}},
        {"second character skipped", "10.0.0.1;S:5;R55", {"10.0.0.1: L=-1, P=7, R=5, S=5, B=-1"}},
        {"last wins", "10.0.0.1;S=5;S=6", {"10.0.0.1: L=-1, P=7, R=0, S=6, B=-1"}},
        {"atoi reading", "10.0.0.1;S= \t-12x;R=+7;L=abc", {"10.0.0.1: L=0, P=7, R=7, S=-12, B=-1"}},
        {"saturation",
         "10.0.0.1;S=99999999999;B=-99999999999;L=2147483648",
         {"10.0.0.1: L=2147483647, P=7, R=0, S=2147483647, B=-2147483648"}},
        {"NUL ends the text",
         std::string("10.0.0.1;S=5\0;B=6", 17),
         {"10.0.0.1: L=-1, P=7, R=0, S=5, B=-1"}},
        {"NUL inside the address",
         std::string("10.0\0.0.1;S=5", 13),
         {"10.0: L=-1, P=7, R=0, S=-1, B=-1"}},
        {"address longer than a word, separator in its second",
         "2001:db8::1;S=5",
         {"2001:db8::1: L=-1, P=7, R=0, S=5, B=-1"}},
        {"leading zeros are not digits that count",
         "10.0.0.1;S=0000000000000000000000042",
         {"10.0.0.1: L=-1, P=7, R=0, S=42, B=-1"}},
        {"255 bytes",
         "10.0.0.1;S=1;" + std::string(242, 'L'),
         {"10.0.0.1: L=0, P=7, R=0, S=1, B=-1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> got = traces_of_zero_answer(c.arg);
        // Checked before the resize, which would otherwise pad a short result with empty lines.
        ASSERT_GE(got.size(), c.want.size());
        got.resize(c.want.size());
        EXPECT_EQ(got, c.want);
    }
}

// The parser reads the caller's bytes in place.  Each argument here is laid
// flush against a page that cannot be read, so a read past its last byte
// faults; what it parses must be what a copy of it parses.
TEST_F(ThrottleTest, ParserReadsNoByteBeyondTheArgument) {
    const long page = sysconf(_SC_PAGESIZE);
    char *pages =
        static_cast<char *>(mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, static_cast<size_t>(page), PROT_NONE), 0);
    // The lines a call writes before it looks for its table.
    auto parse_lines = [] {
        std::vector<std::string> got = traces();
        for (size_t i = 0; i < got.size(); i++)
            if (got[i].find(", B=") != std::string::npos)
                got.resize(i + 1);
        return got;
    };
    const std::string cases[] = {
        "10.0.0.1",     "10.0.0.1;",    ";;10.0.0.1;;",   "10.0.0.1;S", "10.0.0.1;S=",
        "10.0.0.1;S= ", "10.0.0.1;S=-", "10.0.0.1;S=123", "10.0.0.1;Q", "2001:db8:0:0:0:0:0:1;B=7"};
    for (const std::string &arg : cases) {
        SCOPED_TRACE("'" + arg + "'");
        varnhost::clear_recorded();
        call(vnthrottle_private_debug, arg);
        // Taken from an ordinary string first, as the pattern for the guarded run.
        std::vector<std::string> want = parse_lines();
        // The argument's last byte is the last readable one; for 8 bytes the text starts 8 before
        // the page boundary, and no NUL follows it.
        char *flush = pages + page - arg.size();
        memcpy(flush, arg.data(), arg.size());
        int len = static_cast<int>(arg.size());
        char res[VARN_RES_SIZE];
        int res_len = 0;
        varnhost::clear_recorded();
        vnthrottle_private_debug(flush, &len, res, &res_len);
        EXPECT_EQ(parse_lines(), want);
        // Two empty lists would compare equal without having shown anything.
        EXPECT_FALSE(want.empty());
    }
    munmap(pages, static_cast<size_t>(2 * page));
}

// The callouts hash the address in the pass that finds its end, a word at
// a time where they can; the slot they count in must be the one the hash
// of the whole address text names, for every length and every position of
// the end within a word.
TEST_F(ThrottleTest, CalloutCountsEveryAddressLengthInItsHashedSlot) {
    const std::string text = "2001:0db8:85a3:0000:0000:8a2e:0370:7334";
    for (size_t n = 1; n <= text.size(); n++) {
        std::string ip = text.substr(0, n);
        SCOPED_TRACE("'" + ip + "'");
        // A sample of its own, so that a shorter address in the same slot
        // has left it takeable.
        use_clock(T0 + static_cast<int64_t>(n) * 128);
        // The address ends in three ways, at the end of the argument, at a semicolon and at a NUL,
        // and all three requests must land in one slot of context -1, which makes three hits.
        for (const std::string &rest : {std::string(), std::string(";C=-1"), std::string(1, '\0')})
            EXPECT_EQ(call(vnthrottle_private, ip + rest).rc, 0);
        throttle_table_t *held = _throttle_get_table(-1, 0);
        ASSERT_NE(held, nullptr);
        // Copied out while the table is held, so it can be given back before the checks.
        throttle_t got = held->map[slot_of(ip)];
        _throttle_release_table(held, 0);
        char key[16];
        // Lengths up to 15 are found as written and longer ones as their digest, so both forms of
        // the key are covered.
        _throttle_key(ip.data(), ip.size(), key);
        EXPECT_STREQ(got.ip, key);
        EXPECT_EQ(got.hits, 3);
    }
}

TEST_F(ThrottleTest, NoAddressOrTooLongAnswersZeroUnevaluated) {
    // The last row is 14 + 242 = 256 bytes, one above the longest argument that is evaluated. Its
    // B=10 plays no part, because parsing does not begin.
    struct {
        const char *label;
        std::string arg;
        std::vector<std::string> want;
    } cases[] = {
        {"empty", "", {}},
        {"only separators", ";;;", {}},
        {"NUL first", std::string("\0;S=1", 5), {}},
        {"256 bytes",
         "10.0.0.1;B=10;" + std::string(242, 'x'),
         {"argument of 256 bytes is too long - not evaluated"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(traces_of_zero_answer(c.arg), c.want);
        EXPECT_TRUE(varnhost::recorded_texts(varnhost::Log::event).empty());
    }
    int negative = -1;
    char res[8] = "same";
    int res_len = 9;
    EXPECT_EQ(vnthrottle_private("x", &negative, res, &res_len), 0);
    // With a negative length the pointer is not followed, so even a null one gets the answer 0.
    EXPECT_EQ(vnthrottle_private(nullptr, &negative, res, &res_len), 0);
    EXPECT_EQ(res_len, 9);
}

TEST_F(ThrottleTest, AcceptAndRejectWithTheirLines) {
    Answer a = call(vnthrottle_private_debug, "10.0.0.1;B=10");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.res, "untouched");
    EXPECT_EQ(a.res_len, -7);
    std::vector<std::string> want = {
        "10.0.0.1: L=-1, P=7, R=0, S=-1, B=10",
        "Creating new table for context -1",
        "10.0.0.1: 1000000 starting evaluation - current time = 128000000",
        ": wait time = 0, current hits = 0, last recorded = 0",
        "10.0.0.1: 1000000: new IP address for this slot",
        "10.0.0.1: accepting connection with no wait",
    };
    EXPECT_EQ(traces(), want);
    // An accepted connection leaves no event line; the event log is for holds and rejections.
    EXPECT_TRUE(events().empty());

    varnhost::clear_recorded();
    a = call(vnthrottle_private_debug, "10.0.0.1;B=10");
    EXPECT_EQ(a.rc, -1);
    // The result text and its length are filled in on rejection; the accepted call above left both
    // as they were.
    EXPECT_EQ(a.res, "$$N");
    EXPECT_EQ(a.res_len, 3);
    want = {
        "10.0.0.1: L=-1, P=7, R=0, S=-1, B=10",
        "table for context -1 exists.",
        "10.0.0.1: 1000000 starting evaluation - current time = 128000000",
        "10.0.0.1: wait time = 0, current hits = 1, last recorded = 1000000",
        "10.0.0.1: 1000000: 2 hits in current sample",
        "10.0.0.1: 1000000: blocking status = 2",
        "10.0.0.1: Rejecting connection",
    };
    EXPECT_EQ(traces(), want);
    EXPECT_EQ(events(), std::vector<std::string>{"6 throttle(10.0.0.1): Rejecting connection"});
}

TEST_F(ThrottleTest, HoldsOneSecondAfterItsLines) {
    // 17 is the smallest count that holds for a second: 17 x 3600 / 128 = 478 and (478 - 360) /
    // 100 = 1, while 16 give 450 and (450 - 360) / 100 = 0.
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(call(vnthrottle_private, "10.0.0.1;S=360;R=100").rc, 0);
    EXPECT_TRUE(varnhost::recorded().empty()) << "silent while tracing is off";
    use_clock(T0 + 128);
    _throttle_debug_on = 1;
    // Measured on the steady clock, because the injected one stands still while the hold passes in
    // real time.
    auto start = std::chrono::steady_clock::now();
    Answer a = call(vnthrottle_private, "10.0.0.1;S=360;R=100");
    auto held = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.res, "untouched");
    EXPECT_EQ(a.res_len, -7);
    EXPECT_GE(held, std::chrono::milliseconds(1000));
    std::vector<std::string> want = {
        "10.0.0.1: L=-1, P=7, R=100, S=360, B=-1",
        "table for context -1 exists.",
        "10.0.0.1: 1000001 starting evaluation - current time = 128000128",
        "10.0.0.1: wait time = 0, current hits = 17, last recorded = 1000000",
        "10.0.0.1: 1000001: 17 hits in previous sample",
        "10.0.0.1: 1000001: updating counters - wait time = 1",
        "10.0.0.1: Holding connection for 1 second(s)",
    };
    EXPECT_EQ(traces(), want);
    EXPECT_EQ(events(),
              std::vector<std::string>{"6 throttle(10.0.0.1): Holding connection for 1 second(s)"});
}

TEST_F(ThrottleTest, DebugCalloutTurnsTracingOnForAllCallouts) {
    call(vnthrottle_private, "10.0.0.1");
    EXPECT_TRUE(varnhost::recorded_texts(varnhost::Log::trace).empty());
    // The switch is one flag for the whole process and stays on after the call, so the plain
    // callout below is traced as well.
    call(vnthrottle_private_debug, "10.0.0.2");
    varnhost::clear_recorded();
    call(vnthrottle_private, "10.0.0.3");
    std::vector<std::string> got = traces();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "10.0.0.3: accepting connection with no wait");
}

TEST_F(ThrottleTest, ContextsGetTablesOfTheirOwn) {
    call(vnthrottle_private, "10.0.0.1;B=10;C=5");
    // The same address is new in context 6 and again in the default context further down; the one
    // rejection comes from the repeat in context 5.
    EXPECT_EQ(call(vnthrottle_private, "10.0.0.1;B=10;C=6").rc, 0);
    EXPECT_EQ(call(vnthrottle_private, "10.0.0.1;B=10;C=5").rc, -1);
    EXPECT_EQ(call(vnthrottle_private, "10.0.0.1;B=10").rc, 0);
}

// N threads released together on one address: every connection counted.
TEST(ThrottleThreads, ExactHitsOnOneAddressFromManyThreads) {
    // This test has no fixture, so it stops the clock itself; a sample that changed during the run
    // would restart the count.
    use_clock(T0);
    const int threads = 8, calls = 500;
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            pthread_barrier_wait(&barrier);
            for (int i = 0; i < calls; i++)
                call(vnthrottle_private, "10.7.7.7;C=3");
        });
    for (std::thread &t : pool)
        t.join();
    pthread_barrier_destroy(&barrier);
    throttle_table_t *table = _throttle_get_table(3, 0);
    ASSERT_NE(table, nullptr);
    // 8 x 500 = 4000 hits; a lost update between two threads would leave fewer.
    EXPECT_EQ(table->map[slot_of("10.7.7.7")].hits, threads * calls);
    _throttle_release_table(table, 0);
}

} // namespace
