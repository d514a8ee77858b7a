// IPv6 items of address lists: how the scan reads a line (IPv6 items,
// comments, the non-aligned IPv4 block), how IPv6 and IPv4-mapped inputs
// match through the callout, and the prefix structure against a reference
// built on inet_pton and a sorted range table, over random prefixes and
// probes in several spellings.
#include <arpa/inet.h>

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "accesslist_helpers.h"

using namespace accesslist_test;

namespace {

// The scan's decision about one line of an address list.
accesslist_line_t decided(const std::string &text) {
    accesslist_line_t l{};
    // The line points into the caller's string and does not own it, so that string must outlive
    // every use of the result.
    l.text = text.data();
    l.len = static_cast<int>(text.size());
    l.number = 1;
    // The 1 asks for the rules of an address list; PlainListsKeepEveryLineAsWritten passes 0.
    _accesslist_decide(&l, 1);
    return l;
}

// Writes the stored prefix as text. The net fields are read only for a line of the IPv6 kind, so
// callers check the kind first. Returning the array builds a string before the buffer goes out of
// scope.
std::string prefix_of(const accesslist_line_t &l) {
    char p[_accesslist_buffer_size];
    _accesslist_ipv6_text(l.net, l.net_bits, p);
    return p;
}

TEST(AccesslistNet, ScanReadsEachKindOfLine) {
    struct Case {
        const char *text;
        int kind;
        int entry_len;
        const char *prefix; // stored IPv6 prefix, or ""
        const char *reason; // or null
    } cases[] = {
        {"2001:db8:bad::/48", _accesslist_line_ipv6, 17, "2001:db8:bad::/48", nullptr},
        {"2001:db8::1:abcd", _accesslist_line_ipv6, 16, "2001:db8::1:abcd/128", nullptr},
        {"2001:db8::cafe   # lab", _accesslist_line_ipv6, 14, "2001:db8::cafe/128", nullptr},
        {"  2001:DB8:0::5\tnote", _accesslist_line_ipv6, 15, "2001:db8::5/128", nullptr},
        {"2001:db8::1#x", _accesslist_line_ipv6, 11, "2001:db8::1/128", nullptr},
        {"::ffff:10.1.2.0/120", _accesslist_line_ipv6, 19, "::ffff:10.1.2.0/120", nullptr},
        {"2001:db8::1/064", _accesslist_line_ipv6, 15, "2001:db8::/64",
         "host bits set below the mask, stored as 2001:db8::/64"},
        {"2001:db8:ffff::/33", _accesslist_line_ipv6, 18, "2001:db8:8000::/33",
         "host bits set below the mask, stored as 2001:db8:8000::/33"},
        {"::/1", _accesslist_line_ipv6, 4, "::/1", nullptr},
        {"2001:db8:::1", _accesslist_line_skipped, 12, "", "not an IPv6 address"},
        {"2001:db8::zz", _accesslist_line_skipped, 12, "", "not an IPv6 address"},
        {"10.1.2.3:25", _accesslist_line_skipped, 11, "", "not an IPv6 address"},
        {"2001:db8::/129", _accesslist_line_skipped, 14, "",
         "IPv6 prefix length not a number from 1 to 128"},
        {"2001:db8::/0", _accesslist_line_skipped, 12, "",
         "IPv6 prefix length not a number from 1 to 128"},
        {"2001:db8::/", _accesslist_line_skipped, 11, "",
         "IPv6 prefix length not a number from 1 to 128"},
        {"2001:db8::/+64", _accesslist_line_skipped, 14, "",
         "IPv6 prefix length not a number from 1 to 128"},
        {"2001:db8::/1280", _accesslist_line_skipped, 15, "",
         "IPv6 prefix length not a number from 1 to 128"},
        {"# office networks", _accesslist_line_comment, 0, "", nullptr},
        {"  # 10.1.2.3", _accesslist_line_comment, 0, "", nullptr},
        {"\t#2001:db8::1", _accesslist_line_comment, 0, "", nullptr},
        // IPv4 lines read as before, a ':' after the first word included.
        {"10.1.2.3 note: see 5", _accesslist_line_entry, 20, "",
         "holds a blank, a comment or another byte that no address holds"},
        {"192.0.2.77   open relay probe", _accesslist_line_entry, 10, "", nullptr},
        {"office networks", _accesslist_line_skipped, 0, "", "no digit"},
        {"10.0.0.4/30", _accesslist_line_subnet, 11, "", nullptr},
        {"10.0.0.5/30", _accesslist_line_subnet, 11, "",
         "covers 10.0.0.5 to 10.0.0.8, not the aligned block 10.0.0.4/30"},
        {"10.64.20.0/20", _accesslist_line_subnet, 13, "",
         "covers 10.64.20.0 to 10.64.35.255, not the aligned block 10.64.16.0/20"},
        {"172.20.0.0/12", _accesslist_line_subnet, 13, "",
         "covers 172.20.0.0 to 172.35.255.255, not the aligned block 172.16.0.0/12"},
        {"10.0.5/30", _accesslist_line_subnet, 9, "", "block does not start on its boundary"},
        {"10.0.0.254/30", _accesslist_line_subnet, 13, "", "block does not start on its boundary"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A named string, because the result of decided points into it and is read until the end
        // of the pass.
        std::string text = c.text;
        accesslist_line_t l = decided(text);
        EXPECT_EQ(l.kind, c.kind);
        EXPECT_EQ(l.entry_len, c.entry_len);
        EXPECT_EQ(l.kind == _accesslist_line_ipv6 ? prefix_of(l) : "", c.prefix);
        // A string cannot be built from a null pointer, so a missing reason is compared as
        // "(none)" on both sides.
        EXPECT_EQ(l.reason != nullptr ? std::string(l.reason) : "(none)",
                  c.reason != nullptr ? c.reason : "(none)");
        // Only these two reasons mark an item that is stored, but with a meaning other than its
        // text suggests. A skipped line, or an item whose block merely starts off its boundary,
        // has a reason without the flag. The 7 and 10 are the lengths of the two openings.
        bool otherwise = c.reason != nullptr && (strncmp(c.reason, "covers ", 7) == 0 ||
                                                 strncmp(c.reason, "host bits ", 10) == 0);
        EXPECT_EQ(l.otherwise, otherwise);
    }
}

// Comments, prefixes and trimming exist for address lists alone. In a plain list the same texts
// are entries of full length, so entry_len equals len.
TEST(AccesslistNet, PlainListsKeepEveryLineAsWritten) {
    for (const char *text : {"# office networks", "2001:db8::1/64", "2001:db8::cafe # lab"}) {
        SCOPED_TRACE(text);
        std::string t = text;
        accesslist_line_t l{};
        l.text = t.data();
        l.len = static_cast<int>(t.size());
        _accesslist_decide(&l, 0);
        EXPECT_EQ(l.kind, _accesslist_line_entry);
        EXPECT_EQ(l.entry_len, l.len);
    }
}

// A list file of the cases below, asked through the address callout.
class AccesslistNetCallout : public ::testing::Test {
  protected:
    // Returns the result code of the callout, which is -1 for a listed input and 0 for one that is
    // not.
    int ask(const std::string &input) {
        // An input may start with ':', which would choose the separator.
        return call(vnmap_is_in_list_of_ip, "|" + input + "|" + list_ + "|LISTED").rc;
    }
    // Must stay declared before list_, whose initializer writes the file through it; members are
    // built in the order of their declaration.
    TempDir dir_;
    // GoogleTest builds a new fixture for each test, so each one gets its own file. The item
    // 2001:db8:3::1/64 has host bits set and is stored as 2001:db8:3::/64.
    std::string list_ = dir_.write("v6.txt", "# IPv6 and IPv4 together\n"
                                             "2001:db8:bad::/48\n"
                                             "2001:db8::5\n"
                                             "2001:db8:1::1:abcd\n"
                                             "2001:db8:2::cafe\n"
                                             "2001:db8:3::1/64\n"
                                             "2001:db8:4::/127\n"
                                             "2001:db8:8000::/33\n"
                                             "::ffff:198.51.100.0/120\n"
                                             "10.1.2.0/24\n"
                                             "192.0.2\n");
};

// A /48 fixes the first three groups, so the item holds everything from 2001:db8:bad:: to the same
// groups followed by ffff throughout. The two misses are the addresses directly after and before
// that range.
TEST_F(AccesslistNetCallout, IPv6PrefixItemWasSkippedAsHavingNoNetworkPart) {
    EXPECT_EQ(ask("2001:db8:bad::1"), -1);
    EXPECT_EQ(ask("2001:db8:bad:ffff:ffff:ffff:ffff:ffff"), -1);
    EXPECT_EQ(ask("2001:db8:bae::"), 0);
    EXPECT_EQ(ask("2001:db8:bac:ffff:ffff:ffff:ffff:ffff"), 0);
}

// Ending an item at its last digit, as for IPv4, would cut 2001:db8:1::1:abcd to 2001:db8:1::1,
// which would miss the listed address and match another one.
TEST_F(AccesslistNetCallout, IPv6ItemWasTrimmedAfterItsLastDigit) {
    EXPECT_EQ(ask("2001:db8:1::1:abcd"), -1);
    EXPECT_EQ(ask("2001:db8:1::1"), 0) << "the item is not cut to 2001:db8:1::1";
    EXPECT_EQ(ask("2001:db8:2::cafe"), -1);
    EXPECT_EQ(ask("2001:db8:2::"), 0) << "the item is not cut to 2001:db8:2::";
}

TEST_F(AccesslistNetCallout, IPv6InputOfAnotherSpellingMissedItsEntry) {
    for (const char *input :
         {"2001:db8::5", "2001:DB8::5", "2001:db8:0::5", "2001:0db8:0:0:0:0:0:5",
          "2001:db8::0.0.0.5", "2001:Db8:0000::0005"}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(ask(input), -1);
    }
    // The first three are other addresses; 2001:db8::5:0 has its 5 one group further up. The rest
    // are not plain addresses, and an input with a prefix length, brackets or a third colon is
    // answered as not listed, not as an error.
    for (const char *input : {"2001:db8::6", "2001:db8::4", "2001:db8::5:0", "2001:db8:::5",
                              "2001:db8::5/128", "[2001:db8::5]"}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(ask(input), 0);
    }
}

TEST_F(AccesslistNetCallout, PrefixesOfEveryLengthHoldTheirAddressesAlone) {
    // The probes lie on the ends of the ranges and just outside them. The /127 holds two
    // addresses, so ::1 is in and ::2 is out. The /33 fixes the top bit of the third group and
    // thus holds 8000 to ffff, with 7fff directly below.
    struct Case {
        const char *input;
        int rc;
    } cases[] = {
        {"2001:db8:3::", -1},
        {"2001:db8:3:0:ffff:ffff:ffff:ffff", -1},
        {"2001:db8:3:1::", 0},
        {"2001:db8:2:ffff:ffff:ffff:ffff:ffff", 0},
        {"2001:db8:4::", -1},
        {"2001:db8:4::1", -1},
        {"2001:db8:4::2", 0},
        {"2001:db8:8000::", -1},
        {"2001:db8:ffff:ffff::1", -1},
        {"2001:db8:7fff:ffff:ffff:ffff:ffff:ffff", 0},
        {"2001:db9::", 0},
        {"::", 0},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ask(c.input), c.rc);
    }
}

TEST_F(AccesslistNetCallout, MappedIPv4InputMissedItsIPv4Entry) {
    struct Case {
        const char *input;
        int rc;
    } cases[] = {
        {"::ffff:10.1.2.3", -1},      {"::FFFF:10.1.2.255", -1},
        {"::ffff:a01:203", -1},       {"0:0:0:0:0:ffff:10.1.2.3", -1},
        {"0000::ffff:0a01:0203", -1}, {"::ffff:192.0.2.9", -1},
        {"::ffff:10.1.3.3", 0},       {"::10.1.2.3", 0},
        {"::fffe:10.1.2.3", 0},       {"::ffff:198.51.100.7", -1}, // the IPv6 item
        {"::ffff:198.51.101.7", 0},   {"10.1.2.3", -1},
        {"198.51.100.7", 0}, // an IPv4 input is not the mapped IPv6 item
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ask(c.input), c.rc);
    }
}

