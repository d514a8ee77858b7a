// See app.h.  CLI11 parses and dispatches; a verb's callback runs inside
// parse(), so whatever it throws arrives here too.
#include "app.h"

#include <signal.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "verbs.h"

#ifndef VARNMAP_VERSION
#define VARNMAP_VERSION "unknown"
#endif

namespace varnmap {

namespace {

// The deepest verb the parser had reached.
const CLI::App *deepest_verb(const CLI::App *app) {
    for (;;) {
        auto chosen = app->get_subcommands();
        if (chosen.empty())
            return app;
        app = chosen.front();
    }
}

// The verbs of a verb, "one of: a, b; " (none at the top, where `varnmap
// help` lists them with what each does).
std::string one_of(const CLI::App *verb) {
    if (verb->get_parent() == nullptr)
        return "";
    std::string out;
    for (const CLI::App *sub : verb->get_subcommands([](const CLI::App *) { return true; }))
        out += (out.empty() ? "one of: " : ", ") + sub->get_name();
    return out + "; ";
}

// "varnmap VERB --help", or "varnmap help" at the top.
std::string help_hint(const CLI::App *verb) {
    std::string path = verb_path(verb);
    return path.empty() ? "see varnmap help" : "see varnmap " + path + " --help";
}

// The one line for an error of the parser, by what it was parsing.
std::string parse_error_text(const CLI::App *verb, const CLI::ParseError &e) {
    std::string prefix = verb_path(verb);
    prefix += prefix.empty() ? "" : ": ";
    // A verb that needs a verb of its own and got none, or got a word that
    // names none: the parser leaves that word unparsed.
    if (verb->get_require_subcommand_min() > 0 && verb->get_subcommands().empty()) {
        for (const std::string &word : verb->remaining()) {
            if (!word.empty() && word[0] != '-')
                return prefix + "unknown verb " + echo(word) + " (" + one_of(verb) +
                       help_hint(verb) + ")";
        }
        return prefix + "missing verb (" + one_of(verb) + help_hint(verb) + ")";
    }
    // The parser's words (some 40 bytes) quote the input that was wrong;
    // cut about where an echo of it would be.
    std::string what = e.what();
    if (what.size() > 120)
        what = what.substr(0, 120) + "...";
    return prefix + what + " (" + help_hint(verb) + ")";
}

// varnmap help [VERB...]: the help of the command or of a verb.
void add_help_verb(CLI::App &app, Session &s) {
    auto topic = std::make_shared<std::vector<std::string>>();
    CLI::App *help = app.add_subcommand("help", "print the help of the command, or of VERB");
    help->add_option("VERB", *topic, "a verb, e.g. call, or throttle show");
    help->callback([&app, &s, topic] {
        CLI::App *verb = &app;
        for (const std::string &word : *topic) {
            CLI::App *sub = nullptr;
            try {
                sub = verb->get_subcommand(word);
            } catch (const CLI::OptionNotFound &) {
            }
            if (sub == nullptr || sub->get_name() == "help") {
                std::string path = verb_path(verb);
                fail(s, "help: unknown verb " + echo(word) + (path.empty() ? "" : " of " + path) +
                            " (" + one_of(verb) + help_hint(verb) + ")");
                return;
            }
            verb = sub;
        }
        // App::help() would describe the verb chosen on this command line,
        // which is `help` itself; the formatter describes the one asked for.
        std::string path = verb_path(verb);
        std::string name = app.get_name() + (path.empty() ? "" : " " + path);
        std::fputs(verb->get_formatter()->make_help(verb, name, CLI::AppFormatMode::Normal).c_str(),
                   stdout);
    });
}

int parse_and_run(CLI::App &app, Session &s, int argc, char **argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        const CLI::App *verb = deepest_verb(&app);
        auto status = s.usage_status.find(verb);
        fail(s, parse_error_text(verb, e), status == s.usage_status.end() ? 1 : status->second);
    }
    return s.exit_status;
}

} // namespace

std::string verb_path(const CLI::App *verb) {
    std::string path;
    for (; verb != nullptr && verb->get_parent() != nullptr; verb = verb->get_parent())
        path = verb->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

void set_usage_status(Session &s, const CLI::App *verb, int status) {
    s.usage_status[verb] = status;
}

int run_command(int argc, char **argv) {
    // A closed pipe is a failed write (EPIPE), told and exited with 1, not
    // a silent death by signal.
    signal(SIGPIPE, SIG_IGN);
    Session session;
    int status = 1;
    try {
        CLI::App app{"varnmap: try libvarnmap's list and throttle routines without a mail server"};
        app.name("varnmap");
        app.require_subcommand(1);
        app.set_version_flag("--version", "varnmap " VARNMAP_VERSION);
        app.add_option("--library", session.library_path,
                       "libvarnmap.so to load (default: the one beside varnmap, else the installed "
                       "one)");
        app.add_option("--tailor", session.tailor_path,
                       "tailor file of NAME=VALUE lines (default: $VARN_TAILOR, else built-in "
                       "defaults)");
        add_call_verbs(app, session);
        add_dump_verbs(app, session);
        add_throttle_verbs(app, session);
        add_simulate_verb(app, session);
        add_query_verb(app, session);
        add_check_verb(app, session);
        add_explain_verb(app, session);
        add_config_verb(app, session);
        add_policy_verb(app, session);
        add_help_verb(app, session);
        status = parse_and_run(app, session, argc, argv);
    } catch (const std::bad_alloc &) {
        fail(session, "out of memory");
        status = 1;
    } catch (const std::exception &e) {
        fail(session, e.what());
        status = 1;
    } catch (...) {
        fail(session, "unexpected error");
        status = 1;
    }
    if (!output_ok(session, true) && status == 0)
        status = 1;
    return status;
}

} // namespace varnmap
