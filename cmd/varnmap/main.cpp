// varnmap: the stand-in host's front end.  It loads libvarnmap.so as a mail
// server does and lets an administrator call its routines, dump lists,
// inspect throttle tables and simulate throttle parameters.
#include <CLI/CLI.hpp>

#include "session.h"
#include "verbs.h"

int main(int argc, char **argv) {
    varnmap::Session session;
    CLI::App app{"varnmap: try libvarnmap's list and throttle routines without a mail server"};
    app.require_subcommand(1);
    app.add_option("--library", session.library_path,
                   "libvarnmap.so to load (default: the one beside varnmap, else the installed one)");
    app.add_option("--tailor", session.tailor_path,
                   "tailor file of NAME=VALUE lines (default: $VARN_TAILOR, else built-in defaults)");

    varnmap::add_call_verbs(app, session);
    varnmap::add_dump_verbs(app, session);
    varnmap::add_throttle_verbs(app, session);
    varnmap::add_simulate_verb(app, session);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    std::fflush(stdout);
    return session.exit_status;
}