TEST_F(AccesslistNetCallout, TraceSaysWhichWayAnIPv6InputWent) {
    std::string list = dir_.write("t.txt", "2001:db8::/32\n10.1.2\n");
    // Asks once before the level is raised, so that loading the list of the fixture adds nothing
    // to the captured text.
    ASSERT_EQ(ask("10.9.9.9"), 0) << "the list of the fixture loads untraced";
    int a = 0, b = 0;
    std::string printed = support::printed([&] {
        _accesslist_debug.store(1);
        // This input starts with a digit, so it needs no separator in front; the next one starts
        // with ':' and does.
        a = call(vnmap_is_in_list_of_ip, "2001:DB8::1|" + list + "|L").rc;
        b = call(vnmap_is_in_list_of_ip, "|::ffff:10.1.2.3|" + list + "|L").rc;
        // The level is global, so it goes back to 0 before the capture ends.
        _accesslist_debug.store(0);
    });
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
    // The mapped input first goes through the prefixes and, finding none, is looked up as
    // 10.1.2.3. That lookup tries all 8 characters, then drops the last part and finds the 6
    // characters of 10.1.2, which is why two lines say "looking for" and only the second is
    // followed by a comparison.
    EXPECT_EQ(printed, "accesslist: input: 2001:DB8::1 - filename: " + list +
                           " - result: L\n"
                           "accesslist: IPv6 address 2001:DB8::1: in a listed prefix\n"
                           "accesslist: input: ::ffff:10.1.2.3 - filename: " +
                           list +
                           " - result: L\n"
                           "accesslist: IPv6 address ::ffff:10.1.2.3: in no listed prefix; asked "
                           "as its IPv4 address\n"
                           "accesslist: looking for 10.1.2.3 (8 char) - partial = 1\n"
                           "accesslist: looking for 10.1.2.3 (6 char) - partial = 1\n"
                           "accesslist: comparing input=10.1.2.3 (6 char) with element 10.1.2 "
                           "(6 char)\n"
                           "accesslist: match found!\n");
}

