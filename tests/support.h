// The tests' plumbing, written once: a temporary directory that removes
// itself, whole-file reads and writes, the stand-in host's recorded log
// lines, standard-output capture, a callout caller that shows whether
// `res` was touched, the built `varnmap` run as a child with a deadline, and
// forked children with one-shot gates between processes.
// Every helper reports its own failures through GoogleTest (an EXPECT in
// the helper) and still answers something usable, so a test goes on to
// show what it got.
#ifndef VARNMAP_TEST_SUPPORT_H
#define VARNMAP_TEST_SUPPORT_H

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "varnmap.h"

namespace support {

// A fresh directory under /tmp; the destructor removes it with everything
// below it.  Not copyable: exactly one owner removes it.
class TempDir {
  public:
    explicit TempDir(const std::string &tag = "varnmap-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // The path with a trailing '/', as VARN_TMP and VARN_TABLE want it.
    std::string slash() const { return path_ + "/"; }
    // The full path of `name` inside the directory (nothing is created).
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes `bytes` to `name` inside the directory; answers the full path.
    std::string write(const std::string &name, const std::string &bytes) const;

  private:
    std::string path_;
};

// The whole file, or "" when it cannot be read (a missing file included).
std::string read_file(const std::string &path);
// Replaces the file with `bytes`; false (with a test failure) on error.
bool write_file(const std::string &path, const std::string &bytes);
// The lines of `text` without their '\n'; a last line without one is kept.
std::vector<std::string> lines_of(const std::string &text);
std::vector<std::string> read_lines(const std::string &path);

// The number of descriptors this process has open (entries of
// /proc/self/fd, the directory's own included): compared before and after
// a call, it shows a descriptor left open.
int open_fds();

// A throttle context number above `base` that is unique to this process
// and to one of 256 fixtures set up in it: each suite keeps a base of its
// own, so that suites running at once, or two runs of the suite on one
// machine, never share a table semaphore.
int unique_context(int base);

// Log lines from the stand-in host.  A Recording starts recording with an
// empty record and stops recording when it goes out of scope.
class Recording {
  public:
    Recording();
    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;
    void clear();
};
// The event-log lines recorded so far, each "LEVEL text".
std::vector<std::string> events();
// The warning-log and trace-log lines recorded so far, text only.
std::vector<std::string> warnings();
std::vector<std::string> trace_lines();

// Everything printed to standard output (stdio and write(1) alike) between
// start() and stop(); one capture at a time.
class Stdout {
  public:
    void start() {
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    std::string stop() {
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

// What `body()` printed on standard output.
template <class F> std::string printed(F body) {
    Stdout out;
    out.start();
    body();
    return out.stop();
}

// One callout's answer.  The call gets a result buffer of exactly the
// host's VARN_RES_SIZE bytes on the stack (so that the sanitizers catch an
// overrun), holding "untouched", its NUL, and 'x' to the end, and a
// `res_len` of -7; so a 0 answer can show that neither was written.  The
// call allocates nothing around the callout, and a result of up to 15 bytes
// is kept without allocating, so it serves tests that fail allocations.
struct Answer {
    int rc;
    std::string res; // up to its NUL; "untouched" when not written; "(no NUL)" if none
    int res_len;     // -7 when not written
};
// Calls `fn` on the bytes of `arg`, `*arg_len` being their count.
Answer call(varn_callout_fn fn, const std::string &arg);
// A 0 answer that wrote neither `res` nor `res_len`.
bool untouched(const Answer &a);
// A -1 answer of `result`, with its length.
bool matched(const Answer &a, const std::string &result);

// The built command, run as a child process in its own process group.
struct Command {
    std::vector<std::string> args;                        // after the program name
    std::string input;                                    // written to its standard input
    std::vector<std::pair<std::string, std::string>> env; // set in the child
    std::vector<std::string> unset;                       // removed in the child
    int timeout_seconds = 60;                             // then the group is killed
    bool stderr_terminal = false; // standard error on a pseudo-terminal, as `err`
    int stdout_fd = -1;           // when >= 0, standard output goes there (`out` stays empty)
};
struct Outcome {
    int status = -1; // the exit status; 128 + signal when killed
    bool timed_out = false;
    std::string out, err;
};
// The path of the varnmap command in the build tree.
std::string varnmap_binary();
// Runs varnmap with a clean environment: the trace switches, VARN_TAILOR
// and RELAYED_IP removed and XDG_RUNTIME_DIR a directory of the test
// process's own (removed at its exit), before `c.unset` and `c.env` apply.  A run that outlives
// its deadline fails the test and answers with `timed_out` set.
Outcome run_varnmap(const Command &c);
Outcome run_varnmap(const std::vector<std::string> &args);
// Starts varnmap in the background (a server), in the same clean
// environment, standard input from /dev/null and standard output and error
// written to the file `log` (made anew); answers its pid, which the caller
// kills and reaps.  `c.input`, `c.timeout_seconds` and the capture fields do not apply.
pid_t start_varnmap(const Command &c, const std::string &log);

// Forked children.  `spawn` runs `body()` in a child that exits with its
// answer (stdio flushed first so that nothing is written twice); `reap`
// answers a child's exit status, 128 + signal when killed, -1 on error.
template <class F> pid_t spawn(F body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    EXPECT_GE(pid, 0) << "fork failed";
    return pid;
}
int reap(pid_t pid);
template <class F> int in_child(F body) {
    return reap(spawn(body));
}

// A one-shot gate between processes over a pipe.  open() lets one waiter
// through; release_all() lets every waiter through at once (and any later
// one), by closing the writing end.  wait() answers true when let through
// by open(), false when the writing end went away (release_all, or a dead
// writer).  open(n) lets n waiters through.  A child that waits must call child_side() first, so
// that its own copy of the writing end does not keep the gate shut.
class Gate {
  public:
    Gate();
    ~Gate();
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    void open(int n = 1);
    void release_all();
    bool wait();
    void child_side();
    void parent_side();

  private:
    int fd_[2] = {-1, -1};
};

} // namespace support

#endif // VARNMAP_TEST_SUPPORT_H
