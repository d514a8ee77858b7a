#include "verbs.h"

namespace varnmap {

void add_call_verbs(CLI::App &, Session &) {}

} // namespace varnmap
