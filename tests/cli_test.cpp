// Tests of `varnmap call` and `varnmap batch`: the built command runs as a
// child process, with lists, tailor files and throttle map files of its own
// in a temporary directory; its standard output, standard error and exit
// status are compared whole.  The batch line parser is tested in process.
#include "call.h"
#include "support.h"
#include "varn_host.h"

#include <gtest/gtest.h>

#include <semaphore.h>
#include <sys/mman.h>

#include <string>
#include <vector>

namespace {

using support::Outcome;

// googletest builds a new fixture object for each test, so a list, tailor file or map file left by
// one test is not seen by the next.
class CliTest : public ::testing::Test {
  protected:
    // The order matters: dir_ has to be filled before the tailor text is put together, because
    // both settings in it name that directory.
    void SetUp() override {
        dir_ = tmp_.path();
        write("blocked.txt", "10.1.2.3\nspam.example\n198.51.100\n");
        tailor_ =
            write("tailor", "# test tailor\nVARN_TABLE=" + dir_ + "/\nVARN_TMP=" + dir_ + "/\n");
    }

    std::string write(const std::string &name, const std::string &text) const {
        return tmp_.write(name, text);
    }

    static std::string read(const std::string &p) { return support::read_file(p); }

    // Runs varnmap with `args`, `input` on its standard input, in a clean
    // environment: no $VARN_TAILOR (unless `tailor_env`), no trace switches,
    // the default VARN_TMP inside the test's directory.
    Outcome run(const std::vector<std::string> &args, const std::string &input = "",
                const std::string &tailor_env = "") const {
        support::Command c;
        c.args = args;
        c.input = input;
        c.env = {{"XDG_RUNTIME_DIR", dir_}};
        // An empty tailor_env means the variable is left out, so this helper cannot run the
        // command with $VARN_TAILOR set to an empty value.
        if (!tailor_env.empty())
            c.env.push_back({"VARN_TAILOR", tailor_env});
        return support::run_varnmap(c);
    }

    // "A|VARN_TABLE:blocked.txt|R" for the test's list.
    static std::string list_arg(const std::string &input, const std::string &result) {
        // The three fields are the text to look up, the list, and the text printed after -1 on a
        // match. list_arg("spam.example", "FOUND") gives
        // "spam.example|VARN_TABLE:blocked.txt|FOUND".
        return input + "|VARN_TABLE:blocked.txt|" + result;
    }

