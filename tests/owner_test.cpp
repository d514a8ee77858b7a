// The one owner of the shared state, through the built command run as root
// beside state that belongs to `nobody`: the traps of a command run as root
// (files left that a server running as nobody cannot use, a server that
// fails open on another user's table, a dry run that answers what the
// real server does not), and the ways that work (VARN_USER, policy
// --user).  Real map files, semaphores and holder records in a scratch
// directory that nobody may enter; the context is unique to the process,
// and its semaphore and holder record are unlinked at the end.  As any
// other user than root the tests are skipped: only root can be another.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "throttle_attach.h"

namespace {

using support::Command;
using support::Outcome;

constexpr uid_t nobody = 65534;

class OwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || getpwuid(nobody) == nullptr)
            GTEST_SKIP() << "needs root and the user nobody";
        context_ = support::unique_context(30000000);
        _throttle_shm_files(context_, &shm_);
        // The scratch directory is root's; what nobody must reach is open
        // to it: the tailor and rules to read, VARN_TMP and the logs'
        // directory its own.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        tmp_ = dir_.file("tmp");
        logs_ = dir_.file("log");
        for (const std::string &d : {tmp_, logs_}) {
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
            ASSERT_EQ(chown(d.c_str(), nobody, nobody), 0);
        }
        map_ = tmp_ + "/.throttle." + std::to_string(context_) + ".map";
        events_ = logs_ + "/event.log";
        rules_ = dir_.write("rules", "throttle client_address vnthrottle P=7;B=10;C=" +
                                         std::to_string(context_) + " name=rate\n");
        owned_ = tailor("VARN_USER=nobody\n");
        unowned_ = tailor("");
    }

    void TearDown() override {
        unlink(shm_.semaphore);
        unlink(shm_.holder);
    }

    // A tailor file readable by all: VARN_TMP and the event log, and `more`.
    std::string tailor(const std::string &more) {
        std::string name = more.empty() ? "tailor" : "tailor.owned";
        std::string path =
            dir_.write(name, "VARN_TMP=" + tmp_ + "/\nVARN_EVENT_LOG=" + events_ + "\n" + more);
        chmod(path.c_str(), 0644);
        return path;
    }

    Outcome run(const std::string &tailor, std::vector<std::string> args,
                const std::string &input = "") {
        Command c;
        c.args = {"--tailor", tailor};
        c.args.insert(c.args.end(), args.begin(), args.end());
        c.input = input;
        return support::run_varnmap(c);
    }

    // The command run as nobody (fork, setgid, setuid, exec): its status
    // and standard error.
    Outcome run_as_nobody(const std::string &tailor, const std::vector<std::string> &args) {
        std::string err = dir_.file("nobody.err");
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = open("/dev/null", O_WRONLY);
            if (fd < 0 || null < 0 || dup2(fd, 2) < 0 || dup2(null, 1) < 0 ||
                setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(126);
            std::string bin = support::varnmap_binary();
            std::vector<std::string> all = {bin, "--tailor", tailor};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (std::string &a : all)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        Outcome o;
        o.status = support::reap(pid);
        o.err = support::read_file(err);
        unlink(err.c_str());
        return o;
    }

    std::string ctx() const { return std::to_string(context_); }
    std::string call_arg(const std::string &ip) const { return ip + ";P=7;B=10;C=" + ctx(); }

    // The owner of `path`, or -1 when it does not exist.
    static long owner_of(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
    }

    // The files in VARN_TMP and the logs' directory that root owns.
    std::vector<std::string> root_files() const {
        std::vector<std::string> found;
        for (const std::string &d : {tmp_, logs_}) {
            DIR *dir = opendir(d.c_str());
            while (struct dirent *e = dir != nullptr ? readdir(dir) : nullptr) {
                std::string path = d + "/" + e->d_name;
                if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2)
                    if (owner_of(path) == 0)
                        found.push_back(path);
            }
            if (dir != nullptr)
                closedir(dir);
        }
        return found;
    }

    // The state nobody's server leaves: a table of the context, counted.
    void make_nobodys_table() {
        Outcome r = run(owned_, {"call", "vnthrottle", call_arg("10.0.0.9")});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(owner_of(map_), static_cast<long>(nobody));
    }

    // The answers of `n` requests from `client`, one a line, from a policy
    // server on standard input run with `extra` arguments.
    std::string policy_answers(const std::string &tailor, const std::vector<std::string> &extra,
                               const std::string &client, int n, Outcome *out) {
        std::string input;
        for (int i = 0; i < n; i++)
            input += "request=smtpd_access_policy\nprotocol_state=RCPT\nclient_address=" + client +
                     "\n\n";
        std::vector<std::string> args = {"policy"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(rules_);
        *out = run(tailor, args, input);
        std::string answers;
        for (const std::string &line : support::lines_of(out->out))
            if (!line.empty())
                answers += line.substr(0, line.find(' ')) + "\n";
        return answers;
    }

    support::TempDir dir_{"varnmap-owner"};
    std::string tmp_, logs_, map_, events_, rules_, owned_, unowned_;
    int context_ = 0;
    throttle_shm_files_t shm_{};
};