TEST(AccesslistNet, ParseReadsWhatInetPtonReadsAndNothingElse) {
    // A fixed seed, so that a failing text turns up again on the next run.
    std::mt19937_64 rng(6);
    // Colons are repeated to make groups and "::" frequent, and 'g' is there as a letter that no
    // address holds.
    const char alphabet[] = "0123456789abcdefABCDEFg:::::..";
    int accepted = 0;
    for (int i = 0; i < 400000; i++) {
        std::string s;
        int len = static_cast<int>(rng() % 24);
        // The size of the array counts its closing NUL, hence the minus 1.
        for (int k = 0; k < len; k++)
            s += alphabet[rng() % (sizeof(alphabet) - 1)];
        // Every third text gets a valid start or a valid end, in turn, because wholly random text
        // seldom forms an address.
        if (i % 3 == 0) // near-valid ones: a valid address with one byte changed
            s = i % 2 == 0 ? "2001:db8::" + s : s + "::ffff:1.2.3.4";
        unsigned char want[16], got[16];
        bool ok = inet_pton(AF_INET6, s.c_str(), want) == 1;
        // The length is passed separately and both verdicts must agree. The bytes are compared
        // only when inet_pton accepted the text, since otherwise it leaves its buffer unset.
        EXPECT_EQ(_accesslist_ipv6_parse(s.data(), static_cast<int>(s.size()), got), ok) << s;
        if (ok) {
            accepted++;
            EXPECT_EQ(memcmp(got, want, 16), 0) << s;
        }
    }
    // Without a floor the test could pass on rejections alone and never compare the bytes of an
    // address.
    EXPECT_GT(accepted, 1000) << "the cases must reach valid addresses too";
}

