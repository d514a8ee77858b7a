// The watch over throttle calls, in process: a worker thread stands in for
// a conversation inside the library's throttle routine, first in a wait that
// resumes after a signal (as the semaphore wait does), then in the hold's
// poll() on no descriptors.  Each case cuts the call one way and checks why
// it ended and that it ended long before its hold would have.
#include "policy/policy_hold.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using varnmap::HoldCut;
using varnmap::PolicyHolds;

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Sleeps `ms` whatever signals arrive, as the library's semaphore wait does.
void resumed_sleep(int ms) {
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
}

// What the worker saw.
struct Call {
    HoldCut why = HoldCut::none;
    int64_t ms = -1; // from begin() to end()
    int after = -2;  // poll(NULL, 0, 200) after end(): 0 when no signal came
    std::atomic<bool> entered{false};
};

// One conversation's throttle call, held `hold_ms` after a wait of
// `wait_ms` that signals do not end.
void held_call(PolicyHolds *watch, int fd, int wait_ms, int hold_ms, Call *call) {
    varnmap::PolicyHoldScope scope(watch, fd, fd);
    varnmap::PolicyHoldSlot *slot = varnmap::policy_hold_slot();
    int64_t began = now_ms();
    slot->begin();
    call->entered.store(true);
    resumed_sleep(wait_ms);
    poll(nullptr, 0, hold_ms);
    call->why = slot->end();
    call->ms = now_ms() - began;
    call->after = poll(nullptr, 0, 200);
}

struct Case {
    const char *label;
    int max_hold;                                     // seconds
    int hold_ms;                                      // of the call, uncut
    std::function<void(PolicyHolds &, int peer)> act; // once the call has begun
    HoldCut want;
    int64_t within_ms; // the call ends within this
};

TEST(PolicyHolds, CutsACallWhereverTheSignalLands) {
    const std::vector<Case> cases = {
        // The first signal lands in the resumed wait; only a later one ends the hold.
        {"stop", 60, 60000, [](PolicyHolds &w, int) { w.stop(); }, HoldCut::stopping, 10000},
        {"client closes", 60, 60000, [](PolicyHolds &, int peer) { close(peer); },
         HoldCut::client_gone, 10000},
        {"client half-closes", 60, 60000, [](PolicyHolds &, int peer) { shutdown(peer, SHUT_WR); },
         HoldCut::client_gone, 10000},
        {"--max-hold", 1, 60000, [](PolicyHolds &, int) {}, HoldCut::max_hold, 10000},
        // Data from the client is no reason to cut.
        {"client sends", 60, 700,
         [](PolicyHolds &, int peer) { ASSERT_EQ(write(peer, "x=1\n", 4), 4); }, HoldCut::none,
         10000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PolicyHolds watch(c.max_hold);
        std::string error;
        ASSERT_TRUE(watch.start(&error)) << error;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Call call;
        std::thread worker(held_call, &watch, sv[0], 300, c.hold_ms, &call);
        while (!call.entered.load())
            usleep(1000);
        EXPECT_EQ(watch.calls(), 1u);
        c.act(watch, sv[1]);
        worker.join();
        EXPECT_EQ(call.why, c.want) << "got " << varnmap::policy_hold_cut_words(call.why)
                                    << ", wanted " << varnmap::policy_hold_cut_words(c.want);
        EXPECT_LT(call.ms, c.within_ms);
        EXPECT_EQ(call.after, 0) << "a signal reached the thread after its call";
        EXPECT_EQ(watch.calls(), 0u);
        close(sv[0]);
        if (std::string(c.label) != "client closes")
            close(sv[1]);
    }
}

} // namespace
