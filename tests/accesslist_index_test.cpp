// The index beside the chains: its answers against the chain walk for random
// lists and inputs under random seeds, its work on feeds crafted to collide,
// its memory per entry, the registry found by name without
// a lock while other threads create lists, one load per list, and callouts
// that allocate nothing for short arguments.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "accesslist_helpers.h"
#include "varn_stand_in.h"

using namespace accesslist_test;

// The replacements below pair malloc with free themselves; GCC cannot see
// that they replace the global operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts the C++ heap allocations of the calling thread while it is armed,
// so that a test can see whether a callout allocated.
namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
} // namespace

void *operator new(size_t size) {
    if (counting)
        allocations++;
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void *operator new[](size_t size) {
    return operator new(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    if (counting)
        allocations++;
    return malloc(size == 0 ? 1 : size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void *p) noexcept {
    free(p);
}
void operator delete[](void *p) noexcept {
    free(p);
}
void operator delete(void *p, size_t) noexcept {
    free(p);
}
void operator delete[](void *p, size_t) noexcept {
    free(p);
}

namespace {

// List texts stay alive for the life of the process, as mapped files do.
const std::string &keep(std::string text) {
    static auto *texts = new std::vector<std::string *>;
    texts->push_back(new std::string(std::move(text)));
    return *texts->back();
}

accesslist_t *scan_list(const std::string &text, int is_ip) {
    accesslist_t *list = new_test_list();
    const std::string &kept = keep(text);
    _accesslist_scan(list, kept.data(), static_cast<int>(kept.size()), is_ip);
    return list;
}

// Random list lines and inputs, drawn from the bytes that matter to the
// rules: digits, '.', '/', case variants, blanks, a byte above 0x7f.
class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}
    int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    std::string word(int max_len) {
        static const char bytes[] = "0123456789....//aAbBzZ@` \xE9";
        std::string s;
        for (int n = below(max_len + 1); n > 0; n--)
            s += bytes[below(static_cast<int>(sizeof(bytes) - 1))];
        return s;
    }
    std::string address() {
        std::string s = std::to_string(below(3) + 10);
        for (int parts = below(4); parts > 0; parts--)
            s += "." + std::to_string(below(6));
        return s;
    }
    std::string line() {
        switch (below(8)) {
        case 0:
            return word(12);
        case 1: // a subnet, sometimes unaligned or refused
            return address() + "/" + std::to_string(below(14) + 20);
        case 2: // an entry of 255 bytes
            return std::string(254, "1.a"[below(3)]) + std::to_string(below(10));
        case 3:
            return address() + (below(2) != 0 ? " comment" : ".");
        default:
            return address();
        }
    }
    // An input derived from an entry: itself, a case variant, longer by a
    // part or a '.', cut short, with a '.' in front, or with bit 5 of one
    // byte flipped ('1' and 0x11, '@' and '`': equal to ASCII case folding
    // done by setting that bit, distinct to the callouts).
    std::string variant(const std::string &e) {
        std::string s = e;
        switch (below(8)) {
        case 0:
            for (char &c : s)
                if (below(2) != 0)
                    c = static_cast<char>(c >= 'a' && c <= 'z'   ? c - 32
                                          : c >= 'A' && c <= 'Z' ? c + 32
                                                                 : c);
            return s;
        case 1:
            return s + "." + std::to_string(below(300));
        case 2:
            return s + ".";
        case 3:
            return s.substr(0, static_cast<size_t>(below(static_cast<int>(s.size()) + 1)));
        case 4:
            return "." + s;
        case 5:
            return s + ".." + word(3);
        case 6:
            if (!s.empty())
                s[static_cast<size_t>(below(static_cast<int>(s.size())))] ^= 0x20;
            return s;
        default:
            return s;
        }
    }

  private:
    std::mt19937 rng_;
};

std::string random_text(Generator &g, std::vector<std::string> *lines) {
    std::string text;
    for (int n = g.below(40) + 1; n > 0; n--) {
        // Now and then a line again, or a variant of one (case variants of
        // an entry are entries of their own).
        std::string l = g.line();
        if (!lines->empty() && g.below(4) == 0) {
            l = (*lines)[static_cast<size_t>(g.below(static_cast<int>(lines->size())))];
            if (g.below(2) == 0)
                l = g.variant(l);
        }
        lines->push_back(l);
        // LF, CR LF, a lone CR, or a NUL, which ends the item (or the text).
        int e = g.below(10);
        text += l + (e < 6 ? "\n" : e < 8 ? "\r\n" : e < 9 ? "\r" : std::string(1, '\0'));
    }
    return text;
}

// A fresh seed of the index tags for each list a differential test builds,
// so that the runs cover many seeds; the label shows it.
uint64_t random_seed() {
    std::random_device rd;
    return static_cast<uint64_t>(rd()) << 32 | rd();
}

std::string inputs_label(uint32_t seed, const std::string &input) {
    std::string shown;
    for (char c : input)
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return "seed " + std::to_string(seed) + ", index seed " + std::to_string(_accesslist_seed()) +
           ", input \"" + shown + "\"";
}

// The callouts' attempts answered by the index and by the chain walk agree
// for random lists loaded both ways and random inputs, each list under a
// fresh seed of the index tags.  Seeded generators, and bounded
// by its count of lists.
TEST(AccesslistIndex, CalloutAttemptsAgreeWithTheChainWalk) {
    int hits = 0, asked = 0;
    for (uint32_t seed = 1; seed <= 300; seed++) {
        Generator g(seed);
        _accesslist_set_seed(random_seed());
        std::vector<std::string> lines;
        std::string text = random_text(g, &lines);
        accesslist_t *plain = scan_list(text, 0);
        accesslist_t *address = scan_list(text, 1);
        std::vector<std::string> inputs;
        for (const std::string &l : lines)
            for (int k = 0; k < 4; k++)
                inputs.push_back(g.variant(l.substr(0, l.find(' '))));
        for (int k = 0; k < 40; k++)
            inputs.push_back(g.word(10));
        inputs.push_back("");
        for (std::string input : inputs) {
            input = input.substr(0, input.find('\0'));
            SCOPED_TRACE(inputs_label(seed, input));
            std::string lowered = input;
            for (char &c : lowered)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            ASSERT_EQ(_accesslist_find(plain, input.c_str(), _accesslist_exact, false),
                      _accesslist_find(plain, input.c_str(), _accesslist_exact, true));
            ASSERT_EQ(_accesslist_find(plain, lowered.c_str(), _accesslist_caseless, false),
                      _accesslist_find(plain, lowered.c_str(), _accesslist_caseless, true));
            for (accesslist_t *list : {address, plain}) {
                bool hit = _accesslist_find(list, input.c_str(), _accesslist_address_kind, false);
                ASSERT_EQ(hit,
                          _accesslist_find(list, input.c_str(), _accesslist_address_kind, true));
                hits += hit;
                asked++;
            }
        }
    }
    // The inputs must reach both answers often, or the comparison proves little.
    EXPECT_GT(hits, asked / 10) << hits << " hits of " << asked;
    EXPECT_LT(hits, asked - asked / 10) << hits << " hits of " << asked;
}

// _accesslist_match answers as the chain walk for every flag and every
// length, the partial rule's bucket accident included, also for entries
// stored directly with NUL bytes, empty entries and 255 bytes.
TEST(AccesslistIndex, MatchAgreesWithTheChainWalkForEveryFlagAndLength) {
    int shorter = 0; // matches of a shorter entry under the partial rule
    for (uint32_t seed = 1; seed <= 200; seed++) {
        Generator g(seed);
        _accesslist_set_seed(random_seed());
        accesslist_t *list = new_test_list();
        std::vector<std::string> entries;
        for (int n = g.below(30) + 1; n > 0; n--) {
            std::string e =
                g.below(5) == 0 ? g.word(6) + std::string(1, '\0') + g.word(4) : g.line();
            entries.push_back(keep(e));
            const std::string &kept = keep(e);
            _accesslist_store(list, kept.data(), static_cast<int>(kept.size()));
        }
        if (g.below(4) == 0)
            _accesslist_store(list, "", 0);
        std::vector<std::string> inputs;
        for (const std::string &e : entries)
            inputs.push_back(g.variant(e));
        for (int k = 0; k < 20; k++)
            inputs.push_back(g.word(14));
        for (const std::string &input : inputs) {
            SCOPED_TRACE(inputs_label(seed, input));
            for (int len = 0; len <= static_cast<int>(input.size()); len++)
                for (int partial : {0, 1})
                    for (int cs : {0, 1}) {
                        int chain = _accesslist_match_chain(list, input.c_str(), len, partial, cs);
                        ASSERT_EQ(_accesslist_match(list, input.c_str(), len, partial, cs), chain)
                            << "len " << len << " partial " << partial << " cs " << cs;
                        shorter += chain == 1 &&
                                   _accesslist_match_index(list, input.c_str(), len, cs) == 0;
                    }
        }
    }
    EXPECT_GT(shorter, 0) << "no input met the partial rule's shorter entry";
}

// The three callouts answer alike with tracing off (the index) and on (the
// chains), through files, the host and the registry.
TEST(AccesslistIndex, CalloutsAnswerAlikeTracedAndUntraced) {
    TempDir dir;
    for (uint32_t seed = 1; seed <= 25; seed++) {
        Generator g(seed);
        std::vector<std::string> lines;
        std::string text = random_text(g, &lines);
        std::string plain = dir.write("plain" + std::to_string(seed), text);
        std::string address = dir.write("address" + std::to_string(seed), text);
        for (int k = 0; k < 60; k++) {
            std::string input = k < static_cast<int>(lines.size())
                                    ? g.variant(lines[static_cast<size_t>(k)])
                                    : g.address() + (g.below(2) != 0 ? ".7" : "");
            input = input.substr(0, input.find_first_of(std::string(" |\0", 3)));
            if (input.empty() || input[0] == '.' || input[0] == '/')
                input = "0" + input;
            SCOPED_TRACE(inputs_label(seed, input));
            struct Routine {
                varn_callout_fn fn;
                const std::string &file;
            } routines[] = {{vnmap_is_in_list, plain},
                            {vnmap_is_in_cilist, plain},
                            {vnmap_is_in_list_of_ip, address}};
            for (const Routine &r : routines) {
                std::string arg = input + "|" + r.file + "|HIT";
                _accesslist_debug = 0;
                Answer untraced = call(r.fn, arg);
                _accesslist_debug = 1;
                Stdout out;
                out.start();
                Answer traced = call(r.fn, arg);
                out.stop();
                _accesslist_debug = 0;
                ASSERT_EQ(untraced.rc, traced.rc);
                ASSERT_EQ(untraced.res, traced.res);
            }
        }
    }
}

std::string numbered_addresses(int n, int from) {
    std::string text;
    for (int i = from; i < from + n; i++)
        text += "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
                "." + std::to_string(i & 255) + "\n";
    return text;
}

TEST(AccesslistIndex, AtMost40BytesPerEntryBesideTheText) {
    struct Case {
        const char *label;
        std::function<accesslist_t *()> make;
        uint32_t entries;
    } cases[] = {
        {"100,000 lines", [] { return scan_list(numbered_addresses(100000, 0), 1); }, 100000},
        {"1,000 /24 subnets",
         [] {
             std::string text;
             for (int i = 0; i < 1000; i++)
                 text +=
                     "172." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".0/24\n";
             return scan_list(text, 1);
         },
         256000},
        {"100,000 stores one by one",
         [] {
             accesslist_t *list = new_test_list();
             const std::string &text = keep(numbered_addresses(100000, 0));
             for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
                  at = end + 1)
                 _accesslist_store(list, text.data() + at, static_cast<int>(end - at));
             return list;
         },
         100000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        accesslist_t *list = c.make();
        ASSERT_EQ(_accesslist_count(list), c.entries);
        double per_entry = static_cast<double>(_accesslist_footprint(list)) / c.entries;
        EXPECT_LE(per_entry, 40.0) << "bytes per entry for records and index";
    }
}

TEST(AccesslistRegistry, HundredsOfListsEachFoundByItsNameNewestFirst) {
    TempDir dir;
    std::vector<std::string> names;
    std::vector<accesslist_t *> lists;
    for (int i = 0; i < 300; i++) {
        names.push_back(dir.path() + "/list" + std::to_string(i));
        lists.push_back(
            _accesslist_new(names.back().data(), static_cast<int>(names.back().size()), 0));
    }
    accesslist_t *again = _accesslist_new(names[7].data(), static_cast<int>(names[7].size()), 0);
    for (int i = 0; i < 300; i++) {
        SCOPED_TRACE(names[static_cast<size_t>(i)]);
        const std::string &n = names[static_cast<size_t>(i)];
        EXPECT_EQ(_accesslist_get(n.data(), static_cast<int>(n.size())),
                  i == 7 ? again : lists[static_cast<size_t>(i)]);
    }
    std::string with_nul = names[3] + std::string("\0junk", 5);
    EXPECT_EQ(_accesslist_get(with_nul.data(), static_cast<int>(with_nul.size())), lists[3])
        << "a name is its bytes up to a NUL, the file the loader opens";
}

std::vector<std::string> load_lines() {
    std::vector<std::string> out;
    for (const varnhost::Line &l : varnhost::recorded())
        if (l.log == varnhost::Log::event && l.level == 6)
            out.push_back(l.text);
    return out;
}

// Threads released together at the first use of a large list: one of them
// loads it, the others wait for that load, so there is one load line.
TEST(AccesslistRegistry, ThreadsAtTheFirstUseOfAListShareOneLoad) {
    TempDir dir;
    std::string text = numbered_addresses(120000, 0);
    std::string path = dir.write("big", text);
    varnhost::record(true);
    varnhost::clear_recorded();
    const int threads = 8;
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, threads);
    std::vector<int> answers(threads, 0);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) {
        pool.emplace_back([&, i] {
            pthread_barrier_wait(&barrier);
            answers[static_cast<size_t>(i)] =
                call(vnmap_is_in_list_of_ip, "10.1.0." + std::to_string(i) + "|" + path + "|B").rc;
        });
    }
    for (std::thread &t : pool)
        t.join();
    pthread_barrier_destroy(&barrier);
    for (int rc : answers)
        EXPECT_EQ(rc, -1);
    std::vector<std::string> lines = load_lines();
    ASSERT_EQ(lines.size(), 1u) << "one load for all threads";
    std::string head = "accesslist: loaded list " + path + ": 120000 entries from " +
                       std::to_string(text.size()) + " bytes in ";
    EXPECT_EQ(lines[0].substr(0, head.size()), head);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ms");
}

