// The trace (throttle_trace.cpp): its switch, its lines and the thread
// number they carry.
#ifndef THROTTLE_TRACE_H
#define THROTTLE_TRACE_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 1)
#error "throttle_trace.h: an include from below its layer (T1)"
#endif

#include "throttle_events.h"
#include "throttle_record.h"

// The switch: non-zero while the debug callouts have turned tracing on.
extern std::atomic<int> _throttle_debug_on;
// Threads that have an observer installed (throttle_trace_scope_t) now.
extern std::atomic<int> _throttle_observing;
// True when a line of the layers below the evaluation would reach anyone:
// the trace is on or some thread observes.  Tested before building a line.
inline bool _throttle_trace_wanted(void) {
    return _throttle_debug_on.load(std::memory_order_relaxed) != 0 ||
           _throttle_observing.load(std::memory_order_relaxed) != 0;
}
// Where the calling thread's lines go: its installed observer, else the
// trace writer while the switch is on, else nowhere (null).
throttle_observer *_throttle_trace_target(void);
// Installs `obs` as the calling thread's observer until the scope ends;
// null or the trace writer installs nothing.
class throttle_trace_scope_t {
  public:
    // Inline, so that a request without an observer pays one test.
    explicit throttle_trace_scope_t(throttle_observer *obs) {
        if (obs != nullptr)
            install(obs);
    }
    ~throttle_trace_scope_t() {
        if (installed_)
            uninstall();
    }
    throttle_trace_scope_t(const throttle_trace_scope_t &) = delete;
    throttle_trace_scope_t &operator=(const throttle_trace_scope_t &) = delete;

  private:
    void install(throttle_observer *obs);
    void uninstall();
    throttle_observer *saved_ = nullptr;
    bool installed_ = false;
};
// One line of text, cut to 1023 characters, to the calling thread's
// target; nothing is formatted when there is none.
void _throttle_debug(const char *msg, ...) __attribute__((format(printf, 1, 2)));
// The same to `obs`; nothing when it is null.
void _throttle_trace_text(throttle_observer *obs, const char *msg, ...)
    __attribute__((format(printf, 2, 3)));
// A table event (throttle_events.h) to the calling thread's target.
void _throttle_trace_table(int context, int shared, int step, const char *name);
// The calling thread's kernel id, as the trace and the simulation print it.
int _throttle_tid(void);

#endif // THROTTLE_TRACE_H
