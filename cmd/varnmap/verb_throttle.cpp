// throttle show: lists the slots in use of a context's shared table, so an
// administrator sees who is held or rejected now.  throttle clear: frees the
// slot of one address, letting a wrongly throttled client in at once.  Both
// read VARN_TMP through the stand-in host and work on the map file under
// the table semaphore (throttle_inspect.h); neither loads the library.
//
// Exit status of clear, as grep's: 0 the address was found and freed, 1 it
// was not in the table, 2 the table could not be read.
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "throttle_inspect.h"
#include "varn_host.h"
#include "app.h"
#include "verbs.h"

namespace varnmap {

namespace {

struct ThrottleOptions {
    int context = -1;
    int period = 7;
    bool all = false;
    std::string address;
};

// VARN_TMP of the host's tailor options, or false after fail().
bool tailor_tmp(Session &s, std::string *tmp) {
    std::string err;
    if (!s.configure_host(&err)) {
        fail(s, err);
        return false;
    }
    const char *value = varn_read_tailor("VARN_TMP");
    if (value == nullptr) {
        fail(s, "VARN_TMP is not set in the tailor options");
        return false;
    }
    *tmp = value;
    return true;
}

void run_show(Session &s, const ThrottleOptions &o) {
    std::string tmp;
    if (!tailor_tmp(s, &tmp))
        return;
    std::vector<throttle_t> slots;
    std::string err;
    if (!throttle_read_table(tmp, o.context, &slots, &err)) {
        fail(s, err);
        return;
    }
    std::fputs(throttle_show_text(slots, o.context, o.period, time(nullptr), o.all).c_str(),
               stdout);
}

void run_clear(Session &s, const ThrottleOptions &o) {
    std::string tmp;
    if (!tailor_tmp(s, &tmp)) {
        s.exit_status = 2;
        return;
    }
    std::vector<int> freed;
    std::string err;
    int n = throttle_clear_address(tmp, o.context, o.address, &freed, &err);
    if (n < 0) {
        fail(s, err);
        s.exit_status = 2;
        return;
    }
    if (n == 0) {
        fail(s, echo(o.address) + " not found in the throttle table of context " +
                    std::to_string(o.context));
        return;
    }
    for (int slot : freed)
        std::printf("cleared %s from slot %d of context %d\n", o.address.c_str(), slot, o.context);
}

} // namespace

void add_throttle_verbs(CLI::App &app, Session &s) {
    CLI::App *throttle =
        app.add_subcommand("throttle", "inspect or clear the shared throttle table of a context");
    throttle->require_subcommand(1);

    auto show_opts = std::make_shared<ThrottleOptions>();
    CLI::App *show = throttle->add_subcommand("show", "list the slots in use of a shared table");
    show->add_option("--context", show_opts->context, "context number (default -1)");
    show->add_option("--period", show_opts->period,
                     "P of the callouts, to date each sample (default 7)");
    show->add_flag("--all", show_opts->all, "also count the free slots");
    show->callback([&s, show_opts] { run_show(s, *show_opts); });

    auto clear_opts = std::make_shared<ThrottleOptions>();
    CLI::App *clear = throttle->add_subcommand(
        "clear", "free the slot of ADDRESS (exit 0 freed, 1 not found, 2 error)");
    clear->add_option("ADDRESS", clear_opts->address, "client address as the callouts got it")
        ->required();
    clear->add_option("--context", clear_opts->context, "context number (default -1)");
    clear->callback([&s, clear_opts] { run_clear(s, *clear_opts); });
    set_usage_status(s, clear, 2);
}

} // namespace varnmap