TEST(AccesslistNet, ThreadsAtAListsFirstUseAllSeeItsPrefixes) {
    TempDir dir;
    std::string text;
    // The decimal digits are read as a hexadecimal group, and 0 to 1999 give 2000 different
    // groups, so each line is a prefix of its own.
    for (int i = 0; i < 2000; i++)
        text += "2001:db8:" + std::to_string(i) + "::/48\n";
    std::string list = dir.write("many.txt", text + "10.1.2.0/24\n");
    const int threads = 8;
    pthread_barrier_t barrier;
    // Holds the threads until all eight are ready, so that their first calls, which find the list
    // not yet loaded, fall together.
    pthread_barrier_init(&barrier, nullptr, threads);
    // Sized before the threads start, and each thread counts in its own element, so the counts
    // need no lock.
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            pthread_barrier_wait(&barrier);
            for (int i = 0; i < 200; i++) {
                // Upper case and a written-out zero group make the input differ from the text of
                // its entry, so a match has to come from the prefixes.
                std::string in = "2001:DB8:" + std::to_string((i * 7 + t) % 4000) + ":0::1";
                int want = (i * 7 + t) % 4000 < 2000 ? -1 : 0;
                wrong[t] += call(vnmap_is_in_list_of_ip, "|" + in + "|" + list + "|L").rc != want;
                wrong[t] += call(vnmap_is_in_list_of_ip,
                                 "|::ffff:10.1.2." + std::to_string(i) + "|" + list + "|L")
                                .rc != -1;
            }
        });
    // All threads must have ended before the barrier is destroyed and their counts are read.
    for (std::thread &th : pool)
        th.join();
    pthread_barrier_destroy(&barrier);
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// ---- the prefix structure against a reference ----

