// Fuzzes the list loader: the fuzzed bytes are the text of a list file,
// scanned as an ordinary or as an address list at trace level 0 to 3 into a
// fresh list, then looked up and dumped.
//
// Oracles:
//  - a reference reader computes the entries a second way (items end at LF,
//    CR or NUL; a NUL where an item would begin ends the text; in an address
//    list a line whose first non-blank byte is '#' is a comment and a line
//    whose first word holds a ':' an IPv6 item, neither stored in the
//    chains; address items
//    are trimmed of trailing non-digits, and network.d/n with n from 24 to 32
//    expands to d .. d + 2^(32-n) - 1), and a reference hash places them: each
//    bucket's chain must hold exactly the expected entries in the order first
//    stored (for masks below 24, whose short-prefix expansion the reference
//    does not model, the expected entries must be present);
//  - every entry matches itself, and itself with its case changed when case is
//    ignored; an entry with one byte more matches only if that is an entry too;
//  - the index answers as the chain walk does, for single lookups and for the
//    callouts' attempts (whole input, dotted prefixes), on entries and on
//    strings cut from the text;
//  - the dump prints the 137 bucket headers and the chains, in order;
//  - `varnmap check`'s reading (its report, run on the same text) and the
//    loader agree: the entries check counts as stored are the entries the
//    list holds, and its IPv6 prefixes are the distinct prefixes a reference
//    reader (inet_pton) finds; every IPv6 item's first and last addresses
//    are in the loader's prefixes, and the loader answers as a sorted range
//    table of the reference's prefixes on addresses at and beside them;
//  - at level 2 and above each stored entry has its storing line; at 0 and 1
//    there is none; the trace's size grows linearly with the text and the
//    entries.
// Each input is indexed under its own seed of the index tags: the run's
// seed (random, printed at the start, and taken from VARNMAP_FUZZ_INDEX_SEED
// when set, to replay a run) mixed with the input's hash, so that a run
// covers many seeds and an input replays alike under the same run seed.
// Standard output is captured in memory.  The list is released after each
// input.
#include "fuzz_support.h"

#include <limits.h>
#include <stdlib.h>

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "accesslist_private.h"
#include "lists/list_report.h"

// check's report quotes list text through the command's echo, which lives
// with the command's session; the report's counts are what is compared.
namespace varnmap {
std::string echo(const std::string &input) {
    return input;
}
} // namespace varnmap

namespace {

int reference_hash(const std::string &s) {
    uint32_t l = 0;
    for (unsigned char u : s) {
        int v = static_cast<signed char>(u);
        if (v >= 'A' && v <= 'Z')
            v += 32;
        l = (l << 5) + static_cast<uint32_t>(v) + (l >> 27);
    }
    return static_cast<int>(l % 137);
}

struct expected_t {
    std::vector<std::string> order; // entries in the order first stored
    std::set<std::string> seen;
    bool exact = true; // false once an item the reference does not model occurs
    void add(const std::string &e) {
        if (seen.insert(e).second)
            order.push_back(e);
    }
};

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// atoi's reading of `s`; false when it has no digits.  Clamped far past an int.
bool reference_atoi(const std::string &s, long long *v) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    long long x = 0;
    size_t digits = 0;
    for (; i < s.size() && digit(s[i]); i++, digits++)
        if (x < (1LL << 40))
            x = x * 10 + (s[i] - '0');
    *v = negative ? -x : x;
    return digits > 0;
}

// A trimmed subnet item.
void reference_subnet(const std::string &item, expected_t *out) {
    size_t dot = item.rfind('.');
    size_t last = dot == std::string::npos ? 0 : dot + 1;
    size_t slash = item.find('/', last);
    if (slash == std::string::npos || dot == std::string::npos)
        return; // no mask, or no network part: refused
    std::string d = item.substr(last, slash - last);
    std::string n = item.substr(slash + 1);
    if (dot >= 80 || d.size() >= 80 || n.size() >= 80)
        return;
    long long mask = 0, first = 0;
    if (!reference_atoi(n, &mask) || mask < 8 || mask > 32)
        return;
    if (mask < 24) {
        out->exact = false;
        return;
    }
    reference_atoi(d, &first);
    long long end = first + (1LL << (32 - mask)) - 1;
    if (first < INT_MIN || end > INT_MAX)
        return;
    std::string network = item.substr(0, dot);
    if (network.size() + 1 + std::to_string(first).size() >= 80 ||
        network.size() + 1 + std::to_string(end).size() >= 80)
        return;
    for (long long i = first; i <= end; i++)
        out->add(network + "." + std::to_string(i));
}

