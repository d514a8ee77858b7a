// explain ROUTINE ARGUMENT: makes the call as `call` does and says why it
// answered so.  The library says what it did through its own trace (the
// access-list printf trace, the throttle trace log), which the command
// reads back; what the trace does not carry (the line of the list an entry
// came from, the slot before and after) comes from the headers the library
// shares with the command (accesslist_scan.h, throttle_map.h).
#ifndef VARNMAP_EXPLAIN_H
#define VARNMAP_EXPLAIN_H

#include <string>
#include <vector>

#include "session.h"

namespace varnmap {

// What the access-list trace of one membership call says.
struct ListTrace {
    bool split = false; // the argument gave an input, a list and a result
    std::string input, list, result;
    struct Attempt {
        std::string text;
        bool matched = false;
        std::string entry; // the entry it matched
    };
    std::vector<Attempt> attempts;
    std::vector<std::string> other; // lines the command does not read
};

// Reads the trace lines a membership call printed.
ListTrace read_list_trace(const std::string &printed);

// Explains a call of a membership routine; false after fail().
bool explain_list(Session &s, const std::string &routine, const std::string &argument);

// Explains a call of a throttle routine, or with `dry_run` evaluates it on
// a copy of the slot; false after fail().
bool explain_throttle(Session &s, const std::string &routine, const std::string &argument,
                      bool dry_run);

} // namespace varnmap

#endif
