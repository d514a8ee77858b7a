// See throttle_inspect.h.  The table is held by the core's own code
// (throttle_attach.h): the slots are copied (show) or cleared (clear) in
// the mapping while it is held, and nothing else is done then: no output,
// no allocation.
#include "throttle/throttle_inspect.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include <limits.h>

#include <algorithm>
#include <cstdio>

#include "throttle_attach.h"
#include "throttle_map.h"
#include "throttle_prefix.h"

namespace varnmap {

namespace {

std::string errno_text(int err) {
    return std::string(strerror(err)) + " (errno " + std::to_string(err) + ")";
}

// Runs `body` on the held table; false with the core's one-line *error.
bool attached(const std::string &tmp, int context, bool writable, throttle_attach_body_t body,
              void *arg, std::string *error) {
    // The core fills outcome while it works, and the text is made from it only after the call has
    // returned, so building the string never falls within the hold.
    throttle_attach_t outcome;
    if (_throttle_attach(tmp.c_str(), context, writable, body, arg, &outcome) == 0)
        return true;
    char text[_throttle_attach_text_size];
    _throttle_attach_text(&outcome, text, sizeof(text));
    *error = text;
    return false;
}

// The size is fixed, so `to` must have room for _throttle_table_bytes; throttle_read_table gives
// it _throttle_hash_size slots before it attaches.
void copy_slots(throttle_t *slots, void *to) {
    memcpy(to, slots, _throttle_table_bytes);
}

// Runs `body` on the held table of `layout` slots; false with the core's
// one-line *error.
bool attached_layout(const std::string &tmp, int context, uint32_t layout, bool writable,
                     throttle_attach_table_body_t body, void *arg, std::string *error) {
    throttle_attach_t outcome;
    if (_throttle_attach_layout(tmp.c_str(), context, layout, writable, body, arg, &outcome) == 0)
        return true;
    char text[_throttle_attach_text_size];
    _throttle_attach_text(&outcome, text, sizeof(text));
    *error = text;
    return false;
}

// The copy of a table read: its slots' room is made before the table is
// held, so nothing is allocated while it is.
void copy_layout(throttle_t *slots, uint32_t count, throttle_buckets_header_t *header, void *to) {
    TableRead *table = static_cast<TableRead *>(to);
    // The smaller of the two counts bounds the copy, so it neither reads past the mapping nor
    // writes past the room made. Slots beyond it stay zeroed, which reads as free.
    size_t n = count < table->slots.size() ? count : table->slots.size();
    memcpy(table->slots.data(), slots, n * sizeof(throttle_t));
    // With no header, the zeroed one that throttle_read_layout set beforehand stays in place.
    if (header != nullptr)
        memcpy(&table->header, header, sizeof(table->header));
}

// What a clear frees, and what it freed; filled while the table is held,
// in room made before.
struct Sweep {
    // Borrowed from the caller of throttle_clear_slots, so the function object is not copied; it
    // has to live until the attach returns.
    const std::function<bool(const throttle_t &)> *which;
    // Sized to one entry a slot before the hold; its size is the room, and only the first `count`
    // entries mean anything.
    std::vector<int> indexes;
    size_t count;
};

// Walks the slots in order and stops at the end of the table or of the room for indexes, whichever
// comes first. The predicate is asked about free slots too, so it must refuse them itself, or they
// are zeroed again and counted as freed.
void sweep_slots(throttle_t *slots, uint32_t count, throttle_buckets_header_t *, void *arg) {
    Sweep *sweep = static_cast<Sweep *>(arg);
    for (uint32_t i = 0; i < count && sweep->count < sweep->indexes.size(); i++) {
        if ((*sweep->which)(slots[i])) {
            // The whole slot is zeroed, not just the address: an empty `ip` marks it free, and no
            // count, hold or block is left for the next owner.
            memset(&slots[i], 0, sizeof(slots[i]));
            sweep->indexes[sweep->count++] = static_cast<int>(i);
        }
    }
}

// The stored address text within its field, made printable.
std::string printable_ip(const throttle_t &slot) {
    // strnlen bounds the read by the field, since a damaged table may hold an address with no
    // terminator.
    return throttle_printable(std::string(slot.ip, strnlen(slot.ip, sizeof(slot.ip))));
}

// The owner of slot `index` made printable: the text of its digest when the
// side file knows it, else the stored text.
std::string printable_owner(const throttle_t &slot, size_t index, const ShowOptions &o) {
    char text[sizeof(throttle_key_text_t::text)];
    // The side file is optional, so `owners` may be empty; the index test covers that before the
    // entry is touched. When the entry does not belong to this slot's key, the stored text is
    // shown instead, which for a long address is '#' and its digest.
    if (index < o.owners.size() && _throttle_key_text(&o.owners[index], slot.ip, text))
        return throttle_printable(text);
    return printable_ip(slot);
}

} // namespace

std::string throttle_map_name(const std::string &tmp, int context, uint32_t layout) {
    char name[_throttle_name_max + 1];
    int len = layout != 0 ? _throttle_buckets_name(tmp.c_str(), context, layout, name)
                          : _throttle_map_name(tmp.c_str(), context, name);
    // The length is tested before `name` is used, so a name that does not fit becomes an empty
    // string and never a path to some other file.
    return _throttle_map_name_fits(len) ? std::string(name) : std::string();
}

bool throttle_read_table(const std::string &tmp, int context, std::vector<throttle_t> *slots,
                         std::string *error) {
    // Room for the whole table is made here because the body may not allocate. After a failure
    // *slots may hold nothing but zeroed slots, which looks like an empty table, so callers must
    // go by the result.
    slots->assign(_throttle_hash_size, throttle_t{});
    return attached(tmp, context, false, copy_slots, slots->data(), error);
}

bool throttle_read_layout(const std::string &tmp, int context, uint32_t layout, TableRead *table,
                          std::string *error) {
    table->layout = layout;
    // All three fields are reset before the attach, so a TableRead can be used again without
    // keeping slots or a header of an earlier read. Layout 0 is not a size: it stands for the
    // fixed table of _throttle_hash_size slots.
    table->slots.assign(layout != 0 ? layout : uint32_t{_throttle_hash_size}, throttle_t{});
    table->header = throttle_buckets_header_t{};
    return attached_layout(tmp, context, layout, false, copy_layout, table, error);
}

// A negative `asked` means that no option was given, which keeps it apart from 0, the explicit
// choice of the 997-slot table. A positive count is rounded as the library rounds it, since the
// layout is part of the map file's name and another number would name another file.
uint32_t throttle_layout(int asked) {
    if (asked == 0)
        return 0;
    if (asked > 0)
        return _throttle_slots_round(static_cast<uint32_t>(asked));
    return _throttle_slots_option(nullptr);
}

// Makes room for the worst case, every slot freed, then lets sweep_slots do the matching and
// zeroing in a single hold, so no slot can change owner between the test and the clear.
int throttle_clear_slots(const std::string &tmp, int context,
                         const std::function<bool(const throttle_t &)> &which,
                         std::vector<int> *freed, std::string *error, uint32_t layout) {
    Sweep sweep;
    sweep.which = &which;
    sweep.indexes.assign(layout != 0 ? layout : uint32_t{_throttle_hash_size}, 0);
    sweep.count = 0;
    // On failure *freed keeps what it held before the call.
    if (!attached_layout(tmp, context, layout, true, sweep_slots, &sweep, error))
        return -1;
    // Only the filled part is handed on; the rest is padding of zeros that would read as slot 0.
    // The indexes come out in ascending order, as the sweep walks the table from its start.
    freed->assign(sweep.indexes.begin(), sweep.indexes.begin() + static_cast<long>(sweep.count));
    return static_cast<int>(sweep.count);
}

int throttle_clear_address(const std::string &tmp, int context, const std::string &address,
                           std::vector<int> *freed, std::string *error, uint32_t layout) {
    // An empty text is every free slot's: it names no client.
    if (address.empty()) {
        *error = "an empty ADDRESS names no client (--all frees every slot)";
        return -1;
    }
    // The key is worked out before the table is held, so the predicate has only bytes to compare.
    std::string key = throttle_slot_key(address);
    return throttle_clear_slots(
        tmp, context,
        [&key](const throttle_t &slot) {
            return memcmp(slot.ip, key.c_str(), key.size() + 1) == 0;
        },
        freed, error, layout);
}

bool throttle_slot_idle(const throttle_t &slot, int64_t now, int period, int64_t idle) {
    // A zeroed slot has sample 0, which dates from the epoch; without this test each free slot
    // would look idle for ages and be counted as freed.
    if (slot.ip[0] == '\0')
        return false;
    int p = _throttle_period(period);
    // The sample ends where the next one begins. With P=7, sample 10 ends at 11 * 128 = 1408; at
    // now = 2000 it has been over for 592 seconds, so it is idle for a limit of 500 but not of
    // 600. A sample still running gives a negative difference and is not idle for any limit from 0
    // up.
    int64_t ended = (throttle_full_sample(slot.sample, now, p) + 1) * (int64_t{1} << p);
    return now - ended >= idle;
}

namespace {

// Whether `name` is the larger table's map file name of a context under the
// prefix `start`, exactly as the library writes it.
bool buckets_context(const std::string &start, const char *name, int *context, uint32_t *slots) {
    const char *stem = _THROTTLE_MAP_STEM;
    // The name must begin with the prefix and go on with the stem at once; only what follows them
    // is parsed.
    if (strncmp(name, start.c_str(), start.size()) != 0 ||
        strncmp(name + start.size(), stem, strlen(stem)) != 0)
        return false;
    long long c = 0;
    unsigned long n = 0;
    int used = 0;
    // %n does not count in the result, so 2 means just that both numbers were read; whether ".map"
    // follows is settled by the comparison below. The ranges are tested before the casts, which
    // would otherwise turn a number too large into some other valid one.
    if (sscanf(name + start.size() + strlen(stem), "%lld.slots-%lu.map%n", &c, &n, &used) != 2 ||
        c < INT_MIN || c > INT_MAX || n > _throttle_slots_max)
        return false;
    char again[_throttle_name_max + 1];
    int len =
        _throttle_buckets_name(start.c_str(), static_cast<int>(c), static_cast<uint32_t>(n), again);
    // Writing the name again from the parsed numbers and comparing it refuses what sscanf lets
    // pass, such as leading zeros, a plus sign or more text after ".map". The outputs are set only
    // after this test.
    if (!_throttle_map_name_fits(len) || strcmp(again, name) != 0)
        return false;
    *context = static_cast<int>(c);
    *slots = static_cast<uint32_t>(n);
    return true;
}

} // namespace

bool throttle_list_contexts(const std::string &tmp, std::vector<std::pair<int, std::string>> *found,
                            std::string *error) {
    // VARN_TMP is a prefix: a directory and the start of each file's name.
    size_t slash = tmp.rfind('/');
    // The slash stays with the directory: "/var/tmp/varn" splits into "/var/tmp/" and "varn". A
    // value that ends in a slash leaves an empty start, so names are then told apart by their stem
    // alone.
    std::string dir = slash == std::string::npos ? "." : tmp.substr(0, slash + 1);
    std::string start = slash == std::string::npos ? tmp : tmp.substr(slash + 1);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        *error = "cannot read directory " + dir + ": " + errno_text(errno);
        return false;
    }
    // Cleared only once the directory is open, so a failure leaves the caller's list as it was.
    found->clear();
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        int context = 0;
        uint32_t slots = 0;
        // Both layouts are listed, so one context can appear twice, with a different file name
        // each time.
        if (_throttle_map_context(start.c_str(), e->d_name, &context))
            found->emplace_back(context, throttle_map_name(tmp, context));
        else if (buckets_context(start, e->d_name, &context, &slots))
            found->emplace_back(context, tmp + (e->d_name + start.size()));
    }
    closedir(d);
    // readdir promises no order; pairs sort by context and then by name.
    std::sort(found->begin(), found->end());
    return true;
}