TEST(AccesslistRegistry, LoadsBelow100000EntriesWriteNoLine) {
    TempDir dir;
    std::string path = dir.write("small", numbered_addresses(99999, 0) + numbered_addresses(5, 0));
    varnhost::record(true);
    varnhost::clear_recorded();
    EXPECT_EQ(call(vnmap_is_in_list, "10.0.0.1|" + path + "|B").rc, -1);
    EXPECT_TRUE(load_lines().empty()) << "99,999 entries, the duplicates not counted";
}

TEST(AccesslistCallout, NoHeapAllocationForArgumentsThatFitTheStack) {
    TempDir dir;
    std::string path = dir.write("l", "10.1.2\n");
    std::string arg = "10.1.2.3|" + path + "|HIT";
    std::string long_arg = "10.1.2." + std::string(1500, '9') + "|" + path + "|HIT";
    EXPECT_EQ(call(vnmap_is_in_list_of_ip, arg).rc, -1) << "loads the list";
    char res[VARN_RES_SIZE];
    int res_len = 0;
    struct Case {
        const std::string &arg;
        int rc;
        bool allocates;
    } cases[] = {{arg, -1, false}, {long_arg, -1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.arg.size()) + " bytes");
        int len = static_cast<int>(c.arg.size());
        allocations = 0;
        counting = true;
        int rc = vnmap_is_in_list_of_ip(c.arg.data(), &len, res, &res_len);
        counting = false;
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(allocations > 0, c.allocates) << allocations << " allocations";
    }
}

