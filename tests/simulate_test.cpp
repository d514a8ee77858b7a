// throttle_simul: the simulated clock's ticks, the printed lines, holds that
// only other calls can end, and the table it shares with vnthrottle_private.
// Each test runs in a process of its own, so each starts at simulated 0:0.
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "throttle_test_util.h"
#include "throttle_private.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

namespace {

using support::printed;

int tid() {
    return static_cast<int>(syscall(SYS_gettid));
}

std::string clock_now() {
    int time = 0, subtime = 0;
    _throttle_simul_clock()->read(&time, &subtime);
    return std::to_string(time) + ":" + std::to_string(subtime);
}

bool on_simulated_clock() {
    return _throttle_clock.load() == _throttle_simul_clock();
}

std::string accepted(int thread, const std::string &at, int wait) {
    return "t@" + std::to_string(thread) + " " + at +
           " connection ACCEPTED\t wait = " + std::to_string(wait) + "\n";
}

std::string rejected(int thread, const std::string &at) {
    return "t@" + std::to_string(thread) + " " + at + " connection REJECTED\t\n";
}

// Parameters of one call besides the address and do_probe.
struct params {
    int period = 7;
    int slowdown = -1;
    int blocking = -1;
    int linger = -1;
    int rate = 0;
    int incoming = 1;
};

void simul(const char *ip, const params &p, int do_probe) {
    throttle_simul(ip, p.period, p.slowdown, p.blocking, p.linger, p.rate, p.incoming, do_probe);
}

// The slot of `ip` in the private table of context -1, copied under its lock.
throttle_t slot_of(const char *ip) {
    throttle_table_t *table = _throttle_get_table(-1, 0);
    EXPECT_NE(table, nullptr);
    throttle_t copy{};
    if (table == nullptr)
        return copy;
    copy = table->map[_throttle_hash(ip, static_cast<int>(strlen(ip)))];
    _throttle_release_table(table, 0);
    return copy;
}

// Whether thread `thread` of this process sits in the 20 ms poll of a
// simulated hold, that is, has already read its release point.
bool in_hold_poll(int thread) {
    std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    long nr = -1;
    unsigned long a0 = 0, a1 = 0, a2 = 0;
    int got = fscanf(f, "%ld %lx %lx %lx", &nr, &a0, &a1, &a2);
    fclose(f);
#ifdef SYS_poll
    if (got == 4 && nr == SYS_poll)
        return a1 == 0 && a2 == 20;
#endif
    return got >= 1 && nr == SYS_ppoll;
}

} // namespace

TEST(ThrottleSimul, EveryCallTicksTheClockOnceWithoutPrinting) {
    struct step {
        const char *label;
        int incoming;
        const char *after; // the clock after the call
    };
    // Rates of 1 or less step the time at every call; 3 needs three calls.
    const step steps[] = {
        {"rate 1", 1, "1:0"},        {"rate 1 again", 1, "2:0"},  {"rate 0", 0, "3:0"},
        {"rate -4", -4, "4:0"},      {"rate 3, first", 3, "4:1"}, {"rate 3, second", 3, "4:2"},
        {"rate 3, third", 3, "5:0"},
    };
    ASSERT_EQ(clock_now(), "0:0");
    for (const step &s : steps) {
        SCOPED_TRACE(s.label);
        params p;
        p.incoming = s.incoming;
        std::string out = printed([&] { simul("10.0.0.1", p, 0); });
        EXPECT_EQ(out, "") << "a call without a probe prints nothing";
        EXPECT_EQ(clock_now(), s.after);
        EXPECT_EQ(_throttle_simul_clock()->incoming_rate(), s.incoming);
    }
    EXPECT_TRUE(on_simulated_clock());
    // Ticks alone count nothing: the address was never evaluated.
    EXPECT_EQ(slot_of("10.0.0.1").hits, 0);
}

TEST(ThrottleSimul, SwitchesTheProcessToTheSimulatedClockAndTheTraceOff) {
    varnhost::record(true);
    int len = 8;
    char buf[VARN_RES_SIZE];
    int res_len = 0;
    vnthrottle_private_debug("10.0.0.5", &len, buf, &res_len);
    ASSERT_EQ(_throttle_debug_on.load(), 1);
    ASSERT_FALSE(varnhost::recorded_texts(varnhost::Log::trace).empty());
    varnhost::clear_recorded();

    printed([] { simul("10.0.0.5", params{}, 1); });
    EXPECT_EQ(_throttle_debug_on.load(), 0);
    EXPECT_TRUE(on_simulated_clock());
    EXPECT_TRUE(varnhost::recorded_texts(varnhost::Log::trace).empty())
        << "the simulation's evaluation traced";
    // The real callouts now evaluate on the simulated clock as well.
    EXPECT_EQ(_throttle_time(), 1);
}

