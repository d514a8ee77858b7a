// Finding a context's table among many: vnthrottle_private on the newest of
// N private tables, N = 1 (the baseline, in the same run), 100 and 2000.
// A lookup that walked a list would grow with N; the registry's hash keeps
// the cost flat.
#include <string>

#include <benchmark/benchmark.h>

#include "throttle_private.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

namespace {

int tables_made = 0;

std::string arg_of(int context) {
    return "10.0.0.1;C=" + std::to_string(context);
}

int call(const std::string &arg) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    int len = static_cast<int>(arg.size());
    return vnthrottle_private(arg.data(), &len, res, &res_len);
}

// Tables are never removed, so the runs share them: each makes the ones
// it lacks, contexts 0, 1, ... in creation order.
void BM_private_newest_of(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    for (; tables_made < n; tables_made++)
        call(arg_of(tables_made));
    std::string arg = arg_of(n - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(call(arg));
}

BENCHMARK(BM_private_newest_of)->Arg(1)->Arg(100)->Arg(2000);

} // namespace

int main(int argc, char **argv) {
    varnhost::set_tailor("VARN_THROTTLE_TABLES", "4096");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
