// The command line of varnmap: every verb is added here, and every way the
// command can end goes through run_command, so that a verb gets the common
// rules for free:
//  - a failure is one line on standard error starting "varnmap: ", status 1
//    unless the verb documents another (set_usage_status);
//  - the parser's own errors (unknown verb or option, missing argument) are
//    turned into such a line, naming the verb;
//  - an exception that no verb caught is one such line and status 1;
//  - a failed write to standard output is an error, status 1.
#ifndef VARNMAP_APP_H
#define VARNMAP_APP_H

#include <CLI/CLI.hpp>

#include "session.h"

namespace varnmap {

// Runs varnmap on its arguments; answers the exit status.
int run_command(int argc, char **argv);

// The status a usage error of `verb` exits with, when it is not 1 (e.g. 2
// for a verb whose statuses follow grep's).
void set_usage_status(Session &s, const CLI::App *verb, int status);

// The verb's name as typed after "varnmap", e.g. "throttle clear".
std::string verb_path(const CLI::App *verb);

} // namespace varnmap

#endif
