// The guard every exported routine runs its body under, so that no C++
// exception crosses into the host: the host is C, and an exception reaching
// a C frame ends the process.  A routine that throws (no memory for a copy,
// a surprise) answers its documented failure value instead, which for the
// callouts is "no match" or "no wait": the library fails open.
//
// One thing caught by catch (...) is no exception: the unwinding of a thread
// that the host cancelled at a cancellation point (glibc's forced unwind,
// met in a hold's poll, a semaphore wait, a list file's open or read).  It
// must go on unwinding: swallowing it aborts the process.  The guard
// rethrows it; the routines hold no lock at their cancellation points.
//
// Header only, with no state: the access-list and throttle modules and the
// Redis companion library (a shared object of its own) include it alike.
#ifndef VARN_GUARD_H
#define VARN_GUARD_H

#include <cxxabi.h>

// Inside a catch (...): true when what is caught is no C++ exception but the
// unwinding of a cancelled thread.  (Binding it to abi::__forced_unwind & is
// the usual idiom, but there is no object to bind to.)
inline bool varn_guard_unwinding(void) {
    return abi::__cxa_current_exception_type() == nullptr;
}

// What `body` answers; when it throws, what `failed` answers (a routine's
// failure value, after writing its error text, say).  A cancelled thread's
// unwinding goes on through both.
template <class Body, class Failed>
auto varn_guard_or(Body &&body, Failed &&failed) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        if (varn_guard_unwinding())
            throw;
        return failed();
    }
}

// What `body` answers, or `fallback` when it throws.
template <class R, class Body> R varn_guard(R fallback, Body &&body) {
    return varn_guard_or(body, [&]() -> R { return fallback; });
}

// Runs `body`, which answers nothing; what it throws stops there.
template <class Body> void varn_guard_void(Body &&body) {
    varn_guard_or(body, [] {});
}

#endif // VARN_GUARD_H
