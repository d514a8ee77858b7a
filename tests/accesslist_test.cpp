// The list store: hash, registry, storing, matching, dumping and their trace
// lines.  Each test runs in a process of its own (the registry is
// process-wide).
#include "accesslist_helpers.h"

using namespace accesslist_test;

namespace {

TEST(AccesslistHash, WorkedValues) {
    struct Case {
        // The length travels with the bytes, so the hash never has to look for a terminator.
        // "\xE9" is one byte that is negative where plain char is signed, so its bucket depends on
        // how the byte is widened.
        std::string text;
        int bucket;
    } cases[] = {
        {"x", 120},        {"abc", 87},          {"ABC", 87},  {"192.168", 52},
        {"192.168.1", 52}, {"192.168.1.5", 129}, {"\xE9", 11}, {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("hash of \"" + c.text + "\"");
        EXPECT_EQ(_accesslist_hash(c.text.data(), static_cast<int>(c.text.size())), c.bucket);
    }
    EXPECT_EQ(_accesslist_hash("abc", -1), 0) << "a negative length hashes as empty";
}

// A store answers 0 when the entry was added and 1 when it was refused, the opposite sense to
// _accesslist_match, where 1 is a hit.
TEST(AccesslistStore, DuplicatesRefusedAndCaseVariantsShareOneBucket) {
    accesslist_t *list = new_test_list();
    EXPECT_EQ(_accesslist_store(list, "abc", 3), 0);
    EXPECT_EQ(_accesslist_store(list, "abc", 3), 1) << "an exact duplicate is refused";
    EXPECT_EQ(_accesslist_store(list, "ABC", 3), 0) << "a case variant is an entry of its own";
    EXPECT_EQ(_accesslist_store(list, "abcd", 3), 1) << "only len bytes count";
    // Both spellings hash to 87, and the chain keeps the order of storing, so "abc" comes before
    // "ABC".
    EXPECT_EQ(bucket_of(list, 87), (std::vector<std::string>{"abc", "ABC"}));
    // Counting over the whole list shows that neither refused call left an entry in some other
    // bucket.
    EXPECT_EQ(entries_of(list).size(), 2u);
    EXPECT_EQ(_accesslist_store(nullptr, "abc", 3), 1) << "a null list stores nothing";
    EXPECT_EQ(_accesslist_store(list, "abc", -1), 1) << "a negative length stores nothing";
    EXPECT_EQ(_accesslist_store(list, nullptr, 3), 1) << "no bytes to store, none hashed";
}

TEST(AccesslistMatch, TableOfCases) {
    accesslist_t *list = new_test_list();
    // A refused store ends the test here, because the cases that expect 0 would also pass on a
    // list without entries.
    for (const char *e : {"abc", "192.168", "10.1"})
        ASSERT_EQ(_accesslist_store(list, e, static_cast<int>(strlen(e))), 0);
    struct Case {
        const char *label;
        const char *str;
        int len, partial, casesensitive, want;
    } cases[] = {
        {"exact", "abc", 3, 0, 1, 1},
        {"other case, case ignored", "ABC", 3, 0, 0, 1},
        {"other case, case counts", "ABC", 3, 0, 1, 0},
        {"partial rule sees the bucket of all 11 bytes only", "192.168.1.5", 11, 1, 1, 0},
        {"prefix of 9 bytes: entry of 7 then a dot", "192.168.1.5", 9, 1, 1, 1},
        {"prefix of 9 bytes without the partial rule", "192.168.1.5", 9, 0, 1, 0},
        {"a shorter entry needs a dot right after it", "10.12", 5, 1, 1, 0},
        {"longer input without partial", "abcd", 4, 0, 1, 0},
        {"empty bucket", "x", 1, 1, 1, 0},
    };
    // With len 11 the input hashes to bucket 129, but the entry 192.168 sits in 52, so the answer
    // is 0 although the entry is a dotted prefix. With len 9 the input is 192.168.1, which hashes
    // to 52 too; the 7 bytes of the entry agree and a dot follows, so the partial rule gives 1.
    // One call therefore does not try the shorter prefixes: a caller has to shorten len and ask
    // again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(_accesslist_match(list, c.str, c.len, c.partial, c.casesensitive), c.want);
    }
    EXPECT_EQ(_accesslist_match(nullptr, "abc", 3, 0, 1), 0);
}

TEST(AccesslistRegistry, LookupNeedsTheExactName) {
    TempDir dir;
    std::string old = dir.path() + "/list.old";
    accesslist_t *made = _accesslist_new(old.data(), static_cast<int>(old.size()), 0);
    ASSERT_NE(made, nullptr) << "a missing file still gives a list";
    EXPECT_TRUE(entries_of(made).empty());
    // The two unknown names are a prefix of the registered one and an extension of it. A
    // comparison over the shorter of the two lengths would wrongly find the list for both.
    struct Case {
        std::string name;
        accesslist_t *want;
    } cases[] = {
        {old, made},
        {dir.path() + "/list", nullptr},
        {old + ".bak", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_accesslist_get(c.name.data(), static_cast<int>(c.name.size())), c.want);
    }
}

TEST(AccesslistRegistry, NewestListShadowsOlderOnesOfTheSameName) {
    TempDir dir;
    std::string name = dir.write("l.txt", "one\n");
    accesslist_t *first = _accesslist_new(name.data(), static_cast<int>(name.size()), 0);
    // The same path now holds other contents, so the entries show which of the two loads a list
    // came from.
    dir.write("l.txt", "two\n");
    accesslist_t *second = _accesslist_new(name.data(), static_cast<int>(name.size()), 0);
    ASSERT_NE(first, second);
    EXPECT_EQ(_accesslist_get(name.data(), static_cast<int>(name.size())), second);
    // The older list keeps the entries it was loaded with: neither the rewritten file nor the
    // second load touches it, so a pointer taken earlier still answers as before.
    EXPECT_EQ(entries_of(first), (std::vector<std::string>{"one"}));
    EXPECT_EQ(entries_of(second), (std::vector<std::string>{"two"}));
}

TEST(AccesslistRegistry, NameOver247BytesRefusedNotCut) {
    TempDir dir;
    // Two real files: a name of 247 bytes and the same name with one more
    // byte.  Cutting the longer name would load the shorter file.
    std::string base = dir.path() + "/";
    // The padding fills the path up to exactly 247 bytes, whatever the length of the temporary
    // directory: a base of 20 bytes gets 227 times 'n'. The base itself must be shorter than 247,
    // as the subtraction is unsigned.
    std::string name247 = base + std::string(247 - base.size(), 'n');
    std::string name248 = name247 + "z";
    ASSERT_EQ(name247.size(), 247u);
    // TempDir::write takes a name relative to its directory, so the base is cut off again.
    dir.write(name247.substr(base.size()), "abc\n");
    dir.write(name248.substr(base.size()), "abc\n");

    accesslist_t *fits = _accesslist_new(name247.data(), 247, 0);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(entries_of(fits), (std::vector<std::string>{"abc"}));
    EXPECT_EQ(_accesslist_get(name247.data(), 247), fits);

    EXPECT_EQ(_accesslist_new(name248.data(), 248, 0), nullptr);
    // A refused name is not registered either, so a later lookup cannot come upon a half-made
    // list.
    EXPECT_EQ(_accesslist_get(name248.data(), 248), nullptr);
    EXPECT_EQ(_accesslist_new(name248.data(), -1, 0), nullptr);
}

TEST(AccesslistDump, EmptyListPrintsTheBucketHeadersOnly) {
    Stdout out;
    out.start();
    _accesslist_dump(new_test_list());
    EXPECT_EQ(out.stop(), empty_dump());
    out.start();
    _accesslist_dump(nullptr);
    EXPECT_EQ(out.stop(), "") << "a null list prints nothing";
}

// Entries stored as abc, x, ABC come out grouped by bucket, and in the order of storing within one
// bucket.
TEST(AccesslistDump, EntriesFollowTheirBucketHeaderInChainOrder) {
    accesslist_t *list = new_test_list();
    for (const char *e : {"abc", "x", "ABC"})
        _accesslist_store(list, e, static_cast<int>(strlen(e)));
    std::string want = empty_dump();
    // Replacing zero characters inserts the text. Just before the header of bucket 88 is the end
    // of bucket 87, where abc and ABC belong; in the same way x, of bucket 120, goes before header
    // 121. The second position is searched after the first insertion, so the shift does no harm.
    want.replace(want.find("Bucket 88 "), 0, "  abc\n  ABC\n");
    want.replace(want.find("Bucket 121 "), 0, "  x\n");
    Stdout out;
    out.start();
    _accesslist_dump(list);
    EXPECT_EQ(out.stop(), want);
}

// Level 1 prints the steps of a lookup, and level 2 adds a line for each entry stored. Level -1
// prints the same as level 1, so the level is not simply compared as "at least 1".
TEST(AccesslistTrace, LinesAtEachLevel) {
    struct Case {
        int level;
        std::string want;
    } cases[] = {
        {0, ""},
        {1, "accesslist: looking for ABC (3 char) - partial = 0\n"
            "accesslist: comparing input=ABC (3 char) with element abc (3 char)\n"
            "accesslist: comparing input=ABC (3 char) with element ABC (3 char)\n"
            "accesslist: match found!\n"},
        {-1, "accesslist: looking for ABC (3 char) - partial = 0\n"
             "accesslist: comparing input=ABC (3 char) with element abc (3 char)\n"
             "accesslist: comparing input=ABC (3 char) with element ABC (3 char)\n"
             "accesslist: match found!\n"},
        {2, "accesslist: storing abc\n"
            "accesslist: storing ABC\n"
            "accesslist: looking for ABC (3 char) - partial = 0\n"
            "accesslist: comparing input=ABC (3 char) with element abc (3 char)\n"
            "accesslist: comparing input=ABC (3 char) with element ABC (3 char)\n"
            "accesslist: match found!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        _accesslist_debug = c.level;
        Stdout out;
        out.start();
        // The list is made and filled while output is captured, because the storing lines belong
        // to what is compared. The repeated "abc" is refused and leaves no storing line, even at
        // level 2.
        accesslist_t *list = new_test_list();
        _accesslist_store(list, "abc", 3);
        _accesslist_store(list, "abc", 3);
        _accesslist_store(list, "ABC", 3);
        // With case counting, the walk meets abc first, rejects it and goes on to ABC, which
        // explains the two comparing lines before the match.
        EXPECT_EQ(_accesslist_match(list, "ABC", 3, 0, 1), 1);
        EXPECT_EQ(out.stop(), c.want);
    }
}

TEST(AccesslistTrace, MissPrintsTheLookingForLineEvenWithoutAList) {
    _accesslist_debug = 1;
    Stdout out;
    out.start();
    EXPECT_EQ(_accesslist_match(nullptr, "10.1.2.3", 6, 1, 1), 0);
    EXPECT_EQ(out.stop(), "accesslist: looking for 10.1.2.3 (6 char) - partial = 1\n")
        << "the whole string shows, also when len covers a prefix";
}

TEST(AccesslistStore, EntriesLongerThan255BytesComparedAndPrintedWhole) {
    // Not NUL-terminated after the entry, as in a mapped file.
    std::string text = std::string(299, 'a') + "Zjunk";
    accesslist_t *list = new_test_list();
    ASSERT_EQ(_accesslist_store(list, text.data(), 300), 0);
    // Differs from the entry in case alone, at all 300 bytes, so it must match when case is
    // ignored and miss when it counts.
    std::string same = std::string(299, 'A') + "z";
    std::string differs_late = std::string(299, 'a') + "y";
    EXPECT_EQ(_accesslist_match(list, same.c_str(), 300, 0, 0), 1);
    EXPECT_EQ(_accesslist_match(list, same.c_str(), 300, 0, 1), 0);
    EXPECT_EQ(_accesslist_match(list, differs_late.c_str(), 300, 0, 0), 0)
        << "byte 300 of the entry must take part in the comparison";

    // Switched on after the silent checks, so the captured text holds one lookup and one dump.
    _accesslist_debug = 1;
    Stdout out;
    out.start();
    _accesslist_match(list, same.c_str(), 300, 0, 0);
    _accesslist_dump(list);
    std::vector<std::string> lines = lines_of(out.stop());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "accesslist: comparing input=" + same + " (300 char) with element " +
                            text.substr(0, 300) + " (300 char)");
    // Searched for among all lines, as the bucket of this entry is not pinned by any test. The two
    // blanks are the indent that the dump gives its entries.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  " + text.substr(0, 300)), lines.end());
}

} // namespace