using u128 = accesslist_u128_t;

// Takes the first byte as the most significant, so that comparing two numbers orders them as
// addresses and a prefix becomes an unbroken range of numbers.
u128 number_of(const unsigned char a[16]) {
    u128 v = 0;
    for (int i = 0; i < 16; i++)
        v = v << 8 | a[i];
    return v;
}

// The reverse of number_of: fills from the last byte, taking the lowest eight bits of what is left
// each time.
void bytes_of(u128 v, unsigned char a[16]) {
    for (int i = 15; i >= 0; i--, v >>= 8)
        a[i] = static_cast<unsigned char>(v);
}

// The reference: every prefix as a range, sorted by first address, with the
// greatest last address of each range and those before it; an address is
// listed when the last range starting at or below it reaches it.
struct Reference {
    std::vector<std::pair<u128, u128>> ranges;
    // Runs parallel to ranges once seal has sorted them, and is empty until then.
    std::vector<u128> reach;
    // Returns void because ASSERT_EQ leaves the function with a plain return. An item without a
    // '/' counts as a /128.
    void add(const std::string &item) {
        size_t slash = item.find('/');
        unsigned char a[16];
        ASSERT_EQ(inet_pton(AF_INET6, item.substr(0, slash).c_str(), a), 1) << item;
        int bits = slash == std::string::npos ? 128 : std::stoi(item.substr(slash + 1));
        // Ones in the bits below the mask. A 128-bit number must not be shifted by 128, so a
        // single address takes the 0 directly.
        u128 host = bits == 128 ? 0 : ~u128(0) >> bits;
        // Clears the host bits, so an item with host bits set gives the range of its whole prefix.
        u128 first = number_of(a) & ~host;
        ranges.push_back({first, first | host});
    }
    // Call once, after the last add and before the first has; reach would no longer fit ranges
    // that are added later.
    void seal() {
        std::sort(ranges.begin(), ranges.end());
        // Carries the greatest end forward so that nested ranges work. With 0 to 100, 10 to 20 and
        // 30 to 40 the reach is 100 each time, so 50 is found although the last range starting
        // below it ends at 40.
        u128 top = 0;
        for (const auto &r : ranges)
            reach.push_back(top = std::max(top, r.second));
    }
    bool has(const std::string &input) const {
        unsigned char a[16];
        if (inet_pton(AF_INET6, input.c_str(), a) != 1)
            return false;
        u128 x = number_of(a);
        // Pairing x with the greatest number puts ranges that start exactly at x before the
        // position found, so they count as starting at or below it.
        auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(x, ~u128(0)));
        // At the beginning no range starts at or below x, and there is no element before the
        // position to look at.
        return it != ranges.begin() && reach[static_cast<size_t>(it - ranges.begin()) - 1] >= x;
    }
};

