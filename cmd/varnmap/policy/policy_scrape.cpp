// The metrics responder.  It reads a request head, answers it whole and
// closes; it never keeps a connection alive, so a scraper opens one per
// scrape, as Prometheus does by default.
#include "policy/policy_scrape.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "policy/policy_server.h"
#include "varn_host.h"

namespace varnmap {

namespace {

using policy_scrape_clock = std::chrono::steady_clock;

// The result goes straight to poll, where a negative value would mean no limit, so a passed
// deadline gives 0. The cast truncates: with 0.6 ms left this returns 0 too, and both callers take
// 0 as expired.
int policy_scrape_ms_until(policy_scrape_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - policy_scrape_clock::now())
                  .count();
    return ms <= 0 ? 0 : static_cast<int>(ms);
}

// `extra` is pasted between two header lines, so it must be empty or hold complete lines, each
// ending in CRLF. Content-Length counts `body` even when `head_only` leaves it out, so HEAD
// announces the same length as GET.
std::string policy_scrape_status(const std::string &version, const char *status,
                                 const std::string &type, const std::string &body, bool head_only,
                                 const char *extra = "") {
    return version + " " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "Connection: close\r\n\r\n" + (head_only ? "" : body);
}

// The end of the head: the empty line, CRLF or LF alone.
size_t policy_scrape_head_end(const std::string &buf) {
    size_t crlf = buf.find("\r\n\r\n");
    size_t lf = buf.find("\n\n");
    // Whichever ending comes first wins. With crlf at 40 and lf at 60, the head ends at 44; with
    // lf at 20 instead, it ends at 22.
    if (crlf != std::string::npos && (lf == std::string::npos || crlf + 2 < lf))
        return crlf + 4;
    return lf == std::string::npos ? std::string::npos : lf + 2;
}

} // namespace

std::string policy_scrape_answer(const std::string &head, bool whole, const PolicyMetrics &m) {
    const std::string plain = "text/plain; charset=utf-8";
    // No request line has been parsed yet, so the version in this answer is fixed.
    if (!whole)
        return policy_scrape_status("HTTP/1.1", "431 Request Header Fields Too Large", plain,
                                    "request head too large\n", false);
    // The request line: METHOD SP TARGET SP HTTP/1.x.
    std::string line = head.substr(0, head.find_first_of("\r\n"));
    // Splitting at the first and last space: "GET /metrics HTTP/1.1" has them at 3 and 12, giving
    // an 8-byte target from offset 4. A line with one space has sp1 == sp2 and is refused below.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string version = sp2 != std::string::npos ? line.substr(sp2 + 1) : "";
    if (sp1 == std::string::npos || sp1 == sp2 || (version != "HTTP/1.0" && version != "HTTP/1.1"))
        return policy_scrape_status("HTTP/1.1", "400 Bad Request", plain, "bad request\n", false);
    std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool head_only = method == "HEAD";
    if (method != "GET" && !head_only)
        return policy_scrape_status(version, "405 Method Not Allowed", plain, "only GET and HEAD\n",
                                    false, "Allow: GET, HEAD\r\n");
    // A query string is ignored; without a '?', find gives npos and substr keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    if (path != "/metrics")
        return policy_scrape_status(version, "404 Not Found", plain, "see /metrics\n", head_only);
    return policy_scrape_status(version, "200 OK", "text/plain; version=0.0.4; charset=utf-8",
                                m.text(), head_only);
}

PolicyScrape::~PolicyScrape() {
    // Destroying a std::thread that is still joinable would terminate the process.
    stop();
}

bool PolicyScrape::listen(const std::string &where, std::string *error) {
    PolicyListen l;
    if (!policy_parse_listen(where, &l, error))
        return false;
    if (l.unix_socket) {
        *error = "policy: --metrics takes inet:HOST:PORT";
        return false;
    }
    int port = 0;
    fd_ = policy_bind_loopback(l, &port);
    // policy_bind_loopback restores errno after its own cleanup, so the message can use it in
    // either case. If only the listen call fails, fd_ stays open until stop() closes it.
    if (fd_ < 0 || ::listen(fd_, 16) != 0) {
        *error = "policy: cannot serve metrics on " + where + ": " + strerror(errno);
        return false;
    }
    name_ = "inet:" + l.host + ":" + std::to_string(port);
    return true;
}

