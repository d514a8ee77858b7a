// varnmap query and varnmap config: the built command run as a child, on
// lists and tailor files of a temporary directory; standard output, error
// and status compared whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using support::Command;
using support::Outcome;

class CliLists : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("blocked.txt", "10.1.2.3\nspam.example\n198.51.100\nAlice@Example.org\n"
                                  "203.0.113.8/30\n");
        tailor_ = dir_.write("tailor",
                             "VARN_TABLE=" + dir_.slash() + "\nVARN_TMP=" + dir_.slash() + "\n");
    }

    Outcome run(std::vector<std::string> args, const std::string &input = "") const {
        args.insert(args.begin(), {"--tailor", tailor_});
        Command c;
        c.args = args;
        c.input = input;
        return support::run_varnmap(c);
    }

    support::TempDir dir_{"varnmap-lists"};
    std::string tailor_;
};

TEST_F(CliLists, QueryPrintsEachHitOnceLoaded) {
    const std::string list = "VARN_TABLE:blocked.txt";
    struct Case {
        const char *label;
        std::vector<std::string> args;
        std::string input, out;
        int status;
    };
    const Case cases[] = {
        {"exact", {"query", list, "spam.example", "SPAM.example"}, "", "spam.example FOUND\n", 0},
        {"all", {"query", list, "--all", "spam.example", "x"}, "", "spam.example FOUND\nx -\n", 0},
        {"ignoring case",
         {"query", list, "--ci", "alice@example.org"},
         "",
         "alice@example.org FOUND\n",
         0},
        {"address, prefix and subnet",
         {"query", list, "--address", "--result", "BLOCKED", "198.51.100.7", "203.0.113.10",
          "203.0.113.12", "10.1.2.30"},
         "",
         "198.51.100.7 BLOCKED\n203.0.113.10 BLOCKED\n",
         0},
        {"none found", {"query", list, "nobody"}, "", "", 1},
        {"keys from standard input",
         {"query", list, "--all"},
         "spam.example\r\nnobody\n\n",
         "spam.example FOUND\nnobody -\n -\n",
         0},
        {"dash", {"query", list, "-"}, "spam.example", "spam.example FOUND\n", 0},
        {"keys with the separators",
         {"query", list, "--all", "a|b;c", "spam.example|x", "spam.example"},
         "",
         "a|b;c -\nspam.example|x -\nspam.example FOUND\n",
         0},
        {"result with a bar",
         {"query", list, "--result", "A|B", "10.1.2.3"},
         "",
         "10.1.2.3 A|B\n",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliLists, QueryOfAListThatCannotBeReadIsAnError) {
    ASSERT_EQ(mkdir(dir_.file("dir.txt").c_str(), 0700), 0);
    struct Case {
        const char *label;
        std::string list, err;
    };
    const Case cases[] = {
        {"missing", "VARN_TABLE:nonexist.txt",
         "varnmap: cannot read list " + dir_.file("nonexist.txt") +
             ": No such file or directory\n"},
        {"a directory", "VARN_TABLE:dir.txt",
         "varnmap: cannot read list " + dir_.file("dir.txt") + ": Is a directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run({"query", c.list, "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(CliLists, ConfigShowsEachSettingAndWhereItCameFrom) {
    std::string events = dir_.file("event.log");
    std::string tailor =
        dir_.write("tailor2", "VARN_TABLE=" + dir_.file("none/") + "\nVARN_EVENT_LOG=" + events +
                                  "\nVARN_LOG_LEVEL=0\nOTHER=x\n");
    Command c;
    c.args = {"--tailor", tailor, "config"};
    c.env = {{"XDG_RUNTIME_DIR", dir_.path()}, {"ACCESSLIST_DEBUG", "2"}};
    Outcome r = support::run_varnmap(c);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string lib = std::string(VARNMAP_TEST_BINARY_DIR) + "/bin/libvarnmap.so";
    EXPECT_EQ(r.out, "# tailor file: " + tailor +
                         "\n"
                         "OTHER=x  # file\n"
                         "VARN_EVENT_LOG=" +
                         events +
                         "  # file\n"
                         "VARN_LOG_LEVEL=0  # file\n"
                         "VARN_TABLE=" +
                         dir_.file("none/") +
                         "  # file\n"
                         "VARN_TMP=" +
                         dir_.path() +
                         "/varnmap/  # built-in\n"
                         "# directories\n"
                         "VARN_TABLE: " +
                         dir_.file("none/") + ", directory " + dir_.file("none") +
                         ": not usable: No such file or directory\n"
                         "VARN_TMP: " +
                         dir_.path() + "/varnmap/, directory " + dir_.path() +
                         "/varnmap: usable (can make map files)\n"
                         "# logs\n"
                         "event log: " +
                         events +
                         "\n"
                         "trace log: standard error\n"
                         "warning log: standard error\n"
                         "warnings off (bit 0x4000 of VARN_LOG_LEVEL)\n"
                         "# library\n"
                         "library: " +
                         lib +
                         "\n"
                         "_lib_version: 1\n"
                         "# environment\n"
                         "ACCESSLIST_DEBUG=2\n"
                         "VARNMAP_DEBUG: not set\n"
                         "RELAYED_IP: not set\n"
                         "VARN_TAILOR: not set\n");
    EXPECT_EQ(r.err, "");

    // No tailor file at all: the built-in defaults, said so.
    c.args = {"config"};
    r = support::run_varnmap(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("# tailor file: none (built-in defaults)\nVARN_TMP=" + dir_.path() +
                              "/varnmap/  # built-in\nVARN_LOG_LEVEL=0x4000  # built-in\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("VARN_TABLE: not set"), std::string::npos) << r.out;
}

} // namespace
