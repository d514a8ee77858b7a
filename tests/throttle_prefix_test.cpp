// IPv6 clients counted by prefix: the counted text of every spelling and
// prefix length (throttle_prefix.h), the callouts counting two addresses of
// one prefix together on the private and the shared table, the default
// that counts each address alone, the trace that names the prefix, and the
// side file that names the owner of a digest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "throttle/throttle_inspect.h"
#include "throttle_prefix.h"
#include "throttle_test_util.h"

using namespace throttle_test;

namespace {

const int64_t T0 = int64_t{1000000} * 128; // start of sample 1000000 at P=7

std::string counted(const std::string &ip, int bits) {
    char text[_throttle_counted_size];
    size_t n = _throttle_prefix_text(ip.data(), ip.size(), bits, text);
    return n == 0 ? "(as given)" : std::string(text, n);
}

TEST(ThrottlePrefixText, EverySpellingOfAPrefixIsCountedUnderOneText) {
    struct row_t {
        const char *ip;
        int bits;
        const char *want;
    };
    const row_t rows[] = {
        {"2001:db8::1", 128, "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", 128, "2001:db8::1"},
        {"2001:0db8:0000::0001", 128, "2001:db8::1"},
        {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
        {"2001:db8:abcd:12ff::", 56, "2001:db8:abcd:1200::/56"},
        {"2001:db8:abcd:12ff::", 52, "2001:db8:abcd:1000::/52"},
        {"2001:db8::1", 1, "::/1"},
        {"ff02::1", 1, "8000::/1"},
        {"2001:db8::3", 127, "2001:db8::2/127"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 127,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
        {"2001:db8:0:0:1:0:0:1", 128, "2001:db8::1:0:0:1"},    // the first of equal runs
        {"2001:0:0:1:0:0:0:1", 128, "2001:0:0:1::1"},          // the longest run
        {"2001:db8:0:1:1:1:1:1", 128, "2001:db8:0:1:1:1:1:1"}, // one zero group stays
        {"::1", 128, "::1"},
        {"::", 128, "::"},
        {"::", 64, "::/64"},
        {"1::", 128, "1::"},
        {"::ffff:10.1.2.3", 64, "10.1.2.3"},
        {"::FFFF:10.1.2.3", 128, "10.1.2.3"},
        {"0:0:0:0:0:ffff:0a01:0203", 16, "10.1.2.3"},
        {"::ffff:0:10.1.2.3", 128, "::ffff:0:a01:203"}, // not the mapped form
        {"::10.1.2.3", 128, "::a01:203"},
        {"2001:db8::10.1.2.3", 128, "2001:db8::a01:203"},
        {"10.1.2.3", 64, "(as given)"},
        {"abc", 64, "(as given)"},
        {"", 64, "(as given)"},
        {"2001:db8::1%eth0", 64, "(as given)"},
        {"2001:db8::g", 64, "(as given)"},
        {" 2001:db8::1", 64, "(as given)"},
        {"1:2:3:4:5:6:7:8:9", 64, "(as given)"},
        {"2001:db8::1", 0, "(as given)"},
        {"2001:db8::1", 129, "(as given)"},
        {"0000:0000:0000:0000:0000:0000:0000:0000:0000:0001", 64, "(as given)"},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(std::string(r.ip) + " /" + std::to_string(r.bits));
        EXPECT_EQ(counted(r.ip, r.bits), r.want);
    }
}

// A second way to compute it: inet_pton reads the counted text back as the
// masked address, and inet_ntop writes it as RFC 5952 does, for random
// addresses and lengths (none in the forms glibc writes with an IPv4 tail).
TEST(ThrottlePrefixText, AgreesWithInetPtonAndNtopOnRandomAddresses) {
    std::mt19937_64 rng(20261226);
    for (int n = 0; n < 20000; n++) {
        unsigned char a[16];
        for (int i = 0; i < 16; i += 2) {
            // Zero groups often, so that runs of every length occur.
            uint16_t g = rng() % 3 == 0 ? 0 : static_cast<uint16_t>(rng());
            a[i] = static_cast<unsigned char>(g >> 8), a[i + 1] = static_cast<unsigned char>(g);
        }
        a[0] |= 0x20;
        int bits = 1 + static_cast<int>(rng() % 128);
        char in[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, a, in, sizeof(in)), nullptr);
        for (int i = 0; i < 16; i++) {
            int keep = bits - 8 * i;
            a[i] = keep <= 0  ? 0
                   : keep < 8 ? static_cast<unsigned char>(a[i] & (0xff00 >> keep))
                              : a[i];
        }
        char want[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, a, want, sizeof(want)), nullptr);
        std::string text = counted(in, bits);
        SCOPED_TRACE(std::string(in) + " /" + std::to_string(bits) + " -> " + text);
        std::string address = text.substr(0, text.find('/'));
        unsigned char back[16];
        ASSERT_EQ(inet_pton(AF_INET6, address.c_str(), back), 1);
        EXPECT_EQ(memcmp(back, a, 16), 0);
        if (a[0] != 0) {
            EXPECT_EQ(address, want);
        }
        EXPECT_EQ(text, bits == 128 ? address : address + "/" + std::to_string(bits));
    }
}

class ThrottlePrefixTest : public ::testing::Test {
  protected:
    void SetUp() override {
        varnhost::record(true);
        varnhost::clear_recorded();
        use_clock(T0);
        context = support::unique_context(41000000);
        tmp.contexts = {context};
        varnhost::set_tailor("VARN_TMP", tmp.dir + "/");
        varnhost::unset_tailor("VARN_THROTTLE_IPV6_PREFIX");
        _throttle_prefix6_forget();
    }
    void TearDown() override {
        varnhost::unset_tailor("VARN_THROTTLE_IPV6_PREFIX");
        _throttle_prefix6_forget();
        varnhost::record(false);
    }
    void option(const char *value) {
        varnhost::set_tailor("VARN_THROTTLE_IPV6_PREFIX", value);
        _throttle_prefix6_forget();
    }
    // One connection of `ip` that is rejected from the second connection of
    // its sample on (B=10 at P=7), in the test's context.
    int connect(varn_callout_fn fn, const std::string &ip, const std::string &more = "") const {
        return call(fn, ip + ";B=10;C=" + std::to_string(context) + more).rc;
    }