// Readers answer from loaded lists and poll lists being created while
// writers create them; a list found is complete (TSan checks the ordering).
TEST(AccesslistConcurrency, LookupsWhileOtherThreadsCreateOtherLists) {
    TempDir dir;
    const int readers = 4, writers = 4, per_writer = 40;
    std::vector<std::string> fixed;
    for (int i = 0; i < 4; i++)
        fixed.push_back(dir.write("fixed" + std::to_string(i), numbered_addresses(2000, i * 2000)));
    std::vector<std::string> made;
    for (int i = 0; i < writers * per_writer; i++)
        made.push_back(dir.write("made" + std::to_string(i), "x" + std::to_string(i) + "\n"));
    for (const std::string &f : fixed)
        call(vnmap_is_in_list_of_ip, "10.0.0.1|" + f + "|F"); // loaded before the race

    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, readers + writers);
    std::atomic<int> wrong{0}, incomplete{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; w++) {
        pool.emplace_back([&, w] {
            pthread_barrier_wait(&barrier);
            for (int k = 0; k < per_writer; k++) {
                int i = w * per_writer + k;
                const std::string &name = made[static_cast<size_t>(i)];
                if (k % 2 == 0)
                    _accesslist_new(name.data(), static_cast<int>(name.size()), 0);
                else if (call(vnmap_is_in_list, "x" + std::to_string(i) + "|" + name + "|M").rc !=
                         -1)
                    wrong++;
            }
        });
    }
    for (int r = 0; r < readers; r++) {
        pool.emplace_back([&, r] {
            pthread_barrier_wait(&barrier);
            for (int k = 0; k < 400; k++) {
                int f = (r + k) % 4;
                int n = f * 2000 + k % 2000;
                std::string ip =
                    "10.0." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
                if (call(vnmap_is_in_list_of_ip, ip + "|" + fixed[static_cast<size_t>(f)] + "|F")
                        .rc != -1)
                    wrong++;
                int i = (k * 7 + r) % (writers * per_writer);
                const std::string &name = made[static_cast<size_t>(i)];
                accesslist_t *l = _accesslist_get(name.data(), static_cast<int>(name.size()));
                std::string x = "x" + std::to_string(i);
                if (l != nullptr &&
                    _accesslist_match_index(l, x.c_str(), static_cast<int>(x.size()), 1) != 1)
                    incomplete++;
            }
        });
    }
    for (std::thread &t : pool)
        t.join();
    pthread_barrier_destroy(&barrier);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(incomplete.load(), 0) << "a list was found before it was complete";
}

} // namespace

