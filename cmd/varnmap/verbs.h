// Each verb file adds its subcommands to the command line.  A verb's callback
// does its work through functions that tests can call, and reports failure
// through fail() (session.h).
#ifndef VARNMAP_VERBS_H
#define VARNMAP_VERBS_H

#include <CLI/CLI.hpp>

#include "session.h"

namespace varnmap {

void add_call_verbs(CLI::App &app, Session &s);     // call, batch
void add_dump_verbs(CLI::App &app, Session &s);     // dump, dump-relayed
void add_throttle_verbs(CLI::App &app, Session &s); // throttle show, throttle clear
void add_simulate_verb(CLI::App &app, Session &s);  // simulate
void add_query_verb(CLI::App &app, Session &s);     // query
void add_config_verb(CLI::App &app, Session &s);    // config
void add_policy_verb(CLI::App &app, Session &s);    // policy
void add_check_verb(CLI::App &app, Session &s);     // check
void add_explain_verb(CLI::App &app, Session &s);   // explain

} // namespace varnmap

#endif
