// explain ROUTINE ARGUMENT [--dry-run]: see explain.h.
#include <memory>
#include <string>

#include "call.h"
#include "explain.h"
#include "verbs.h"

namespace varnmap {

void add_explain_verb(CLI::App &app, Session &s) {
    struct Args {
        std::string routine, argument;
        bool dry_run = false;
    };
    auto a = std::make_shared<Args>();
    CLI::App *explain = app.add_subcommand(
        "explain", "call ROUTINE with ARGUMENT as call does, and say why it answered so");
    explain->add_option("ROUTINE", a->routine, "a routine of the callout form, as for call")
        ->required();
    explain->add_option("ARGUMENT", a->argument, "the argument's bytes, as for call")->required();
    explain->add_flag("--dry-run", a->dry_run,
                      "a throttle: evaluate on a copy of the slot and write nothing");
    explain->callback([&s, a] {
        // A throttle explained for real counts, as call does; a dry run
        // reads the table as the server's user sees it.
        bool throttle = a->routine.rfind("vnmap_is_in_", 0) != 0;
        s.writes_shared = throttle && !a->dry_run;
        s.reads_tables = throttle && a->dry_run;
        std::string error;
        if (!is_callout_name(a->routine))
            return fail(s, "explain: unknown routine " + echo(a->routine));
        if (a->routine.rfind("vnmap_is_in_", 0) == 0)
            explain_list(s, a->routine, a->argument);
        else
            explain_throttle(s, a->routine, a->argument, a->dry_run);
    });
}

} // namespace varnmap
