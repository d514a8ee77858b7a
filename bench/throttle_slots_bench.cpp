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
//
// The "paired" benchmarks make the same calls in alternate turns on the
// two tables within one benchmark, and report each table's median time a
// call over the turns and their ratio: this machine's memory speed drifts
// by 2-3x between seconds, which turns of a few thousand calls see alike.
//
// A working set's arguments lie in one buffer, one after the other, as a
// host passes its argument from a buffer of its own: heap strings of
// their own would put some 640 KB of the harness's memory beside the table.
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// The arguments of a working set, packed: argument i is the `len[i]`
// bytes at `bytes` + `at[i]`.
struct arg_set {
    std::string bytes;
    std::vector<uint32_t> at;
    std::vector<int> len;

    size_t size() const { return at.size(); }
    const char *arg(size_t i) const { return bytes.data() + at[i]; }
    void add(const std::string &a) {
        at.push_back(static_cast<uint32_t>(bytes.size()));
        len.push_back(static_cast<int>(a.size()));
        bytes += a;
    }
};

std::string bench_dir;
int context_997, context_large;
// The arguments of the working set, for each table's context.
arg_set args_997, args_large;
// The same for the working set whose addresses each own a 997-slot slot.
arg_set owned_997, owned_large;

std::string address_of(int i) {
    return "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

arg_set args_for(int context) {
    arg_set out;
    for (int i = 0; i < working_set; i++)
        out.add(address_of(i) + ";C=" + std::to_string(context));
    return out;
}

// The addresses of the working set that are the first of their slot in
// the 997-slot table, for `context`.
arg_set owned_for(int context) {
    std::vector<bool> taken(_throttle_hash_size);
    arg_set out;
    for (int i = 0; i < working_set; i++) {
        std::string ip = address_of(i);
        int slot = _throttle_hash(ip.data(), static_cast<int>(ip.size()));
        if (taken[static_cast<size_t>(slot)])
            continue;
        taken[static_cast<size_t>(slot)] = true;
        out.add(ip + ";C=" + std::to_string(context));
    }
    return out;
}

void calls(benchmark::State &state, varn_callout_fn fn, const arg_set &args) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    size_t i = static_cast<size_t>(state.thread_index()) * 1237;
    for (auto _ : state) {
        size_t k = i++ % args.size();
        benchmark::DoNotOptimize(fn(args.arg(k), &args.len[k], res, &res_len));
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

// ---- paired turns ----

// The tables of a pair: the callout and the arguments of the 997-slot
// table's context (0) and of the larger table's (1).
struct pair_t {
    varn_callout_fn fn;
    const arg_set *sets[2];
};

enum { turn = 4096 };
pthread_barrier_t paired_barrier;

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void paired_report(benchmark::State &state, const std::vector<double> ns[2]) {
    double small = median_of(ns[0]), large = median_of(ns[1]);
    state.counters["ns_997"] = benchmark::Counter(small, benchmark::Counter::kAvgThreads);
    state.counters["ns_65536"] = benchmark::Counter(large, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] =
        benchmark::Counter(small > 0 ? large / small : 0, benchmark::Counter::kAvgThreads);
}

// Turns of `turn` calls, alternately on either table of `pair` (which
// goes first alternating too), every thread starting a turn together; the
// time of a call is its thread's turn's wall time over the calls of every
// thread's turn, as the other benchmarks count a call's real time.
void paired(benchmark::State &state, const pair_t &pair) {
    if (state.thread_index() == 0)
        pthread_barrier_init(&paired_barrier, nullptr, static_cast<unsigned>(state.threads()));
    char res[VARN_RES_SIZE];
    int res_len = 0;
    std::vector<double> ns[2];
    size_t k[2] = {static_cast<size_t>(state.thread_index()) * 1237,
                   static_cast<size_t>(state.thread_index()) * 1237};
    int first = 0;
    for (auto _ : state) {
        double total = 0;
        for (int side : {first, 1 - first}) {
            const arg_set &args = *pair.sets[side];
            pthread_barrier_wait(&paired_barrier);
            auto start = std::chrono::steady_clock::now();
            for (int call = 0; call < turn; call++) {
                size_t i = k[side]++ % args.size();
                benchmark::DoNotOptimize(pair.fn(args.arg(i), &args.len[i], res, &res_len));
            }
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            ns[side].push_back(took.count() * 1e9 / (turn * state.threads()));
            total += took.count();
        }
        first = 1 - first;
        state.SetIterationTime(total);
    }
    pthread_barrier_wait(&paired_barrier);
    if (state.thread_index() == 0)
        pthread_barrier_destroy(&paired_barrier);
    paired_report(state, ns);
}

void BM_paired_shared(benchmark::State &state) {
    paired(state, {vnthrottle, {&args_997, &args_large}});
}
void BM_paired_private(benchmark::State &state) {
    paired(state, {vnthrottle_private, {&args_997, &args_large}});
}
void BM_paired_owned_shared(benchmark::State &state) {
    paired(state, {vnthrottle, {&owned_997, &owned_large}});
}
void BM_paired_owned_private(benchmark::State &state) {
    paired(state, {vnthrottle_private, {&owned_997, &owned_large}});
}

// Four processes released together, each making `process_calls` calls on
// the shared table; the time is the whole batch's, reported per call.
void batch_of_processes(const arg_set &args) {
    std::vector<pid_t> kids;
    for (int p = 0; p < processes; p++) {
        pid_t pid = fork();
        if (pid == 0) {
            char res[VARN_RES_SIZE];
            int res_len = 0;
            for (size_t i = static_cast<size_t>(p) * 2503;
                 i < static_cast<size_t>(p) * 2503 + process_calls; i++) {
                size_t k = i % args.size();
                vnthrottle(args.arg(k), &args.len[k], res, &res_len);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids)
        waitpid(pid, nullptr, 0);
}

void processes_on(benchmark::State &state, const arg_set &args) {
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        batch_of_processes(args);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(took.count() / (processes * process_calls));
    }
}
// The four processes' batch on either shared table in turn, which goes
// first alternating.
void BM_paired_4_processes_shared(benchmark::State &state) {
    std::vector<double> ns[2];
    int first = 0;
    for (auto _ : state) {
        double total = 0;
        for (int side : {first, 1 - first}) {
            auto t0 = std::chrono::steady_clock::now();
            batch_of_processes(side == 0 ? args_997 : args_large);
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
            ns[side].push_back(took.count() * 1e9 / (processes * process_calls));
            total += took.count();
        }
        first = 1 - first;
        state.SetIterationTime(total);
    }
    paired_report(state, ns);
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
BENCHMARK(BM_paired_shared)->Threads(1)->Threads(8)->UseManualTime()->MinTime(1);
BENCHMARK(BM_paired_private)->Threads(1)->Threads(8)->UseManualTime()->MinTime(1);
BENCHMARK(BM_paired_owned_shared)->UseManualTime()->MinTime(1);
BENCHMARK(BM_paired_owned_private)->UseManualTime()->MinTime(1);
BENCHMARK(BM_paired_4_processes_shared)->UseManualTime()->Iterations(10);

// A call on each table of both contexts, so that no timing includes the
// building of a table; VARN_THROTTLE_SLOTS is read when a table is built.
void build_tables(void) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    for (int large : {0, 1}) {
        if (large != 0)
            varnhost::set_tailor("VARN_THROTTLE_SLOTS", "65536");
        for (const arg_set *set :
             {large != 0 ? &args_large : &args_997, large != 0 ? &owned_large : &owned_997}) {
            vnthrottle(set->arg(0), &set->len[0], res, &res_len);
            vnthrottle_private(set->arg(0), &set->len[0], res, &res_len);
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
