// varnmap: the stand-in host's front end.  It loads libvarnmap.so as a mail
// server does and lets an administrator call its routines, check and query
// lists, inspect throttle tables and simulate throttle parameters.
#include "app.h"

int main(int argc, char **argv) {
    return varnmap::run_command(argc, argv);
}
