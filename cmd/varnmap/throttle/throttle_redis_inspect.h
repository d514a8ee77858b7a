// `varnmap throttle show` and `clear` against the Redis table: the command
// reaches the server as the callouts do (throttle_redis_setup.h: the same
// options, password file, time-outs and companion search, the companion
// looked for beside the libvarnmap.so the command loads), and lists or
// removes the keys of one context.  Each round trip has the tailor's
// VARN_THROTTLE_REDIS_TIMEOUT, connecting VARN_THROTTLE_REDIS_CONNECT_TIMEOUT.
// A listing's bounds on top: a SCAN step's reply of at most 16 MiB and
// 65536 elements, 2^22 steps, and at most 2^20 keys and 256 MiB of
// addresses gathered; beyond them the listing fails.
#ifndef VARNMAP_THROTTLE_REDIS_INSPECT_H
#define VARNMAP_THROTTLE_REDIS_INSPECT_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "throttle/throttle_inspect.h"

namespace varnmap {

// One key of a context, as the server holds it.
struct RedisKey {
    std::string address; // the client address, as the callouts got it
    int wait_time = 0;   // seconds
    int block = 0;
    int hits = 0;
    int sample = 0; // clock >> period, modulo 2^32
    int period = 7; // P of the last evaluation
};

// True when VARN_THROTTLE_REDIS is set in the host's tailor options (which
// the caller has configured).
bool redis_configured();

// `inside` in each of these: an address inside the loaded libvarnmap.so,
// beside which the companion is looked for, or null when the library is not
// loaded (then only VARN_THROTTLE_REDIS_LIBRARY or the loader's search).

// The live keys of `context` into *keys (sorted by address) and the
// server's clock into *now.  False with a one-line *error.
bool redis_read_keys(const void *inside, int context, std::vector<RedisKey> *keys, int64_t *now,
                     std::string *error);

// Removes the keys of `context` for which `which` answers true (given the
// server's clock); answers how many, with their addresses in *removed, or
// -1 with *error.
int redis_clear_keys(const void *inside, int context,
                     const std::function<bool(const RedisKey &, int64_t)> &which,
                     std::vector<std::string> *removed, std::string *error);

// Removes the keys of `context` that are idle `idle` seconds or more (the
// map file's rule, throttle_slot_idle): the listing picks them, and the
// server looks at each again as it removes it, in one step, so a key counted
// since the listing is kept.  Answers how many were removed, with their
// addresses in *removed, or -1 with *error.
int redis_clear_idle_keys(const void *inside, int context, int64_t idle,
                          std::vector<std::string> *removed, std::string *error);

// Removes the key of `address`: 1 removed, 0 there was none, -1 *error.
int redis_clear_address(const void *inside, int context, const std::string &address,
                        std::string *error);

// The listing of `throttle show --redis`: the columns of the map file's
// listing, "-" in the slot column (the Redis table has no slots), each key
// dated by its own P; `o.period` heads the text listing only.
std::string redis_show(const std::vector<RedisKey> &keys, int context, const ShowOptions &o,
                       int64_t now, int *shown);

} // namespace varnmap

#endif