// One address in one of several spellings: canonical, every group written
// out, upper case, leading zeros, an IPv4 tail.
std::string spelled(u128 v, int how) {
    // The values of how are: 0 canonical, 1 all eight groups without leading zeros, 2 canonical in
    // upper case, 3 four digits in each group, 4 six groups and a dotted tail. The callers draw it
    // from 0 to 4.
    unsigned char a[16];
    bytes_of(v, a);
    char buffer[INET6_ADDRSTRLEN];
    if (how == 0 || how == 2) {
        inet_ntop(AF_INET6, a, buffer, sizeof(buffer));
        std::string s = buffer;
        if (how == 2)
            std::transform(s.begin(), s.end(), s.begin(), ::toupper);
        return s;
    }
    std::string s;
    // With a dotted tail six groups cover the first 12 bytes, and the tail writes the last four.
    for (int g = 0; g < (how == 4 ? 6 : 8); g++) {
        // Joins two bytes into one group: 0d and b8 give "db8", or "0db8" with leading zeros.
        snprintf(buffer, sizeof(buffer), how == 3 ? "%04x" : "%x", a[2 * g] << 8 | a[2 * g + 1]);
        s += (g > 0 ? ":" : "") + std::string(buffer);
    }
    if (how == 4) {
        snprintf(buffer, sizeof(buffer), ":%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
        s += buffer;
    }
    return s;
}

TEST(AccesslistNet, AnswersAsAReferenceOnRandomPrefixesAndProbes) {
    std::mt19937_64 rng(20261226);
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Rounds 0 to 2 load 1, 41 and 81 prefixes, the later ones 3000, so both very small and
        // large tables are met.
        int n = round < 3 ? 1 + round * 40 : 3000;
        // Prefixes under a few roots, so that they nest and touch.
        u128 roots[3] = {u128(0x20010db8) << 96, u128(0x2a0a) << 112, u128(0x3fff) << 112};
        Reference ref;
        std::string text;
        std::vector<u128> probes;
        for (int i = 0; i < n; i++) {
            // One item in eight may have any length from 1 to 128; the others have 20 to 128,
            // because many very short prefixes would cover nearly everything and leave few misses.
            int bits = static_cast<int>(rng() % 8 == 0 ? 1 + rng() % 128 : 20 + rng() % 109);
            // The random bits are shifted down by 16 to 55 places before they are mixed in, so at
            // least the top 16 bits of the root survive and the prefixes crowd together.
            u128 v = roots[rng() % 3] ^ ((u128(rng()) << 64 | rng()) >> (rng() % 40 + 16));
            // Host bits are left in the item, so the scan has to clear them as the reference does.
            std::string item = spelled(v, static_cast<int>(rng() % 5)) + "/" + std::to_string(bits);
            ref.add(item);
            text += item + "\n";
            u128 host = bits == 128 ? 0 : ~u128(0) >> bits;
            // Both ends of the range, the address beyond each end, and the address as drawn. At
            // the ends of the address space the unsigned arithmetic wraps round to another valid
            // address.
            for (u128 p : {v & ~host, (v & ~host) - 1, v | host, (v | host) + 1, v})
                probes.push_back(p);
        }
        ref.seal();
        accesslist_t *list = new_test_list();
        _accesslist_scan(list, text.data(), static_cast<int>(text.size()), 1);
        // Shifts from 0 to 47 places spread these probes more widely than the prefixes, and with
        // small shifts they leave the roots altogether.
        for (int i = 0; i < 2000; i++)
            probes.push_back(roots[rng() % 3] ^ ((u128(rng()) << 64 | rng()) >> (rng() % 48)));
        int agreed = 0;
        for (u128 p : probes) {
            // The spelling is drawn anew, independent of the one used in the list text.
            std::string input = spelled(p, static_cast<int>(rng() % 5));
            bool want = ref.has(input);
            bool got = _accesslist_find(list, input.c_str(), _accesslist_address_kind, false);
            EXPECT_EQ(got, want) << input;
            agreed += got == want ? 1 : 0;
        }
        EXPECT_EQ(agreed, static_cast<int>(probes.size()));
        // Bounds the memory at 40 bytes for each item on top of the structure itself. Prefixes
        // that merge only make this easier to meet.
        EXPECT_LE(_accesslist_net_bytes(list->net), sizeof(accesslist_net_t) + 40u * n);
    }
}

