// See list_report.h.  Every decision about an item comes from
// accesslist_scan.h, which the loader itself decides through; this file
// only counts and words them.
#include "lists/list_report.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "accesslist_scan.h"
#include "session.h"

namespace varnmap {

namespace {

// A list file larger than this is refused: an int size is what the loader
// takes.
constexpr size_t list_max = size_t{1} << 30;

// Copies by length, taking all l.len bytes of the item, so reports show it as written even where
// fewer bytes are stored.
std::string item_text(const accesslist_line_t &l) {
    return echo(std::string(l.text, static_cast<size_t>(l.len)));
}

// An entry generated from a subnet counts in both stored and generated; an IPv6 prefix counts in
// prefixes alone. lines stays 0 until end_of_text().
struct Totals {
    int lines = 0, items = 0, stored = 0, generated = 0, subnets = 0, skipped = 0, never = 0,
        otherwise = 0, duplicates = 0, prefixes = 0, blanks = 0;
};

// Stores an entry as the store does (exact bytes, first one wins); the
// line of the earlier one when it is a duplicate, else 0.
int store(std::unordered_map<std::string, int> *entries, std::string entry, int line) {
    // emplace leaves an existing key alone and returns its element, whose value is the line that
    // stored it first. Using 0 for "new" relies on line numbers starting at 1.
    auto done = entries->emplace(std::move(entry), line);
    return done.second ? 0 : done.first->second;
}

std::string counted(int n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Lines in the text: each line end, and a last line without one.
int count_lines(const std::string &text) {
    int lines = 0;
    for (size_t i = 0; i < text.size(); i++) {
        // The CR of a CR LF pair is passed over and its LF counted, so "a\r\nb\rc" has two line
        // ends and, with the unended "c", three lines.
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')))
            lines++;
    }
    if (!text.empty() && text.back() != '\n' && text.back() != '\r')
        lines++;
    return lines;
}

} // namespace

bool read_list_text(const std::string &path, std::string *text, std::string *error) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the file type
    // check below then refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    // st is filled only when fstat succeeds, so the checks that follow read it only while err is
    // 0.
    int err = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err == 0 && !S_ISREG(st.st_mode))
        err = EINVAL;
    if (err == 0 && static_cast<unsigned long long>(st.st_size) > list_max)
        err = EFBIG;
    text->clear();
    char buf[65536];
    for (ssize_t n; err == 0 && (n = read(fd, buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        // The limit is checked again here because the file may grow after fstat. A negative n is
        // caught before the cast to size_t. On an error in mid-read, *text keeps the part already
        // read.
        if (n < 0 || text->size() + static_cast<size_t>(n) > list_max)
            err = n < 0 ? errno : EFBIG;
        else
            text->append(buf, static_cast<size_t>(n));
    }
    // The cause is already saved in err, so whatever close does to errno cannot change the
    // message.
    if (fd >= 0)
        close(fd);
    if (err == 0)
        return true;
    *error = "cannot read list " + echo(path) + ": " +
             (err == EINVAL ? std::string("not a regular file") : std::strerror(err));
    return false;
}

namespace {

// The report of one list: each item as the loader decides it, counted and
// worded; the entries kept as the store keeps them, to find duplicates.
class ListChecker {
  public:
    ListChecker(const std::string &name, bool address) : name_(echo(name)), address_(address) {}

    // A skipped item ends here and is never stored. Any other item goes on to be stored after its
    // reports, so one item can produce several lines.
    void item(const accesslist_line_t &l) {
        if (l.kind == _accesslist_line_comment)
            return;
        t_.items++;
        if (l.kind == _accesslist_line_skipped) {
            t_.skipped++;
            return report(l.number, std::string("skipped (") + l.reason + "): " + item_text(l));
        }
        // Tested before the plain reason, so an item stored otherwise is not also counted as never
        // matching. The scan must supply a reason whenever otherwise is set.
        if (l.otherwise) {
            t_.otherwise++;
            report(l.number, std::string(l.reason) + ": " + item_text(l));
        } else if (l.reason != nullptr) {
            t_.never++;
            report(l.number, std::string("never matches (") + l.reason + "): " + item_text(l));
        }
        // Needs an item of at least one byte. Blanks at both ends still make one problem.
        if (!address_ && (is_blank(l.text[0]) || is_blank(l.text[l.len - 1]))) {
            t_.blanks++;
            report(l.number, "blank at the start or end, part of the entry: " + item_text(l));
        }
        // Only a note: no total is raised, so it does not affect problems(). Leading blanks are
        // ignored, so "  #x" gets it too.
        if (!address_ && first_non_blank(l) == '#')
            report(l.number, "looks like a comment, stored as an entry (a plain list has no "
                             "comments): " +
                                 item_text(l));
        if (l.kind == _accesslist_line_entry)
            entry(l);
        else if (l.kind == _accesslist_line_ipv6)
            prefix(l);
        else
            subnet(l);
    }

    // The loader stops at a NUL where an item would begin.
    void end_of_text(const std::string &text) {
        // Walks the items a second time only to see where the cursor stops. If it stops short of
        // the end, it stands on the NUL: with 5 bytes left, the NUL is one and 4 are reported as
        // never read.
        accesslist_cursor_t c = _accesslist_cursor(text.data(), text.size());
        const char *item;
        int len, number;
        while (_accesslist_next_item(&c, &item, &len, &number))
            continue;
        if (c.p < c.end) {
            report(c.line, "a NUL byte ends the list here: the " + std::to_string(c.end - c.p - 1) +
                               " bytes after it are never read");
            // Counted as skipped so that it shows in problems(), though it is no item.
            t_.skipped++;
        }
        t_.lines = count_lines(text);
    }

    // Counts reports, not items: a plain entry that ends in a blank and repeats an earlier line
    // adds 2.
    int problems() const {
        return t_.skipped + t_.never + t_.otherwise + t_.duplicates + t_.blanks;
    }

    // Call it after end_of_text(), which sets the line count and may add a last problem.
    std::string text() const {
        return out_ + name_ + ": " + counted(t_.lines, "line", "lines") + ", " +
               counted(t_.items, "item", "items") + ", " +
               counted(t_.stored, "entry stored", "entries stored") + " (" +
               std::to_string(t_.generated) + " generated from " +
               counted(t_.subnets, "subnet item", "subnet items") + "), " +
               (t_.prefixes > 0 ? counted(t_.prefixes, "IPv6 prefix", "IPv6 prefixes") + ", "
                                : std::string()) +
               counted(problems(), "problem", "problems") + "\n";
    }

  private:
    static bool is_blank(char c) { return c == ' ' || c == '\t'; }

    static char first_non_blank(const accesslist_line_t &l) {
        int i = 0;
        while (i < l.len && is_blank(l.text[i]))
            i++;
        return i < l.len ? l.text[i] : '\0';
    }

    void report(int line, const std::string &what) {
        out_ += name_ + ":" + std::to_string(line) + ": " + what + "\n";
    }

    void entry(const accesslist_line_t &l) {
        // The key is the first entry_len bytes, not the whole item, so items written differently
        // can still be duplicates.
        int earlier =
            store(&entries_, std::string(l.text, static_cast<size_t>(l.entry_len)), l.number);
        if (earlier == 0) {
            t_.stored++;
            return;
        }
        t_.duplicates++;
        report(l.number, "duplicate of line " + std::to_string(earlier) + ": " + item_text(l));
    }

    // An IPv6 prefix, kept by its canonical text: two spellings of one
    // prefix are one prefix, and the second a duplicate.
    void prefix(const accesslist_line_t &l) {
        char text[_accesslist_buffer_size];
        _accesslist_ipv6_text(l.net, l.net_bits, text);
        int earlier = store(&prefixes_, text, l.number);
        if (earlier == 0) {
            t_.prefixes++;
            return;
        }
        t_.duplicates++;
        report(l.number, "duplicate of line " + std::to_string(earlier) + " (IPv6 prefix " + text +
                             "): " + item_text(l));
    }

    // Stores each generated address separately. If one of 256 is already listed, 255 are added and
    // the report says "1 of its 256"; the item counts as one duplicate however many entries
    // collide.
    void subnet(const accesslist_line_t &l) {
        t_.subnets++;
        long long added = 0;
        int earlier = 0;
        char buffer[_accesslist_buffer_size];
        for (long long i = 0; i < l.count; i++) {
            int n = _accesslist_subnet_entry(l, l.first + i, buffer);
            int d =
                n < 0 ? 0 : store(&entries_, std::string(buffer, static_cast<size_t>(n)), l.number);
            added += n >= 0 && d == 0 ? 1 : 0;
            // Keeps the line of the first collision only.
            earlier = earlier == 0 ? d : earlier;
        }
        t_.stored += static_cast<int>(added);
        t_.generated += static_cast<int>(added);
        if (added == l.count)
            return;
        t_.duplicates++;
        report(l.number, std::to_string(l.count - added) + " of its " + std::to_string(l.count) +
                             " entries duplicate earlier ones (first: line " +
                             std::to_string(earlier) + "): " + item_text(l));
    }

    std::string name_;
    bool address_;
    Totals t_;
    // Single and generated entries share entries_, so an address inside an earlier subnet is found
    // as a duplicate. Prefixes have their own map.
    std::unordered_map<std::string, int> entries_, prefixes_;
    std::string out_;
};

} // namespace

std::string check_list(const std::string &name, const std::string &text, bool address,
                       int *problems) {
    ListChecker checker(name, address);
    _accesslist_scan_lines(text.data(), text.size(), address ? 1 : 0,
                           [&checker](const accesslist_line_t &l) { checker.item(l); });
    checker.end_of_text(text);
    *problems = checker.problems();
    return checker.text();
}

bool find_entry(const std::string &text, bool address, const std::string &entry,
                EntrySource *source) {
    bool found = false;
    char buffer[_accesslist_buffer_size];
    _accesslist_scan_lines(
        text.data(), text.size(), address ? 1 : 0, [&](const accesslist_line_t &l) {
            // The scan runs on after a match, so found makes later items return at once and keeps
            // the first source. When nothing matches, *source is left untouched.
            if (found || (l.kind != _accesslist_line_entry && l.kind != _accesslist_line_subnet))
                return;
            if (l.kind == _accesslist_line_entry) {
                // The sizes are compared first, so memcmp stays within both texts.
                found = entry.size() == static_cast<size_t>(l.entry_len) &&
                        memcmp(entry.data(), l.text, entry.size()) == 0;
            } else {
                // Generates the subnet's entries one by one and compares exact text, stopping at
                // the match.
                for (long long i = 0; i < l.count && !found; i++) {
                    int n = _accesslist_subnet_entry(l, l.first + i, buffer);
                    found = n >= 0 && entry == std::string(buffer, static_cast<size_t>(n));
                }
            }
            if (!found)
                return;
            source->line = l.number;
            source->item = std::string(l.text, static_cast<size_t>(l.len));
            source->subnet = l.kind == _accesslist_line_subnet;
            if (source->subnet) {
                int n = _accesslist_subnet_entry(l, l.first, buffer);
                source->first.assign(buffer, static_cast<size_t>(n < 0 ? 0 : n));
                // The last entry is at offset count - 1: a subnet of 4 spans first to first + 3.
                n = _accesslist_subnet_entry(l, l.first + l.count - 1, buffer);
                source->last.assign(buffer, static_cast<size_t>(n < 0 ? 0 : n));
            }
        });
    return found;
}

} // namespace varnmap
