// Two hours of three clients through the simulation engine, one of them
// held 32 simulated seconds at every connection and one bursting, against
// the floor of the same arrivals with nothing held, in the same run.  The
// simulated clock and table belong to the process, so every run is made in
// a forked child and timed from the parent; the ratio held/floor is what
// the holds cost (each held connection woken once a simulated second).
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "simulate/simulate.h"
#include "varnmap.h"

namespace {

varnmap::sim_options two_hours(bool held) {
    varnmap::sim_options o;
    o.slowdown = held ? 360 : -1;
    o.rate = held ? 100 : 0;
    o.duration = 7200;
    for (const char *text : {"10.0.0.1:1/s", "10.0.0.2:300/h", "10.0.0.3:10/h,10m+2m:5/s"}) {
        varnmap::sim_client c;
        std::string error;
        varnmap::parse_client(text, &c, &error);
        o.clients.push_back(c);
    }
    return o;
}

double seconds_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void run_in_child(benchmark::State &state, bool held) {
    varnmap::sim_options o = two_hours(held);
    for (auto _ : state) {
        double start = seconds_now();
        pid_t pid = fork();
        if (pid == 0) {
            varnmap::sim_run r;
            std::string error;
            _exit(varnmap::run_simulation(o, &r, &error) ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        state.SetIterationTime(seconds_now() - start);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the run failed");
    }
}

void BM_TwoHoursNothingHeld(benchmark::State &state) {
    run_in_child(state, false);
}
void BM_TwoHoursHeld(benchmark::State &state) {
    run_in_child(state, true);
}

} // namespace

BENCHMARK(BM_TwoHoursNothingHeld)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TwoHoursHeld)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