    scratch tmp;
    int context = 0;
};

// Two addresses of one /64 are one client under V=64 and under the option,
// on the private and the shared table alike; an address of the next /64 is
// another client.
TEST_F(ThrottlePrefixTest, TwoAddressesOfOnePrefixAreCountedTogether) {
    struct row_t {
        const char *label;
        varn_callout_fn fn;
        const char *option; // null: unset
        const char *more;   // after the parameters
    };
    const row_t rows[] = {
        {"private, V=64", vnthrottle_private, nullptr, ";V=64"},
        {"shared, V=64", vnthrottle, nullptr, ";V=64"},
        {"private, the option", vnthrottle_private, "64", ""},
        {"shared, the option", vnthrottle, "64", ""},
        {"shared, V=64 over the option's /128", vnthrottle, "128", ";V=64"},
    };
    int64_t t = T0;
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.label);
        use_clock(t += 128 * 1000); // a later sample: every slot idle
        if (r.option != nullptr)
            option(r.option);
        else
            option("");
        EXPECT_EQ(connect(r.fn, "2001:db8:1:2::5", r.more), 0);
        EXPECT_EQ(connect(r.fn, "2001:DB8:1:2:aaaa:bbbb:cccc:dddd", r.more), -1);
        EXPECT_EQ(connect(r.fn, "2001:db8:1:3::5", r.more), 0) << "another /64";
    }
}

