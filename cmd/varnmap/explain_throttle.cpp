/*
 * Turns down every throttle explain request: the arguments go unused, fail() reports one line, the
 * caller gets false.
 */
#include "explain.h"

namespace varnmap {

bool explain_throttle(Session &s, const std::string &routine, const std::string &argument,
                      bool dry_run) {
    (void)routine;
    (void)argument;
    (void)dry_run;
    fail(s, "explain: throttle routines are not explained yet");
    return false;
}

} // namespace varnmap