__extension__ typedef unsigned __int128 u128;

// An IPv6 item as a second reader sees it: the first word (after blanks and
// tabs, up to a blank, a tab or '#'), when it holds a ':'; an address, or an
// address, '/' and 1 to 3 digits from 1 to 128.
struct reference_ipv6_t {
    bool is_ipv6 = false; // the line is an IPv6 item
    bool valid = false;   // and stores a prefix
    u128 first = 0, last = 0;
};

reference_ipv6_t reference_ipv6(const std::string &item) {
    reference_ipv6_t r;
    size_t at = item.find_first_not_of(" \t");
    if (at == std::string::npos || item[at] == '#')
        return r;
    std::string word = item.substr(at, item.find_first_of(" \t#", at) - at);
    if (word.find(':') == std::string::npos)
        return r;
    r.is_ipv6 = true;
    size_t slash = word.find('/');
    int bits = 128;
    if (slash != std::string::npos) {
        std::string n = word.substr(slash + 1);
        if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
            return r;
        bits = atoi(n.c_str());
        if (bits < 1 || bits > 128)
            return r;
    }
    unsigned char a[16];
    std::string addr = word.substr(0, slash);
    if (addr.find('\0') != std::string::npos || inet_pton(AF_INET6, addr.c_str(), a) != 1)
        return r;
    u128 v = 0;
    for (unsigned char b : a)
        v = v << 8 | b;
    u128 host = bits == 128 ? 0 : ~static_cast<u128>(0) >> bits;
    r.valid = true;
    r.first = v & ~host;
    r.last = r.first | host;
    return r;
}

bool is_comment(const std::string &item) {
    size_t at = item.find_first_not_of(" \t");
    return at != std::string::npos && item[at] == '#';
}

expected_t reference_load(const std::string &text, bool is_ip) {
    expected_t out;
    size_t p = 0;
    while (p < text.size() && text[p] != '\0') {
        size_t q = p;
        while (q < text.size() && text[q] != '\n' && text[q] != '\r' && text[q] != '\0')
            q++;
        std::string item = text.substr(p, q - p);
        p = q < text.size() ? q + 1 : q;
        if (item.empty())
            continue;
        if (!is_ip) {
            out.add(item);
            continue;
        }
        if (is_comment(item) || reference_ipv6(item).is_ipv6)
            continue;
        bool subnet = item.find('/', 1) != std::string::npos;
        while (!item.empty() && !digit(item.back()))
            item.pop_back();
        if (item.empty())
            continue;
        if (subnet)
            reference_subnet(item, &out);
        else
            out.add(item);
    }
    return out;
}

// Captures standard output in memory while alive.
class Capture {
  public:
    Capture() : saved_(stdout) {
        file_ = open_memstream(&buf_, &len_);
        if (file_ != nullptr)
            stdout = file_;
    }
    ~Capture() {
        stop();
        free(buf_);
    }
    std::string stop() {
        if (file_ != nullptr) {
            fclose(file_);
            file_ = nullptr;
            stdout = saved_;
        }
        return buf_ != nullptr ? std::string(buf_, len_) : std::string();
    }

  private:
    FILE *saved_;
    FILE *file_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0;
};

void release(accesslist_t *list) {
    _accesslist_clear(list);
    delete list;
}

size_t count_lines(const std::string &out, const std::string &head) {
    size_t n = 0;
    for (size_t p = 0; (p = out.find(head, p)) != std::string::npos; p += head.size())
        if (p == 0 || out[p - 1] == '\n')
            n++;
    return n;
}