bool PolicyScrape::start(std::string *error) {
    // Nothing is written to this pipe: closing its write end is the signal, which poll reports on
    // the read end from then on.
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        *error = std::string("policy: cannot serve metrics: ") + strerror(errno);
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception &e) {
        *error = std::string("policy: cannot serve metrics: ") + e.what();
        return false;
    }
    return true;
}

void PolicyScrape::stop() {
    // The order matters: closing the write end wakes the thread, the join waits for it, and only
    // then are the descriptors it polls closed. The -1 marks and the joinable test make a second
    // call, or one without start(), do nothing harmful.
    if (stop_[1] >= 0) {
        close(stop_[1]);
        stop_[1] = -1;
    }
    if (thread_.joinable())
        thread_.join();
    for (int *fd : {&stop_[0], &fd_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void PolicyScrape::run() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents != 0)
            return;
        // After EINTR the revents fields still hold their initial 0, so an interrupted poll ends
        // up here and waits again.
        if (p[0].revents == 0)
            continue;
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors: the connection stays queued; wait a little.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                poll(nullptr, 0, 100);
            continue;
        }
        // An exception leaving the thread's function would terminate the process; caught here, it
        // costs one connection, and the close below still runs.
        try {
            serve(fd);
        } catch (const std::exception &e) {
            qelog(nullptr, 4, "policy: metrics: %s", e.what());
        }
        close(fd);
    }
}

// One connection: its head within the time-out and the size bound, then
// the answer within the time-out again.
void PolicyScrape::serve(int fd) {
    std::string head;
    bool whole = false;
    // A head that is too long still counts as read, with `whole` false, and gets the 431 answer;
    // on false the connection is closed without one.
    if (!read_head(fd, &head, &whole))
        return;
    if (write_all(fd, policy_scrape_answer(head, whole, metrics_)))
        shutdown(fd, SHUT_WR);
}

// Reads until the empty line (whole), the size bound (not whole), the
// peer's end, the deadline or the stop (false for the last three).
bool PolicyScrape::read_head(int fd, std::string *head, bool *whole) {
    // Set once, outside the loop, so a client sending a byte at a time gains no extra time.
    auto end = policy_scrape_clock::now() + std::chrono::seconds(policy_scrape_timeout);
    std::string buf;
    char chunk[2048];
    size_t at = std::string::npos;
    while (at == std::string::npos && buf.size() < policy_scrape_request_max) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        int left = policy_scrape_ms_until(end);
        if (left == 0 || (poll(p, 2, left) < 0 && errno != EINTR) || p[1].revents != 0)
            return false;
        // The read is capped at the room left, so `buf` cannot exceed policy_scrape_request_max:
        // at 8000 bytes, at most 192 more are taken. After a poll that timed out, read gives
        // EAGAIN and the next pass finds the deadline gone.
        ssize_t n =
            read(fd, chunk, std::min(sizeof(chunk), policy_scrape_request_max - buf.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        buf.append(chunk, static_cast<size_t>(n));
        // The whole buffer is searched again, since the empty line may be split between two reads.
        // Bytes after it are not passed on.
        at = policy_scrape_head_end(buf);
    }
    *whole = at != std::string::npos;
    *head = buf.substr(0, at);
    return true;
}

// Writes all of `answer` within the time-out, however slowly the client
// reads; false when it is gone, too slow, or the stop comes.
bool PolicyScrape::write_all(int fd, const std::string &answer) {
    auto end = policy_scrape_clock::now() + std::chrono::seconds(policy_scrape_timeout);
    size_t done = 0;
    while (done < answer.size()) {
        // Sending is tried first and poll is used only when the socket takes no more. MSG_NOSIGNAL
        // turns a closed peer into an EPIPE error instead of SIGPIPE.
        ssize_t n = send(fd, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        // Watching the stop pipe here as well lets stop() join without waiting out a slow client.
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
        int left = policy_scrape_ms_until(end);
        if (left == 0 || (poll(p, 2, left) < 0 && errno != EINTR) || p[1].revents != 0)
            return false;
    }
    return true;
}

} // namespace varnmap
