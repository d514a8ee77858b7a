// varnmap throttle show / clear: the functions behind the verbs, checked
// against tables that the real callouts filled, and the command itself.
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "throttle_attach.h"
#include "throttle_holder.h"
#include "throttle/throttle_inspect.h"
#include "throttle_private.h"
#include "throttle_test_util.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

namespace {

const int64_t fixed_now = int64_t{1767225600}; // 2026-01-01 00:00:00 UTC
class fixed_clock_t final : public throttle_real_clock {
  public:
    int64_t now() override { return fixed_now; }
} fixed_clock;

// The text listing of `throttle show` with `--all` or without, dated at `now`.
std::string show_text(const std::vector<throttle_t> &slots, int context, int period, int64_t now,
                      bool all) {
    varnmap::ShowOptions o;
    o.period = period;
    o.now = now;
    o.all = all;
    int shown = 0;
    return varnmap::throttle_show(slots, context, o, &shown);
}

int call(const std::string &arg) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    int len = static_cast<int>(arg.size());
    return vnthrottle(arg.data(), &len, res, &res_len);
}

class ThrottleCli : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_ = scratch_.slash();
        context_ = throttle_test::own_context(20000000, sem_name_, holder_name_);
        map_ = varnmap::throttle_map_name(tmp_, context_);
        varnhost::set_tailor("VARN_TMP", tmp_);
        _throttle_clock.store(&fixed_clock);
    }

    // Gives the holder record to `uid`; 0, or -1 with errno.
    int chown_holder(uid_t uid) const {
        int fd = shm_open(holder_name_, O_RDWR, 0);
        int rc = fd < 0 ? -1 : fchown(fd, uid, uid);
        if (fd >= 0)
            close(fd);
        return rc;
    }

    void TearDown() override {
        sem_unlink(sem_name_);
        shm_unlink(holder_name_);
    }

    std::string ctx() const { return std::to_string(context_); }

    // A holding through the core that signals `held`, then waits for `done`
    // (never, when null) before it gives the table back.
    struct Holding {
        support::Gate *held, *done;
    };
    static void hold(throttle_t *, void *arg) {
        Holding *h = static_cast<Holding *>(arg);
        h->held->open();
        if (h->done != nullptr)
            h->done->wait();
        else
            for (;;)
                pause();
    }

    // A child that held the table through the core and was killed holding
    // it, reaped; its pid, or -1.
    pid_t killed_holder() {
        support::Gate held;
        pid_t pid = support::spawn([&] {
            Holding h{&held, nullptr};
            throttle_attach_t outcome;
            return _throttle_attach(tmp_.c_str(), context_, true, hold, &h, &outcome) == 0 ? 0 : 2;
        });
        held.release_all();
        bool holding = held.wait();
        EXPECT_TRUE(holding) << "the child could not hold the table";
        kill(pid, SIGKILL);
        EXPECT_EQ(support::reap(pid), 128 + SIGKILL);
        return holding ? pid : -1;
    }

    support::TempDir scratch_{"varnmap-throttle-cli"};
    std::string tmp_, map_;
    int context_ = 0;
    char sem_name_[_throttle_sem_name_size] = {};
    char holder_name_[_throttle_holder_name_size] = {};
};

// The command cannot link the library; it must still find a slot by the
// key that vnthrottle stored in the map file, since every map file persists
// it.  Each address is written by the real callout into a fresh table and
// read back from the file by the command.
TEST_F(ThrottleCli, SlotKeyIsTheLibrarysKey) {
    const std::string addresses[] = {
        "10.0.0.1",
        "123.123.123.123",
        "123.123.123.1234",
        "2001:db8::1",
        "2001:db8:85a3::8a2e:370:7334",
        "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
        std::string(200, 'x'),
        "\xff\x80 bytes above 127 in a long text",
    };
    for (const std::string &address : addresses) {
        SCOPED_TRACE(address);
        std::vector<int> freed;
        std::string err;
        varnmap::throttle_clear_address(tmp_, context_, address, &freed, &err);
        ASSERT_EQ(call(address + ";C=" + ctx()), 0);
        std::vector<throttle_t> slots;
        ASSERT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
        std::vector<std::string> keys;
        for (const throttle_t &slot : slots)
            if (slot.ip[0] != '\0')
                keys.push_back(std::string(slot.ip, strnlen(slot.ip, sizeof(slot.ip))));
        EXPECT_EQ(keys, std::vector<std::string>{varnmap::throttle_slot_key(address)});
        EXPECT_EQ(varnmap::throttle_clear_address(tmp_, context_, address, &freed, &err), 1) << err;
    }
    // The rule itself, so that the two sides cannot drift together.
    EXPECT_EQ(varnmap::throttle_slot_key("2001:db8:85a3::8a2e:370:7334"), "#CWL9LedGA1AcAA");
}