namespace {

// Regression: the prefix loop started one below the input's length and ran
// while it was not 0, so an empty input started it at -1 and it never ended.
TEST(AccesslistCallout, PrefixLoopEndsOnAnEmptyInput) {
    accesslist_t *list = scan_list("10.1\n", 1);
    for (bool by_chain : {false, true}) {
        SCOPED_TRACE(by_chain ? "chain walk" : "index");
        _accesslist_debug = by_chain ? 1 : 0;
        Stdout out;
        out.start();
        EXPECT_FALSE(_accesslist_find(list, "", _accesslist_address_kind, by_chain));
        EXPECT_EQ(out.stop(), by_chain ? "accesslist: looking for  (0 char) - partial = 1\n" : "")
            << "the whole attempt alone";
    }
    _accesslist_debug = 0;
}

} // namespace

namespace {

struct CancelWork {
    std::vector<std::string> *names;
    std::atomic<int> done{0};
};

void *call_every_list(void *arg) {
    CancelWork *w = static_cast<CancelWork *>(arg);
    for (size_t i = 0; i < w->names->size(); i++) {
        call(vnmap_is_in_list, "x" + std::to_string(i) + "|" + (*w->names)[i] + "|M");
        w->done++;
    }
    return nullptr;
}

// A host may cancel a thread inside a callout, also while it loads a list
// that others wait for.  The thread unwinds (the process must not abort on
// a swallowed unwinding), and every list is loaded and answers afterwards:
// no load is left pending for waiters to wait on for ever.
TEST(AccesslistConcurrency, ThreadCancelledInACalloutLeavesNoLoadPending) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer (GCC 12) fails its own stack check when a cancelled
    // thread unwinds; the plain and ThreadSanitizer builds run this case.
    GTEST_SKIP() << "AddressSanitizer misreads cancelled threads";
#endif
    TempDir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 400; i++)
        names.push_back(dir.write("l" + std::to_string(i), "x" + std::to_string(i) + "\n"));
    _accesslist_debug = 2; // storing and matching lines: cancellation points inside the calls
    CancelWork work;
    work.names = &names;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, call_every_list, &work), 0);
    while (work.done.load() < 3)
        sched_yield();
    pthread_cancel(thread);
    void *ret = nullptr;
    pthread_join(thread, &ret);
    _accesslist_debug = 0;
    EXPECT_EQ(ret, PTHREAD_CANCELED);
    EXPECT_LT(work.done.load(), 400) << "cancelled before the end";
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(call(vnmap_is_in_list, "x" + std::to_string(i) + "|" + names[i] + "|M").rc, -1);
    }
}

} // namespace