// Unset, each address is counted alone under its text as given, as it
// always was: no canonical form, no mapped address read as IPv4.
TEST_F(ThrottlePrefixTest, UnsetOptionCountsEachAddressUnderItsText) {
    EXPECT_EQ(connect(vnthrottle, "2001:db8:1:2::5"), 0);
    EXPECT_EQ(connect(vnthrottle, "2001:db8:1:2::6"), 0);
    EXPECT_EQ(connect(vnthrottle, "2001:DB8:1:2::5"), 0) << "another spelling, another client";
    EXPECT_EQ(connect(vnthrottle, "::ffff:10.1.2.3"), 0);
    EXPECT_EQ(connect(vnthrottle, "10.1.2.3"), 0);
    EXPECT_EQ(connect(vnthrottle, "2001:db8:1:2::5"), -1);
    EXPECT_EQ(connect(vnthrottle, "V=64"), 0) << "an address that is V=64";
    EXPECT_TRUE(support::warnings().empty());
}

// With the option set (even at 128), a mapped client is its IPv4 address
// and any spelling of an address is one client.
TEST_F(ThrottlePrefixTest, MappedClientIsCountedAsItsIpv4Address) {
    option("128");
    EXPECT_EQ(connect(vnthrottle_private, "10.1.2.3"), 0);
    EXPECT_EQ(connect(vnthrottle_private, "::FFFF:10.1.2.3"), -1);
    EXPECT_EQ(connect(vnthrottle_private, "0:0:0:0:0:ffff:a01:204"), 0);
    EXPECT_EQ(connect(vnthrottle_private, "10.1.2.4"), -1);
    EXPECT_EQ(connect(vnthrottle_private, "2001:db8::5"), 0);
    EXPECT_EQ(connect(vnthrottle_private, "2001:DB8:0:0::0005"), -1);
}

// A bad value is the default (each address alone) with the one warning
// line of every numeric option; a V outside 1 to 128 is traced and ignored.
TEST_F(ThrottlePrefixTest, BadLengthsFallBackToEachAddressAlone) {
    option("64k");
    EXPECT_EQ(connect(vnthrottle_private, "2001:db8:1:2::5"), 0);
    EXPECT_EQ(connect(vnthrottle_private, "2001:db8:1:2::6"), 0);
    EXPECT_EQ(support::warnings(),
              std::vector<std::string>{"throttle: VARN_THROTTLE_IPV6_PREFIX=64k is not a whole "
                                       "number from 1 to 128; 128 is used"});
    varnhost::clear_recorded();
    EXPECT_EQ(connect(vnthrottle_private_debug, "2001:db8:1:2::7", ";V=129"), 0);
    EXPECT_EQ(traces().at(0), "2001:db8:1:2::7: V=129 is not a prefix length from 1 to 128 - "
                              "ignored");
    EXPECT_EQ(connect(vnthrottle_private, "2001:db8:1:2::8", ";V=-1"), 0);
    EXPECT_TRUE(support::warnings().empty()) << "told once";
}

// The trace names the prefix that counted, and the evaluation and the
// notices go by it; an IPv4 argument's lines are as they always were.
TEST_F(ThrottlePrefixTest, TraceNamesThePrefixThatCounted) {
    _throttle_debug_on = 1;
    connect(vnthrottle_private, "2001:db8:1:2::5", ";V=64");
    varnhost::clear_recorded();
    connect(vnthrottle_private, "2001:db8:1:2::6", ";V=64");
    std::vector<std::string> t = traces();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "2001:db8:1:2::6: counted as 2001:db8:1:2::/64 (IPv6 prefix length 64)");
    EXPECT_EQ(t[1], "2001:db8:1:2::/64: L=-1, P=7, R=0, S=-1, B=10");
    EXPECT_EQ(t.back(), "2001:db8:1:2::/64: Rejecting connection");
    EXPECT_EQ(events(),
              std::vector<std::string>{"6 throttle(2001:db8:1:2::/64): Rejecting connection"});
    varnhost::clear_recorded();
    connect(vnthrottle_private, "10.0.0.1", ";V=64");
    t = traces();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0], "10.0.0.1: L=-1, P=7, R=0, S=-1, B=10") << "V is no invalid parameter";
}