// The index's answer, checked against the chain walk's.
bool match(accesslist_t *list, const std::string &s, int casesensitive) {
    int len = static_cast<int>(s.size());
    int chain = _accesslist_match_chain(list, s.c_str(), len, 0, casesensitive);
    int index = _accesslist_match_index(list, s.c_str(), len, casesensitive);
    fuzz::check(chain == index, "the index and the chain walk disagree",
                "[" + s + "] case " + std::to_string(casesensitive) + ": chain " +
                    std::to_string(chain) + ", index " + std::to_string(index));
    fuzz::check(_accesslist_match(list, s.c_str(), len, 0, casesensitive) == index,
                "_accesslist_match differs from the index", s);
    return index != 0;
}

// A callout's attempts (whole input, then dotted prefixes for addresses), by
// the index and by the chain walk.
void attempts(accesslist_t *list, const std::string &s) {
    for (int kind = 0; kind < 3; kind++) {
        std::string input = s;
        if (kind == _accesslist_caseless)
            for (char &c : input)
                c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        bool chain = _accesslist_find(list, input.c_str(), kind, true);
        bool index = _accesslist_find(list, input.c_str(), kind, false);
        fuzz::check(chain == index, "the index and the chain walk disagree on a callout",
                    "[" + input + "] kind " + std::to_string(kind));
    }
}

