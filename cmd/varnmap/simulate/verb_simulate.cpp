// simulate: tries throttle parameters against clients that connect at given
// rates, on a simulated clock, and shows what each client got.  With
// --want N/T and no client it proposes parameters for "at most N
// connections in any T" (or checks the ones given) instead.  The runs
// evaluate with the core the command links, not through the library.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "simulate/simulate.h"
#include "verbs.h"

namespace varnmap {

namespace {

struct simulate_args {
    sim_options options;
    std::vector<std::string> clients;
    std::vector<std::string> wants;
    std::vector<sim_target> targets;
    bool parameters_given = false; // any of -P -S -B -L -R
    std::string duration = "1h";
    bool raw = false;
    std::string csv;
    std::string plot;
};

bool parse_targets(simulate_args *a, std::string *error) {
    for (const std::string &text : a->wants) {
        sim_target target;
        if (!parse_target(text, &target, error))
            return false;
        a->targets.push_back(target);
    }
    if (a->targets.empty() && a->clients.empty()) {
        *error = "give the clients (--client) or a target (--want N/T)";
        return false;
    }
    if (!a->clients.empty() && a->targets.size() > 1) {
        *error = "with --client, --want takes one target: the window of the summary";
        return false;
    }
    if (a->clients.empty() && (a->raw || !a->csv.empty() || !a->plot.empty())) {
        *error = "--raw, --csv and --plot need clients (--client)";
        return false;
    }
    if (a->targets.size() == 1)
        a->options.window = a->targets[0].window;
    return true;
}

bool parse_args(simulate_args *a, std::string *error) {
    if (!parse_targets(a, error))
        return false;
    if (!parse_duration(a->duration, &a->options.duration, error))
        return false;
    if (a->options.ticks < 0) {
        *error = "--ticks must be above 0";
        return false;
    }
    for (const std::string &text : a->clients) {
        sim_client client;
        if (!parse_client(text, &client, error))
            return false;
        a->options.clients.push_back(client);
    }
    return check_limits(a->options, 0, error);
}

// What is written after the run is checked before it, so that a long run
// is not lost to a path that cannot be written.
bool check_outputs(const simulate_args &a, std::string *error) {
    if (a.raw && a.csv == "-") {
        *error = "--raw and --csv - both write to standard output; write the CSV to a file";
        return false;
    }
    if (!a.csv.empty() && a.csv != "-" && !check_output_path(a.csv, error))
        return false;
    if (!a.plot.empty() && !(check_plot(a.plot, error) && check_output_path(a.plot, error)))
        return false;
    return true;
}

// On a terminal, a line on standard error that tells how far the run has
// come, redrawn at most ten times a second and wiped at the end.
class progress_line {
  public:
    explicit progress_line(sim_options *o) : options_(o), on_(isatty(STDERR_FILENO) == 1) {
        if (!on_)
            return;
        long long duration = o->duration;
        o->progress = [this, duration](long long second) {
            auto now = std::chrono::steady_clock::now();
            if (drawn_ && now - last_ < std::chrono::milliseconds(100))
                return;
            last_ = now;
            drawn_ = true;
            std::fprintf(stderr, "\rvarnmap: simulating: %lld of %lld simulated seconds", second,
                         duration);
        };
    }
    ~progress_line() {
        options_->progress = nullptr;
        if (drawn_)
            std::fputs("\r\033[K", stderr);
    }

