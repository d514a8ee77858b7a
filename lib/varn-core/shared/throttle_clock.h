// The throttle's clock: where the callouts read the time and how they hold a
// connection.  A process has one clock at a time (throttle_private.h): the
// real one unless throttle_simul has switched the process to its simulated
// clock, or a test has put in a clock of its own.  A layer above the core may
// implement one for a job of its own; the command's simulation keeps its
// clock to itself and never installs it.
#ifndef THROTTLE_CLOCK_H
#define THROTTLE_CLOCK_H

#include <poll.h>
#include <stdint.h>
#include <time.h>

class throttle_clock {
  public:
    virtual ~throttle_clock() = default;
    // Seconds since the epoch, in 64 bits so the clock goes on past 2038.
    virtual int64_t now() = 0;
    // Holds the calling thread for `seconds` (> 0, already capped at the
    // hold ceiling).  May end early: a signal ends the real clock's hold.
    virtual void hold(int seconds) = 0;
};

// The real clock: time(), and a hold that is one poll() on no descriptors for
// the whole wait.  A handled signal ends that poll early and it is not
// resumed, which is how the policy server cuts a hold short
// (cmd/varnmap/policy/policy_hold.h); its tests fail, within their bounds,
// if a signal stops ending it.  Any thread may call.
class throttle_real_clock : public throttle_clock {
  public:
    int64_t now() override { return static_cast<int64_t>(time(nullptr)); }
    // `seconds` is at most the hold ceiling, so its milliseconds fit an int.
    void hold(int seconds) override { poll(nullptr, 0, seconds * 1000); }
};

#endif // THROTTLE_CLOCK_H
