// throttle_simul's clock (throttle_simul.cpp), the top layer of the module.
#ifndef THROTTLE_SIMUL_H
#define THROTTLE_SIMUL_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 5)
#error "throttle_simul.h: an include from below its layer (T5)"
#endif

#include <pthread.h>

#include <atomic>

#include "throttle_callout.h"

// The simulated clock: `incoming_rate` calls of throttle_simul make a second (one,
// when the rate is 1 or less).  Its hold ends once other calls have moved
// the clock to the release point, or after the same wait in real time, since
// nothing else may move the clock: a callout's hold in a process that once
// simulated must still end.  The time and the tick within the second are
// moved together under the clock's mutex.
class throttle_simul_clock : public throttle_clock {
  public:
    int64_t now() override;
    void hold(int seconds) override;
    // One tick at `incoming_rate` ticks a second; the time stops at INT_MAX.
    void tick(int incoming_rate);
    // The time and the tick within its second, read together.
    void read(int *time, int *subtime);
    // The rate the last tick was made at.
    int incoming_rate() const { return incoming_rate_.load(); }

  private:
    std::atomic<int> time_{0};    // simulated seconds
    std::atomic<int> subtime_{0}; // ticks within the current second
    std::atomic<int> incoming_rate_{1};
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};
// The process's one simulated clock; installed by the first throttle_simul.
throttle_simul_clock *_throttle_simul_clock(void);

#endif // THROTTLE_SIMUL_H
