// The metrics endpoint of the standing server (--metrics inet:HOST:PORT):
// a small HTTP/1.0 and 1.1 responder on a thread of its own that answers
// GET (or HEAD) /metrics with PolicyMetrics' text, Content-Type
// "text/plain; version=0.0.4", and closes the connection after each answer.
//
// Bounds.  One connection at a time; a request's head is at most
// policy_scrape_request_max bytes and must arrive whole within
// policy_scrape_timeout seconds, and the answer must be taken within as
// many again, else the connection is dropped.  So a client that sends
// nothing delays the next scrape by seconds at most, and the policy
// conversations never wait for the endpoint: they only bump counters.  The
// host must be a loopback address, as for --listen.
#ifndef VARNMAP_POLICY_SCRAPE_H
#define VARNMAP_POLICY_SCRAPE_H

#include <string>
#include <thread>

#include "policy/policy_metrics.h"

namespace varnmap {

// The longest request head read (request line and headers), in bytes.
constexpr size_t policy_scrape_request_max = 8192;
// Seconds a scrape has for its request, and again for taking its answer.
constexpr int policy_scrape_timeout = 5;

// The answer to one request head (`head`: its bytes up to and including
// the empty line, or all that came when it did not fit or did not end),
// status line, headers and body.  `whole`: the head ended within bounds.
std::string policy_scrape_answer(const std::string &head, bool whole, const PolicyMetrics &m);

class PolicyScrape {
  public:
    explicit PolicyScrape(const PolicyMetrics &m) : metrics_(m) {}
    ~PolicyScrape(); // stop()

    // Binds and listens on `where` (inet:HOST:PORT, HOST a loopback
    // address, PORT 0 picks one).  False with *error set.
    bool listen(const std::string &where, std::string *error);
    // Starts the responder thread (which inherits the caller's signal mask).
    bool start(std::string *error);
    // Ends the thread (within the bounds above) and closes the socket.
    void stop();

    // inet:HOST:PORT with the port bound.
    const std::string &name() const { return name_; }

  private:
    void run();
    void serve(int fd);
    bool read_head(int fd, std::string *head, bool *whole);
    bool write_all(int fd, const std::string &answer);

    const PolicyMetrics &metrics_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::string name_;
    std::thread thread_;
};

} // namespace varnmap

#endif
