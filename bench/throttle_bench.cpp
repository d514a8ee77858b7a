// The throttle callouts on a registered table, tracing off, against the
// floor of the same work done bare in the same run: take the lock, read the
// clock, hash the address, touch its slot, give the lock back.  The private
// callout's floor is a process-private mutex, the shared callout's a named
// semaphore.  Run with 1 and 8 threads; the ratio callout/floor is the cost
// of parsing, the registry walk and the evaluation.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "throttle_private.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

namespace {

std::string bench_dir;
int bench_context;
std::string private_arg, shared_arg;
// An IPv6 client as given (counted alone) and under V=64 (counted by its
// /64 prefix).
std::string ipv6_arg, ipv6_prefix_arg;
sem_t *floor_sem;
char floor_sem_name[32];
pthread_mutex_t floor_mutex = PTHREAD_MUTEX_INITIALIZER;
throttle_t floor_slots[_throttle_hash_size];

// The bare work under a lock: clock, hash, one slot update.
inline void floor_work() {
    int64_t now = static_cast<int64_t>(time(nullptr));
    throttle_t *slot = &floor_slots[_throttle_hash("10.0.0.1", 8)];
    slot->hits++;
    slot->sample = static_cast<int32_t>(now >> 7);
    benchmark::DoNotOptimize(slot);
}

void call(benchmark::State &state, varn_callout_fn fn, const std::string &arg) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    int len = static_cast<int>(arg.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(arg.data(), &len, res, &res_len));
}

void BM_vnthrottle_private(benchmark::State &state) {
    call(state, vnthrottle_private, private_arg);
}

void BM_floor_mutex(benchmark::State &state) {
    for (auto _ : state) {
        pthread_mutex_lock(&floor_mutex);
        floor_work();
        pthread_mutex_unlock(&floor_mutex);
    }
}

void BM_vnthrottle_shared(benchmark::State &state) {
    call(state, vnthrottle, shared_arg);
}

void BM_floor_semaphore(benchmark::State &state) {
    for (auto _ : state) {
        sem_wait(floor_sem);
        floor_work();
        sem_post(floor_sem);
    }
}

void BM_vnthrottle_private_ipv6(benchmark::State &state) {
    call(state, vnthrottle_private, ipv6_arg);
}

void BM_vnthrottle_private_ipv6_prefix(benchmark::State &state) {
    call(state, vnthrottle_private, ipv6_prefix_arg);
}

void BM_vnthrottle_shared_ipv6(benchmark::State &state) {
    call(state, vnthrottle, ipv6_arg);
}

void BM_vnthrottle_shared_ipv6_prefix(benchmark::State &state) {
    call(state, vnthrottle, ipv6_prefix_arg);
}

BENCHMARK(BM_floor_mutex)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_vnthrottle_private)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_floor_semaphore)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_vnthrottle_shared)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_vnthrottle_private_ipv6)->Threads(1)->UseRealTime();
BENCHMARK(BM_vnthrottle_private_ipv6_prefix)->Threads(1)->UseRealTime();
BENCHMARK(BM_vnthrottle_shared_ipv6)->Threads(1)->UseRealTime();
BENCHMARK(BM_vnthrottle_shared_ipv6_prefix)->Threads(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/throttle_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    bench_dir = tmpl;
    bench_context = static_cast<int>(getpid());
    varnhost::set_tailor("VARN_TMP", bench_dir + "/");
    private_arg = "10.0.0.1;C=" + std::to_string(bench_context);
    shared_arg = private_arg;
    ipv6_arg = "2001:db8:1:2:3:4:5:6;C=" + std::to_string(bench_context);
    ipv6_prefix_arg = ipv6_arg + ";V=64";
    snprintf(floor_sem_name, sizeof(floor_sem_name), "/throttle_bench.%d", bench_context);
    floor_sem = sem_open(floor_sem_name, O_CREAT, 0600, 1);
    // Register both tables before timing: the first call creates them.
    int len = static_cast<int>(shared_arg.size());
    char res[VARN_RES_SIZE];
    int res_len = 0;
    vnthrottle_private(private_arg.data(), &len, res, &res_len);
    vnthrottle(shared_arg.data(), &len, res, &res_len);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    throttle_table_t *t = _throttle_get_table(bench_context, 1);
    if (t != nullptr) {
        sem_unlink(t->sem_name);
        shm_unlink(("/." + std::to_string(bench_context) + ".throttle.holder").c_str());
        _throttle_release_table(t, 1);
    }
    sem_unlink(floor_sem_name);
    std::error_code ec;
    std::filesystem::remove_all(bench_dir, ec);
    return 0;
}