std::vector<std::string> throttle_counted_texts(const std::string &address, int prefix6) {
    // The address comes first in every case, so the answer is never empty.
    std::vector<std::string> texts{address};
    char text[_throttle_counted_size];
    size_t n =
        prefix6 > 0 ? _throttle_prefix_text(address.data(), address.size(), prefix6, text) : 0;
    // A text equal to the address is left out, as it would only give the same key twice.
    if (n > 0 && address != text)
        texts.emplace_back(text, n);
    return texts;
}

void throttle_read_owners(const std::string &tmp, int context,
                          std::vector<throttle_key_text_t> *owners) {
    // Emptied first, so that each early return below leaves no owners and the listing falls back
    // to the stored texts.
    owners->clear();
    char name[_throttle_name_max + 1];
    if (!_throttle_map_name_fits(_throttle_keys_name(tmp.c_str(), context, name)))
        return;
    // O_NOFOLLOW refuses a symbolic link as the last part of the name, and O_NONBLOCK keeps the
    // open from waiting when the name turns out to be a FIFO.
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    // The check is made on the open descriptor and not on the name, so the file checked is the
    // very file that is read.
    throttle_map_check_t check = _throttle_map_check(fd, _throttle_keys_bytes);
    std::vector<throttle_key_text_t> entries(_throttle_hash_size);
    ssize_t got = check.fault == _throttle_map_usable
                      ? pread(fd, entries.data(), _throttle_keys_bytes, 0)
                      : -1;
    close(fd);
    // Anything but a full read is dropped; the entries go to the caller by swap, so a partly
    // filled table never reaches it.
    if (got == _throttle_keys_bytes)
        owners->swap(entries);
}

