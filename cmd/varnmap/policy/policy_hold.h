// Throttle holds bounded by the client's patience.  A hold sleeps inside the
// library's throttle routine, on the conversation's thread, for as long as
// the routine decides (up to VARN_THROTTLE_MAX_HOLD); Postfix gives up on a
// request after smtpd_policy_service_timeout (100 s by default) and answers
// 451 itself.  So the policy server watches every conversation that is inside
// a throttle call and cuts the call short when the client has closed or
// half-closed the connection, when the call has lasted --max-hold seconds,
// and when the server stops.  The conversation then answers the rule's
// action, as for a rejection.
//
// How a call is cut.  The library's hold (the real clock's hold in
// lib/varn-core/shared/throttle_clock.h, which states the same) is one poll()
// on no descriptors, which a handled signal ends early and which is not
// resumed; the semaphore wait before it and the Redis round trip resume
// after a signal.  So the watcher sends PolicyHolds::wake_signal to the
// thread again at every tick until the call has returned: a signal that
// lands before the hold's poll (or in a wait that resumes) is followed by
// another.  The signal is sent
// with the slot's mutex held and only while the slot is inside the call, so
// it never reaches a thread that has left the call or ended.
//
// Threads.  One watcher thread per server.  A conversation's thread owns its
// PolicyHoldSlot (on its stack) and enters it in the watch for the life of
// the conversation; the watch's mutex guards the list of slots, and each
// slot's mutex guards the slot.  Lock order: the watch's, then a slot's.
#ifndef VARNMAP_POLICY_HOLD_H
#define VARNMAP_POLICY_HOLD_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnmap {

// Why a throttle call was cut short.
enum class HoldCut {
    none,        // the call ran its course
    client_gone, // the client closed or half-closed the connection
    max_hold,    // the call lasted --max-hold seconds
    stopping,    // the server is stopping
    shadow,      // the call is a shadow rule's, which never holds
};

// What a cut reads as in the event log ("the client has gone", ...).
const char *policy_hold_cut_words(HoldCut why);

class PolicyHolds;

// One conversation's place in the watch.
class PolicyHoldSlot {
  public:
    // Around each throttle call, on the conversation's thread.  end()
    // answers why the call was cut, or HoldCut::none.  A `shadow` call
    // (a rule of mode=shadow) is cut at the watch's next look: it counts
    // as the library decides, and its hold is not waited for.
    void begin(bool shadow = false);
    HoldCut end();

  private:
    friend class PolicyHolds;
    PolicyHolds *watch_ = nullptr;
    pthread_t thread_{};
    int in_fd_ = -1, out_fd_ = -1;
    std::mutex mutex_;                            // guards what follows
    bool in_call_ = false;                        // between begin() and end()
    bool shadow_ = false;                         // the call under way is a shadow rule's
    unsigned long call_ = 0;                      // calls begun, to tell one from the next
    std::chrono::steady_clock::time_point began_; // of the call under way
    HoldCut cut_ = HoldCut::none;                 // of the call under way
};

class PolicyHolds {
  public:
    // The signal that ends a hold; a handler that does nothing is installed
    // for it, without SA_RESTART.
    static const int wake_signal;

    // `max_hold`: seconds a throttle call may last.
    explicit PolicyHolds(int max_hold) : max_hold_(max_hold) {}
    ~PolicyHolds(); // ends the watcher thread

    // Installs the signal handler and starts the watcher thread (which
    // inherits the caller's signal mask).  False with *error set.
    bool start(std::string *error);

    // A conversation on the calling thread begins, reading `in_fd` and
    // writing `out_fd`; leave() before the descriptors close.
    void enter(PolicyHoldSlot *slot, int in_fd, int out_fd);
    void leave(PolicyHoldSlot *slot);

    // From now on every throttle call under way, or begun later, is cut.
    void stop();

    // Conversations inside a throttle call now.
    size_t calls() const { return calls_.load(std::memory_order_relaxed); }

  private:
    friend class PolicyHoldSlot;
    struct target {
        PolicyHoldSlot *slot;
        unsigned long call;
        HoldCut why;
    };
    void run();
    void look_locked();
    std::vector<target> gone_locked(const std::vector<target> &under_way);
    static void cut(const target &t);

    const int max_hold_;
    std::atomic<size_t> calls_{0};
    std::mutex mutex_;             // guards slots_, stopping_, quit_
    std::condition_variable wake_; // a slot entered, or quit_
    std::vector<PolicyHoldSlot *> slots_;
    bool stopping_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// The calling thread's slot while it holds a conversation of the server,
// else null (policy --test, the benchmarks): the rule evaluation brackets
// its throttle calls with it.
PolicyHoldSlot *policy_hold_slot();

// Enters the calling thread's conversation in `watch` (when not null) for
// the scope's life.
class PolicyHoldScope {
  public:
    PolicyHoldScope(PolicyHolds *watch, int in_fd, int out_fd);
    ~PolicyHoldScope();
    PolicyHoldScope(const PolicyHoldScope &) = delete;
    PolicyHoldScope &operator=(const PolicyHoldScope &) = delete;

  private:
    PolicyHolds *watch_;
    PolicyHoldSlot slot_;
};

} // namespace varnmap

#endif
