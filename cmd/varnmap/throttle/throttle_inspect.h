// Reading and clearing a shared throttle table from outside the callouts,
// for `varnmap throttle show` and `varnmap throttle clear`.
//
// The table is held by the core's own code (throttle_attach.h), as the
// callouts hold it: nothing is created (the map file, the semaphore and
// the holder record must exist), the map file passes the callouts' own
// check and has at least 31904 bytes (the callouts use the first 31904 of
// a longer one; a shorter one would have to be extended, which the command
// never does), the wait is the callouts' bounded one with the repair of a
// semaphore left taken by a dead holder, and the command claims the table
// in the holder record while it holds it.  Slot layout, names and the key
// of a long address are the core's (throttle_map.h).
#ifndef VARNMAP_THROTTLE_INSPECT_H
#define VARNMAP_THROTTLE_INSPECT_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "throttle_buckets.h"
#include "throttle_map.h"

namespace varnmap {

// The map file of `context` under the VARN_TMP value `tmp`, for the table
// of `layout` slots (0: the 997-slot table); empty when the name would
// exceed 255 characters.
std::string throttle_map_name(const std::string &tmp, int context, uint32_t layout = 0);

// Copies the 997 slots of the shared table of `context` into *slots under
// its semaphore.  False with a one-line *error on any failure.
bool throttle_read_table(const std::string &tmp, int context, std::vector<throttle_t> *slots,
                         std::string *error);

// A table as read, of either layout.
struct TableRead {
    uint32_t layout = 0;                // slots of the larger layout; 0: the 997-slot table
    std::vector<throttle_t> slots;      // every slot, in the file's order
    throttle_buckets_header_t header{}; // the larger layout's header (zero for 997 slots)
};

// Copies the table of `layout` slots (0: the 997-slot table) of `context`,
// with its header, under its semaphore.  False with a one-line *error.
bool throttle_read_layout(const std::string &tmp, int context, uint32_t layout, TableRead *table,
                          std::string *error);

// The layout `throttle show`, `clear` and `explain` read: `asked` (--slots)
// when given (>= 0; 0 the 997-slot table), else VARN_THROTTLE_SLOTS of the
// tailor as the library reads it, rounded to the slots it makes.
uint32_t throttle_layout(int asked);

// Frees (zeroes) every slot that holds `address`, under the semaphore.
// Answers the number of slots freed, with their indexes in *freed, or -1
// with a one-line *error.
int throttle_clear_address(const std::string &tmp, int context, const std::string &address,
                           std::vector<int> *freed, std::string *error, uint32_t layout = 0);

// Frees (zeroes) every slot for which `which` answers true, under the
// semaphore.  `which` runs with the semaphore held: it only computes.
// Answers the number freed, their indexes in *freed, or -1 with *error.
int throttle_clear_slots(const std::string &tmp, int context,
                         const std::function<bool(const throttle_t &)> &which,
                         std::vector<int> *freed, std::string *error, uint32_t layout = 0);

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
    int period = 7;      // P, to date each sample
    int64_t now = 0;     // seconds since the epoch
    bool all = false;    // also count the free slots
    std::string address; // only this client's slot, when not empty
    // The texts `address` may be counted under: itself and, with a prefix
    // length, its IPv6 prefix or IPv4 address (throttle_counted_texts).
    std::vector<std::string> address_texts;
    // The side file's entries, one a slot, or none: the owners of digests.
    std::vector<throttle_key_text_t> owners;
    // The larger layout's header, when the table is of it: its slot count
    // and count of uncounted accepts are shown.
    const throttle_buckets_header_t *header = nullptr;
    bool held = false;    // only slots that hold connections (and, with
    bool blocked = false; // `blocked`, those that reject them)
    enum { text, json, csv } format = text;
};

// The listing of `throttle show` for `o`; *shown gets the number of slots
// listed.
std::string throttle_show(const std::vector<throttle_t> &slots, int context, const ShowOptions &o,
                          int *shown);

// The texts under which the callouts count `address`: the address itself
// and, with a prefix length `prefix6` (1 to 128; 0 none), the text of its
// IPv6 prefix or, for an IPv4-mapped address, its IPv4 address
// (throttle_prefix.h), when that differs.
std::vector<std::string> throttle_counted_texts(const std::string &address, int prefix6);

// The side file of digests of `context` (throttle_map.h) into *owners, 997
// entries, when it passes the map file's checks; else *owners is emptied.
// Read without the table's lock: a reader trusts an entry only when its
// text's digest is the slot's key.
void throttle_read_owners(const std::string &tmp, int context,
                          std::vector<throttle_key_text_t> *owners);

// The text a slot's `ip` holds for `address`: the address when it has at
// most 15 characters, else '#' and a 14-digit digest (the library's rule).
std::string throttle_slot_key(const std::string &address);

// The whole sample number whose low 32 bits are `stored`, nearest to the
// sample of `now` for a period of 2^`period` seconds.
int64_t throttle_full_sample(int32_t stored, int64_t now, int period);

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
