// Reading and clearing a shared throttle table from outside the library, for
// `varnmap throttle show` and `varnmap throttle clear`.
//
// The command never creates a map file or a semaphore: both must exist, and
// the file must pass the library's own checks (throttle_map.h: never
// followed through a symbolic link, a regular file owned by the effective
// user with one hard link) and have at least 31904 bytes (the library uses
// the first 31904 of a longer one, and extends a shorter one, which the
// command never does).  Slots are read and written only while the command
// holds the table semaphore (a bounded wait), and the command records
// itself as the holder, as the library does, so that a library process
// that times out never takes it for a dead holder.  Nothing here links the
// library's objects; what must agree with the library (slot layout, names,
// the map file's checks, the holder record, the key of a long address)
// comes from headers and is pinned by tests against the library's own
// functions.
#ifndef VARNMAP_THROTTLE_INSPECT_H
#define VARNMAP_THROTTLE_INSPECT_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "throttle_map.h"

namespace varnmap {

// The map file of `context` under the VARN_TMP value `tmp`; empty when the
// name would exceed 255 characters.
std::string throttle_map_name(const std::string &tmp, int context);

// Copies the 997 slots of the shared table of `context` into *slots under
// its semaphore.  False with a one-line *error on any failure.
bool throttle_read_table(const std::string &tmp, int context, std::vector<throttle_t> *slots,
                         std::string *error);

// Frees (zeroes) every slot that holds `address`, under the semaphore.
// Answers the number of slots freed, with their indexes in *freed, or -1
// with a one-line *error.
int throttle_clear_address(const std::string &tmp, int context, const std::string &address,
                           std::vector<int> *freed, std::string *error);

// Frees (zeroes) every slot for which `which` answers true, under the
// semaphore.  `which` runs with the semaphore held: it only computes.
// Answers the number freed, their indexes in *freed, or -1 with *error.
int throttle_clear_slots(const std::string &tmp, int context,
                         const std::function<bool(const throttle_t &)> &which,
                         std::vector<int> *freed, std::string *error);

// True when the slot's owner was last counted in a sample that ended at
// least `idle` seconds before `now` (P `period`); false for a free slot.
bool throttle_slot_idle(const throttle_t &slot, int64_t now, int period, int64_t idle);

// The map files under the VARN_TMP value `tmp`: their contexts, in
// ascending order, with their names.  False with *error when the
// directory cannot be read.
bool throttle_list_contexts(const std::string &tmp, std::vector<std::pair<int, std::string>> *found,
                            std::string *error);

// What `throttle show` prints and of which slots.
struct ShowOptions {
    int period = 7;       // P, to date each sample
    int64_t now = 0;      // seconds since the epoch
    bool all = false;     // also count the free slots
    std::string address;  // only this client's slot, when not empty
    bool held = false;    // only slots that hold connections (and, with
    bool blocked = false; // `blocked`, those that reject them)
    enum { text, json, csv } format = text;
};

// The listing of `throttle show` for `o`; *shown gets the number of slots
// listed.
std::string throttle_show(const std::vector<throttle_t> &slots, int context, const ShowOptions &o,
                          int *shown);

// The text a slot's `ip` holds for `address`: the address when it has at
// most 15 characters, else '#' and a 14-digit digest (the library's rule).
std::string throttle_slot_key(const std::string &address);

// The whole sample number whose low 32 bits are `stored`, nearest to the
// sample of `now` for a period of 2^`period` seconds.
int64_t throttle_full_sample(int32_t stored, int64_t now, int period);

// The listing of `throttle show`: one line per slot in use, then the count
// of slots in use (and, with `all`, of free ones).  `period` is P (clamped
// to 0..30, as the library does); `now` is seconds since the epoch.
std::string throttle_show_text(const std::vector<throttle_t> &slots, int context, int period,
                               int64_t now, bool all);

// How `throttle show` writes an address and a time, for the map file's
// listing and Redis's alike: bytes that are not printable (control bytes,
// blanks and bytes above 0x7e) as \xHH and a backslash as \\, so that a
// damaged or hostile table cannot send control codes to a terminal and no
// two addresses look alike ("a b" is a\x20b); a JSON string; a CSV field,
// quoted when it holds ',' or '"'; UTC for people ("2026-12-22 20:16:00")
// or, with `iso`, ISO 8601 for programs.
std::string throttle_printable(const std::string &text);
std::string throttle_json_text(const std::string &text);
std::string throttle_csv_text(const std::string &text);
std::string throttle_utc_text(int64_t seconds, bool iso = false);

} // namespace varnmap

#endif