namespace {

// The index asks an address's prefixes eight at a time; an input with more
// dotted prefixes than that is asked to its shortest one, as the chains are.
TEST(AccesslistIndex, AddressWithMoreThanEightPrefixesIsAskedToTheShortest) {
    accesslist_t *list = scan_list("1.2\n9.9.9.9.9.9.9.9.9.9\n", 1);
    struct Case {
        const char *input;
        bool want;
    } cases[] = {
        {"1.2.3.4.5.6.7.8.9.10.11.12", true},
        {"1.3.3.4.5.6.7.8.9.10.11.12", false},
        {"9.9.9.9.9.9.9.9.9.9.9.9.9", true},
        {"1.2............", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(_accesslist_find(list, c.input, _accesslist_address_kind, false), c.want);
        EXPECT_EQ(_accesslist_find(list, c.input, _accesslist_address_kind, true), c.want);
    }
}

} // namespace

// What loading a list cost its index.
struct LoadWork {
    uint32_t count;   // entries stored
    uint32_t longest; // farthest displacement in the final table
    uint32_t rekeys;  // fresh seeds the table took
    uint64_t work;    // slots probed and placed in by the stores
};

LoadWork load_work(const std::string &text, uint64_t seed) {
    _accesslist_set_seed(seed);
    accesslist_t *list = scan_list(text, 0);
    const accesslist_index_t *idx = list->index;
    return LoadWork{idx->count, idx->longest, idx->rekeys, idx->work};
}

// 100,000 sender-like entries whose caseless tags under `seed` all land in
// the first 1/128 of any table: the home of a tag is the high half of its
// Fibonacci product scaled to the table.
std::string crafted_senders(uint64_t seed, int n) {
    std::string text;
    char buffer[64];
    for (uint64_t i = 0; n > 0; i++) {
        int len = snprintf(buffer, sizeof(buffer), "m%llx@feed.example", (unsigned long long)i);
        uint32_t tag = _accesslist_index_tag(seed, buffer, static_cast<size_t>(len));
        if (tag * 0x9E3779B1u >= (1u << 25))
            continue;
        text.append(buffer, static_cast<size_t>(len)).push_back('\n');
        n--;
    }
    return text;
}

std::string plain_senders(int n) {
    std::string text;
    for (int i = 0; i < n; i++)
        text += "s" + std::to_string(i * 7919) + "@feed.example\n";
    return text;
}

// A feed crafted so that its entries land in 1/128 of the table under a
// seed it knows loads with the work of a random list of the same size: under
// a fresh seed the texts scatter, and under the seed they were crafted for
// the table takes a fresh one at the first long run.  Case variants of one
// text (100,000 of 2^17) and bytes that differ in bit 5 alone ('@' and '`',
// digits and control bytes) are distinct keys too.
TEST(AccesslistIndex, CraftedListLoadsInTheWorkOfARandomList) {
    const int n = 100000;
    const uint64_t known = 0x5EED5EED5EED5EEDULL;
    std::string crafted = crafted_senders(known, n);
    // The craft holds under the known seed: 100,000 tags in 1/128 of the slots.
    std::set<uint32_t> homes;
    for (size_t at = 0, end; (end = crafted.find('\n', at)) != std::string::npos; at = end + 1)
        homes.insert(_accesslist_index_home(
            _accesslist_index_tag(known, crafted.data() + at, end - at), 142858));
    ASSERT_LE(homes.size(), 142858u / 128 + 1);
    std::string variants, bit5;
    for (int i = 0; i < n; i++) {
        std::string v = "abcdefghijklmnopq@feed.example", b = "0123456789012345@feed.example";
        for (int k = 0; k < 17; k++) {
            if ((i >> k & 1) != 0) {
                v[static_cast<size_t>(k)] = static_cast<char>(v[static_cast<size_t>(k)] - 32);
                b[static_cast<size_t>(k)] = static_cast<char>(b[static_cast<size_t>(k)] ^ 0x20);
            }
        }
        variants += v + "\n";
        bit5 += b + "\n";
    }
    uint64_t fresh = random_seed();
    LoadWork base = load_work(plain_senders(n), fresh);
    ASSERT_EQ(base.count, static_cast<uint32_t>(n));
    struct Case {
        const char *label;
        const std::string &text;
        uint64_t seed;
        uint32_t rekeys; // at most
    } cases[] = {
        {"crafted, a fresh seed", crafted, fresh, 0},
        {"crafted, the seed it was crafted for", crafted, known, 1},
        {"case variants of one text", variants, fresh, 0},
        {"bit 5 variants of one text", bit5, fresh, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", seed " + std::to_string(c.seed));
        LoadWork got = load_work(c.text, c.seed);
        EXPECT_EQ(got.count, static_cast<uint32_t>(n));
        EXPECT_LE(got.rekeys, c.rekeys);
        EXPECT_LE(got.longest, 96u) << "the bound of a value's displacement";
        EXPECT_LE(got.work, 2 * base.work)
            << "slots visited, against " << base.work << " for a random list";
    }
    if (::testing::Test::HasFailure())
        return;
    // Every variant is its own entry, found exactly and caseless.
    _accesslist_set_seed(fresh);
    accesslist_t *list = scan_list(variants, 0);
    struct Ask {
        const char *input;
        bool exact, caseless;
    } asks[] = {
        {"abcdefghijklmnopq@feed.example", true, true},
        {"aBcdefghijklmnopQ@feed.example", true, true},    // variant 65,538
        {"ABCDEFGHIJKLMNOPQ@feed.example", false, true},   // variant 131,071: not stored
        {"abcdefghijklmnopq@feed.example.", false, false}, // no such class
    };
    for (const Ask &a : asks) {
        SCOPED_TRACE(a.input);
        EXPECT_EQ(_accesslist_find(list, a.input, _accesslist_exact, false), a.exact);
        EXPECT_EQ(_accesslist_find(list, a.input, _accesslist_exact, true), a.exact);
        std::string lowered = a.input;
        for (char &c : lowered)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        EXPECT_EQ(_accesslist_find(list, lowered.c_str(), _accesslist_caseless, false), a.caseless);
    }
}
