// The simulation engine over simulated hours: three clients, one of them
// held 32 simulated seconds at every connection and one bursting, against
// the floor of the same arrivals with nothing held; and one client held
// 352 seconds at each of its five connections a second, 1,760 holds at
// once, over 10 minutes to 8 hours.  A run owns its table and clock, so all
// runs are made in this process.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "simulate/simulate.h"

namespace {

varnmap::sim_options with_clients(long long duration, const std::vector<const char *> &clients) {
    varnmap::sim_options o;
    o.duration = duration;
    for (const char *text : clients) {
        varnmap::sim_client c;
        std::string error;
        varnmap::parse_client(text, &c, &error);
        o.clients.push_back(c);
    }
    return o;
}

varnmap::sim_options two_hours(bool held) {
    varnmap::sim_options o =
        with_clients(7200, {"10.0.0.1:1/s", "10.0.0.2:300/h", "10.0.0.3:10/h,10m+2m:5/s"});
    o.slowdown = held ? 360 : -1;
    o.rate = held ? 100 : 0;
    return o;
}

void run(benchmark::State &state, const varnmap::sim_options &o) {
    size_t probes = 0;
    for (auto _ : state) {
        varnmap::sim_run r;
        std::string error;
        if (!varnmap::run_simulation(o, &r, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        probes = r.probes.size();
        benchmark::DoNotOptimize(r.raw.data());
    }
    state.counters["connections"] = static_cast<double>(probes);
}

void BM_TwoHoursNothingHeld(benchmark::State &state) {
    run(state, two_hours(false));
}
void BM_TwoHoursHeld(benchmark::State &state) {
    run(state, two_hours(true));
}

// -S 360 -R 50 --client 10.0.0.1:5/1s --duration MINUTES m.
void BM_ThousandsHeldAtOnce(benchmark::State &state) {
    varnmap::sim_options o = with_clients(state.range(0) * 60, {"10.0.0.1:5/1s"});
    o.slowdown = 360;
    o.rate = 50;
    run(state, o);
}

} // namespace

BENCHMARK(BM_TwoHoursNothingHeld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoHoursHeld)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandsHeldAtOnce)
    ->Arg(10)
    ->Arg(30)
    ->Arg(120)
    ->Arg(480)
    ->ArgName("minutes")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