// The shapes the table over the ranges meets: a root cell crowded enough for
// a child table, whose ranges share bits below the root's (an address
// below or above those goes to the range before them or to their last);
// child cells of fewer than 32 addresses (runs of neighbouring /128s); a
// wide range that starts before a child table and reaches into it; ranges
// nested under one prefix deeper than a cell splits.  Every probe lands on
// a range's end or beside it, and the answers are the reference's.
TEST(AccesslistNet, EveryShapeOfTheCellTableAnswersAsTheReference) {
    // A row is a label and a function that appends the items of one shape, drawing from the
    // generator it is handed.
    struct row_t {
        const char *label;
        std::function<void(std::mt19937_64 &, std::vector<std::string> *)> items;
    };
    // Writes the address without clearing the bits below the mask, so the scan and the reference
    // each have to do it.
    auto net = [](u128 v, int bits) {
        unsigned char a[16];
        bytes_of(v, a);
        char buffer[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, a, buffer, sizeof(buffer));
        return std::string(buffer) + "/" + std::to_string(bits);
    };
    const u128 doc = u128(0x20010db8) << 96;
    const row_t rows[] = {
        {"one /32 crowded with /48s and /64s",
         [&](std::mt19937_64 &rng, std::vector<std::string> *out) {
             // The random 32 bits fill the third and fourth groups, so all items lie under the one
             // /32.
             for (int i = 0; i < 2000; i++)
                 out->push_back(net(doc | u128(rng() & 0xffffffff) << 64, i % 3 == 0 ? 48 : 64));
         }},
        {"runs of neighbouring /128s and /126s",
         [&](std::mt19937_64 &rng, std::vector<std::string> *out) {
             // Draws one of 4096 slots that lie four addresses apart. A /126 fills its slot and a
             // /128 takes only the first address of it, so the ranges are tiny and often
             // neighbours.
             for (int i = 0; i < 1500; i++)
                 out->push_back(net(doc | (rng() & 0xfff) * 4, i % 4 == 0 ? 126 : 128));
         }},
        {"a wide range before a crowded table, reaching into it",
         [&](std::mt19937_64 &rng, std::vector<std::string> *out) {
             // This /16 contains all of the 1500 /48s added next, and it ends exactly where the
             // 2002 block of the second loop begins.
             out->push_back(net(u128(0x2001) << 112, 16));
             for (int i = 0; i < 1500; i++)
                 out->push_back(net(u128(0x2001) << 112 | u128(rng() & 0xffffff) << 80, 48));
             for (int i = 0; i < 1500; i++)
                 out->push_back(net(u128(0x2002) << 112 | u128(rng() & 0xffffff) << 80, 48));
         }},
        {"a crowded /32 alone in its root cell, ranges in other cells around it",
         [&](std::mt19937_64 &rng, std::vector<std::string> *out) {
             // Its first and last /64, so that probes step out of it.
             out->insert(out->end(),
                         {"2001::1", "2a00:db8::/64", "2a00:db8:ffff:ffff::/64", "3fff::1"});
             for (int i = 0; i < 2000; i++)
                 out->push_back(net(u128(0x2a000db8) << 96 | u128(rng() & 0xffffffff) << 64, 64));
         }},
        {"nested deeper than a cell splits",
         [&](std::mt19937_64 &rng, std::vector<std::string> *out) {
             // Only bits below the mask are random, so the twenty items of one length name the
             // same prefix in different forms, and each length nests in the one before. The shift
             // is split in two because shifting by 128 at once is undefined.
             for (int bits = 20; bits <= 128; bits++)
                 for (int i = 0; i < 20; i++)
                     out->push_back(
                         net(doc ^ (u128(rng()) << 64 | rng()) >> (bits - 1) >> 1, bits));
         }},
    };
    // One generator serves all rows, so adding, removing or moving a row changes the items of
    // those after it.
    std::mt19937_64 rng(41);
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<std::string> items;
        r.items(rng, &items);
        Reference ref;
        std::string text;
        std::vector<u128> probes;
        for (const std::string &item : items) {
            ref.add(item);
            text += item + "\n";
        }
        ref.seal();
        // Probes both ends, the address beyond each end, and the middle. The middle is computed
        // from the difference, since the sum of two ends could overflow.
        for (const auto &range : ref.ranges)
            for (u128 p : {range.first, range.first - 1, range.second, range.second + 1,
                           range.first + (range.second - range.first) / 2})
                probes.push_back(p);
        accesslist_t *list = new_test_list();
        _accesslist_scan(list, text.data(), static_cast<int>(text.size()), 1);
        int wrong = 0;
        for (u128 p : probes) {
            std::string input = spelled(p, static_cast<int>(rng() % 5));
            bool want = ref.has(input);
            // The count goes up only on a mismatch, because && stops before it otherwise. The
            // first five are reported in detail and the rest only counted, which keeps a broken
            // table from flooding the log.
            if (_accesslist_find(list, input.c_str(), _accesslist_address_kind, false) != want &&
                wrong++ < 5)
                ADD_FAILURE() << input << ": wanted " << want;
        }
        EXPECT_EQ(wrong, 0) << "of " << probes.size() << " probes";
        EXPECT_LE(_accesslist_net_bytes(list->net), sizeof(accesslist_net_t) + 40u * items.size());
    }
}

