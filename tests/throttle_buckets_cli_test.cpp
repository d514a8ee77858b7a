// varnmap throttle show, clear and explain on a table of VARN_THROTTLE_SLOTS
// slots: filled by the real callouts in this process, read by the built
// command through the tailor option, as an administrator runs it.
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "throttle/throttle_inspect.h"
#include "throttle_test_util.h"

namespace {

// The fixture drives one throttle table from two sides: call() makes the test process count a
// connection in the map file, and run() starts the command on that same file and hands back its
// output and status. Both sides find the file from the scratch directory, context number and slot
// count, so SetUp() must give the in-process host and the tailor file equal values. The tests then
// compare what the command prints with what the calls must have left, or damage the file and
// expect a refusal that leaves it as it was.
class ThrottleBucketsCli : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp_ = scratch_.slash();
        context_ = throttle_test::own_context(26500000, sem_name_, holder_name_);
        varnhost::set_tailor("VARN_TMP", tmp_);
        varnhost::set_tailor("VARN_THROTTLE_SLOTS", "1024");
        tailor_ = scratch_.write("tailor", "VARN_TMP=" + tmp_ + "\nVARN_THROTTLE_SLOTS=1024\n");
        // The name worked out from the same three values, for tests that overwrite the file or
        // look for its path in the output.
        map_ = varnmap::throttle_map_name(tmp_, context_, 1024);
    }
    void TearDown() override {
        varnhost::unset_tailor("VARN_THROTTLE_SLOTS");
        // These two names lie outside the scratch directory, so removing it would leave them
        // behind; the map file itself goes with scratch_.
        sem_unlink(sem_name_);
        shm_unlink(holder_name_);
    }
    // Splits `args` at white space and starts the command without a shell, so a ';' needs no
    // quoting but no argument can hold a blank. `out` gets standard output followed by standard
    // error, so an exact comparison also shows that nothing else was printed on either.
    int run(const std::string &args, std::string *out) const {
        std::vector<std::string> words{"--tailor", tailor_};
        std::istringstream in(args);
        for (std::string word; in >> word;)
            words.push_back(word);
        support::Outcome r = support::run_varnmap(words);
        *out = r.out + r.err;
        return r.status;
    }
    std::string ctx() const { return std::to_string(context_); }
    // B=100 allows 100 x 128 / 3600 = 3 connections a sample, rounded down, so the fourth from one
    // address answers -1.
    int call(const std::string &ip) const {
        return support::call(vnthrottle, ip + ";B=100;C=" + ctx()).rc;
    }

    support::TempDir scratch_{"varnmap-buckets-cli"};
    std::string tmp_, tailor_, map_;
    int context_ = 0;
    char sem_name_[_throttle_sem_name_size] = {};
    char holder_name_[_throttle_holder_name_size] = {};
};

