// varnmap as a Unix tool: every failure is one line on standard error that
// starts "varnmap: ", with the documented status; the parser's own errors
// are put the same way; help and --version answer on standard output; a
// failed write to standard output is an error; user input quoted in an
// error is cut and shows no control bytes.  The built command runs as a
// child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using support::Outcome;
using support::run_varnmap;

// The command with its standard output on `fd` (a full device, a pipe
// nobody reads); answers the status and standard error.
Outcome run_with_stdout(int fd, const std::vector<std::string> &args) {
    // The descriptor stays the caller's: it must be open during the run, and the caller closes it
    // afterwards.
    support::Command c;
    c.args = args;
    c.stdout_fd = fd;
    return run_varnmap(c);
}

TEST(CliTool, ParserErrorsAreOneLineWithTheDocumentedStatus) {
    struct Case {
        const char *label;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The status depends on the verb as well as the mistake: the same bad number ends "throttle
    // show" with 1 and "throttle clear" with 2. Errors inside a verb name that verb's path and
    // point to its own help.
    const Case cases[] = {
        {"no verb", {}, 1, "varnmap: missing verb (see varnmap help)\n"},
        {"unknown verb", {"nosuch"}, 1, "varnmap: unknown verb nosuch (see varnmap help)\n"},
        {"unknown option",
         {"call", "--bogus"},
         1,
         "varnmap: call: The following argument was not expected: --bogus (see varnmap call "
         "--help)\n"},
        {"unknown verb of a verb",
         {"throttle", "nosuch"},
         1,
         "varnmap: throttle: unknown verb nosuch (one of: show, clear; see varnmap throttle "
         "--help)\n"},
        {"missing verb of a verb",
         {"throttle"},
         1,
         "varnmap: throttle: missing verb (one of: show, clear; see varnmap throttle --help)\n"},
        {"bad number",
         {"throttle", "show", "--context", "abc"},
         1,
         "varnmap: throttle show: Could not convert: --context = abc (see varnmap throttle show "
         "--help)\n"},
        {"clear keeps its status 2",
         {"throttle", "clear", "--context", "abc"},
         2,
         "varnmap: throttle clear: Could not convert: --context = abc (see varnmap throttle "
         "clear --help)\n"},
        {"clear needs what to free",
         {"throttle", "clear"},
         2,
         "varnmap: throttle clear: give one of ADDRESS, --all or --idle SECONDS\n"},
        {"help of no verb",
         {"help", "nosuch"},
         1,
         "varnmap: help: unknown verb nosuch (see varnmap help)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run_varnmap(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CliTool, HelpAndVersionAnswerOnStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        // Only the beginning of the output is compared, so options or text added further down do
        // not break a row.
        std::string starts;
    };
    const Case cases[] = {
        {{"help"},
         "varnmap: try libvarnmap's list and throttle routines without a mail server\n"
         "Usage: varnmap [OPTIONS] SUBCOMMAND\n"},
        {{"help", "call"}, "call one routine with ARGUMENT"},
        {{"help", "throttle", "show"}, "list the slots in use of a shared table"},
        {{"--version"}, "varnmap 1.0.0\n"},
        {{"query", "--help"}, "look KEYs up in LIST"},
        {{"check", "--help"}, "check LIST line by line"},
        {{"explain", "--help"}, "call ROUTINE with ARGUMENT as call does"},
        {{"config", "--help"}, "print the settings in force"},
        {{"help", "dump"}, "load a list file, exactly as named"},
    };
    for (const Case &c : cases) {
        // First and last word together tell the rows apart; a row of one word shows it twice.
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        Outcome r = run_varnmap(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // The usage line follows the description, so the prefix test in the loop does not reach it.
    Outcome r = run_varnmap({"help", "throttle", "show"});
    EXPECT_NE(r.out.find("Usage: varnmap throttle show [OPTIONS]"), std::string::npos) << r.out;
}

TEST(CliTool, ExceptionReachingMainIsOneLineAndStatusOne) {
    support::TempDir dir("varnmap-tool");
    // The duration comes to 359999996400 seconds, far more than a run can handle. The plot path
    // lies in the temporary directory, so a run that did get as far as drawing would not write
    // elsewhere.
    Outcome r = run_varnmap({"simulate", "--client", "10.0.0.1:20/120s", "--duration", "99999999h",
                             "--plot", dir.file("x.png")});
    EXPECT_EQ(r.status, 1);
    // The exception's own words are left open; just the prefix and the single line are fixed.
    EXPECT_EQ(r.err.rfind("varnmap: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

TEST(CliTool, FailedWriteToStandardOutputIsStatusOne) {
    // On Linux /dev/full opens normally, but every write to it fails with ENOSPC, which stands in
    // for a full disk.
    int full = open("/dev/full", O_WRONLY);
    // ASSERT rather than EXPECT, since nothing after it makes sense without a valid descriptor.
    ASSERT_GE(full, 0);
    Outcome r = run_with_stdout(full, {"call", "vnthrottle_private", "10.0.0.1"});
    close(full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnmap: cannot write standard output: No space left on device\n");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end has to be closed before the command starts, or its output would simply sit in
    // the pipe and the write would succeed. With no reader left, a write raises SIGPIPE, which
    // kills a process by default; the expected status and message therefore need the command to
    // survive the signal and see EPIPE.
    close(fds[0]);
    r = run_with_stdout(fds[1], {"help"});
    close(fds[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnmap: cannot write standard output: Broken pipe\n");
}

TEST(CliTool, EchoedInputIsCutAndShowsNoControlBytes) {
    std::string long_name = std::string(100, 'r');
    Outcome r = run_varnmap({"call", long_name, "x"});
    EXPECT_EQ(r.status, 1);
    // Of the 100 characters 80 are kept, followed by "...". Including " (one of: " in the prefix
    // proves that nothing more of the name comes through.
    EXPECT_EQ(r.err.rfind("varnmap: unknown routine " + std::string(80, 'r') + "... (one of: ", 0),
              0u)
        << r.err;

    // The newline and the escape byte each become one "?", while the printable "[31m" stays. A raw
    // newline would split the message in two, and a raw escape could recolour the terminal.
    r = run_varnmap({"call", "bad\nname\x1b[31m", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("varnmap: unknown routine bad?name?[31m (one of: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;

    // The same rule for an unknown verb, which is reported by a different message than an unknown
    // routine; here the control byte is a carriage return.
    r = run_varnmap({"nosuch\rverb"});
    EXPECT_EQ(r.err.rfind("varnmap: unknown verb nosuch?verb (", 0), 0u) << r.err;
}

} // namespace

namespace {

// An empty VARN_TMP counts as not set, for the command as for the library:
// it must not name map files in the current directory.
TEST(CliTool, EmptyVarnTmpCountsAsNotSet) {
    support::TempDir dir("varnmap-tool");
    // The setting is present but has nothing after the equals sign, which must give the same
    // message as leaving it out.
    std::string tailor = dir.write("tailor", "VARN_TMP=\n");
    const std::vector<std::string> verbs[] = {{"throttle", "show"}, {"throttle", "clear", "--all"}};
    for (const std::vector<std::string> &verb : verbs) {
        SCOPED_TRACE(verb[1]);
        std::vector<std::string> args{"--tailor", tailor};
        // --tailor belongs to the command itself, so it is placed before the verb's words.
        args.insert(args.end(), verb.begin(), verb.end());
        Outcome r = run_varnmap(args);
        // Both verbs print the same message, but clear keeps its own failure status of 2.
        EXPECT_EQ(r.status, verb[1] == "clear" ? 2 : 1);
        EXPECT_EQ(r.err, "varnmap: VARN_TMP is not set in the tailor options\n");
    }
}

} // namespace
