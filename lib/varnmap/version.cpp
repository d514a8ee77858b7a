// The library's ABI version, which a host may check before it calls in.
#include "varnmap.h"

extern "C" const int _lib_version = 1;