TEST(ThrottleCliSample, FullSampleIsTheOneNearestToNow) {
    const int64_t wrap = int64_t{1} << 32;
    struct Case {
        const char *label;
        int32_t stored;
        int64_t now_sample;
        int64_t wanted;
    } cases[] = {
        {"this sample", 1000, 1000, 1000},
        {"an earlier sample", 990, 1000, 990},
        {"after the wrap, stored after it", 3, wrap + 5, wrap + 3},
        {"after the wrap, stored before it", -2, wrap + 5, wrap - 2},
        {"before the wrap, stored after it", 1, wrap - 3, wrap + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(varnmap::throttle_full_sample(c.stored, c.now_sample << 7, 7), c.wanted);
    }
}

TEST_F(ThrottleCli, ShowListsATableThatVnthrottleFilled) {
    const std::string v6 = "2001:db8:85a3::8a2e:370:7334";
    for (int i = 0; i < 3; i++)
        call("10.0.0.1;C=" + ctx());
    call("abc;C=" + ctx());
    call(v6 + ";C=" + ctx());
    std::vector<throttle_t> slots;
    std::string err;
    ASSERT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
    // fixed_now >> 7 is sample 13806450; the long address is stored as its
    // key, in the slot of its hash (764).
    std::string wanted =
        "slot  address            hold   block      hits       sample  sample began (UTC, P=7)\n"
        " 507  10.0.0.1              0       0         3     13806450  2026-01-01 00:00:00\n"
        " 764  #CWL9LedGA1AcAA       0       0         1     13806450  2026-01-01 00:00:00\n"
        " 869  abc                   0       0         1     13806450  2026-01-01 00:00:00\n";
    ASSERT_EQ(_throttle_hash(v6.data(), static_cast<int>(v6.size())), 764);
    EXPECT_EQ(show_text(slots, context_, 7, fixed_now, false),
              wanted + "3 slots in use in context " + ctx() + "\n");
    EXPECT_EQ(show_text(slots, context_, 7, fixed_now, true),
              wanted + "3 slots in use in context " + ctx() + ", 994 free\n");
}

// Control codes stored in a slot never reach the terminal: they are shown
// escaped, as every listing shows an address.
TEST_F(ThrottleCli, ShowPrintsUnprintableBytesEscaped) {
    std::vector<throttle_t> slots(_throttle_hash_size, throttle_t{});
    memcpy(slots[3].ip,
           "\x1b[2J\x7f"
           "abcdefghijk",
           16); // no NUL in the field
    slots[3].sample = static_cast<int32_t>(fixed_now >> 7);
    std::string text = show_text(slots, 5, 7, fixed_now, false);
    EXPECT_NE(text.find("   3  \\x1b[2J\\x7fabcdefghijk  "), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(ThrottleCli, ClearLetsARejectedAddressInAgain) {
    // B=10: every connection of a sample but the first is rejected.
    const std::string short_arg = "10.0.0.1;B=10;C=" + ctx();
    const std::string v6 = "2001:db8:85a3::8a2e:370:7334";
    const std::string long_arg = v6 + ";B=10;C=" + ctx();
    for (const std::string *arg : {&short_arg, &long_arg}) {
        SCOPED_TRACE(*arg);
        EXPECT_EQ(call(*arg), 0);
        EXPECT_EQ(call(*arg), -1);
    }
    struct Case {
        std::string address;
        int slot;
    } cases[] = {{"10.0.0.1", 507}, {v6, _throttle_hash(v6.data(), static_cast<int>(v6.size()))}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        std::vector<int> freed;
        std::string err;
        EXPECT_EQ(varnmap::throttle_clear_address(tmp_, context_, c.address, &freed, &err), 1)
            << err;
        EXPECT_EQ(freed, std::vector<int>{c.slot});
        EXPECT_EQ(varnmap::throttle_clear_address(tmp_, context_, c.address, &freed, &err), 0);
        EXPECT_TRUE(freed.empty());
    }
    EXPECT_EQ(call(short_arg), 0);
    EXPECT_EQ(call(long_arg), 0);
}

// The command holds the semaphore as the library does: recorded, then
// cleared, and given back.
TEST_F(ThrottleCli, ReadFollowsTheHolderProtocol) {
    call("10.0.0.1;C=" + ctx());
    int fd = -1;
    throttle_holder_record_t *record = _throttle_holder_map(context_, false, false, &fd);
    ASSERT_NE(record, nullptr);
    uint32_t generation = record->generation.load();
    std::vector<throttle_t> slots;
    std::string err;
    ASSERT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
    EXPECT_EQ(record->generation.load(), generation + 1);
    EXPECT_EQ(record->pid.load(), 0);
    sem_t *semaphore = sem_open(sem_name_, 0);
    int value = -1;
    sem_getvalue(semaphore, &value);
    EXPECT_EQ(value, 1);
    sem_close(semaphore);
    munmap(record, sizeof(*record));
    close(fd);
}

TEST_F(ThrottleCli, RefusesWhatIsNotItsTableAndCreatesNothing) {
    const char *map = map_.c_str();
    auto sized = [map](off_t size) {
        return [map, size] {
            int fd = open(map, O_RDWR | O_CREAT, 0600);
            int rc = fd < 0 ? -1 : ftruncate(fd, size);
            if (fd >= 0)
                close(fd);
            return rc;
        };
    };
    const std::string refused =
        map_ + " is not a regular file owned by uid " + std::to_string(geteuid());
    struct Case {
        const char *label;
        std::function<int()> make; // what stands at the map file's name
        std::string wanted;
    } cases[] = {
        {"missing", [] { return 0; },
         "no throttle map file " + map_ + " (context " + ctx() + " has no shared table)"},
        {"symbolic link", [map] { return symlink("/dev/null", map); },
         refused + " (a symbolic link)"},
        {"directory", [map] { return mkdir(map, 0700); }, refused + " (a directory)"},
        {"fifo", [map] { return mkfifo(map, 0600); }, refused + " (a FIFO)"},
        {"short", sized(100), map_ + " has 100 bytes, fewer than 31904"},
        {"second name",
         [this, sized]() -> int {
             sized(31904)();
             return link(map_.c_str(), scratch_.file("other").c_str());
         },
         refused + " (2 hard links)"},
        {"no semaphore", sized(31904),
         std::string("no table semaphore ") + sem_name_ + " (context " + ctx() +
             " has no shared table)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        struct stat st;
        ASSERT_NE(lstat(map, &st), 0) << "left over from the previous case";
        ASSERT_EQ(c.make(), 0) << strerror(errno);
        bool made = lstat(map, &st) == 0;
        std::vector<throttle_t> slots;
        std::vector<int> freed;
        std::string err;
        EXPECT_FALSE(varnmap::throttle_read_table(tmp_, context_, &slots, &err));
        EXPECT_EQ(err, c.wanted);
        err.clear();
        EXPECT_EQ(varnmap::throttle_clear_address(tmp_, context_, "10.0.0.1", &freed, &err), -1);
        EXPECT_EQ(err, c.wanted);
        EXPECT_EQ(lstat(map, &st) == 0, made) << "the command created the map file";
        EXPECT_EQ(sem_open(sem_name_, 0), SEM_FAILED);
        unlink(map_.c_str());
        unlink(scratch_.file("other").c_str());
        rmdir(map_.c_str());
    }
}

// A holder that lives is slow, not dead: the command waits its bound, as a
// server's request would, and gives up with the bound in its words.
TEST_F(ThrottleCli, ReadTimesOutBesideALiveHolder) {
    call("10.0.0.1;C=" + ctx());
    _throttle_lock_bound.store(1);
    support::Gate held, done;
    pid_t holder = support::spawn([&] {
        Holding h{&held, &done};
        throttle_attach_t outcome;
        return _throttle_attach(tmp_.c_str(), context_, true, hold, &h, &outcome) == 0 ? 0 : 2;
    });
    held.release_all();
    ASSERT_TRUE(held.wait());
    support::Recording recording;
    std::vector<throttle_t> slots;
    std::string err;
    EXPECT_FALSE(varnmap::throttle_read_table(tmp_, context_, &slots, &err));
    EXPECT_EQ(err, std::string("timed out after 1 seconds waiting for semaphore ") + sem_name_ +
                       " (left taken? see \"Semaphore left taken\" in docs/throttle_lock.md)");
    EXPECT_EQ(support::events(),
              std::vector<std::string>{std::string("4 throttle: timed out after 1 seconds waiting "
                                                   "for semaphore ") +
                                       sem_name_});
    done.open();
    EXPECT_EQ(support::reap(holder), 0);
    EXPECT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
}

// `throttle show` and `clear` used to wait for a semaphore without the
// library's repair, so a server killed while it held the table made them
// time out until a server's own request freed it.  Now they free it as a
// server's request does, with its event lines, and go on.
TEST_F(ThrottleCli, ShowAndClearRecoverASemaphoreLeftTakenByAKilledHolder) {
    ASSERT_EQ(call("10.0.0.1;C=" + ctx()), 0);
    std::string tailor = scratch_.write("tailor", "VARN_TMP=" + tmp_ + "\n");
    auto released = [this](pid_t pid) {
        return std::string("throttle: semaphore ") + sem_name_ + " left taken by process " +
               std::to_string(pid) + "; released";
    };
    struct Case {
        const char *label;
        int bound; // seconds the first wait lasts
        std::function<void(pid_t)> check;
    } cases[] = {
        {"show, in process", 1,
         [&](pid_t dead) {
             _throttle_lock_bound.store(1);
             support::Recording recording;
             std::vector<throttle_t> slots;
             std::string err;
             EXPECT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
             EXPECT_STREQ(slots[507].ip, "10.0.0.1");
             EXPECT_EQ(support::events(),
                       (std::vector<std::string>{std::string("4 throttle: timed out after 1 "
                                                             "seconds waiting for semaphore ") +
                                                     sem_name_,
                                                 "4 " + released(dead)}));
         }},
        {"clear, the command", 5,
         [&](pid_t dead) {
             support::Outcome r = support::run_varnmap(
                 {"--tailor", tailor, "throttle", "clear", "--all", "--context", ctx()});
             EXPECT_EQ(r.status, 0) << r.err;
             EXPECT_EQ(r.out, "cleared 1 slot of context " + ctx() + "\n");
             EXPECT_NE(r.err.find(" event<4>: " + released(dead) + "\n"), std::string::npos)
                 << r.err;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        pid_t dead = killed_holder();
        ASSERT_GT(dead, 0);
        struct timespec began, ended;
        clock_gettime(CLOCK_MONOTONIC, &began);
        c.check(dead);
        clock_gettime(CLOCK_MONOTONIC, &ended);
        // The bound, the repair's grace, and a generous margin: not a hang.
        EXPECT_LT(ended.tv_sec - began.tv_sec, c.bound + 5) << "the recovery did not end";
        EXPECT_EQ(throttle_test::table_sem_value(context_), 1);
    }
}

// The library uses the first 31904 bytes of a larger map file (one made
// larger by hand or by another tool), so the command reads and clears it.
TEST_F(ThrottleCli, LargerMapFileIsReadAndClearedAsTheLibraryUsesIt) {
    call("10.0.0.1;C=" + ctx());
    ASSERT_EQ(truncate(map_.c_str(), 40000), 0);
    call("10.0.0.2;C=" + ctx());
    std::vector<throttle_t> slots;
    std::vector<int> freed;
    std::string err;
    ASSERT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
    EXPECT_STREQ(slots[507].ip, "10.0.0.1");
    EXPECT_STREQ(slots[508].ip, "10.0.0.2");
    EXPECT_EQ(varnmap::throttle_clear_address(tmp_, context_, "10.0.0.2", &freed, &err), 1) << err;
    EXPECT_EQ(freed, std::vector<int>{508});
    struct stat st;
    ASSERT_EQ(stat(map_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 40000);
}

// An empty address is no client's: clearing it must not free every free
// slot (nor a slot an empty text took over).
TEST_F(ThrottleCli, ClearOfAnEmptyAddressIsRefused) {
    call("10.0.0.1;C=" + ctx());
    std::vector<int> freed;
    std::string err;
    EXPECT_EQ(varnmap::throttle_clear_address(tmp_, context_, "", &freed, &err), -1);
    EXPECT_EQ(err, "an empty ADDRESS names no client (--all frees every slot)");
    EXPECT_TRUE(freed.empty());
}

TEST(ThrottleCliShow, FiltersAndFormats) {
    std::vector<throttle_t> slots(_throttle_hash_size, throttle_t{});
    int32_t sample = static_cast<int32_t>(fixed_now >> 7);
    slots[1] = throttle_t{"10.0.0.1", 0, 0, 3, sample};
    slots[2] = throttle_t{"10.0.0.2", 4, 0, 9, sample};
    slots[3] = throttle_t{"10.0.0.3", 0, 2, 12, sample};
    slots[4] = throttle_t{"a\"b,c", 0, 0, 1, sample};
    const std::string head =
        "slot  address            hold   block      hits       sample  sample began (UTC, P=7)\n";
    const std::string row2 =
        "   2  10.0.0.2              4       0         9     13806450  2026-01-01 00:00:00\n";
    const std::string row3 =
        "   3  10.0.0.3              0       2        12     13806450  2026-01-01 00:00:00\n";
    struct Case {
        const char *label;
        std::function<void(varnmap::ShowOptions &)> set;
        std::string wanted;
        int shown;
    };
    const Case cases[] = {
        {"one address", [](varnmap::ShowOptions &o) { o.address = "10.0.0.2"; },
         head + row2 + "1 shown, 4 slots in use in context 9\n", 1},
        {"held", [](varnmap::ShowOptions &o) { o.held = true; },
         head + row2 + "1 shown, 4 slots in use in context 9\n", 1},
        {"blocked", [](varnmap::ShowOptions &o) { o.blocked = true; },
         head + row3 + "1 shown, 4 slots in use in context 9\n", 1},
        {"held or blocked",
         [](varnmap::ShowOptions &o) {
             o.held = true;
             o.blocked = true;
         },
         head + row2 + row3 + "2 shown, 4 slots in use in context 9\n", 2},
        {"address not there", [](varnmap::ShowOptions &o) { o.address = "10.9.9.9"; },
         head + "0 shown, 4 slots in use in context 9\n", 0},
        {"csv",
         [](varnmap::ShowOptions &o) {
             o.format = varnmap::ShowOptions::csv;
             o.blocked = true;
             o.held = true;
         },
         "slot,address,hold,block,hits,sample,sample_began\n"
         "2,10.0.0.2,4,0,9,13806450,2026-01-01T00:00:00Z\n"
         "3,10.0.0.3,0,2,12,13806450,2026-01-01T00:00:00Z\n",
         2},
        {"csv quotes",
         [](varnmap::ShowOptions &o) {
             o.format = varnmap::ShowOptions::csv;
             o.address = "a\"b,c";
         },
         "slot,address,hold,block,hits,sample,sample_began\n"
         "4,\"a\"\"b,c\",0,0,1,13806450,2026-01-01T00:00:00Z\n",
         1},
        {"json",
         [](varnmap::ShowOptions &o) {
             o.format = varnmap::ShowOptions::json;
             o.address = "a\"b,c";
         },
         "{\"context\": 9, \"period\": 7, \"slots\": [\n"
         "    {\"slot\": 4, \"address\": \"a\\\"b,c\", \"hold\": 0, \"block\": 0, \"hits\": 1, "
         "\"sample\": 13806450, \"sample_began\": \"2026-01-01T00:00:00Z\"}\n"
         "  ], \"in_use\": 4, \"free\": 993}\n",
         1},
        {"json, none",
         [](varnmap::ShowOptions &o) {
             o.format = varnmap::ShowOptions::json;
             o.address = "10.9.9.9";
         },
         "{\"context\": 9, \"period\": 7, \"slots\": [], \"in_use\": 4, \"free\": 993}\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        varnmap::ShowOptions o;
        o.now = fixed_now;
        c.set(o);
        int shown = -1;
        EXPECT_EQ(varnmap::throttle_show(slots, 9, o, &shown), c.wanted);
        EXPECT_EQ(shown, c.shown);
    }
}

// A slot is idle for SECONDS once its last sample ended that long ago.
TEST(ThrottleCliIdle, SlotIdleCountsFromTheEndOfItsLastSample) {
    int32_t sample = static_cast<int32_t>(fixed_now >> 7); // began at fixed_now
    throttle_t slot{"10.0.0.1", 0, 0, 1, sample};
    struct Case {
        const char *label;
        int64_t now, idle;
        bool wanted;
    } cases[] = {
        {"within its sample", fixed_now + 100, 0, false},
        {"at its end", fixed_now + 128, 0, true},
        {"not yet long enough", fixed_now + 128 + 59, 60, false},
        {"long enough", fixed_now + 128 + 60, 60, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(varnmap::throttle_slot_idle(slot, c.now, 7, c.idle), c.wanted);
    }
    EXPECT_FALSE(varnmap::throttle_slot_idle(throttle_t{}, fixed_now + 100000, 7, 0))
        << "a free slot is never idle";
}

TEST_F(ThrottleCli, ClearAllAndIdleFreeTheirSlotsOnly) {
    call("10.0.0.1;C=" + ctx());
    call("10.0.0.2;C=" + ctx());
    std::vector<int> freed;
    std::string err;
    // Seen in this sample: nothing is idle yet.
    auto idle = [](int64_t seconds) {
        return [seconds](const throttle_t &slot) {
            return varnmap::throttle_slot_idle(slot, fixed_now + 128, 7, seconds);
        };
    };
    EXPECT_EQ(varnmap::throttle_clear_slots(tmp_, context_, idle(1), &freed, &err), 0) << err;
    EXPECT_EQ(varnmap::throttle_clear_slots(tmp_, context_, idle(0), &freed, &err), 2) << err;
    EXPECT_EQ(freed, (std::vector<int>{507, 508}));
    std::vector<throttle_t> slots;
    ASSERT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
    for (const throttle_t &slot : slots)
        EXPECT_EQ(slot.ip[0], '\0');
}

TEST_F(ThrottleCli, ContextsAreTheMapFilesUnderVarnTmp) {
    call("10.0.0.1;C=" + ctx());
    support::TempDir other("varnmap-contexts");
    std::string prefix = other.file("p");
    // Only names that the library makes for a context: no sign, blank or
    // leading zero of their own, no number past an int.
    for (const char *name :
         {"p.throttle.-1.map", "p.throttle.12.map", "p.throttle.012.map", "p.throttle.x.map",
          "q.throttle.5.map", "p.throttle.7.map.old", "p.throttle.+5.map", "p.throttle. 6.map",
          "p.throttle.-0.map", "p.throttle.2147483648.map", "p.throttle..map", "p.throttle.8"})
        other.write(name, "");
    std::vector<std::pair<int, std::string>> found;
    std::string err;
    ASSERT_TRUE(varnmap::throttle_list_contexts(prefix, &found, &err)) << err;
    EXPECT_EQ(found, (std::vector<std::pair<int, std::string>>{{-1, prefix + ".throttle.-1.map"},
                                                               {12, prefix + ".throttle.12.map"}}));
    ASSERT_TRUE(varnmap::throttle_list_contexts(tmp_, &found, &err)) << err;
    EXPECT_EQ(found, (std::vector<std::pair<int, std::string>>{{context_, map_}}));
    EXPECT_FALSE(varnmap::throttle_list_contexts(other.file("none/"), &found, &err));
    EXPECT_EQ(err, "cannot read directory " + other.file("none/") +
                       ": No such file or directory (errno 2)");
}

// The command end to end: what vnthrottle just filled is listed, and a
// rejected address is let in again.
TEST_F(ThrottleCli, CommandShowsAndClears) {
    std::string tailor = scratch_.write("tailor", "VARN_TMP=" + tmp_ + "\n");
    auto run = [&](const std::string &args, std::string *out) {
        std::vector<std::string> words{"--tailor", tailor};
        std::istringstream in(args);
        for (std::string word; in >> word;)
            words.push_back(word);
        support::Outcome r = support::run_varnmap(words);
        *out = r.out + r.err;
        return r.status;
    };
    std::string out;
    EXPECT_EQ(run("throttle show --context " + ctx(), &out), 1);
    EXPECT_EQ(out, "varnmap: no throttle map file " + map_ + " (context " + ctx() +
                       " has no shared table)\n");
    EXPECT_EQ(call("10.0.0.1;B=10;C=" + ctx()), 0);
    EXPECT_EQ(call("10.0.0.1;B=10;C=" + ctx()), -1);
    EXPECT_EQ(run("throttle show --all --context " + ctx(), &out), 0);
    EXPECT_NE(out.find("\n 507  10.0.0.1              0       2         2  "), std::string::npos)
        << out;
    EXPECT_NE(out.find("\n1 slot in use in context " + ctx() + ", 996 free\n"), std::string::npos)
        << out;
    EXPECT_EQ(run("throttle clear 10.0.0.1 --context " + ctx(), &out), 0);
    EXPECT_EQ(out, "cleared 10.0.0.1 from slot 507 of context " + ctx() + "\n");
    EXPECT_EQ(run("throttle clear 10.0.0.1 --context " + ctx(), &out), 1);
    EXPECT_EQ(out, "varnmap: 10.0.0.1 not found in the throttle table of context " + ctx() + "\n");
    EXPECT_EQ(run("throttle clear 10.0.0.1 --context " + std::to_string(context_ + 1), &out), 2);
    EXPECT_EQ(call("10.0.0.1;B=10;C=" + ctx()), 0);
}

} // namespace

namespace {

// Runs the built command with a tailor naming the fixture's VARN_TMP.
support::Outcome run_command(const std::string &tmp, std::vector<std::string> args) {
    support::TempDir dir("varnmap-explain");
    std::string tailor = dir.write("tailor", "VARN_TMP=" + tmp + "\n");
    args.insert(args.begin(), {"--tailor", tailor});
    return support::run_varnmap(args);
}

bool has_line(const std::string &out, const std::string &line) {
    for (const std::string &l : support::lines_of(out))
        if (l == line)
            return true;
    return false;
}

// Both verbs refuse whatever the library refuses, with one line and the
// verb's status (show 1, clear 2), and neither writes a byte of what stands
// at the name.
TEST_F(ThrottleCli, ShowAndClearRefuseWhatTheLibraryRefusesUnchanged) {
    ASSERT_EQ(call("10.0.0.1;B=10;C=" + ctx()), 0);
    const std::string table = support::read_file(map_), kept = scratch_.file("kept");
    ASSERT_EQ(table.size(), 31904u);
    const char *map = map_.c_str();
    const std::string refused =
        "varnmap: " + map_ + " is not a regular file owned by uid " + std::to_string(geteuid());
    struct Case {
        const char *label;
        std::function<int()> plant; // what stands at the name
        std::string watched;        // a file whose bytes must stay, if any
        std::string wanted;
    } cases[] = {
        {"symbolic link", [&] { return rename(map, kept.c_str()) || symlink(kept.c_str(), map); },
         kept, refused + " (a symbolic link)"},
        {"second hard link", [&] { return link(map, kept.c_str()); }, map_,
         refused + " (2 hard links)"},
        {"fifo", [map] { return unlink(map) || mkfifo(map, 0600); }, "", refused + " (a FIFO)"},
        {"directory", [map] { return unlink(map) || mkdir(map, 0700); }, "",
         refused + " (a directory)"},
        {"short", [map] { return truncate(map, 100); }, map_,
         "varnmap: " + map_ + " has 100 bytes, fewer than 31904"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        rmdir(map);
        unlink(map);
        unlink(kept.c_str());
        ASSERT_TRUE(support::write_file(map_, table));
        ASSERT_EQ(c.plant(), 0) << strerror(errno);
        const std::string before = c.watched.empty() ? "" : support::read_file(c.watched);
        support::Outcome show = run_command(tmp_, {"throttle", "show", "--context", ctx()});
        EXPECT_EQ(show.status, 1);
        EXPECT_EQ(show.out + show.err, c.wanted + "\n");
        for (const char *which : {"10.0.0.1", "--all"}) {
            support::Outcome clear =
                run_command(tmp_, {"throttle", "clear", which, "--context", ctx()});
            EXPECT_EQ(clear.status, 2) << which;
            EXPECT_EQ(clear.out + clear.err, c.wanted + "\n") << which;
        }
        if (!c.watched.empty()) {
            EXPECT_TRUE(support::read_file(c.watched) == before) << "the refused file was written";
        }
    }
    rmdir(map);
    unlink(map);
    unlink(kept.c_str());
    // The table's own file, as the library left it, is shown and cleared.
    ASSERT_TRUE(support::write_file(map_, table));
    support::Outcome show = run_command(tmp_, {"throttle", "show", "--context", ctx()});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(has_line(show.out, "1 slot in use in context " + ctx())) << show.out;
    support::Outcome clear = run_command(tmp_, {"throttle", "clear", "--all", "--context", ctx()});
    EXPECT_EQ(clear.status, 0) << clear.err;
    EXPECT_EQ(clear.out, "cleared 1 slot of context " + ctx() + "\n");
}

// `throttle show` and `throttle clear` used to read and write a map file
// owned by another user, and to hold the table with another user's holder
// record, both of which the library refuses.  Now they refuse both as the
// library does, and leave the file unchanged.  Only root can give a file or
// a shared-memory object away, so as any other user the test is skipped.
TEST_F(ThrottleCli, ShowAndClearRefuseAnotherUsersMapFileAndHolderRecord) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the map file to another user needs root";
    ASSERT_EQ(call("10.0.0.1;B=10;C=" + ctx()), 0);
    const std::string table = support::read_file(map_);
    const std::string prefix = "varnmap: ";
    struct Case {
        const char *label;
        std::function<int()> give; // gives the object to uid 65534
        std::function<int()> take; // gives it back
        std::string wanted;
        std::string file; // as the command names it
    } cases[] = {
        {"map file", [this] { return chown(map_.c_str(), 65534, 65534); },
         [this] { return chown(map_.c_str(), 0, 0); },
         map_ + " is not a regular file owned by uid 0 (owned by uid 65534)", "map file " + map_},
        {"holder record", [this] { return chown_holder(65534); },
         [this] { return chown_holder(0); },
         std::string("cannot open holder record ") + holder_name_ +
             ": Operation not permitted (errno 1)",
         std::string("holder record /dev/shm/") + (holder_name_ + 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(c.give(), 0) << strerror(errno);
        std::vector<throttle_t> slots;
        std::vector<int> freed;
        std::string err;
        EXPECT_FALSE(varnmap::throttle_read_table(tmp_, context_, &slots, &err));
        EXPECT_EQ(err, c.wanted);
        EXPECT_EQ(varnmap::throttle_clear_slots(
                      tmp_, context_, [](const throttle_t &) { return true; }, &freed, &err),
                  -1);
        EXPECT_EQ(err, c.wanted);
        // The command, run as root, reads another user's table as that
        // user (here a half-given table it cannot have either), and
        // refuses to write it, naming the owner, before the core is asked.
        support::Outcome show = run_command(tmp_, {"throttle", "show", "--context", ctx()});
        EXPECT_EQ(show.status, 1);
        EXPECT_EQ(show.err.rfind(prefix + "note: " + c.file +
                                     " belongs to nobody: read as nobody "
                                     "(VARN_USER=nobody in the tailor makes every verb run "
                                     "as nobody)\n",
                                 0),
                  0u)
            << show.err;
        support::Outcome clear =
            run_command(tmp_, {"throttle", "clear", "--all", "--context", ctx()});
        EXPECT_EQ(clear.status, 2);
        EXPECT_EQ(clear.out + clear.err,
                  prefix + c.file +
                      " belongs to nobody, and this command runs as root: run it "
                      "as nobody (VARN_USER=nobody in the tailor, varnmap policy --user "
                      "nobody, or sudo -u nobody varnmap ...)\n");
        EXPECT_TRUE(support::read_file(map_) == table) << "the refused table was written";
        ASSERT_EQ(c.take(), 0) << strerror(errno);
    }
    std::vector<throttle_t> slots;
    std::string err;
    EXPECT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
}

// A holder record that cannot be had keeps the command out, as it keeps the
// library out: a holding that could not be recorded might be taken for a
// dead one and broken.  None is ever made.
TEST_F(ThrottleCli, RefusesAHolderRecordItCannotHaveAndMakesNone) {
    ASSERT_EQ(call("10.0.0.1;C=" + ctx()), 0);
    const std::string path = std::string("/dev/shm/") + (holder_name_ + 1);
    const std::string cannot = std::string("cannot open holder record ") + holder_name_ + ": ";
    struct Case {
        const char *label;
        std::function<int()> plant; // what stands at the record's name
        std::string wanted;
    } cases[] = {
        {"missing", [] { return 0; }, cannot + "No such file or directory (errno 2)"},
        {"directory", [&path] { return mkdir(path.c_str(), 0700); },
         cannot + "Invalid argument (errno 22)"},
        {"fifo", [&path] { return mkfifo(path.c_str(), 0600); },
         cannot + "Invalid argument (errno 22)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(shm_unlink(holder_name_), 0) << strerror(errno);
        ASSERT_EQ(c.plant(), 0) << strerror(errno);
        struct stat before;
        bool planted = lstat(path.c_str(), &before) == 0;
        std::vector<throttle_t> slots;
        std::string err;
        EXPECT_FALSE(varnmap::throttle_read_table(tmp_, context_, &slots, &err));
        EXPECT_EQ(err, c.wanted);
        struct stat after;
        EXPECT_EQ(lstat(path.c_str(), &after) == 0, planted) << "the command made a holder record";
        EXPECT_EQ(throttle_test::table_sem_value(context_), 1);
        rmdir(path.c_str());
        unlink(path.c_str());
        int fd = -1;
        throttle_holder_record_t *record = _throttle_holder_map(context_, true, true, &fd);
        ASSERT_NE(record, nullptr);
        munmap(record, sizeof(*record));
        close(fd);
    }
}

// The command's clock is the real one: the slot is set to twenty
// connections five samples before now by that clock.
TEST_F(ThrottleCli, ExplainWordsEachStepAndDryRunWritesNothing) {
    const std::string arg = "192.0.2.10;S=360;R=100;L=360;C=" + ctx();
    EXPECT_EQ(call(arg), 0);
    std::vector<throttle_t> slots;
    std::string err;
    ASSERT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
    ASSERT_STREQ(slots[93].ip, "192.0.2.10");
    int fd = open(map_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t counts[2] = {20, static_cast<int32_t>((time(nullptr) >> 7) - 5)}; // hits, sample
    ASSERT_EQ(pwrite(fd, counts, sizeof(counts), 93 * 32 + 24), 8);
    close(fd);
    std::string file_before = support::read_file(map_);

    support::Outcome r = run_command(tmp_, {"explain", "--dry-run", "vnthrottle", arg});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string wanted[] = {
        "vnthrottle would answer 0",
        "parameters as applied: P=7 (samples of 128 s), S=360, B=-1 (no rejection), L=360, R=100",
        "table: shared, context " + ctx() + ", " + map_ +
            " (a copy was evaluated; nothing was written)",
        "slot 93 before: 192.0.2.10, hold 0, block 0, hits 20, sample ",
        "decay: L x gap x 2^P / 3600 = 360 x ",
        "growth: hourly rate hits x 3600 / 2^P = 20 x 3600 / 128 = 562, above S=360 by 202; 202 "
        "/ R=100 = 2 s added: hold 2",
        "hits 1 (this connection), block 0",
        "decision: hold 2 s (the hold time is above 0): the answer is 0 after it",
        "slot 93 after: 192.0.2.10, hold 2, block 0, hits 1, sample ",
    };
    for (const std::string &line : wanted)
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(support::read_file(map_), file_before) << "a dry run wrote the table";
    EXPECT_EQ(r.err, "");
}

// A dry run ends when the hold would begin: an hour's hold is not waited
// for (the test's own timeout is far below it).
TEST_F(ThrottleCli, ExplainDryRunOfALongHoldDoesNotHold) {
    const std::string arg = "192.0.2.10;S=360;R=100;C=" + ctx();
    EXPECT_EQ(call(arg), 0);
    int fd = open(map_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t counts[2] = {20000, static_cast<int32_t>((time(nullptr) >> 7) - 1)}; // hits, sample
    ASSERT_EQ(pwrite(fd, counts, sizeof(counts), 93 * 32 + 24), 8);
    close(fd);
    support::Outcome r = run_command(tmp_, {"explain", "--dry-run", "vnthrottle", arg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "decision: hold 3600 s (the hold time 5621, capped): the answer "
                                "is 0 after it"))
        << r.out;
}

TEST_F(ThrottleCli, ExplainOfARejectionNamesTheLimit) {
    const std::string arg = "10.0.0.9;B=10;C=" + ctx();
    EXPECT_EQ(call("10.0.0.1;C=" + ctx()), 0); // the table exists
    support::Outcome first = run_command(tmp_, {"explain", "vnthrottle", arg});
    support::Outcome second = run_command(tmp_, {"explain", "vnthrottle", arg});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has_line(first.out, "vnthrottle answers 0")) << first.out;
    EXPECT_TRUE(has_line(first.out, "slot 515 before: free")) << first.out;
    EXPECT_TRUE(has_line(
        first.out, "the slot is free: the address takes it over with hits 1, hold 0, block 0"))
        << first.out;
    EXPECT_TRUE(has_line(second.out, "vnthrottle answers -1 $$N")) << second.out;
    EXPECT_TRUE(has_line(second.out, "same address, same sample: hits 1 + 1 = 2")) << second.out;
    EXPECT_TRUE(has_line(second.out, "blocking limit: B x 2^P / 3600 = 10 x 128 / 3600 = 0 a "
                                     "sample; block = hits - limit = 2 - 0 = 2"))
        << second.out;
    EXPECT_TRUE(has_line(second.out, "decision: reject (block above 0): the answer is -1 $$N"))
        << second.out;
    // The rejection reaches the event log as any call's does.
    EXPECT_NE(second.err.find(" event<6>: throttle(10.0.0.9): Rejecting connection\n"),
              std::string::npos)
        << second.err;
    std::vector<throttle_t> slots;
    std::string err;
    ASSERT_TRUE(varnmap::throttle_read_table(tmp_, context_, &slots, &err)) << err;
    EXPECT_EQ(slots[515].block, 2) << "the call was made for real";
}

TEST_F(ThrottleCli, ExplainOfAnArgumentWithoutAddress) {
    support::Outcome r = run_command(tmp_, {"explain", "vnthrottle", ";;;"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "vnthrottle answers 0\nthe argument holds no address (or is longer than 255 "
                     "bytes): the connection is accepted without a look at any table\n");
}

} // namespace

namespace {

// A dry run on a context without a map file used to name slot 0 (the first
// free slot of the empty copy) as the one evaluated, and show it unchanged
// after; the evaluation is the address's own slot, taken over.
TEST_F(ThrottleCli, ExplainDryRunWithoutAMapFileNamedSlotZero) {
    ASSERT_NE(access(map_.c_str(), F_OK), 0) << "the context has a map file already";
    support::Outcome r =
        run_command(tmp_, {"explain", "--dry-run", "vnthrottle", "10.0.0.1;C=" + ctx()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.out, "slot 507 before: free")) << r.out;
    const std::string after = "slot 507 after: 10.0.0.1, hold 0, block 0, hits 1, sample ";
    EXPECT_NE(r.out.find("\n" + after), std::string::npos) << r.out;
    EXPECT_EQ(access(map_.c_str(), F_OK), -1) << "a dry run made the map file";
}

} // namespace
