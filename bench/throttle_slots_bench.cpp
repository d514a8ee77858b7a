// A callout on a table of 65,536 slots (VARN_THROTTLE_SLOTS) against the
// same callout on the 997-slot table, in the same run: shared and private
// tables, 1 and 8 threads, and 4 processes on the shared tables, each call
// for the next of a working set of 10,000 client addresses.  Before the
// timings it prints the share of clients counted when 1,000, 10,000 and
// 20,000 distinct clients arrive in one sample, on either layout.
//
// On the 997-slot table 9 calls in 10 of that working set find their slot
// owned by another active address and return without counting, while the
// larger table counts every one.  The "owned" pairs compare like with
// like: a working set of addresses that each own a slot of their own in
// the 997-slot table, so both tables count every call, on private tables
// and on shared ones with 1 thread.
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "throttle_private.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

namespace {

enum { working_set = 10000, process_calls = 50000, processes = 4 };

std::string bench_dir;
int context_997, context_large;
// The arguments of the working set, for each table's context.
std::vector<std::string> args_997, args_large;
// The same for the working set whose addresses each own a 997-slot slot.
std::vector<std::string> owned_997, owned_large;

std::vector<std::string> args_for(int context) {
    std::vector<std::string> out;
    for (int i = 0; i < working_set; i++)
        out.push_back("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                      ";C=" + std::to_string(context));
    return out;
}

// The addresses of the working set that are the first of their slot in
// the 997-slot table, for `context`.
std::vector<std::string> owned_for(int context) {
    std::vector<bool> taken(_throttle_hash_size);
    std::vector<std::string> out;
    for (int i = 0; i < working_set; i++) {
        std::string ip = "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        int slot = _throttle_hash(ip.data(), static_cast<int>(ip.size()));
        if (taken[static_cast<size_t>(slot)])
            continue;
        taken[static_cast<size_t>(slot)] = true;
        out.push_back(ip + ";C=" + std::to_string(context));
    }
    return out;
}

void calls(benchmark::State &state, varn_callout_fn fn, const std::vector<std::string> &args) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    size_t i = static_cast<size_t>(state.thread_index()) * 1237;
    for (auto _ : state) {
        const std::string &a = args[i++ % args.size()];
        int len = static_cast<int>(a.size());
        benchmark::DoNotOptimize(fn(a.data(), &len, res, &res_len));
    }
}

void BM_shared_997(benchmark::State &state) {
    calls(state, vnthrottle, args_997);
}
void BM_shared_65536(benchmark::State &state) {
    calls(state, vnthrottle, args_large);
}
void BM_private_997(benchmark::State &state) {
    calls(state, vnthrottle_private, args_997);
}
void BM_private_65536(benchmark::State &state) {
    calls(state, vnthrottle_private, args_large);
}

void BM_owned_shared_997(benchmark::State &state) {
    calls(state, vnthrottle, owned_997);
}
void BM_owned_shared_65536(benchmark::State &state) {
    calls(state, vnthrottle, owned_large);
}
void BM_owned_private_997(benchmark::State &state) {
    calls(state, vnthrottle_private, owned_997);
}
void BM_owned_private_65536(benchmark::State &state) {
    calls(state, vnthrottle_private, owned_large);
}

// Four processes released together, each making `process_calls` calls on
// the shared table; the time is the whole batch's, reported per call.
void processes_on(benchmark::State &state, const std::vector<std::string> &args) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<pid_t> kids;
        for (int p = 0; p < processes; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                char res[VARN_RES_SIZE];
                int res_len = 0;
                for (size_t i = static_cast<size_t>(p) * 2503;
                     i < static_cast<size_t>(p) * 2503 + process_calls; i++) {
                    const std::string &a = args[i % args.size()];
                    int len = static_cast<int>(a.size());
                    vnthrottle(a.data(), &len, res, &res_len);
                }
                _exit(0);
            }
            kids.push_back(pid);
        }
        for (pid_t pid : kids)
            waitpid(pid, nullptr, 0);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(took.count() / (processes * process_calls));
    }
}
void BM_4_processes_shared_997(benchmark::State &state) {
    processes_on(state, args_997);
}
void BM_4_processes_shared_65536(benchmark::State &state) {
    processes_on(state, args_large);
}