TEST_F(ThrottleBucketsCli, ShowClearAndExplainReadTheLargerTable) {
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(call("10.0.0.1"), i < 3 ? 0 : -1);
    // Eight more clients of the same bucket: the last finds it full.
    varnmap::TableRead table;
    std::string err;
    // The bucket depends on the seed in the table's header, so the header can be read only after
    // the first call has made the file.
    ASSERT_TRUE(varnmap::throttle_read_layout(tmp_, context_, 1024, &table, &err)) << err;
    uint32_t first = _throttle_bucket_first(&table.header, "10.0.0.1", 8);
    int n = 0;
    for (int i = 2; n < 8; i++) {
        std::string ip = "10.0.0." + std::to_string(i);
        if (_throttle_bucket_first(&table.header, ip.data(), ip.size()) == first && ++n)
            call(ip);
    }
    int slot = -1;
    ASSERT_TRUE(varnmap::throttle_read_layout(tmp_, context_, 1024, &table, &err)) << err;
    for (uint32_t i = first; i < first + 8; i++)
        if (strcmp(table.slots[i].ip, "10.0.0.1") == 0)
            slot = static_cast<int>(i);
    ASSERT_GE(slot, 0);
    std::string out, s = std::to_string(slot);
    EXPECT_EQ(run("throttle show --all --context " + ctx(), &out), 0);
    // The slot number is padded to four columns, so slot 37 gets two blanks before it. The
    // rejected call counts too: 4 hits, 1 over the limit of 3, give the block of 1.
    EXPECT_NE(out.find("\n" + std::string(4 - std::min<size_t>(4, s.size()), ' ') + s +
                       "  10.0.0.1              0       1         4  "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n8 slots in use in context " + ctx() +
                       ", 1016 free\n1 connection "
                       "accepted uncounted (every slot of the bucket active) since "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" UTC, 1024-slot table\n"), std::string::npos) << out;
    EXPECT_EQ(run("throttle show --json --context " + ctx(), &out), 0);
    EXPECT_NE(out.find("\"in_use\": 8, \"free\": 1016, \"table_slots\": 1024, \"uncounted\": 1}"),
              std::string::npos)
        << out;
    EXPECT_EQ(run("throttle show --contexts", &out), 0);
    EXPECT_NE(out.find(ctx() + "  " + map_ + "\n"), std::string::npos) << out;
    EXPECT_EQ(run("explain --dry-run vnthrottle 10.0.0.1;B=100;C=" + ctx(), &out), 0);
    EXPECT_NE(out.find("slot " + s + " before: 10.0.0.1, hold 0, block 1, hits 4"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("table: shared, context " + ctx() + ", " + map_), std::string::npos) << out;
    // The option overrides the tailor file's 1024, and 0 selects the table whose name carries no
    // slot count, which these calls never made.
    EXPECT_EQ(run("throttle show --slots 0 --context " + ctx(), &out), 1);
    EXPECT_EQ(out, "varnmap: no throttle map file " + varnmap::throttle_map_name(tmp_, context_) +
                       " (context " + ctx() + " has no shared table)\n");
    EXPECT_EQ(run("throttle clear 10.0.0.1 --context " + ctx(), &out), 0);
    EXPECT_EQ(out, "cleared 10.0.0.1 from slot " + s + " of context " + ctx() + "\n");
    // The clear has to come first: on the old count this would be a fifth connection against a
    // limit of 3.
    EXPECT_EQ(call("10.0.0.1"), 0) << "let in again";
    EXPECT_EQ(run("throttle show --slots 2048 --context " + ctx(), &out), 1);
    EXPECT_EQ(out, "varnmap: no throttle map file " +
                       varnmap::throttle_map_name(tmp_, context_, 2048) + " (context " + ctx() +
                       " has no shared table)\n");
}

// A file at the name whose header is of another slot count is refused,
// unchanged, and so is a short one, in the larger table's size.
TEST_F(ThrottleBucketsCli, ShowRefusesAForeignHeaderAndAShortFile) {
    EXPECT_EQ(call("10.0.0.1"), 0);
    std::string bytes = support::read_file(map_);
    ASSERT_EQ(bytes.size(), 64u + 1024 * 32);
    bytes[12] = 8; // the slot count's low byte: 1024 + 8
    ASSERT_TRUE(support::write_file(map_, bytes));
    std::string out;
    EXPECT_EQ(run("throttle show --context " + ctx(), &out), 1);
    EXPECT_EQ(out, "varnmap: " + map_ + " is not a throttle table of 1024 slots\n");
    EXPECT_EQ(support::read_file(map_), bytes);
    // A short file is the library's to extend: the command refuses it.
    ASSERT_TRUE(support::write_file(map_, bytes.substr(0, 100)));
    EXPECT_EQ(run("throttle show --context " + ctx(), &out), 1);
    EXPECT_EQ(out, "varnmap: " + map_ + " has 100 bytes, fewer than 32832\n");
}

// The command never writes a header, so a file of the earlier layout, whose
// slots were placed by another hash, is refused rather than read.
TEST_F(ThrottleBucketsCli, FileOfTheEarlierLayoutIsRefused) {
    // The magic, the slot count and the file's size all fit a table of 1024 slots, so none of them
    // can be the cause of the refusal.
    throttle_buckets_header_t old = {};
    memcpy(old.magic, _THROTTLE_BUCKETS_MAGIC, sizeof(old.magic));
    old.version = 1;
    old.slots = 1024;
    std::string bytes(_throttle_buckets_bytes(1024), '\0');
    memcpy(&bytes[0], &old, sizeof(old));
    ASSERT_TRUE(support::write_file(map_, bytes));
    // write_file() makes this file anew with a mode that depends on the umask; 0600 is the mode
    // the library gives its own.
    ASSERT_EQ(chmod(map_.c_str(), 0600), 0);
    varnmap::TableRead table;
    std::string err;
    EXPECT_FALSE(varnmap::throttle_read_layout(tmp_, context_, 1024, &table, &err));
    EXPECT_EQ(err, map_ + " is not a throttle table of 1024 slots");
    EXPECT_EQ(support::read_file(map_), bytes) << "nothing written";
}

} // namespace
