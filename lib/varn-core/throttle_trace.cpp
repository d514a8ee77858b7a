// The throttle trace: the one way into the host's trace log for every file
// of the throttle module, and the thread number it and the simulation print.
//
// It sits below every other throttle file and calls none of them, so the
// semaphore, the tables, the evaluation and the simulation can all trace
// without pointing back up.  The switch is an atomic read without a lock: a
// thread that sees a change late only writes, or leaves out, a line.
#include <stdarg.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "throttle_trace.h"
#include "varn_host.h"

enum { _throttle_errmsg_size = 1024 };

std::atomic<int> _throttle_debug_on{0};

// The kernel's thread id, the number that ps -L and top -H show and that a
// driver learns for its own threads with gettid(); a pthread_t is an address
// on this platform and says nothing to an operator.
int _throttle_tid(void) {
    return static_cast<int>(syscall(SYS_gettid));
}

void _throttle_debug(const char *msg, ...) {
    if (_throttle_debug_on.load(std::memory_order_relaxed) == 0)
        return;
    char errmsg[_throttle_errmsg_size];
    int len = snprintf(errmsg, sizeof(errmsg), "throttle p=%d t=%d ", static_cast<int>(getpid()),
                       _throttle_tid());
    if (len < 0)
        return;
    va_list ap;
    va_start(ap, msg);
    int more = vsnprintf(errmsg + len, sizeof(errmsg) - static_cast<size_t>(len), msg, ap);
    va_end(ap);
    if (more < 0)
        more = 0;
    // vsnprintf reports the length it wanted; the line is what fitted.
    len += more;
    if (len > _throttle_errmsg_size - 1)
        len = _throttle_errmsg_size - 1;
    KELDlog(errmsg, len, 1);
}
