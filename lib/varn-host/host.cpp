// placeholder
#include "varn_host.h"
#include "varn_stand_in.h"
int vnlog_level = 0x4000;
namespace varnhost { bool configure(const char *, std::string *) { return true; } }
