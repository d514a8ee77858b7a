#include "verbs.h"

namespace varnmap {

void add_throttle_verbs(CLI::App &, Session &) {}

} // namespace varnmap
