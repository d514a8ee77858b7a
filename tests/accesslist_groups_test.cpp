// The index's table: its groups of tags read together (the SSE2 path and
// the word-at-a-time path against a byte loop), slots that hold the text
// address and length (and entries too long for a slot, read through their
// records), keys of both kinds that never stop each other's probes, and
// the places a table holds per entry.
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "accesslist_helpers.h"

using namespace accesslist_test;

namespace {

// Bit i set where byte i of the group is `t`, and in `free` where it is 0
// (a used place's tag has its high bit set).
uint32_t group_by_bytes(const uint8_t *group, uint8_t t, uint32_t *free) {
    uint32_t match = 0, empty = 0;
    for (int i = 0; i < 16; i++) {
        match |= (group[i] == t ? 1u : 0u) << i;
        empty |= (group[i] == 0 ? 1u : 0u) << i;
    }
    *free = empty;
    return match;
}

// List texts stay alive for the life of the process, as mapped files do.
const std::string &kept(std::string text) {
    static auto *texts = new std::vector<std::string *>;
    texts->push_back(new std::string(std::move(text)));
    return *texts->back();
}

} // namespace

// Groups with the sought tag at each place, beside free places, beside tags
// that differ from it in one bit (the kind bit among them) and beside 0x80
// and 0xff: both paths answer as the byte loop.
TEST(AccesslistGroups, BothGroupPathsAnswerAsAByteLoop) {
    std::mt19937 rng(23);
    alignas(16) uint8_t group[16];
    int cases = 0;
    for (uint8_t t : {uint8_t{0x80}, uint8_t{0x81}, uint8_t{0xfe}, uint8_t{0xff}, uint8_t{0xc5}}) {
        for (int round = 0; round < 2000; round++) {
            for (int i = 0; i < 16; i++) {
                uint32_t r = rng();
                switch (r % 5) {
                case 0:
                    group[i] = 0;
                    break;
                case 1:
                    group[i] = t;
                    break;
                case 2:
                    group[i] = static_cast<uint8_t>(t ^ (1u << (r >> 8) % 7));
                    break;
                case 3:
                    group[i] = (r >> 8) % 2 != 0 ? 0x80 : 0xff;
                    break;
                default:
                    group[i] = static_cast<uint8_t>(r >> 8 | 0x80);
                    break;
                }
            }
            SCOPED_TRACE("tag " + std::to_string(t) + ", round " + std::to_string(round));
            uint32_t want_free, words_free, got_free;
            uint32_t want = group_by_bytes(group, t, &want_free);
            ASSERT_EQ(_accesslist_group_words(group, t, &words_free), want);
            ASSERT_EQ(words_free, want_free);
            ASSERT_EQ(_accesslist_group_match(group, t, &got_free), want);
            ASSERT_EQ(got_free, want_free);
            cases++;
        }
    }
    EXPECT_EQ(cases, 10000);
}

// An entry of 65,535 bytes or more does not fit a slot's length: its slot
// holds its number, and the lookup reads its record.  Both kinds of
// lookup, hits and misses that differ in the last byte or in length, and
// variants of each length.
TEST(AccesslistGroups, EntryTooLongForASlotIsFoundThroughItsRecord) {
    accesslist_t *list = new_test_list();
    std::vector<std::string> entries;
    for (size_t n : {size_t{65534}, size_t{65535}, size_t{70000}}) {
        std::string e(n, 'a');
        e[n - 2] = 'M';
        entries.push_back(e);
        e[0] = 'A'; // a case variant: an exact key of its own
        entries.push_back(e);
    }
    entries.push_back("short");
    for (const std::string &e : entries) {
        const std::string &text = kept(e);
        ASSERT_EQ(_accesslist_store(list, text.data(), static_cast<int>(text.size())), 0);
    }
    ASSERT_EQ(_accesslist_count(list), entries.size());
    for (const std::string &e : entries) {
        SCOPED_TRACE(std::to_string(e.size()) + " bytes, starting " + e.substr(0, 1));
        int n = static_cast<int>(e.size());
        EXPECT_EQ(_accesslist_match_index(list, e.data(), n, 1), 1);
        EXPECT_EQ(_accesslist_match_index(list, e.data(), n, 0), 1);
        std::string other = e;
        other.back() = 'b';
        EXPECT_EQ(_accesslist_match_index(list, other.data(), n, 1), 0);
        EXPECT_EQ(_accesslist_match_index(list, e.data(), n - 1, 1), 0);
        std::string upper = e;
        upper.back() = 'A';
        EXPECT_EQ(_accesslist_match_index(list, upper.data(), n, 0), e.size() > 5 ? 1 : 0);
        EXPECT_EQ(_accesslist_match_index(list, upper.data(), n, 1), 0);
    }
}

// The places of a table against its entries: at most 70% full (a miss
// mostly ends in its home group), and at most 1.79 places per entry and a
// group more once it has grown, for lists of every size up to 300,000;
// no key lies far from its home.
TEST(AccesslistGroups, TableHoldsAtMostOnePointEightPlacesPerEntry) {
    std::string text;
    int stored = 0;
    for (int n : {1, 15, 16, 100, 1000, 4097, 65536, 300000}) {
        for (; stored < n; stored++)
            text += "e" + std::to_string(static_cast<long>(stored) * 7919) + "@example.org\n";
        accesslist_t *list = new_test_list();
        const std::string &t = kept(text);
        _accesslist_scan(list, t.data(), static_cast<int>(t.size()), 0);
        SCOPED_TRACE(std::to_string(n) + " entries");
        const accesslist_index_t *idx = list->index;
        ASSERT_NE(idx, nullptr);
        ASSERT_EQ(idx->count, static_cast<uint32_t>(n));
        EXPECT_EQ(idx->cap % 16, 0u);
        EXPECT_LE(static_cast<uint64_t>(idx->count) * 10, static_cast<uint64_t>(idx->cap) * 7);
        EXPECT_LE(idx->cap, 1.79 * n + 32) << "places of the table";
        EXPECT_LE(idx->longest, 16u) << "groups from its home";
        EXPECT_EQ(idx->rekeys, 0u);
        EXPECT_EQ(_accesslist_table_bytes(idx), 9u * idx->cap);
    }
}