TEST(AccesslistNet, PrefixesAddedOutOfOrderOrTwiceAnswerAlike) {
    accesslist_t *sorted = new_test_list(), *shuffled = new_test_list();
    // The two /32s follow each other without a gap and the /48 lies inside the first, so these
    // three become one range. The address 2001:dba::1 stays apart, as 2001:dba:: between them is
    // not listed.
    std::string a = "2001:db8::/32\n2001:db8:1::/48\n2001:db9::/32\n2001:dba::1\n";
    std::string b = "2001:dba::1\n2001:db9::/32\n2001:db8:1::/48\n2001:db8::/32\n2001:db9::/33\n";
    _accesslist_scan(sorted, a.data(), static_cast<int>(a.size()), 1);
    _accesslist_scan(shuffled, b.data(), static_cast<int>(b.size()), 1);
    // A null net would be dereferenced by the count checks, so these two stop the test.
    ASSERT_NE(sorted->net, nullptr);
    ASSERT_NE(shuffled->net, nullptr);
    EXPECT_EQ(sorted->net->count, 2u) << "touching prefixes merge into one range";
    EXPECT_EQ(shuffled->net->count, 2u);
    for (const char *input : {"2001:db8::", "2001:db9:ffff::", "2001:dba::", "2001:dba::1",
                              "2001:dba::2", "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff"}) {
        SCOPED_TRACE(input);
        // This only shows that the two lists agree with each other, whatever the answer; the count
        // checks and the last two expectations pin down actual contents.
        EXPECT_EQ(_accesslist_find(sorted, input, _accesslist_address_kind, false),
                  _accesslist_find(shuffled, input, _accesslist_address_kind, false));
    }
    // A second scan into the same list adds to what it holds.
    std::string more = "2001:dba::2\n";
    // The new address touches 2001:dba::1, so it has to join a range that an earlier scan built.
    _accesslist_scan(sorted, more.data(), static_cast<int>(more.size()), 1);
    EXPECT_TRUE(_accesslist_find(sorted, "2001:dba::2", _accesslist_address_kind, false));
    // An address under the first /32, to show that the second scan kept the earlier ranges.
    EXPECT_TRUE(_accesslist_find(sorted, "2001:db8:5::", _accesslist_address_kind, false));
}

} // namespace