// The library's own rule, from its header: every map file persists it.
std::string throttle_slot_key(const std::string &address) {
    // 15 characters and the terminator; the string returned ends at that terminator.
    char key[16];
    _throttle_key(address.data(), address.size(), key);
    return key;
}

int64_t throttle_full_sample(int32_t stored, int64_t now, int period) {
    int64_t current = now >> _throttle_period(period);
    // The library compares samples by their low 32 bits as serial numbers.
    int32_t low = static_cast<int32_t>(static_cast<uint64_t>(current));
    // The signed distance from the current sample restores the upper bits. If `current` is
    // 4294967301, its low half is 5; a stored -1 lies 6 behind it, which gives 4294967295. This
    // holds while the stored sample is within 2^31 samples of `now`; beyond that it is taken for a
    // nearer one.
    return current + _throttle_sample_diff(stored, low);
}

namespace {

bool shown_slot(const throttle_t &slot, const ShowOptions &o,
                const std::vector<std::string> &keys) {
    if (slot.ip[0] == '\0')
        return false;
    // No keys means no address was asked for, so each slot in use passes; otherwise one matching
    // key is enough.
    bool owned = keys.empty();
    for (const std::string &key : keys)
        owned = owned || memcmp(slot.ip, key.c_str(), key.size() + 1) == 0;
    if (!owned)
        return false;
    // The two filters add up: with both set, a slot is listed if it meets either one.
    if (o.held || o.blocked)
        return (o.held && slot.wait_time > 0) || (o.blocked && slot.block > 0);
    return true;
}

std::string show_line(const throttle_t &slot, size_t index, const ShowOptions &o, int p,
                      bool first) {
    // Multiplied rather than shifted, because the sample number can be negative. Sample 10 with
    // P=7 begins at 1280, shown as 1970-01-01 00:21:20.
    int64_t began = throttle_full_sample(slot.sample, o.now, p) * (int64_t{1} << p);
    std::string ip = printable_owner(slot, index, o),
                when = throttle_utc_text(began, o.format != ShowOptions::text);
    char line[256];
    // In JSON the comma goes before each object but the first, so nothing has to be taken back
    // after the last one.
    if (o.format == ShowOptions::json)
        snprintf(line, sizeof(line),
                 "%s\n    {\"slot\": %zu, \"address\": %s, \"hold\": %d, \"block\": %d, "
                 "\"hits\": %d, \"sample\": %d, \"sample_began\": \"%s\"}",
                 first ? "" : ",", index, throttle_json_text(ip).c_str(), slot.wait_time,
                 slot.block, slot.hits, slot.sample, when.c_str());
    else if (o.format == ShowOptions::csv)
        snprintf(line, sizeof(line), "%zu,%s,%d,%d,%d,%d,%s\n", index,
                 throttle_csv_text(ip).c_str(), slot.wait_time, slot.block, slot.hits, slot.sample,
                 when.c_str());
    else
        snprintf(line, sizeof(line), "%4zu  %-15s  %6d  %6d  %8d  %11d  %s\n", index, ip.c_str(),
                 slot.wait_time, slot.block, slot.hits, slot.sample, when.c_str());
    return line;
}

// The JSON array opened here is closed by show_tail, so the two must change together.
std::string show_head(int context, const ShowOptions &o, int p) {
    char line[256];
    if (o.format == ShowOptions::json)
        snprintf(line, sizeof(line), "{\"context\": %d, \"period\": %d, \"slots\": [", context, p);
    else if (o.format == ShowOptions::csv)
        snprintf(line, sizeof(line), "slot,address,hold,block,hits,sample,sample_began\n");
    else
        snprintf(line, sizeof(line), "%4s  %-15s  %6s  %6s  %8s  %11s  %s (UTC, P=%d)\n", "slot",
                 "address", "hold", "block", "hits", "sample", "sample began", p);
    return line;
}

// The larger layout's count of uncounted accepts, as a line of its own.
std::string show_uncounted(const ShowOptions &o) {
    // Without a header the table is the 997-slot one, which keeps no such count, and no line is
    // written.
    if (o.header == nullptr)
        return "";
    unsigned long long n = o.header->uncounted;
    return std::to_string(n) + (n == 1 ? " connection" : " connections") +
           " accepted uncounted (every slot of the bucket active) since " +
           throttle_utc_text(o.header->created) + " UTC, " + std::to_string(o.header->slots) +
           "-slot table\n";
}

std::string show_tail(int context, const ShowOptions &o, int shown, int used, int total) {
    // CSV ends with its last row; a summary would be read as one more record.
    if (o.format == ShowOptions::csv)
        return "";
    if (o.format == ShowOptions::json)
        return std::string(shown > 0 ? "\n  " : "") + "], \"in_use\": " + std::to_string(used) +
               ", \"free\": " + std::to_string(total - used) +
               (o.header == nullptr
                    ? std::string()
                    : ", \"table_slots\": " + std::to_string(o.header->slots) +
                          ", \"uncounted\": " + std::to_string(o.header->uncounted)) +
               "}\n";
    std::string out;
    // Said only when a filter left out slots in use, as the two counts are otherwise the same.
    if (shown != used)
        out += std::to_string(shown) + " shown, ";
    out += std::to_string(used) + (used == 1 ? " slot" : " slots") + " in use in context " +
           std::to_string(context);
    if (o.all)
        out += ", " + std::to_string(total - used) + " free";
    return out + "\n" + show_uncounted(o);
}

} // namespace

