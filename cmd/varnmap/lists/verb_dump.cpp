// dump FILE: loads FILE as a plain list (with --address as an address list),
// exactly as named (no expansion), and prints its 137 buckets.  dump-relayed: reloads and prints
// the relayed- address list named by $RELAYED_IP or the tailor's VARN_TABLE.  Both print through
// the library's own stdout, so trace lines and bucket lines keep their order.
#include <stdlib.h>

#include <memory>
#include <string>

#include "verbs.h"

namespace varnmap {

namespace {

using dump_fn = void (*)(const char *filename, int filename_len);
using dump_relayed_fn = void (*)(void);

// The routine `name` of the loaded library, or null after fail().
void *dump_symbol(Session &s, const char *name) {
    std::string err;
    if (!s.open(&err)) {
        fail(s, err);
        return nullptr;
    }
    void *fn = s.symbol(name);
    if (fn == nullptr)
        fail(s, std::string("the library has no ") + name);
    return fn;
}

void run_dump_relayed(Session &s);

void run_dump(Session &s, const std::string &file, bool address) {
    if (file.size() > 247) {
        fail(s, "list file name longer than 247 bytes: " + echo(file));
        return;
    }
    // The library loads an address list for one entry point only: the
    // relayed-address list, named by $RELAYED_IP.  Pointing it at FILE
    // shows FILE as the address callout loads it, by the loader's own code.
    if (address) {
        setenv("RELAYED_IP", file.c_str(), 1);
        return run_dump_relayed(s);
    }
    auto fn = reinterpret_cast<dump_fn>(dump_symbol(s, "dump_accesslist"));
    if (fn != nullptr)
        fn(file.data(), static_cast<int>(file.size()));
}

void run_dump_relayed(Session &s) {
    auto fn = reinterpret_cast<dump_relayed_fn>(dump_symbol(s, "dump_relayed_ip"));
    if (fn != nullptr)
        fn();
}

} // namespace

void add_dump_verbs(CLI::App &app, Session &s) {
    struct Args {
        std::string file;
        bool address = false;
    };
    auto a = std::make_shared<Args>();
    CLI::App *dump = app.add_subcommand(
        "dump", "load a list file, exactly as named, and print its buckets (a plain list, or "
                "with --address an address list)");
    dump->add_option("FILE", a->file, "list file (not expanded through the tailor)")->required();
    dump->add_flag("--address", a->address,
                   "load it as vnmap_is_in_list_of_ip does: subnets expanded, comments trimmed");
    dump->callback([&s, a] { run_dump(s, a->file, a->address); });

    CLI::App *relayed =
        app.add_subcommand("dump-relayed", "reload and print the relayed-address list "
                                           "($RELAYED_IP, else VARN_TABLE + relayed_ip.txt)");
    relayed->callback([&s] { run_dump_relayed(s); });
}

} // namespace varnmap
