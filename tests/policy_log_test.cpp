// The policy server's logs: the files opened again by name while threads
// write (a rotation by rename), a standing server that follows a rename at
// SIGHUP, the syslog lines' text and priority, and the syslog options.
#include "policy/policy_log.h"
#include "policy_fixture.h"
#include "support.h"
#include "varn_host.h"
#include "varn_stand_in.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using varnhost::Log;

// Rotations while eight threads log long lines as fast as they can: every
// line lands whole in exactly one of the files, none is lost, and each
// thread's lines keep their order across the files.
TEST(PolicyLogTest, ReopenWhileThreadsWriteLosesAndTearsNoLine) {
    support::TempDir dir("varnmap-reopen");
    std::string event = dir.file("event.log");
    // Names the log file for this process, where the test calls `qelog` directly with no server
    // between; it is unset once the writers are joined, so the setting does not outlive the
    // directory.
    varnhost::set_tailor("VARN_EVENT_LOG", event);
    const int nthreads = 8, count = 400, rotations = 25;
    const std::string pad(1500, 'r');
    pthread_barrier_t barrier;
    // Nine parties: the eight writers and this thread, so that no line is logged before all the
    // threads exist and the renames begin together with the writing.
    pthread_barrier_init(&barrier, nullptr, nthreads + 1);
    std::atomic<int> running{nthreads};
    std::vector<std::thread> threads;
    // `t` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and stays alive until the joins below.
    for (int t = 0; t < nthreads; ++t)
        threads.emplace_back([&, t] {
            pthread_barrier_wait(&barrier);
            for (int i = 0; i < count; ++i)
                EXPECT_EQ(qelog(nullptr, 6, "t%d %d %s", t, i, pad.c_str()), 0);
            running--;
        });
    pthread_barrier_wait(&barrier);
    int rotated = 0;
    // Ends after 25 rotations, or sooner once the last writer has counted itself out, since a
    // rename with nobody writing would prove nothing.
    for (; rotated < rotations && running > 0; rotated++) {
        // Between this rename and the reopen the writers still hold the old file open, so their
        // lines go on landing in event.log.N; that is why the check below has to read the renamed
        // files too.
        ASSERT_EQ(rename(event.c_str(), dir.file("event.log." + std::to_string(rotated)).c_str()),
                  0);
        std::string error;
        EXPECT_TRUE(varnmap::policy_logs_reopen(&error)) << error;
    }
    for (auto &th : threads)
        th.join();
    pthread_barrier_destroy(&barrier);
    varnhost::unset_tailor("VARN_EVENT_LOG");
    // With no rotation at all the checks below would pass without a single reopen having been
    // tried.
    EXPECT_GT(rotated, 0);

    std::map<int, int> next; // thread: the next line number it should have
    int lines = 0;
    // Reads oldest to newest, because `next` carries each thread's position from one file into the
    // following one. With 25 rotations that is event.log.0 to event.log.24, then event.log as the
    // 26th.
    for (int f = 0; f <= rotated; f++) {
        std::string name = f < rotated ? "event.log." + std::to_string(f) : "event.log";
        for (const std::string &line : support::read_lines(dir.file(name))) {
            SCOPED_TRACE(name + ": " + line.substr(0, 80));
            int t = -1, i = -1;
            // Skips the prefix before the level, so that sscanf starts at the text the thread
            // wrote.
            size_t at = line.find("event<6>: t");
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(sscanf(line.c_str() + at, "event<6>: t%d %d ", &t, &i), 2);
            EXPECT_EQ(i, next[t]) << "thread " << t << " lost or reordered a line";
            next[t] = i + 1;
            // The pad holds no blank, so what follows the last blank must be all 1500 bytes of it;
            // a line cut short gives fewer.
            EXPECT_EQ(line.size() - line.rfind(' ') - 1, pad.size()) << "torn line";
            lines++;
        }
    }
    // Catches what the order check cannot: a thread's last lines leave no later number behind to
    // show that they are gone. The sum is 8 * 400 = 3200.
    EXPECT_EQ(lines, nthreads * count);
}

