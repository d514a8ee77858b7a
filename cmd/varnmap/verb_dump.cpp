#include "verbs.h"

namespace varnmap {

void add_dump_verbs(CLI::App &, Session &) {}

} // namespace varnmap
