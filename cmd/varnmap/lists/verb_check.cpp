// check LIST [--address]: reads a list file as the chosen callout would
// load it and reports, by line, what would not work as its author meant:
// skipped items, items that can never match, items stored otherwise than
// written, duplicates, blanks around a plain entry; then the totals.  The
// administrator's `postmap` moment: a list is checked before it goes live.
// Exit 1 when anything is wrong or the file cannot be read.
#include <cstdio>
#include <memory>
#include <string>

#include "lists/list_file.h"
#include "lists/list_report.h"
#include "verbs.h"

namespace varnmap {

namespace {

struct CheckArgs {
    std::string list;
    bool address = false;
};

void run_check(Session &s, const CheckArgs &a) {
    std::string path, text, err;
    if (!expand_list_name(s, a.list, &path, &err) || !read_list_text(path, &text, &err))
        return fail(s, err);
    int problems = 0;
    std::fputs(check_list(path, text, a.address, &problems).c_str(), stdout);
    if (problems > 0)
        s.exit_status = 1;
}

} // namespace

void add_check_verb(CLI::App &app, Session &s) {
    auto a = std::make_shared<CheckArgs>();
    CLI::App *check = app.add_subcommand(
        "check", "check LIST line by line as the callouts would load it (exit 1 when anything "
                 "is wrong)");
    check->add_option("LIST", a->list, "list file as a rule names it, e.g. VARN_TABLE:blocked.txt")
        ->required();
    check->add_flag("--address", a->address,
                    "as an address list, as vnmap_is_in_list_of_ip loads it (default: a plain "
                    "list)");
    check->callback([&s, a] { run_check(s, *a); });
}

} // namespace varnmap