// What follows "TAG[PID]: " in syslog is what follows "PROGRAM[PID] " in a
// file, at the priority of the line's level.
TEST(PolicyLogTest, SyslogLinesKeepTheFilesTextAtTheirLevelsPriority) {
    // A level outside 0 to 7 is clamped for the priority only, and the text keeps the number as
    // given: 9 logs as "event<9>" at LOG_DEBUG. In the longest case "event<6>: " takes 10 bytes
    // and the closing NUL one, which leaves room for the maximum less 11 bytes of text.
    struct {
        const char *label;
        Log log;
        int level;
        std::string text;
        std::string line;
        int priority;
    } cases[] = {
        {"event at 6", Log::event, 6, "policy: serving", "event<6>: policy: serving", LOG_INFO},
        {"event at 4", Log::event, 4, "throttle: x", "event<4>: throttle: x", LOG_WARNING},
        {"event above 7", Log::event, 9, "t", "event<9>: t", LOG_DEBUG},
        {"event below 0", Log::event, -3, "t", "event<-3>: t", LOG_EMERG},
        {"warning", Log::warning, 0, "accesslist: w", "warning: accesslist: w", LOG_WARNING},
        {"trace", Log::trace, 0, "throttle p=1 t=2 x", "trace: throttle p=1 t=2 x", LOG_DEBUG},
        {"longest", Log::event, 6, std::string(5000, 'x'),
         "event<6>: " + std::string(varnmap::policy_syslog_line_max - 11, 'x'), LOG_INFO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Exactly the maximum size, so the longest case fills it: n is then one less than the
        // size, and out[n] is the last byte of the array.
        char out[varnmap::policy_syslog_line_max];
        size_t n = varnmap::policy_syslog_line(c.log, c.level, c.text.data(), c.text.size(), out,
                                               sizeof(out));
        EXPECT_EQ(std::string(out, n), c.line);
        EXPECT_EQ(out[n], '\0');
        EXPECT_EQ(varnmap::policy_syslog_priority(c.log, c.level), c.priority);
    }
}

// Each case sets or unsets both options and then parses them. With the facility unset syslog stays
// off and the tag is not taken up: the tag "x" still yields "varnmap". The tag that is too long
// has 26 letters and 7 digits, 33 bytes, one over the limit.
TEST(PolicyLogTest, SyslogOptionsRefusedWithTheirReason) {
    struct {
        const char *label;
        const char *facility; // null: unset
        const char *tag;      // null: unset
        bool ok;
        int facility_value;
        std::string tag_value, error;
    } cases[] = {
        {"unset", nullptr, "x", true, 0, "varnmap", ""},
        {"mail, default tag", "mail", nullptr, true, LOG_MAIL, "varnmap", ""},
        {"local7 with a tag", "local7", "pol-1", true, LOG_LOCAL7, "pol-1", ""},
        {"unknown facility", "kern", nullptr, false, 0, "",
         "VARN_POLICY_SYSLOG: unknown facility kern (mail, daemon, user, local0 to local7)"},
        {"empty facility", "", nullptr, false, 0, "",
         "VARN_POLICY_SYSLOG: unknown facility  (mail, daemon, user, local0 to local7)"},
        {"tag with a blank", "mail", "a b", false, 0, "",
         "VARN_POLICY_SYSLOG_TAG: 1 to 32 printable bytes without blanks, ':' or '['"},
        {"tag too long", "mail", "abcdefghijklmnopqrstuvwxyz0123456", false, 0, "",
         "VARN_POLICY_SYSLOG_TAG: 1 to 32 printable bytes without blanks, ':' or '['"},
        {"empty tag", "mail", "", false, 0, "",
         "VARN_POLICY_SYSLOG_TAG: 1 to 32 printable bytes without blanks, ':' or '['"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (auto opt : {std::make_pair("VARN_POLICY_SYSLOG", c.facility),
                         std::make_pair("VARN_POLICY_SYSLOG_TAG", c.tag)}) {
            // Unsetting is needed as well as setting, or a value from the case before would still
            // be in force.
            if (opt.second == nullptr)
                varnhost::unset_tailor(opt.first);
            else
                varnhost::set_tailor(opt.first, opt.second);
        }
        varnmap::PolicySyslog got;
        std::string error;
        EXPECT_EQ(varnmap::policy_syslog_options(&got, &error), c.ok);
        EXPECT_EQ(error, c.error);
        // A refused case is judged by its error alone; the facility and tag in its row are only
        // fillers.
        if (c.ok) {
            EXPECT_EQ(got.on, c.facility != nullptr);
            EXPECT_EQ(got.facility, c.facility_value);
            EXPECT_EQ(got.tag, c.tag_value);
        }
    }
    varnhost::unset_tailor("VARN_POLICY_SYSLOG");
    varnhost::unset_tailor("VARN_POLICY_SYSLOG_TAG");
}

// Runs the command with a single list rule that rejects 10.1.2.3. The "(1 rules)" in the reload
// message and the exact line counts below depend on that one rule and on how many requests are
// asked.
class PolicyLogServerTest : public policy_test::PolicyProcessTest {
  protected:
    PolicyLogServerTest()
        : PolicyProcessTest("varnmap-policy-log", {{"blocked.txt", "10.1.2.3\n"}},
                            "list client_address vnmap_is_in_list_of_ip VARN_TABLE:blocked.txt "
                            "name=blocked -> REJECT listed\n") {}
};

// Before, after `mv event.log event.log.1; kill -HUP`, the server went on
// writing to the renamed file.
TEST_F(PolicyLogServerTest, HangupAfterARenameWritesToANewFile) {
    ASSERT_TRUE(start());
    std::string event = dir_.file("event.log"), old = dir_.file("event.log.1");
    ASSERT_EQ(ask(policy_test::request("10.1.2.3")), "action=REJECT listed\n\n");
    // The decision line has to be in the file before the rename; if it were written after the
    // reopen, it would land in the new file and both counts below would be off.
    ASSERT_TRUE(wait_events("event<6>: policy: client=10.1.2.3 ", 1));
    ASSERT_EQ(rename(event.c_str(), old.c_str()), 0);
    kill(pid_, SIGHUP);
    // Holds back the second request until the reload is logged, so that its decision line belongs
    // to the new file.
    EXPECT_TRUE(wait_event("event<6>: policy: reloaded " + rules_ + " (1 rules)"));
    ASSERT_EQ(ask(policy_test::request("10.1.2.3")), "action=REJECT listed\n\n");
    // One line, not two: the first request's decision went away with the renamed file.
    EXPECT_TRUE(wait_events("event<6>: policy: client=10.1.2.3 ", 1));
    EXPECT_EQ(stop(), 0);
    // Read only after stop(), because the closing line is the third one expected in the new file.
    // The old file should hold the serving line and the first decision, the new one the reload,
    // the second decision and the stop.
    std::vector<std::string> before = support::read_lines(old), after = support::read_lines(event);
    ASSERT_EQ(before.size(), 2u) << support::read_file(old);
    EXPECT_NE(before[0].find("policy: serving"), std::string::npos) << before[0];
    EXPECT_NE(before[1].find("policy: client=10.1.2.3 "), std::string::npos) << before[1];
    ASSERT_EQ(after.size(), 3u) << support::read_file(event);
    EXPECT_NE(after[0].find("policy: reloaded"), std::string::npos) << after[0];
    // The count of 2 spans both files: the reload does not reset the number of requests served.
    EXPECT_NE(after[2].find("policy: stopped after 2 requests"), std::string::npos) << after[2];
}

// With VARN_POLICY_SYSLOG the files named in the tailor are left alone (the
// lines' way into syslog is tests/policy_syslog.sh); a bad facility stops
// the start with one line.
TEST_F(PolicyLogServerTest, SyslogReplacesTheLogFiles) {
    // Keeps the tailor as the fixture wrote it, so that the second write below replaces the daemon
    // setting and does not add a second one after it.
    std::string text = support::read_file(tailor_);
    support::write_file(tailor_, text + "VARN_POLICY_SYSLOG=daemon\n");
    ASSERT_TRUE(start());
    EXPECT_EQ(ask(policy_test::request("10.1.2.3")), "action=REJECT listed\n\n");
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(support::read_file(dir_.file("event.log")), "");

    support::write_file(tailor_, text + "VARN_POLICY_SYSLOG=kernel\n");
    // Run without --listen, so the refusal is checked outside the standing server too; comparing
    // the whole of standard error shows that nothing else is printed.
    support::Outcome r = support::run_varnmap({"--tailor", tailor_, "policy", rules_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnmap: VARN_POLICY_SYSLOG: unknown facility kernel (mail, daemon, user, "
                     "local0 to local7)\n");
}

} // namespace