  private:
    sim_options *options_;
    bool on_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_;
};

// Without clients: the parameters given checked against each target, or
// parameters proposed for each; several proposals make one table.
void tune(Session &s, const simulate_args &a) {
    std::vector<tune_report> reports(a.targets.size());
    for (size_t i = 0; i < a.targets.size(); i++) {
        std::string error;
        if (a.parameters_given)
            assess(a.targets[i], a.options, &reports[i]);
        else if (!propose(a.targets[i], &reports[i], &error))
            return fail(s, error);
    }
    std::string out;
    if (reports.size() > 1 && !a.parameters_given) {
        out = format_proposals(reports);
    } else {
        for (size_t i = 0; i < reports.size(); i++)
            out += (i > 0 ? "\n" : "") + format_report(reports[i]);
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

void simulate(Session &s, simulate_args *a) {
    std::string error;
    if (!parse_args(a, &error) || !check_outputs(*a, &error))
        return fail(s, error);
    if (a->options.clients.empty())
        return tune(s, *a);
    sim_run run;
    bool ran = false;
    {
        progress_line progress(&a->options);
        ran = run_simulation(a->options, &run, &error);
    }
    if (!ran)
        return fail(s, error);
    if (a->raw)
        std::fwrite(run.raw.data(), 1, run.raw.size(), stdout);
    // With the CSV rows on standard output, they are all it carries.
    if (a->csv != "-")
        std::fputs(format_summary(a->options, run).c_str(), stdout);
    std::fflush(stdout);
    if (run.late > 0)
        std::fprintf(stderr,
                     "varnmap: warning: %d probes were evaluated after their simulated second; "
                     "raise --ticks\n",
                     run.late);
    if (!a->csv.empty() && !write_csv(a->csv, a->options, run, &error))
        return fail(s, error);
    if (!a->plot.empty() && !write_plot(a->plot, a->options, run, &error))
        return fail(s, error);
}

} // namespace

void add_simulate_verb(CLI::App &app, Session &s) {
    auto a = std::make_shared<simulate_args>();
    CLI::App *cmd = app.add_subcommand(
        "simulate", "run clients' connections through the throttle on a simulated clock, or "
                    "propose parameters for at most N connections in any T");
    cmd->footer("CLIENT is ADDRESS:N/[K]UNIT[,START+LENGTH:N/[K]UNIT], UNIT s, m or h: N evenly\n"
                "spaced connections every K units, and optionally a burst of extra connections\n"
                "from START for LENGTH.  E.g. 10.0.0.1:20/120s, 10.0.0.2:300/h,10m+2m:1/s.\n"
                "N/T is N connections in T seconds, or T with s, m or h: 30/10m, 100/1h.");
    sim_options &o = a->options;
    cmd->add_option("-P,--period", o.period, "a sample lasts 2^P seconds")->capture_default_str();
    cmd->add_option("-S,--slowdown", o.slowdown,
                    "connections per hour above which hold time accrues")
        ->capture_default_str();
    cmd->add_option("-B,--blocking", o.blocking, "connections per hour above which to reject")
        ->capture_default_str();
    cmd->add_option("-L,--linger", o.linger, "seconds of hold time forgiven per hour")
        ->capture_default_str();
    cmd->add_option("-R,--rate", o.rate, "connections per hour above S per second of hold")
        ->capture_default_str();
    cmd->add_option("--client", a->clients, "a client and its arrival rate (repeatable)")
        ->type_name("CLIENT");
    cmd->add_option("--want", a->wants,
                    "at most N connections in any T: without --client, propose parameters "
                    "(or check -P -S -B -L -R); with it, the summary's window")
        ->type_name("N/T");
    cmd->add_option("--duration", a->duration, "simulated time: N, Ns, Nm or Nh")
        ->capture_default_str();
    cmd->add_option("--ticks", o.ticks,
                    "ticks per simulated second (default: 10, or twice the most arrivals of "
                    "any one second)");
    cmd->add_flag("--raw", a->raw, "print the library's own lines before the summary");
    cmd->add_option("--csv", a->csv, "write one row per connection to FILE (- for standard output)")
        ->type_name("FILE");
    cmd->add_option("--plot", a->plot, "draw connections per simulated minute (.png or .svg)")
        ->type_name("FILE");
    cmd->callback([&s, a, cmd] {
        for (const char *name : {"--period", "--slowdown", "--blocking", "--linger", "--rate"})
            a->parameters_given = a->parameters_given || cmd->count(name) > 0;
        simulate(s, a.get());
    });
}

} // namespace varnmap