    support::TempDir tmp_{"varnmap-cli"};
    std::string dir_, tailor_;
};

// Tail of the unknown-routine message, from the blank after the name to the closing bracket,
// without a newline. Several tests compare whole messages against it, so a routine added, renamed
// or moved in the command's list has to change here too.
const char unknown_routine[] =
    " (one of: vnmap_is_in_list, vnmap_is_in_cilist, vnmap_is_in_list_of_ip, vnthrottle, "
    "vnthrottle_private, vnthrottle_debug, vnthrottle_private_debug)";

TEST_F(CliTest, HelpForTheCommandAndEachVerb) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    };
    const Case cases[] = {
        {{"--help"}, "[OPTIONS] SUBCOMMAND"},
        {{"call", "--help"}, "call [OPTIONS] [ROUTINE] [ARGUMENT]"},
        {{"batch", "--help"}, "batch [OPTIONS] [FILE]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The usage line is searched for anywhere in the output, since a description may stand
        // before it.
        EXPECT_NE(r.out.find("Usage: varnmap " + c.usage), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_NE(run({"call", "--help"}).out.find("vnthrottle_private_debug"), std::string::npos);
}

TEST_F(CliTest, CallPrintsTheStatusAndTheResultText) {
    // The value has six digits whatever the process id is: id 4321 gives 104321. Taking it from
    // the process id keeps test processes running side by side off each other's shared objects,
    // and the fixed width keeps the cut below in the same place.
    int context = 100000 + getpid() % 100000;
    // The semaphore's name is cut to 13 characters; the holder record's is not.
    std::string holder = "/." + std::to_string(context) + ".throttle.holder";
    // With context 104321 the full name is "/.104321.throttle.holder" and the cut one
    // "/.104321.thro": two characters, six digits, then five of ".throttle".
    std::string sem = holder.substr(0, 13);
    struct Case {
        const char *label;
        std::string routine, argument, out;
    };
    // A match prints -1 and the result text, a miss prints 0 alone, and both exit with 0, since
    // the status tells whether the call worked and not what it answered. The last row shows that
    // an empty argument counts as given; leaving it out is an error, tested below.
    const Case cases[] = {
        {"list match", "vnmap_is_in_list", list_arg("spam.example", "FOUND"), "-1 FOUND\n"},
        {"list miss", "vnmap_is_in_list", list_arg("SPAM.example", "FOUND"), "0\n"},
        {"case-blind match", "vnmap_is_in_cilist", list_arg("SPAM.example", "CI"), "-1 CI\n"},
        {"address match", "vnmap_is_in_list_of_ip", list_arg("198.51.100.7", "NET"), "-1 NET\n"},
        {"address miss", "vnmap_is_in_list_of_ip", list_arg("10.1.2.4", "NET"), "0\n"},
        {"private throttle", "vnthrottle_private", "10.0.0.1", "0\n"},
        {"shared throttle", "vnthrottle", "10.0.0.1;C=" + std::to_string(context), "0\n"},
        {"empty argument", "vnthrottle_private", "", "0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run({"--tailor", tailor_, "call", c.routine, c.argument});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Named semaphores and shared memory outlive the processes that use them, so the test removes
    // what the shared throttle row may have left. The loop uses EXPECT, which does not leave the
    // function, so this is reached even when a row fails. The results are ignored because either
    // object may be absent.
    sem_unlink(sem.c_str());
    shm_unlink(holder.c_str());

    // The trace of a _debug routine goes to the trace log, never to the
    // result line.
    Outcome r = run({"--tailor", tailor_, "call", "vnthrottle_private_debug", "10.0.0.1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_NE(r.err.find(" trace: throttle p="), std::string::npos) << r.err;
}

TEST_F(CliTest, CallErrorsSayWhatIsWrongAndExitNonZero) {
    std::string missing_tailor = dir_ + "/no-tailor";
    std::string missing_lib = dir_ + "/no-lib.so";
    // This file exists and can be read but is no shared object, so the loader refuses it with
    // other words than it has for a missing file.
    std::string not_lib = write("not-a-lib.so", "text\n");
    struct Case {
        const char *label;
        std::vector<std::string> args;
        std::string err; // the whole of standard error
        // The default lets the rows that do not test the environment variable leave this field
        // out.
        std::string tailor_env = "";
    };
    // In the library row the path appears twice: once from varnmap's own message and once from
    // dlerror, whose text starts with the file's name. The two tailor rows expect the same message
    // whether the path came from the option or from the environment.
    const Case cases[] = {
        {"unknown routine",
         {"call", "vnmap_is_in_nothing", "x"},
         "varnmap: unknown routine vnmap_is_in_nothing" + std::string(unknown_routine) + "\n"},
        {"not of the callout form",
         {"call", "dump_accesslist", "x"},
         "varnmap: unknown routine dump_accesslist" + std::string(unknown_routine) + "\n"},
        {"missing argument",
         {"call", "vnthrottle_private"},
         "varnmap: call: missing ARGUMENT for vnthrottle_private\n"},
        {"missing routine", {"call"}, "varnmap: call: missing ROUTINE\n"},
        {"tailor file missing",
         {"--tailor", missing_tailor, "call", "vnthrottle_private", "10.0.0.1"},
         "varnmap: cannot read tailor file " + missing_tailor + ": No such file or directory\n"},
        {"VARN_TAILOR missing",
         {"call", "vnthrottle_private", "10.0.0.1"},
         "varnmap: cannot read tailor file " + missing_tailor + ": No such file or directory\n",
         missing_tailor},
        {"library missing",
         {"--library", missing_lib, "call", "vnthrottle_private", "10.0.0.1"},
         "varnmap: cannot load " + missing_lib + ": " + missing_lib +
             ": cannot open shared object file: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run(c.args, "", c.tailor_env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }

    // dlerror's own words follow the library's name.
    Outcome r = run({"--library", not_lib, "call", "vnthrottle_private", "10.0.0.1"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test. The loader's
    // wording after the second name is left open.
    EXPECT_EQ(r.err.rfind("varnmap: cannot load " + not_lib + ": " + not_lib + ": ", 0), 0u)
        << r.err;
    // The first newline must be the last character, which means exactly one line. On an empty
    // string both sides would be npos and compare equal, so the check relies on the prefix test
    // before it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST_F(CliTest, BatchCallsEachLineInOneProcess) {
    // One process: the second and third calls see the first's count.
    const std::string lines = "# a comment\n"
                              "\n"
                              "vnmap_is_in_list " +
                              list_arg("spam.example", "FOUND") +
                              "\r\n"
                              "vnthrottle_private 10.0.0.9;B=2\n"
                              "  vnthrottle_private 10.0.0.9;B=2\n"
                              "vnthrottle_private\t10.0.0.9;B=2\n"
                              "vnmap_is_in_cilist " +
                              list_arg("nobody", "X") + "\n";
    const std::string out = "-1 FOUND\n0\n-1 $$N\n-1 $$N\n0\n";
    struct Case {
        const char *label;
        std::vector<std::string> args;
        std::string input;
    };
    std::string file = write("batch", lines);
    const Case cases[] = {
        {"file", {"--tailor", tailor_, "batch", file}, ""},
        {"stdin", {"--tailor", tailor_, "batch"}, lines},
        {"dash", {"--tailor", tailor_, "batch", "-"}, lines},
        {"no final newline", {"--tailor", tailor_, "batch"}, lines.substr(0, lines.size() - 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each row starts a new process and expects the same output, so the private count must
        // begin at zero every time.
        Outcome r = run(c.args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out);
        // The rejections reach the event log, on standard error here.
        EXPECT_NE(r.err.find(" event<6>: throttle(10.0.0.9): Rejecting connection\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(CliTest, BatchReportsBadLinesByNumberAndGoesOn) {
    const std::string lines = "vnthrottle_private 10.0.0.1\n"
                              "nonsense 10.0.0.1\n"
                              "vnthrottle_private\n"
                              "# fine\n"
                              "vnmap_is_in_list " +
                              list_arg("10.1.2.3", "HIT") + "\n";
    Outcome r = run({"--tailor", tailor_, "batch"}, lines);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "0\n-1 HIT\n");
    // The numbers count every input line, comments included, and the source is called "stdin" when
    // no file is given.
    EXPECT_EQ(r.err, "varnmap: stdin line 2: unknown routine nonsense" +
                         std::string(unknown_routine) +
                         "\n"
                         "varnmap: stdin line 3: missing argument after vnthrottle_private\n");

    std::string missing = dir_ + "/no-batch";
    r = run({"batch", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnmap: cannot read " + missing + ": No such file or directory\n");

    // A library that will not load stops the batch at its first call.
    std::string missing_lib = dir_ + "/no-lib.so";
    // Two good lines but one expected error: a load failure would hit every later call alike, so
    // the batch ends there, unlike a bad line, which is reported and passed over.
    r = run({"--library", missing_lib, "batch"}, "vnthrottle_private 1\nvnthrottle_private 2\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "varnmap: stdin line 1: cannot load " + missing_lib + ": " + missing_lib +
                         ": cannot open shared object file: No such file or directory\n");
}

TEST(CallParts, BatchLinesSplitAtTheFirstBlank) {
    struct Case {
        const char *label;
        std::string line;
        varnmap::BatchLine kind;
        std::string routine, argument, error;
    };
    using varnmap::BatchLine;
    // Only the first blank after the routine splits, so the argument keeps its later and trailing
    // blanks. "vnthrottle " is a call with an empty argument, while "vnthrottle" without the blank
    // is bad. Bad lines still hand back the routine's name, and their error text has no "varnmap:
    // stdin line N: " in front.
    const Case cases[] = {
        {"call", "vnthrottle 10.0.0.1;P=7", BatchLine::call, "vnthrottle", "10.0.0.1;P=7", ""},
        {"later blanks kept", "vnmap_is_in_list a b|l| r ", BatchLine::call, "vnmap_is_in_list",
         "a b|l| r ", ""},
        {"tab", "vnthrottle\tx", BatchLine::call, "vnthrottle", "x", ""},
        {"CR dropped", "vnthrottle x\r", BatchLine::call, "vnthrottle", "x", ""},
        {"empty argument", "vnthrottle ", BatchLine::call, "vnthrottle", "", ""},
        {"leading blanks", " \tvnthrottle x", BatchLine::call, "vnthrottle", "x", ""},
        {"blank", " \t\r", BatchLine::skip, "", "", ""},
        {"empty", "", BatchLine::skip, "", "", ""},
        {"comment", "# vnthrottle x", BatchLine::skip, "", "", ""},
        {"indented comment", "  #x", BatchLine::skip, "", "", ""},
        {"no argument", "vnthrottle", BatchLine::bad, "vnthrottle", "",
         "missing argument after vnthrottle"},
        {"unknown", "throttle_simul x", BatchLine::bad, "throttle_simul", "",
         "unknown routine throttle_simul" + std::string(unknown_routine)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh strings for each row, so that the empty values expected of skipped lines cannot be
        // upset by what an earlier row stored.
        std::string routine, argument, error;
        EXPECT_EQ(varnmap::parse_batch_line(c.line, &routine, &argument, &error), c.kind);
        EXPECT_EQ(routine, c.routine);
        EXPECT_EQ(argument, c.argument);
        EXPECT_EQ(error, c.error);
    }
}

TEST(CallParts, ResultLineIsBoundedByTheResultBuffer) {
    char res[VARN_RES_SIZE];
    // The buffer is filled to its last byte with no terminator, so the text's end can come only
    // from the length and the buffer's size.
    memset(res, 'r', sizeof(res));
    // Status 0 prints no text even though the length says 5.
    EXPECT_EQ(varnmap::format_result(0, res, 5), "0");
    EXPECT_EQ(varnmap::format_result(-1, res, 3), "-1 rrr");
    // A negative length counts as no text, but the blank after -1 stays.
    EXPECT_EQ(varnmap::format_result(-1, res, -4), "-1 ");
    // A length far beyond the buffer is cut to VARN_RES_SIZE, so nothing past the array is read.
    EXPECT_EQ(varnmap::format_result(-1, res, 1 << 30), "-1 " + std::string(VARN_RES_SIZE, 'r'));
    EXPECT_EQ(varnmap::format_result(7, res, 0), "7");
}

} // namespace
