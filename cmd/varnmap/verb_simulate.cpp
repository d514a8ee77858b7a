/*
 * Satisfies the declaration in verbs.h with an empty body, so calling it registers no subcommand.
 */
#include "verbs.h"

namespace varnmap {

void add_simulate_verb(CLI::App &, Session &) {}

} // namespace varnmap
