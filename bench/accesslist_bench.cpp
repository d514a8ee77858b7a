// Access lists: the cost of loading a list file (chains walked for
// duplicates) and of one membership call on a loaded list, hit and miss.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "accesslist_private.h"
#include "varnmap.h"

namespace {

// A list file of `n` distinct addresses (and, when `subnets`, n/256 /24
// items), written once under /tmp; its path.
std::string make_list(int n, bool subnets) {
    char tmpl[] = "/tmp/varnmap-accesslist-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return "";
    FILE *out = fdopen(fd, "w");
    for (int i = 0; i < n; i++)
        fprintf(out, "10.%d.%d.%d\n", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    for (int i = 0; subnets && i < n / 256; i++)
        fprintf(out, "172.%d.%d.0/24\n", (i >> 8) & 255, i & 255);
    fclose(out);
    return tmpl;
}

void BM_Load(benchmark::State &state) {
    std::string path = make_list(static_cast<int>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        accesslist_t *list = new accesslist_t();
        int size = 0;
        benchmark::DoNotOptimize(_accesslist_map(list, path.c_str(), &size, 1));
        // Lists are never freed in the library; the benchmark lets them go.
    }
    unlink(path.c_str());
}
BENCHMARK(BM_Load)->Args({1000, 0})->Args({10000, 0})->Args({10000, 1});

// The callouts' list: made once, removed at exit (it is loaded at first use).
const std::string &call_list() {
    static std::string *path = [] {
        auto *p = new std::string(make_list(10000, false));
        atexit([] { unlink(call_list().c_str()); });
        return p;
    }();
    return *path;
}

void BM_CallAddress(benchmark::State &state) {
    const std::string &path = call_list();
    std::string arg =
        (state.range(0) != 0 ? "10.0.20.15" : "10.99.20.15") + std::string("|") + path + "|HIT";
    int len = static_cast<int>(arg.size());
    char res[1024];
    int res_len = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(vnmap_is_in_list_of_ip(arg.data(), &len, res, &res_len));
}
BENCHMARK(BM_CallAddress)->Arg(1)->Arg(0)->ThreadRange(1, 8);

} // namespace

BENCHMARK_MAIN();