// A shared table's side file names the owner of each digested slot, which
// throttle show prints instead of the digest; an entry whose text does not
// hash to the slot's key is not believed.
TEST_F(ThrottlePrefixTest, ShowNamesTheOwnersOfDigests) {
    const std::string v6 = "2001:db8:85a3::8a2e:370:7334";
    connect(vnthrottle, v6);
    connect(vnthrottle, "2001:db8:1:2::5", ";V=64");
    connect(vnthrottle, "10.0.0.1");
    std::vector<throttle_t> slots;
    std::string err;
    std::string dir = tmp.dir + "/";
    ASSERT_TRUE(varnmap::throttle_read_table(dir, context, &slots, &err)) << err;
    varnmap::ShowOptions o;
    o.now = T0;
    varnmap::throttle_read_owners(dir, context, &o.owners);
    ASSERT_EQ(o.owners.size(), static_cast<size_t>(_throttle_hash_size));
    int shown = 0;
    std::string text = varnmap::throttle_show(slots, context, o, &shown);
    EXPECT_EQ(shown, 3);
    EXPECT_NE(text.find("  " + v6 + "  "), std::string::npos) << text;
    EXPECT_NE(text.find("  2001:db8:1:2::/64  "), std::string::npos) << text;
    EXPECT_NE(text.find("  10.0.0.1   "), std::string::npos) << text;
    EXPECT_EQ(text.find('#'), std::string::npos) << text;

    // A forged entry: its text is not the digest's.
    int slot = slot_of(v6);
    memcpy(o.owners[static_cast<size_t>(slot)].text, "192.0.2.66", 11);
    text = varnmap::throttle_show(slots, context, o, &shown);
    EXPECT_NE(text.find(varnmap::throttle_slot_key(v6)), std::string::npos) << text;
    EXPECT_EQ(text.find("192.0.2.66"), std::string::npos) << text;

    // Any address inside the prefix finds its slot.
    o.address = "2001:db8:1:2:ffff::1";
    o.address_texts = varnmap::throttle_counted_texts(o.address, 64);
    text = varnmap::throttle_show(slots, context, o, &shown);
    EXPECT_EQ(shown, 1) << text;
    EXPECT_NE(text.find("  2001:db8:1:2::/64  "), std::string::npos) << text;
    o.address_texts = varnmap::throttle_counted_texts(o.address, 0);
    varnmap::throttle_show(slots, context, o, &shown);
    EXPECT_EQ(shown, 0) << "without the prefix length, the address alone";
}

// The side file passes the map file's checks: one that is not the table's
// own is never used, and a listing shows the digest.
TEST_F(ThrottlePrefixTest, SideFileThatIsNotTheTablesOwnIsNotUsed) {
    std::string keys = tmp.dir + "/.throttle." + std::to_string(context) + ".keys";
    std::string elsewhere = tmp.dir + "/elsewhere";
    ASSERT_TRUE(support::write_file(elsewhere, std::string(_throttle_keys_bytes, '\0')));
    ASSERT_EQ(link(elsewhere.c_str(), keys.c_str()), 0);
    const std::string v6 = "2001:db8:85a3::8a2e:370:7334";
    EXPECT_EQ(connect(vnthrottle, v6), 0);
    EXPECT_EQ(connect(vnthrottle, v6), -1) << "the table works without its side file";
    EXPECT_EQ(support::read_file(elsewhere), std::string(_throttle_keys_bytes, '\0'));
    std::vector<throttle_key_text_t> owners;
    varnmap::throttle_read_owners(tmp.dir + "/", context, &owners);
    EXPECT_TRUE(owners.empty());
}

