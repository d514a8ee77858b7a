// The policy server under systemd: a listening socket handed over by socket
// activation, and the readiness message of a Type=notify service.  Both are
// the few lines of systemd's protocols written here, without libsystemd, so
// that the command links nothing more and behaves alike anywhere else.
//
// Socket activation.  systemd opens the socket of a .socket unit, starts the
// service with the socket as descriptor 3 (SD_LISTEN_FDS_START) and says so
// in LISTEN_PID (the pid it is meant for, so that a child that inherits the
// environment does not take it) and LISTEN_FDS (how many).  The server takes
// one listening stream socket: a unix socket, or a TCP socket on a loopback
// address (the protocol has no authentication, as for --listen).  The
// variables are removed once read, and the socket is systemd's: the server
// never removes its file.
//
// Readiness.  With NOTIFY_SOCKET set (a path, or an abstract name written
// with a leading '@'), the server sends the datagram "READY=1" there once it
// accepts connections.  The send never blocks.
#ifndef VARNMAP_POLICY_SYSTEMD_H
#define VARNMAP_POLICY_SYSTEMD_H

#include <string>

namespace varnmap {

// The descriptor systemd passes first.
constexpr int policy_systemd_first_fd = 3;

// The listening socket systemd passed to this process, made non-blocking
// and close-on-exec, with *name as the start line tells it (unix:PATH or
// inet:HOST:PORT).  -1 with *error empty when none was passed; -1 with
// *error set when what was passed cannot be served.
int policy_systemd_socket(std::string *name, std::string *error);

// Tells systemd the server is ready, when NOTIFY_SOCKET asks for it; a
// failure is logged (level 4) and changes nothing else.
void policy_systemd_ready();

} // namespace varnmap

#endif
