// A list file read line by line as the loader reads it (accesslist_scan.h,
// the loader's own rules), for `varnmap check` and `varnmap explain`.
#ifndef VARNMAP_LIST_REPORT_H
#define VARNMAP_LIST_REPORT_H

#include <string>

namespace varnmap {

// The whole file at `path`, at most `max` bytes; false with *error
// ("cannot read list PATH: REASON") when it cannot be read.
bool read_list_text(const std::string &path, std::string *text, std::string *error);

// The report of `check`: a line "NAME:LINE: what" per problem (skipped
// items and why, items that can never match, items stored otherwise than
// written (a block that does not start on its boundary, an IPv6 prefix with
// host bits set), duplicates, blanks around a plain entry, a NUL that ends
// the text), a note for each comment-looking line of a plain list, then a
// line of totals, which counts the IPv6 prefixes of an address list when
// there are any.  *problems gets the number of problem lines.  Comment lines
// of an address list are no items.
std::string check_list(const std::string &name, const std::string &text, bool address,
                       int *problems);

// Where an entry of the list came from: the line of the first item that
// stores `entry` (later duplicates are refused by the store), and that
// item as written; for a subnet item also its first and last entries.
struct EntrySource {
    int line = 0;
    std::string item;
    bool subnet = false;
    std::string first, last;
};
bool find_entry(const std::string &text, bool address, const std::string &entry,
                EntrySource *source);

} // namespace varnmap

#endif
