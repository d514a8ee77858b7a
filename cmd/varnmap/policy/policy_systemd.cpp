// Socket activation and readiness under systemd (policy_systemd.h).
#include "policy/policy_systemd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "varn_host.h"

namespace varnmap {

namespace {

// The value of an environment variable of decimal digits alone, at most
// nine of them; -1 when unset, empty or anything else.
long policy_systemd_number(const char *name) {
    const char *text = getenv(name);
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow.
    if (text == nullptr || *text == '\0' || strlen(text) > 9)
        return -1;
    long n = 0;
    for (const char *p = text; *p != '\0'; p++) {
        // A sign or a space is refused too, so a parsed value is never negative and -1 can only
        // mean "no number".
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// A unix socket's address as the start line names it: unix:PATH, an
// abstract one with '@' for its leading NUL.
std::string policy_systemd_unix_name(const sockaddr_un &sa, socklen_t len) {
    size_t off = offsetof(sockaddr_un, sun_path);
    // The kernel's length covers the family field as well: an unnamed socket reports no bytes past
    // it, which gives n = 0 here.
    size_t n = len > off ? len - off : 0;
    // The reported length may exceed the structure; the clamp keeps the reads below inside
    // sun_path.
    if (n > sizeof(sa.sun_path))
        n = sizeof(sa.sun_path);
    if (n == 0)
        return "unix:(unnamed)";
    // An abstract name has no terminator and may hold NUL bytes, so its end comes from the length
    // alone: n - 1 bytes after the leading NUL.
    if (sa.sun_path[0] == '\0')
        return "unix:@" + std::string(sa.sun_path + 1, n - 1);
    // The length may or may not count a terminating NUL; strnlen stops at one if present and never
    // reads past n.
    return "unix:" + std::string(sa.sun_path, strnlen(sa.sun_path, n));
}

// An inet socket's address as inet:HOST:PORT; false when HOST is not a
// loopback address.
bool policy_systemd_inet_name(const sockaddr_storage &ss, std::string *name) {
    char host[INET6_ADDRSTRLEN] = "";
    bool loopback = false;
    int port = 0;
    if (ss.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
        loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
        port = ntohs(a->sin_port);
        *name = "inet:" + std::string(host) + ":" + std::to_string(port);
        // The name is filled in even when the answer is false, because policy_systemd_name quotes
        // it in its error.
        return loopback;
    }
    // The caller lets only AF_INET and AF_INET6 through, so what is left here is IPv6.
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    port = ntohs(a->sin6_port);
    *name = "inet:[" + std::string(host) + "]:" + std::to_string(port);
    return loopback;
}

// Whether `fd` is a listening stream socket.
bool policy_systemd_listening(int fd) {
    struct stat st;
    int type = 0, accepting = 0;
    socklen_t len = sizeof(type);
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return false;
    // getsockopt writes the size it used back into len, so it is set afresh for the second call.
    len = sizeof(accepting);
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting == 1;
}

// The name of the listening socket `fd`, or *error when it cannot be served.
bool policy_systemd_name(int fd, std::string *name, std::string *error) {
    sockaddr_storage ss = {};
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        *error = std::string("policy: the socket from systemd has no address: ") + strerror(errno);
        return false;
    }
    if (ss.ss_family == AF_UNIX) {
        *name = policy_systemd_unix_name(*reinterpret_cast<const sockaddr_un *>(&ss), len);
        return true;
    }
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
        *error = "policy: the socket from systemd is neither a unix nor an inet socket";
        return false;
    }
    if (!policy_systemd_inet_name(ss, name)) {
        *error = "policy: the socket from systemd, " + *name +
                 ", is not on a loopback address (the protocol has no authentication)";
        return false;
    }
    return true;
}

} // namespace

int policy_systemd_socket(std::string *name, std::string *error) {
    // An empty *error beside -1 tells the caller that no socket was passed, so text left from
    // earlier must go.
    error->clear();
    long pid = policy_systemd_number("LISTEN_PID");
    long count = policy_systemd_number("LISTEN_FDS");
    // Meant for this process or not, the variables are not passed on.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    // This test comes before the one for a malformed count: variables meant for another process
    // are ignored quietly, whatever LISTEN_FDS holds.
    if (pid < 0 || pid != static_cast<long>(getpid()) || count == 0)
        return -1;
    if (count < 0) {
        *error = "policy: LISTEN_FDS from systemd is not a number of sockets";
        return -1;
    }
    if (count != 1) {
        *error = "policy: systemd passed " + std::to_string(count) +
                 " sockets (LISTEN_FDS); the server takes one";
        return -1;
    }
    int fd = policy_systemd_first_fd;
    if (!policy_systemd_listening(fd)) {
        *error = "policy: descriptor 3 from systemd is not a listening stream socket";
        return -1;
    }
    if (!policy_systemd_name(fd, name, error))
        return -1;
    int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK is added to the flags already set, as F_SETFL replaces them all. Close-on-exec
    // belongs to the descriptor, hence the separate F_SETFD.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        *error = std::string("policy: cannot use the socket from systemd: ") + strerror(errno);
        return -1;
    }
    return fd;
}

void policy_systemd_ready() {
    const char *where = getenv("NOTIFY_SOCKET");
    if (where == nullptr || *where == '\0')
        return;
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    size_t n = strlen(where);
    // A name as long as sun_path is refused too, which leaves room for the NUL that ends a path.
    if ((where[0] != '/' && where[0] != '@') || n >= sizeof(sa.sun_path)) {
        qelog(nullptr, 4,
              "policy: cannot tell systemd the server is ready: "
              "NOTIFY_SOCKET is neither a path nor an abstract name that fits");
        return;
    }
    memcpy(sa.sun_path, where, n);
    // A path's length counts its terminating NUL, already there from the zeroed structure:
    // "/run/n" has n = 6, so 7 bytes follow the family field.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    // For an abstract name every byte within the length is part of the name, so the final NUL must
    // not be counted or the address would be a different one.
    if (where[0] == '@') {
        sa.sun_path[0] = '\0';
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    }
    static const char ready[] = "READY=1";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The 7 bytes of the message go without their NUL. If socket() failed, sendto is skipped and
    // errno still holds socket's reason.
    bool sent = fd >= 0 && sendto(fd, ready, sizeof(ready) - 1, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&sa),
                                  len) == static_cast<ssize_t>(sizeof(ready) - 1);
    // Logged before the close below, which could overwrite errno.
    if (!sent)
        qelog(nullptr, 4, "policy: cannot tell systemd the server is ready: %s", strerror(errno));
    if (fd >= 0)
        close(fd);
}

} // namespace varnmap