TEST(ThrottleSimul, ProbeWithNoWaitPrintsAcceptedAtOnce) {
    params p;
    p.incoming = 2;
    std::string out = printed([&] {
        simul("10.0.0.1", p, 1);
        simul("10.0.0.2", p, 1);
        simul("10.0.0.1", p, 1);
    });
    EXPECT_EQ(out,
              accepted(tid(), "0:0", 0) + accepted(tid(), "0:1", 0) + accepted(tid(), "1:0", 0));
    EXPECT_EQ(clock_now(), "1:1");
}

TEST(ThrottleSimul, RejectedProbePrintsBeforeItsTick) {
    // B=10 with P=7 allows no connection beyond the first of a sample.
    params p;
    p.blocking = 10;
    p.incoming = 3;
    std::string out = printed([&] {
        simul("10.0.0.1", p, 1);
        simul("10.0.0.1", p, 1);
        simul("10.0.0.1", p, 1);
    });
    EXPECT_EQ(out, accepted(tid(), "0:0", 0) + rejected(tid(), "0:1") + rejected(tid(), "0:2"));
    EXPECT_EQ(clock_now(), "1:0");
}

TEST(ThrottleSimul, NullAddressIsNotEvaluatedButTicks) {
    std::string out = printed([] { simul(nullptr, params{}, 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(clock_now(), "1:0");
}

// 20 connections in sample 0 at S=360, R=100 give a hold of 2 seconds at the
// first connection of sample 1.  The held probe runs on its own thread and
// may print only once other calls have moved the clock to its release point.
TEST(ThrottleSimul, HeldProbeIsReleasedOnlyAfterOtherCallsMoveTheClock) {
    params p;
    p.slowdown = 360;
    p.rate = 100;
    p.incoming = 2;
    std::string out = printed([&] {
        for (int i = 0; i < 20; i++)
            simul("10.0.0.1", p, 1);
    });
    std::string want;
    for (int i = 0; i < 20; i++)
        want += accepted(tid(), std::to_string(i / 2) + ":" + std::to_string(i % 2), 0);
    ASSERT_EQ(out, want);
    // Move to 128:1, the second tick of the first second of sample 1.
    while (clock_now() != "128:1")
        simul("", p, 0);

    std::atomic<int> held_tid{0};
    std::atomic<bool> done{false};
    std::string lines = printed([&] {
        std::thread held([&] {
            held_tid.store(tid());
            simul("10.0.0.1", p, 1);
            done.store(true);
        });
        // The probe has been evaluated once its slot shows sample 1 (128 >> 7).
        while (slot_of("10.0.0.1").sample != 1)
            sched_yield();
        // Its release point is read when its hold begins, after the table is
        // released: a tick before that would move the point one second on.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool holding = false;
        while (!(holding = in_hold_poll(held_tid.load())) &&
               std::chrono::steady_clock::now() < deadline)
            sched_yield();
        EXPECT_TRUE(holding) << "the held probe never began its hold";
        throttle_t slot = slot_of("10.0.0.1");
        EXPECT_EQ(slot.wait_time, 2);
        EXPECT_EQ(slot.hits, 1);
        // Release point: 130:1.  Three ticks reach 130:0, still short of it.
        for (int i = 0; i < 3; i++) {
            simul("", p, 0);
            EXPECT_FALSE(done.load()) << "released at " << clock_now();
        }
        EXPECT_EQ(clock_now(), "130:0");
        simul("", p, 0);
        held.join();
    });
    EXPECT_EQ(lines, accepted(held_tid.load(), "130:1", 2));
    EXPECT_EQ(clock_now(), "131:0") << "the held probe ticks after its line";
}

TEST(ThrottleSimul, CountsPersistInContextMinusOneSharedWithVnthrottlePrivate) {
    // B=3600 with P=7: 128 connections of a sample pass, the 129th is rejected.
    params p;
    p.blocking = 3600;
    p.incoming = 1000;
    std::string out = printed([&] {
        for (int i = 0; i < 64; i++)
            simul("10.0.0.7", p, 1);
    });
    EXPECT_EQ(slot_of("10.0.0.7").hits, 64);
    using throttle_test::call;
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(call(vnthrottle_private, "10.0.0.7;B=3600").rc, 0) << "call " << i;
    EXPECT_EQ(slot_of("10.0.0.7").hits, 128);
    // Another context is another table: it has not seen the address.
    EXPECT_EQ(call(vnthrottle_private, "10.0.0.7;B=10;C=4").rc, 0);
    EXPECT_EQ(call(vnthrottle_private, "10.0.0.7;B=10;C=4").rc, -1);

    out = printed([&] { simul("10.0.0.7", p, 1); });
    EXPECT_EQ(out, rejected(tid(), "0:64")) << "the 129th connection";
    throttle_test::Answer last = call(vnthrottle_private, "10.0.0.7;B=3600");
    EXPECT_EQ(last.rc, -1);
    EXPECT_EQ(last.res, "$$N");
    EXPECT_EQ(slot_of("10.0.0.7").hits, 130);
}
