// The plumbing of the tests that run the built `varnmap policy` as a child
// over real sockets, written once: a fixture that owns a temporary
// directory with a tailor (VARN_TABLE and VARN_TMP there, an event log of
// its own), the path of the server's unix socket, the server's pid and any
// descriptors a test hands it; helpers that start the server (on a socket,
// or on a socket pair as Postfix's spawn service does), wait for it to
// accept and to exit, talk to it and read its event log.
//
// Every wait has a deadline and fails the test with what it got and what
// it wanted; a server that does not come up shows its standard error.  A
// derived fixture names its lists and rules text to the constructor;
// SetUp() writes them into the directory, and rules_ is the rules file's
// path.  TearDown() kills and reaps a server still running and closes the
// descriptors in fds_.
#ifndef VARNMAP_TEST_POLICY_FIXTURE_H
#define VARNMAP_TEST_POLICY_FIXTURE_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace policy_test {

// The longest a prompt answer or event may take on a loaded machine, in
// ms; a hang outlasts it.
constexpr int64_t prompt_ms = 10000;
// The bound of every other wait (start-up, exit, an answer, an event), in
// ms: long enough for a slow machine, short enough that a hang fails.
constexpr int64_t deadline_ms = 30000;

// CLOCK_MONOTONIC in ms.
int64_t now_ms();

// One access-policy request, ended by its empty line.
std::string request(const std::string &client, const std::string &sender = "a@example.org",
                    const std::string &state = "RCPT");

// The address of the unix socket `path` (which must fit sun_path).
sockaddr_un unix_address(const std::string &path);
// A non-blocking socket of `type` bound to `path`; -1 (with a test
// failure) on error.
int bound_socket(const std::string &path, int type);
// A connection to the unix socket `path`, or -1 with errno set.
int connect_unix(const std::string &path, bool nonblocking = false);
// A connection to the loopback `port`, or -1 (with a test failure).
int connect_tcp(int port);

// Writes all of `bytes`; stops quietly when the peer drops the
// connection first (a server may close before reading it all).
void send_all(int fd, const std::string &bytes);
// One answer (up to its empty line); what came before the server closed,
// followed by "(closed)"; or "(no answer in time)" after `timeout_ms`.
std::string read_answer(int fd, int64_t timeout_ms = deadline_ms);
// True when `fd` has bytes (or an end of file) to read at once.
bool readable_now(int fd);

class PolicyProcessTest : public ::testing::Test {
  protected:
    // A list file: its name in the directory and its lines.
    struct ListFile {
        std::string name, text;
    };
    // `tag` names the temporary directory (under /tmp); `lists` and
    // `rules` are written there by SetUp(), the rules as the file "rules".
    PolicyProcessTest(const char *tag, std::vector<ListFile> lists, std::string rules)
        : dir_(tag), lists_(std::move(lists)), rules_text_(std::move(rules)) {}
    void SetUp() override;
    void TearDown() override;

    // The server's arguments: the tailor, `policy --listen LISTEN`, the
    // rules file, then `extra`.
    std::vector<std::string> server_args(const std::string &listen,
                                         const std::vector<std::string> &extra = {}) const;
    // Starts the server on the socket; true once it accepts connections.
    bool start(const std::vector<std::string> &extra = {});
    // Starts the server on `listen`, without waiting for it.
    bool start_on(const std::string &listen, const std::vector<std::string> &extra = {});
    // Waits until the socket accepts; false (with a test failure showing
    // the server's standard error) when the server exits or the deadline
    // passes first.
    bool wait_connectable();
    // Starts the command as Postfix's spawn service does: standard input
    // and output on `fd` (one end of a socket pair), standard error to the
    // file "stderr", the same clean environment as support::run_varnmap.
    bool start_spawned(int fd, const std::vector<std::string> &extra = {});

    // Sends SIGTERM and answers the exit status (-1 when it did not stop).
    int stop();
    // Waits (deadline_ms at most) for the server to exit; answers its
    // status (128 + signal when killed), or -1.  The time it took is kept
    // in exit_ms_ and printed with `what`.
    int wait_exit(const char *what);

    // A connection to the server's socket, or -1.
    int connect_once() const;
    // The same, failing the test when there is none.
    int connect_or_fail() const;
    // Sends `bytes` on a new connection and answers the answer, or what
    // happened instead ("(no connection)", "(no answer in time)", ...).
    std::string ask(const std::string &bytes, int64_t timeout_ms = prompt_ms) const;

    // The event log's lines without time stamp and process ("event<6>: ...").
    std::vector<std::string> events() const;
    // Waits until the event log holds `line`, whole; false (with a test
    // failure showing the log) after `timeout_ms`.
    bool wait_event(const std::string &line, int64_t timeout_ms = deadline_ms) const;
    // Waits until the event log holds `n` lines that begin with `prefix`
    // and end with `suffix`; false (with a test failure) after `timeout_ms`.
    bool wait_events(const std::string &prefix, size_t n, const std::string &suffix = "",
                     int64_t timeout_ms = deadline_ms) const;
    // Waits until the event log holds a line that begins with `prefix`;
    // the first such line, or "" (with a test failure) after `timeout_ms`.
    std::string wait_event_starting(const std::string &prefix,
                                    int64_t timeout_ms = deadline_ms) const;

    support::TempDir dir_;
    std::string rules_, tailor_, socket_;
    pid_t pid_ = -1;       // the running server, or -1
    int64_t exit_ms_ = -1; // how long the last wait_exit() waited
    std::vector<int> fds_; // closed at the end

  private:
    std::vector<ListFile> lists_;
    std::string rules_text_;
    // The event lines that begin with `prefix` and end with `suffix` (the
    // whole line when `whole`), once there are `n`; none (with a test
    // failure showing the log) after `timeout_ms`.
    std::vector<std::string> await_events(const std::string &prefix, const std::string &suffix,
                                          bool whole, size_t n, int64_t timeout_ms) const;
};

} // namespace policy_test

#endif // VARNMAP_TEST_POLICY_FIXTURE_H