BENCHMARK(BM_shared_997)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_shared_65536)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_private_997)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_private_65536)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_owned_shared_997)->UseRealTime();
BENCHMARK(BM_owned_shared_65536)->UseRealTime();
BENCHMARK(BM_owned_private_997)->UseRealTime();
BENCHMARK(BM_owned_private_65536)->UseRealTime();
BENCHMARK(BM_4_processes_shared_997)->UseManualTime()->Iterations(5);
BENCHMARK(BM_4_processes_shared_65536)->UseManualTime()->Iterations(5);

// A call on each table of both contexts, so that no timing includes the
// building of a table; VARN_THROTTLE_SLOTS is read when a table is built.
void build_tables(void) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    for (int large : {0, 1}) {
        if (large != 0)
            varnhost::set_tailor("VARN_THROTTLE_SLOTS", "65536");
        for (const std::string &a : {large != 0 ? args_large[0] : args_997[0],
                                     large != 0 ? owned_large[0] : owned_997[0]}) {
            int len = static_cast<int>(a.size());
            vnthrottle(a.data(), &len, res, &res_len);
            vnthrottle_private(a.data(), &len, res, &res_len);
        }
    }
    varnhost::unset_tailor("VARN_THROTTLE_SLOTS");
}

// The share of `clients` distinct clients of one sample that a fresh
// private table of either layout counts.
void print_counted(void) {
    printf("distinct clients in one sample: counted on 997 slots / on 65536 slots\n");
    int context = context_large + 10;
    for (int clients : {1000, 10000, 20000}) {
        double share[2];
        for (int large : {0, 1}) {
            if (large != 0)
                varnhost::set_tailor("VARN_THROTTLE_SLOTS", "65536");
            else
                varnhost::unset_tailor("VARN_THROTTLE_SLOTS");
            context++;
            char res[VARN_RES_SIZE];
            int res_len = 0;
            for (int i = 0; i < clients; i++) {
                std::string a = "198.18." + std::to_string(i / 256) + "." +
                                std::to_string(i % 256) + ";P=30;C=" + std::to_string(context);
                int len = static_cast<int>(a.size());
                vnthrottle_private(a.data(), &len, res, &res_len);
            }
            uint64_t uncounted = _throttle_uncounted(context, 0);
            share[large] =
                100.0 * static_cast<double>(clients - static_cast<int>(uncounted)) / clients;
        }
        printf("%6d clients: %7.3f%% / %7.3f%%\n", clients, share[0], share[1]);
    }
    varnhost::unset_tailor("VARN_THROTTLE_SLOTS");
}

} // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/throttle_slots_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    bench_dir = tmpl;
    context_997 = static_cast<int>(getpid()) * 16;
    context_large = context_997 + 1;
    int owned_context_997 = context_997 + 2, owned_context_large = context_997 + 3;
    varnhost::set_tailor("VARN_TMP", bench_dir + "/");
    args_997 = args_for(context_997);
    args_large = args_for(context_large);
    owned_997 = owned_for(owned_context_997);
    owned_large = owned_for(owned_context_large);
    printf("owned working set: %zu addresses\n", owned_997.size());
    build_tables();
    print_counted();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (int c : {context_997, context_large, owned_context_997, owned_context_large}) {
        throttle_table_t *t = _throttle_get_table(c, 1);
        if (t != nullptr) {
            sem_unlink(t->sem_name);
            shm_unlink(("/." + std::to_string(c) + ".throttle.holder").c_str());
            _throttle_release_table(t, 1);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(bench_dir, ec);
    return 0;
}
