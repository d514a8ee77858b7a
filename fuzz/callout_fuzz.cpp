// Fuzzes the arguments of the three membership callouts against small fixed
// lists: an ordinary list, an address list and a list whose file is missing.
//
// Oracle: a reference reader splits the argument as the callouts document
// (a leading byte that is not a letter or digit is the separator, else '|';
// strtok_r's splitting; a NUL ends the text), expands the file name as the
// stand-in host does, and answers from the list's entries read straight from
// its chains: an entry equal to the input (vnmap_is_in_list), equal ignoring
// ASCII case (vnmap_is_in_cilist), or equal to the input or one of its dotted
// prefixes (vnmap_is_in_list_of_ip); for an input that inet_pton reads as
// an IPv6 address, asking the address list, the list's IPv6 prefix
// (2001:db8::/32) holds it, or it is ::ffff:a.b.c.d and a.b.c.d matches as
// an IPv4 input.  On a match the result text comes back
// with its length, when it fits the host's buffer; otherwise `res` and
// `*res_len` are untouched.  Arguments naming other files are not called, so
// that the registry stays bounded over millions of inputs.
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <limits.h>

#include <fstream>
#include <set>

#include "accesslist_private.h"
#include "varn_host.h"
#include "varnmap.h"

namespace {

const char *const _plain_lines =
    "alpha\nBeta\ngamma delta\nx\n10.1.2.3\nABC\nabc\n lead\ntrail \nmIxEd\na|b\nsemi;colon\n"
    "\xe9t\xe9\n10.1.2\r\n\r\nlast";
const char *const _ip_lines = "10.1.2.3\n10.1.2\n192.168\n172.16.0.0/30\n10.0.0.5/31\n"
                              "203.0.113.7 comment\n10.9\n8.8.8.8\nletters\n"
                              "# 10.7.7.7 a comment\n2001:DB8::/32\n";

struct list_t {
    std::string name;     // as the argument names it
    std::string expanded; // the registry key
    int kind;             // the routine that loads it: 0 list, 2 address list
    std::set<std::string> entries;
};
std::vector<list_t> _lists;
std::string _dir;

std::set<std::string> entries_of(const accesslist_t *list) {
    std::set<std::string> out;
    for (const accesslist_bucket_t &b : list->hashtable)
        for (const accesslist_item_t *e = b.first; e != nullptr; e = e->next)
            out.insert(std::string(e->offset, static_cast<size_t>(e->len)));
    return out;
}

const varn_callout_fn _callouts[3] = {vnmap_is_in_list, vnmap_is_in_cilist, vnmap_is_in_list_of_ip};

bool reference_split(const std::string &arg, std::string fields[3]) {
    std::string copy = arg.substr(0, strnlen(arg.c_str(), arg.size()));
    if (copy.empty())
        return false;
    char sep = '|';
    size_t i = 0;
    unsigned char c0 = static_cast<unsigned char>(copy[0]);
    if (!((c0 >= '0' && c0 <= '9') || (c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z'))) {
        sep = copy[0];
        i = 1;
    }
    for (int f = 0; f < 3; f++) {
        while (i < copy.size() && copy[i] == sep)
            i++;
        if (i >= copy.size())
            return false;
        size_t j = copy.find(sep, i);
        if (j == std::string::npos)
            j = copy.size();
        fields[f] = copy.substr(i, j - i);
        i = j;
    }
    return true;
}

// The stand-in host's expansion with the one option FZ set.
std::string reference_expand(const std::string &name) {
    size_t colon = name.find(':');
    if (colon != std::string::npos && colon != 0 && name.compare(0, colon, "FZ") == 0)
        return _dir + "/" + name.substr(colon + 1);
    return name;
}

int fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

bool equal_nocase(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool reference_match(const list_t &list, std::string input, int kind) {
    if (kind == 1) {
        for (char &c : input)
            c = static_cast<char>(fold(static_cast<unsigned char>(c)));
        for (const std::string &e : list.entries)
            if (equal_nocase(e, input))
                return true;
        return false;
    }
    unsigned char a[16];
    if (kind == 2 && list.kind == 2 && input.find(':') != std::string::npos &&
        input.find('\0') == std::string::npos && inet_pton(AF_INET6, input.c_str(), a) == 1) {
        static const unsigned char db8[4] = {0x20, 0x01, 0x0d, 0xb8};
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(a, db8, 4) == 0)
            return true;
        if (memcmp(a, mapped, 12) != 0)
            return false;
        return reference_match(list,
                               std::to_string(a[12]) + "." + std::to_string(a[13]) + "." +
                                   std::to_string(a[14]) + "." + std::to_string(a[15]),
                               kind);
    }
    if (list.entries.count(input) != 0)
        return true;
    if (kind == 0)
        return false;
    for (size_t n = input.size() > 0 ? input.size() - 1 : 0; n > 0; n--)
        if (input[n] == '.' && list.entries.count(input.substr(0, n)) != 0)
            return true;
    return false;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    _dir = fuzz::scratch_dir();
    write_file(_dir + "/plain", _plain_lines);
    write_file(_dir + "/ip", _ip_lines);
    varnhost::set_tailor("FZ", _dir + "/");
    _lists = {{"FZ:plain", _dir + "/plain", 0, {}},
              {"FZ:ip", _dir + "/ip", 2, {}},
              {"FZ:missing", _dir + "/missing", 0, {}}};
    // The first routine that names a file decides how it is loaded.
    for (list_t &l : _lists) {
        std::string arg = "x|" + l.name + "|r";
        int len = static_cast<int>(arg.size());
        char res[VARN_RES_SIZE];
        int res_len = 0;
        _callouts[l.kind](arg.data(), &len, res, &res_len);
        accesslist_t *list =
            _accesslist_get(l.expanded.data(), static_cast<int>(l.expanded.size()));
        fuzz::check(list != nullptr, "a fixed list is registered", l.name);
        l.entries = entries_of(list);
    }
    const std::set<std::string> plain = {"alpha", "Beta",       "gamma delta", "x",      "10.1.2.3",
                                         "ABC",   "abc",        " lead",       "trail ", "mIxEd",
                                         "a|b",   "semi;colon", "\xe9t\xe9",   "10.1.2", "last"};
    const std::set<std::string> ip = {"10.1.2.3",   "10.1.2",      "192.168",    "172.16.0.0",
                                      "172.16.0.1", "172.16.0.2",  "172.16.0.3", "10.0.0.5",
                                      "10.0.0.6",   "203.0.113.7", "10.9",       "8.8.8.8"};
    fuzz::check(_lists[0].entries == plain, "the ordinary list's entries");
    fuzz::check(_lists[1].entries == ip, "the address list's entries");
    fuzz::check(_lists[2].entries.empty(), "a missing file gives an empty list");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t mode = in.byte();
    int kind = mode % 3;
    std::string bytes = in.bytes();
    std::vector<char> arg(bytes.begin(), bytes.end());
    int n = static_cast<int>(arg.size());
    if ((mode & 0x10) != 0 && n > 0)
        n = (mode >> 5) % (n + 1);
    else if ((mode & 0x08) != 0)
        n = -1 - (mode >> 5);
    std::string text = n > 0 ? std::string(arg.data(), static_cast<size_t>(n)) : std::string();

    std::string fields[3];
    bool split = reference_split(text, fields);
    const list_t *list = nullptr;
    if (split) {
        std::string expanded = reference_expand(fields[1]);
        for (const list_t &l : _lists)
            if (l.expanded == expanded)
                list = &l;
        if (list == nullptr)
            return 0;
    }

    char res[VARN_RES_SIZE];
    memcpy(res, "untouched", 10);
    int res_len = -7;
    const char *a = arg.empty() ? nullptr : arg.data();
    int rc = _callouts[kind](a, &n, res, &res_len);

    bool match =
        split && reference_match(*list, fields[0], kind) && fields[2].size() < VARN_RES_SIZE;
    std::string why =
        "routine " + std::to_string(kind) + " argument [" + text + "] length " + std::to_string(n);
    if (!match) {
        fuzz::check(rc == 0 && strcmp(res, "untouched") == 0 && res_len == -7, "no match expected",
                    why);
        return 0;
    }
    fuzz::check(rc == -1, "a match expected", why);
    fuzz::check(res == fields[2] && res_len == static_cast<int>(fields[2].size()),
                "the result text and its length", why + " got [" + res + "]");
    return 0;
}
