// explain ROUTINE ARGUMENT: makes the call as `call` does and says why it
// answered so.  The call runs in this process through the core's entry
// points, with an observer that the code that decides tells of each step
// as a typed event (accesslist_events.h, throttle_events.h); what the
// events do not carry (the line of the list an entry came from, the slot
// after) comes from the headers the core shares with the command
// (accesslist_scan.h, throttle_map.h).
#ifndef VARNMAP_EXPLAIN_H
#define VARNMAP_EXPLAIN_H

#include <string>
#include <vector>

#include "session.h"

namespace varnmap {

// What the events of one membership call say.
struct ListEvents {
    bool split = false; // the argument gave an input, a list and a result
    std::string input, list, result;
    struct Attempt {
        std::string text;
        bool matched = false;
        std::string entry; // the entry it was compared with last: on a match, the one
        int line = 0;      // that entry's line in its file, 0 when the list does not keep it
    };
    std::vector<Attempt> attempts;
    // An IPv6 input to an address list: asked of the list's IPv6 prefixes
    // (accesslist_observer::ipv6_outcome), or -1 when it was not.
    int ipv6 = -1;
    std::vector<std::string> other; // the trace writer's lines of the other events
};

// Makes a membership call in this process, observed; its answer line in
// *answer (as `call` prints it).
ListEvents list_call(const std::string &routine, const std::string &argument, std::string *answer);

// Explains a call of a membership routine; false after fail().
bool explain_list(Session &s, const std::string &routine, const std::string &argument);

// Explains a call of a throttle routine, or with `dry_run` evaluates it on
// a copy of the slot; false after fail().
bool explain_throttle(Session &s, const std::string &routine, const std::string &argument,
                      bool dry_run);

} // namespace varnmap

#endif