// A command run as root with VARN_USER made its map file, semaphore and
// logs as root (0640), so a server running as nobody could open none of
// them.  With the owner named, root drops to it first: everything that the
// command makes belongs to nobody.
TEST_F(OwnerTest, RootCommandLeavesFilesTheOwnerCannotUse) {
    Outcome r = run(owned_, {"call", "vnthrottle", call_arg("10.0.0.1")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(owned_, {"policy", "--check", rules_});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &path : {map_, std::string(shm_.semaphore), std::string(shm_.holder)}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(owner_of(path), static_cast<long>(nobody));
    }
    // The log is made by the first line written to it.
    r = run(owned_, {"call", "vnthrottle", call_arg("10.0.0.1")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(owner_of(events_), static_cast<long>(nobody));
}

// Without VARN_USER, a command run as root beside nobody's state refuses,
// in one line naming the owner and the fix, whatever it would write, and
// leaves nothing of its own behind.
TEST_F(OwnerTest, RootCommandBesideTheOwnersStateRefusesInOneLine) {
    make_nobodys_table();
    // The first of the owner's files that the command would write.
    const std::string line = "varnmap: event log " + events_ +
                             " belongs to nobody, and this command runs as root: run it as "
                             "nobody (VARN_USER=nobody in the tailor, varnmap policy --user "
                             "nobody, or sudo -u nobody varnmap ...)\n";
    struct Case {
        const char *label;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"call", {"call", "vnthrottle", call_arg("10.0.0.1")}, 1},
        {"policy --check", {"policy", "--check", rules_}, 1},
        {"policy server", {"policy", rules_}, 1},
        {"throttle clear", {"throttle", "clear", "--all", "--context", ctx()}, 2},
        {"explain", {"explain", "vnthrottle", call_arg("10.0.0.1")}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run(unowned_, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(root_files(), std::vector<std::string>{});
    }
}

// A log that root would make in the owner's directory is refused as well:
// `policy --check` run as root made the three logs as root 0640, and every
// process Postfix then started as nobody exited unheard.
TEST_F(OwnerTest, RootPolicyCheckWouldMakeTheLogsAsRoot) {
    Outcome r = run(unowned_, {"policy", "--check", rules_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnmap: directory of the event log " + logs_ +
                         " belongs to nobody, and this command runs as root: run it as nobody "
                         "(VARN_USER=nobody in the tailor, varnmap policy --user nobody, or sudo "
                         "-u nobody varnmap ...)\n");
    EXPECT_EQ(owner_of(events_), -1);
}

// A server started as root on nobody's table could not use its holder
// record and let every request through: five answers of DUNNO against a
// rate that rejects the second.  Run with --user nobody it starts as root,
// drops, and counts in the owner's table; the log stays nobody's.
TEST_F(OwnerTest, ServerStartedAsRootCountsInTheOwnersTable) {
    make_nobodys_table();
    Outcome r;
    std::string answers = policy_answers(unowned_, {"--user", "nobody"}, "10.0.0.2", 5, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(answers, "action=DUNNO\naction=DEFER_IF_PERMIT\naction=DEFER_IF_PERMIT\n"
                       "action=DEFER_IF_PERMIT\naction=DEFER_IF_PERMIT\n")
        << r.out;
    EXPECT_EQ(owner_of(events_), static_cast<long>(nobody));
    EXPECT_EQ(support::read_file(events_).find("unusable"), std::string::npos);
    // --user and VARN_USER name one owner.
    r = run(owned_, {"policy", "--user", "root", rules_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnmap: --user root is not VARN_USER=nobody of the tailor: the shared "
                     "state has one owner\n");
}

// The logs that a command run as root left (0640, root's) kept every
// process run as nobody from writing; a server started with --user gives
// them to the owner once it has opened them.
TEST_F(OwnerTest, ServerWithOwnerTakesOverTheLogsRootLeft) {
    int fd = open(events_.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(owner_of(events_), 0);
    Outcome r;
    EXPECT_EQ(policy_answers(unowned_, {"--user", "nobody"}, "10.0.0.3", 1, &r), "action=DUNNO\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(owner_of(events_), static_cast<long>(nobody));
    EXPECT_NE(support::read_file(events_).find("policy: serving"), std::string::npos);
}

// `explain --dry-run` run as root answered "fails open" on nobody's table
// (another user's holder record) while the server was rejecting the
// client.  It now reads the table as its owner and says so.
TEST_F(OwnerTest, DryRunAsRootAnswersWhatTheOwnersServerDoes) {
    make_nobodys_table();
    Outcome r = run(owned_, {"call", "vnthrottle", call_arg("10.0.0.9")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "-1 $$N\n");
    r = run(unowned_, {"explain", "--dry-run", "vnthrottle", call_arg("10.0.0.9")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("varnmap: note: event log " + events_ +
                              " belongs to nobody: read as nobody (VARN_USER=nobody in the tailor "
                              "makes every verb run as nobody)\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out.find("fails open"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-1 $$N"), std::string::npos) << r.out;
}

// Another user than the owner cannot become it: a verb that writes
// refuses in one line, one that reads says so and goes on; an owner the
// system does not know stops every verb.
TEST_F(OwnerTest, AnotherUserThanTheOwnerIsRefusedOrTold) {
    std::string rooted = dir_.write("tailor.root", "VARN_TMP=" + tmp_ + "/\nVARN_USER=root\n");
    chmod(rooted.c_str(), 0644);
    const std::string line = "the shared state belongs to root (VARN_USER), and this command "
                             "runs as nobody: run it as root (VARN_USER=root in the tailor, "
                             "varnmap policy --user root, or sudo -u root varnmap ...)\n";
    Outcome r = run_as_nobody(rooted, {"call", "vnthrottle", call_arg("10.0.0.1")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnmap: " + line);
    EXPECT_EQ(owner_of(map_), -1) << "the refused call made its map file";
    r = run_as_nobody(rooted, {"config"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "varnmap: note: " + line);

    std::string unknown =
        dir_.write("tailor.unknown", "VARN_TMP=" + tmp_ + "/\nVARN_USER=no-such-user-x\n");
    r = run(unknown, {"call", "vnthrottle", call_arg("10.0.0.1")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnmap: no user no-such-user-x on this system\n");
    EXPECT_EQ(owner_of(map_), -1);
}

// `config` as root called VARN_TMP usable while its files belonged to
// another user; it now says whose they are, and who owns each file.
TEST_F(OwnerTest, ConfigAsRootTellsWhoseTheTablesAre) {
    make_nobodys_table();
    Outcome r = run(unowned_, {"config"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("VARN_TMP: " + tmp_ + "/, directory " + tmp_ +
                         ": not usable by root: its map file " + map_ +
                         " belongs to nobody (run as nobody: VARN_USER=nobody)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("map file " + map_ + ": owner nobody, not root\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("semaphore ") + shm_.semaphore + ": owner nobody, not root\n"),
              std::string::npos)
        << r.out;
    // With the owner named, config runs as it, and all is well.
    r = run(owned_, {"config"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("runs as nobody, owner nobody (VARN_USER)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("map file " + map_ + ": owner nobody\n"), std::string::npos) << r.out;
}

} // namespace