std::string flip_case(std::string s) {
    for (char &c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            c = static_cast<char>(c ^ 0x20);
    return s;
}

// The IPv6 items of the text as the reference reads them: the sorted
// ranges of the valid ones, and their count.
std::vector<std::pair<u128, u128>> reference_prefixes(const std::string &text) {
    std::vector<std::pair<u128, u128>> out;
    size_t p = 0;
    while (p < text.size() && text[p] != '\0') {
        size_t q = p;
        while (q < text.size() && text[q] != '\n' && text[q] != '\r' && text[q] != '\0')
            q++;
        reference_ipv6_t r = reference_ipv6(text.substr(p, q - p));
        if (r.valid)
            out.push_back({r.first, r.last});
        p = q < text.size() ? q + 1 : q;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool in_ranges(const std::vector<std::pair<u128, u128>> &ranges, u128 x) {
    for (const auto &r : ranges)
        if (r.first <= x && x <= r.second)
            return true;
    return false;
}

// A count in check's line of totals: the number before `what`.
long long total_of(const std::string &report, const std::string &what) {
    size_t end = report.rfind('\n', report.size() - 2);
    std::string totals = report.substr(end == std::string::npos ? 0 : end + 1);
    size_t at = totals.find(" " + what);
    if (at == std::string::npos)
        return 0;
    size_t from = totals.rfind(' ', at - 1);
    return atoll(totals.c_str() + (from == std::string::npos ? 0 : from + 1));
}

// check's reading against the loader's list.
void check_agrees(accesslist_t *list, const std::string &text, bool is_ip) {
    int problems = 0;
    std::string report = varnmap::check_list("list", text, is_ip, &problems);
    fuzz::check(total_of(report, "entr") == _accesslist_count(list),
                "check and the loader disagree on the entries stored",
                report + "the list holds " + std::to_string(_accesslist_count(list)));
    std::vector<std::pair<u128, u128>> want =
        is_ip ? reference_prefixes(text) : std::vector<std::pair<u128, u128>>();
    fuzz::check(total_of(report, "IPv6 prefix") == static_cast<long long>(want.size()),
                "check's IPv6 prefixes are not the reference's",
                report + "the reference reads " + std::to_string(want.size()));
    fuzz::check((list->net == nullptr) == want.empty(), "IPv6 prefixes stored or not");
    for (const auto &r : want) {
        for (u128 x : {r.first, r.second, r.first - 1, r.second + 1}) {
            unsigned char a[16];
            u128 v = x;
            for (int i = 15; i >= 0; i--, v >>= 8)
                a[i] = static_cast<unsigned char>(v);
            fuzz::check(_accesslist_net_has(list->net, a) == in_ranges(want, x),
                        "the loader's prefixes answer otherwise than the reference's");
        }
    }
}

// The run's seed of the index tags.
uint64_t run_seed() {
    static const uint64_t seed = [] {
        const char *given = getenv("VARNMAP_FUZZ_INDEX_SEED");
        std::random_device rd;
        uint64_t s = given != nullptr ? strtoull(given, nullptr, 0)
                                      : static_cast<uint64_t>(rd()) << 32 | rd();
        fprintf(stderr, "list_loader_fuzz: VARNMAP_FUZZ_INDEX_SEED=%llu\n",
                static_cast<unsigned long long>(s));
        return s;
    }();
    return seed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t mode = in.byte();
    bool is_ip = (mode & 1) != 0;
    int level = (mode >> 1) & 3;
    std::string text = in.bytes();
    // An exact-size copy, so that a read past the text is caught.
    char *copy = new char[text.size() > 0 ? text.size() : 1];
    memcpy(copy, text.data(), text.size());

    _accesslist_set_seed(run_seed() ^ std::hash<std::string>()(text) * 0x9E3779B97F4A7C15ULL);
    accesslist_t *list = new accesslist_t();
    _accesslist_debug.store(level);
    std::string out;
    {
        Capture capture;
        _accesslist_scan(list, copy, static_cast<int>(text.size()), is_ip ? 1 : 0);
        out = capture.stop();
    }
    _accesslist_debug.store(0);

    // The chains, against the reference.
    expected_t want = reference_load(text, is_ip);
    std::vector<std::vector<std::string>> chains(137), wanted(137);
    size_t stored = 0;
    for (int n = 0; n < 137; n++)
        for (accesslist_item_t *e = list->hashtable[n].first; e != nullptr; e = e->next, stored++)
            chains[n].push_back(std::string(e->offset, static_cast<size_t>(e->len)));
    for (const std::string &e : want.order)
        wanted[reference_hash(e)].push_back(e);
    for (int n = 0; n < 137; n++) {
        if (want.exact) {
            fuzz::check(chains[n] == wanted[n], "bucket chain",
                        "bucket " + std::to_string(n) + "\ngot:\n" + fuzz::joined(chains[n]) +
                            "wanted:\n" + fuzz::joined(wanted[n]));
            continue;
        }
        std::set<std::string> have(chains[n].begin(), chains[n].end());
        for (const std::string &e : wanted[n])
            fuzz::check(have.count(e) != 0, "an expected entry is missing", e);
    }
    size_t storing = count_lines(out, "accesslist: storing ");
    fuzz::check(level >= 2 ? storing == stored : storing == 0, "storing lines",
                std::to_string(storing) + " lines for " + std::to_string(stored) + " entries");

    // Each trace line shows at most a bounded part of the text, so the trace
    // grows linearly with the list, never with its square.
    fuzz::check(out.size() <= 200 * (text.size() + 1) + 300 * stored, "the trace grows linearly",
                std::to_string(out.size()) + " bytes of trace for " + std::to_string(text.size()) +
                    " bytes of text and " + std::to_string(stored) + " entries");

    // Lookups, at level 0.
    std::set<std::string> all;
    for (const auto &c : chains)
        all.insert(c.begin(), c.end());
    for (const std::string &e : all) {
        fuzz::check(match(list, e, 1), "an entry matches itself", e);
        fuzz::check(match(list, flip_case(e), 0), "an entry matches ignoring case", e);
        std::string more = e + (e.empty() ? "x" : e.substr(0, 1));
        fuzz::check(match(list, more, 1) == (all.count(more) != 0), "a longer string", more);
        attempts(list, e);
        attempts(list, e + ".1");
        attempts(list, flip_case(e));
        if (e.size() > 1)
            attempts(list, e.substr(0, e.size() - 1));
    }
    // Strings of the text that may or may not be entries: its lines cut at
    // a fuzzed length.
    for (size_t p = 0, cut = 1 + mode % 7; p < text.size(); p += cut + 1) {
        std::string s = text.substr(p, cut);
        s = s.substr(0, strnlen(s.c_str(), s.size()));
        match(list, s, 1);
        match(list, s, 0);
        attempts(list, s);
    }

    // The dump.
    std::string dump;
    {
        Capture capture;
        _accesslist_dump(list);
        dump = capture.stop();
    }
    std::string want_dump;
    for (int n = 0; n < 137; n++) {
        want_dump += "Bucket " + std::to_string(n) + " -----\n";
        for (const std::string &e : chains[n])
            want_dump += "  " + e + "\n";
    }
    fuzz::check(dump == want_dump, "dump");
    check_agrees(list, text, is_ip);

    release(list);
    delete[] copy;
    return 0;
}