std::string throttle_show(const std::vector<throttle_t> &slots, int context, const ShowOptions &o,
                          int *shown) {
    int p = _throttle_period(o.period);
    std::vector<std::string> keys;
    if (!o.address.empty()) {
        for (const std::string &text : o.address_texts)
            keys.push_back(throttle_slot_key(text));
        // An empty `keys` means no filter in shown_slot, so an address given without its counted
        // texts must still supply its own key, or the whole table would be listed.
        if (keys.empty())
            keys.push_back(throttle_slot_key(o.address));
    }
    std::string out = show_head(context, o, p);
    int used = 0;
    *shown = 0;
    for (size_t i = 0; i < slots.size(); i++) {
        // Counted before the filter, so the summary tells how full the table is and not how much
        // was shown.
        if (slots[i].ip[0] != '\0')
            used++;
        if (!shown_slot(slots[i], o, keys))
            continue;
        out += show_line(slots[i], i, o, p, *shown == 0);
        ++*shown;
    }
    return out + show_tail(context, o, *shown, used, static_cast<int>(slots.size()));
}

// Each byte outside '!'..'~' as \xHH and the backslash doubled: one text
// for each address, and the address can be read back from it.
std::string throttle_printable(const std::string &text) {
    std::string out;
    for (char c : text) {
        // char may be signed: without the cast the byte 0xe9 would be negative and print as
        // \xffffffe9.
        unsigned char u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7f) {
            out += u == '\\' ? "\\\\" : std::string(1, c);
            continue;
        }
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\x%02x", u);
        out += escaped;
    }
    return out;
}

// A printable text holds no control byte: JSON wants only '"' and the
// backslash escaped.
std::string throttle_json_text(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        // This comes on top of throttle_printable's escaping: "a b" arrives as a\x20b and is
        // written "a\\x20b", which a JSON reader turns back into a\x20b.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string throttle_csv_text(const std::string &text) {
    // Line breaks would need quoting too, but a printable text has none, so the input must have
    // gone through throttle_printable.
    if (text.find_first_of(",\"") == std::string::npos)
        return text;
    std::string out = "\"";
    // Within quotes a quote is doubled: a"b becomes "a""b".
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string throttle_utc_text(int64_t seconds, bool iso) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    char text[64];
    const char *format = iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S";
    // A damaged sample can give a time gmtime_r cannot express; the line is then still printed,
    // with "?" for its date.
    if (gmtime_r(&t, &tm) == nullptr || strftime(text, sizeof(text), format, &tm) == 0)
        return "?";
    return text;
}

} // namespace varnmap