// The command: explain says which prefix counted, and show lists the slot
// by its prefix and finds it by any address inside it.
TEST_F(ThrottlePrefixTest, CommandExplainsAndShowsThePrefixThatCounted) {
    std::string tailor = tmp.dir + "/tailor";
    ASSERT_TRUE(support::write_file(tailor, "VARN_TMP=" + tmp.dir + "/\n"));
    std::string c = std::to_string(context);
    support::Outcome r = support::run_varnmap(
        {"--tailor", tailor, "explain", "vnthrottle", "2001:db8:1:2::5;V=64;C=" + c});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\ncounted as: 2001:db8:1:2::/64 (the prefix of 2001:db8:1:2::5, IPv6 "
                         "prefix length 64)\n"),
              std::string::npos)
        << r.out;
    r = support::run_varnmap({"--tailor", tailor, "explain", "vnthrottle", "10.0.0.1;V=64;C=" + c});
    EXPECT_EQ(r.out.find("counted as"), std::string::npos) << r.out;
    r = support::run_varnmap({"--tailor", tailor, "throttle", "show", "--context", c, "--address",
                              "2001:db8:1:2:ffff::1", "--prefix6", "64"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  2001:db8:1:2::/64  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 shown, 2 slots in use"), std::string::npos) << r.out;
    r = support::run_varnmap(
        {"--tailor", tailor, "throttle", "show", "--context", c, "--address", "2001:db8:1:2::5"});
    EXPECT_EQ(r.status, 1) << "the address alone, without the prefix length: " << r.out;
    // clear finds the client's slot as show does: by any address inside
    // the prefix, with its length.
    r = support::run_varnmap(
        {"--tailor", tailor, "throttle", "clear", "--context", c, "2001:db8:1:2::5"});
    EXPECT_EQ(r.status, 1) << "the address alone, without the prefix length: " << r.out;
    r = support::run_varnmap({"--tailor", tailor, "throttle", "clear", "--context", c,
                              "2001:db8:1:2:ffff::1", "--prefix6", "64"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cleared 2001:db8:1:2:ffff::1 from slot "), std::string::npos) << r.out;
    r = support::run_varnmap({"--tailor", tailor, "throttle", "show", "--context", c, "--address",
                              "2001:db8:1:2:ffff::1", "--prefix6", "64"});
    EXPECT_EQ(r.status, 1) << "cleared: " << r.out;
}

// explain's lines of the slot name its owner as `throttle show` does: an
// IPv6 client counted by prefix, or a long address counted alone, owns a
// slot whose key is a digest, and the line shows the prefix or address, in
// the real call (the side file) and in a dry run (the text it counted).
TEST_F(ThrottlePrefixTest, ExplainSlotLinesShowTheOwnerNotItsDigest) {
    std::string tailor = tmp.dir + "/tailor";
    ASSERT_TRUE(support::write_file(tailor, "VARN_TMP=" + tmp.dir + "/\n"));
    std::string c = std::to_string(context);
    struct row_t {
        const char *label, *argument, *owner;
        bool dry_run;
    };
    const row_t rows[] = {
        {"counted by its /64", "2001:db8:1:2::5;V=64;C=", "2001:db8:1:2::/64", false},
        {"the /64 again, a dry run", "2001:db8:1:2::7;V=64;C=", "2001:db8:1:2::/64", true},
        {"a long address alone", "2001:db8:85a3::8a2e:370:7334;C=", "2001:db8:85a3::8a2e:370:7334",
         false},
        {"the long address, a dry run",
         "2001:db8:85a3::8a2e:370:7334;C=", "2001:db8:85a3::8a2e:370:7334", true},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<std::string> args = {"--tailor", tailor, "explain"};
        if (r.dry_run)
            args.push_back("--dry-run");
        args.insert(args.end(), {"vnthrottle", r.argument + c});
        support::Outcome o = support::run_varnmap(args);
        EXPECT_EQ(o.status, 0) << o.err;
        size_t after = o.out.find(" after: ");
        ASSERT_NE(after, std::string::npos) << o.out;
        EXPECT_EQ(o.out.compare(after + 8, strlen(r.owner) + 2, std::string(r.owner) + ", "), 0)
            << "wanted the owner " << r.owner << " in: " << o.out;
        EXPECT_EQ(o.out.find('#'), std::string::npos) << "no digest in: " << o.out;
    }
}

} // namespace
