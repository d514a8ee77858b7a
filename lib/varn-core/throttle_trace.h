// The trace (throttle_trace.cpp): its switch, its lines and the thread
// number they carry.
#ifndef THROTTLE_TRACE_H
#define THROTTLE_TRACE_H

#if defined(VARN_LAYER_ACCESSLIST) || (defined(VARN_LAYER_THROTTLE) && VARN_LAYER_THROTTLE < 1)
#error "throttle_trace.h: an include from below its layer (T1)"
#endif

#include "throttle_record.h"

// The switch: non-zero while the debug callouts have turned tracing on.
extern std::atomic<int> _throttle_debug_on;
// One line "throttle p=PID t=TID " + msg to the host's trace log, cut to
// 1023 characters; nothing is formatted while the switch is 0.
void _throttle_debug(const char *msg, ...) __attribute__((format(printf, 1, 2)));
// The calling thread's kernel id, as the trace and the simulation print it.
int _throttle_tid(void);

#endif // THROTTLE_TRACE_H
