// The policy server: Postfix's policy requests answered by the rules, either
// on standard input and output (one conversation, as Postfix's spawn service
// runs it) or on a listening unix socket or loopback TCP port, many
// conversations at once; the socket is bound by the server (--listen) or
// passed by systemd (policy_systemd.h).
//
// Threads.  Every conversation has a thread of its own, because a throttle
// hold sleeps inside the library's routine on the calling thread: a held
// client must not delay another's answer.  The main thread accepts, handles
// the signals (SIGHUP re-reads the rules, SIGTERM and SIGINT stop) and joins
// finished conversations.  A watcher thread (policy_hold.h) cuts throttle
// holds short when their client goes, at --max-hold and at the stop.  The
// rules in use are an immutable set behind a
// shared pointer: a reload swaps the pointer under PolicyService's mutex and
// a request in flight finishes with the set it started with.
#ifndef VARNMAP_POLICY_SERVER_H
#define VARNMAP_POLICY_SERVER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "policy/policy_hold.h"
#include "policy/policy_proto.h"
#include "policy/policy_rules.h"
#include "session.h"

namespace varnmap {

// The longest time-out of any option, in seconds (poll's limit in
// milliseconds).
constexpr int policy_idle_max = 2147483;

// Postfix's smtpd_policy_service_timeout by default, in seconds: after it
// Postfix gives up on a request and answers 451 itself.
constexpr int policy_postfix_timeout = 100;

struct PolicyOptions {
    std::string rules_path;
    std::string listen;             // unix:PATH or inet:HOST:PORT; empty: stdin and stdout
    int idle_timeout = 330;         // seconds a conversation may stay silent between requests,
                                    // and for a request's bytes, and for an answer's write
    int first_request_timeout = 10; // seconds for a connection's first whole request
    int max_hold = 60;              // seconds a throttle call may hold a request
    int drain_timeout = 5;          // seconds from the stop to the last answer
    int max_connections = 256;      // conversations at once outside a throttle call
    int list_reload = 30;           // seconds between checks of each list's file; 0: never
    bool list_reload_given = false; // --list-reload was given (else the tailor's value wins)
    std::string metrics;            // inet:HOST:PORT of the metrics endpoint; empty: none
};

// Why the options cannot be served, or empty.
std::string policy_options_problem(const PolicyOptions &o);

class PolicyMetrics;

class PolicyService {
  public:
    PolicyService(const Session &s, std::string rules_path)
        : session_(s), path_(std::move(rules_path)) {}

    // Reads, checks and binds the rules file, and puts it in use.  On failure
    // the rules in use stay, and *error says why.  `lists`: a list file of
    // the new rules that is missing or not a regular file fails it too, so
    // that rules and lists change together or not at all.
    bool load(std::string *error, bool lists = false);

    // Puts an already bound rule set in use (what load() does after reading).
    void use(std::shared_ptr<const PolicyRules> rules);

    // The rules in use (never null after a successful load()).
    std::shared_ptr<const PolicyRules> rules() const;

    // Decides one request and logs a decision that is not DUNNO; answers the
    // action.  Counts the request and the time it took.
    std::string answer(const PolicyRequest &req);

    // Counts every answer in `m` (null: none) from now on; set before any
    // conversation starts.
    void count_in(PolicyMetrics *m) { metrics_ = m; }
    PolicyMetrics *metrics() const { return metrics_; }

    const std::string &path() const { return path_; }
    unsigned long requests() const { return requests_.load(std::memory_order_relaxed); }
    double busy_seconds() const { return busy_ns_.load(std::memory_order_relaxed) / 1e9; }

  private:
    const Session &session_;
    std::string path_;
    mutable std::mutex mutex_;                 // guards rules_
    std::shared_ptr<const PolicyRules> rules_; // the set in use
    std::atomic<unsigned long> requests_{0};
    std::atomic<unsigned long long> busy_ns_{0}; // request read to answer written
    PolicyMetrics *metrics_ = nullptr;           // set before the conversations, then read
};

// Holds one conversation: reads requests from `in_fd`, writes answers to
// `out_fd`, until the peer closes, breaks the protocol (logged, dropped
// without an answer, as Postfix expects), has sent no whole request within
// the first-request time-out, stays silent for the idle time-out, does not
// take an answer within the idle time-out, or `stop_fd` becomes readable:
// then the requests that have arrived whole are answered, within the drain
// time-out of the stop.  Throttle calls are watched by `holds` (may be null).
// Closes neither descriptor.
void policy_converse(PolicyService &svc, int in_fd, int out_fd, int stop_fd, const PolicyOptions &o,
                     PolicyHolds *holds);

// Where to listen, parsed from --listen.
struct PolicyListen {
    bool unix_socket = false;
    std::string path; // unix
    std::string host; // inet: a loopback address
    int port = 0;     // inet: 0 picks a free one (logged)
};

// Parses unix:PATH or inet:HOST:PORT; HOST must be a loopback address
// (127.0.0.0/8, localhost or [::1]), since the protocol has no
// authentication.
bool policy_parse_listen(const std::string &text, PolicyListen *out, std::string *error);
// A socket bound to the loopback address of a parsed inet: place, not yet
// listening, and the port it got (port 0 takes a free one); -1 with errno.
int policy_bind_loopback(const PolicyListen &l, int *port);

// Runs the server until it is stopped.  False with *error set when it cannot
// start (bad rules file, library, address in use).
bool policy_run(Session &s, const PolicyOptions &o, std::string *error);

} // namespace varnmap

#endif
