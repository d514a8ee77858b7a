// Evaluations a second that 8 threads calling back to back get from one
// Redis server and from a three-master Redis Cluster, in the same run: a
// private redis-server (on a unix socket and on a loopback TCP port) and a
// cluster made by redis-cli (tests/redis_fixture.h).  Each experiment runs
// in a forked process, since whether a process uses Redis, and which, is
// settled by its first shared callout; every call is timed and the
// evaluations a second, median and 99th percentile are reported as
// counters, with a table at the end.
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "redis_fixture.h"
#include "varn_host.h"
#include "varn_stand_in.h"
#include "varnmap.h"

namespace {

std::string bench_dir;
int bench_context;
// The callers: 8, or VARNMAP_BENCH_THREADS (1 to 64) for a look at how the
// figures grow with them.
int threads = 8;
const int calls_per_thread = 10000;

struct figures {
    double per_second = 0, median_us = 0, p99_us = 0;
};
std::map<std::string, std::vector<figures>> results; // one per repetition
std::map<std::string, std::string> addresses;        // experiment name -> VARN_THROTTLE_REDIS
// The companion the "(other)" experiments load instead of the built one:
// VARNMAP_BENCH_OTHER_COMPANION, for comparing two builds of it in one run.
std::string other_companion;

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One thread's calls, each for another of 2000 clients (so that a cluster
// spreads them), latencies in nanoseconds into *out.
void run_calls(int thread, std::vector<uint32_t> *out) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    out->reserve(calls_per_thread);
    for (int i = -200; i < calls_per_thread; i++) {
        int client = (thread * 7919 + i + 1000) % 2000;
        std::string arg = "10.9." + std::to_string(client >> 8) + "." +
                          std::to_string(client & 255) +
                          ";S=360;R=1000000;C=" + std::to_string(bench_context);
        int len = static_cast<int>(arg.size());
        int64_t t0 = now_ns();
        vnthrottle(arg.data(), &len, res, &res_len);
        int64_t took = now_ns() - t0;
        if (i >= 0)
            out->push_back(static_cast<uint32_t>(std::min<int64_t>(took, UINT32_MAX)));
    }
}

// The median of one figure over the repetitions of an experiment.
double median_of(std::vector<figures> runs, double figures::*field) {
    std::sort(runs.begin(), runs.end(),
              [field](const figures &a, const figures &b) { return a.*field < b.*field; });
    return runs[runs.size() / 2].*field;
}

// The child: the threads on `address`; writes the run's nanoseconds, then
// every latency, to fd.
int child(const std::string &address, const std::string &library, int fd) {
    if (!library.empty())
        varnhost::set_tailor("VARN_THROTTLE_REDIS_LIBRARY", library);
    varnhost::set_tailor("VARN_TMP", bench_dir + "/");
    varnhost::set_tailor("VARN_THROTTLE_REDIS", address);
    varnhost::set_tailor("VARN_THROTTLE_REDIS_TIMEOUT", "1000");
    varnhost::set_tailor("VARN_THROTTLE_REDIS_CONNECT_TIMEOUT", "1000");
    std::vector<std::vector<uint32_t>> lat(threads);
    std::vector<std::thread> pool;
    int64_t t0 = now_ns();
    for (int t = 0; t < threads; t++)
        pool.emplace_back(run_calls, t, &lat[static_cast<size_t>(t)]);
    for (std::thread &t : pool)
        t.join();
    int64_t took = now_ns() - t0;
    if (write(fd, &took, sizeof(took)) != sizeof(took))
        return 1;
    for (const std::vector<uint32_t> &l : lat) {
        size_t bytes = l.size() * sizeof(uint32_t);
        if (write(fd, l.data(), bytes) != static_cast<ssize_t>(bytes))
            return 1;
    }
    return 0;
}

void experiment(benchmark::State &state, const std::string &name) {
    const std::string &address = addresses[name];
    for (auto _ : state) {
        int fds[2];
        if (address.empty() || pipe(fds) != 0)
            return state.SkipWithError("no server");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            bool other = name.find("(other)") != std::string::npos;
            _exit(child(address, other ? other_companion : "", fds[1]));
        }
        close(fds[1]);
        int64_t took = 0;
        std::vector<uint32_t> all;
        bool ok = read(fds[0], &took, sizeof(took)) == sizeof(took);
        uint32_t buf[4096];
        for (ssize_t n; ok && (n = read(fds[0], buf, sizeof(buf))) > 0;)
            all.insert(all.end(), buf, buf + n / static_cast<ssize_t>(sizeof(uint32_t)));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (all.empty() || took <= 0)
            return state.SkipWithError("no latencies came back");
        state.SetIterationTime(static_cast<double>(took) / 1e9);
        std::sort(all.begin(), all.end());
        figures f;
        f.per_second = static_cast<double>(all.size()) / (static_cast<double>(took) / 1e9);
        f.median_us = all[all.size() / 2] / 1000.0;
        f.p99_us = all[all.size() * 99 / 100] / 1000.0;
        results[name].push_back(f);
        state.counters["per_second"] = f.per_second;
        state.counters["median_us"] = f.median_us;
        state.counters["p99_us"] = f.p99_us;
    }
}

void BM_OneServerUnixSocket(benchmark::State &s) {
    experiment(s, "one server, unix socket");
}
void BM_OneServerTcp(benchmark::State &s) {
    experiment(s, "one server, TCP");
}
void BM_ClusterOfThreeMasters(benchmark::State &s) {
    experiment(s, "cluster of 3 masters, TCP");
}

void BM_OtherOneServerUnixSocket(benchmark::State &s) {
    experiment(s, "one server, unix socket (other)");
}
void BM_OtherOneServerTcp(benchmark::State &s) {
    experiment(s, "one server, TCP (other)");
}
void BM_OtherClusterOfThreeMasters(benchmark::State &s) {
    experiment(s, "cluster of 3 masters, TCP (other)");
}

BENCHMARK(BM_OneServerUnixSocket)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneServerTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClusterOfThreeMasters)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/throttle_redis_cluster_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    bench_dir = tmpl;
    const char *wanted = getenv("VARNMAP_BENCH_THREADS");
    if (wanted != nullptr && atoi(wanted) >= 1 && atoi(wanted) <= 64)
        threads = atoi(wanted);
    // 510000000 and up: a range no test and no other benchmark uses.
    bench_context = 510000000 + static_cast<int>(getpid());
    int ok = 0;
    {
        std::filesystem::create_directory(bench_dir + "/one");
        std::filesystem::create_directory(bench_dir + "/cluster");
        redis_test::server one(bench_dir + "/one", "", redis_test::free_port());
        redis_test::cluster cluster(bench_dir + "/cluster");
        if (!one.start() || !cluster.start()) {
            fprintf(stderr, "cannot start the servers\n");
        } else {
            addresses["one server, unix socket"] = one.address();
            addresses["one server, TCP"] = "127.0.0.1:" + std::to_string(one.port());
            addresses["cluster of 3 masters, TCP"] = cluster.address();
            const char *other = getenv("VARNMAP_BENCH_OTHER_COMPANION");
            if (other != nullptr && *other != '\0') {
                other_companion = other;
                for (const char *name :
                     {"one server, unix socket", "one server, TCP", "cluster of 3 masters, TCP"})
                    addresses[std::string(name) + " (other)"] = addresses[name];
                for (auto [name, fn] :
                     {std::pair{"BM_OtherOneServerUnixSocket", BM_OtherOneServerUnixSocket},
                      std::pair{"BM_OtherOneServerTcp", BM_OtherOneServerTcp},
                      std::pair{"BM_OtherClusterOfThreeMasters", BM_OtherClusterOfThreeMasters}})
                    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(
                        benchmark::kMillisecond);
            }
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            ok = 1;
        }
    }
    if (ok) {
        printf("\n%d threads back to back (%u CPUs), each figure the median of its runs:\n"
               "evaluations a second, median and p99 (us), runs\n",
               threads, std::thread::hardware_concurrency());
        for (const auto &[name, runs] : results)
            printf("  %-34s %9.0f %8.1f %8.1f %4zu\n", name.c_str(),
                   median_of(runs, &figures::per_second), median_of(runs, &figures::median_us),
                   median_of(runs, &figures::p99_us), runs.size());
    }
    char sem[14];
    snprintf(sem, sizeof(sem), "/.%d.throttle", bench_context);
    sem_unlink(sem);
    shm_unlink(("/." + std::to_string(bench_context) + ".throttle.holder").c_str());
    std::error_code ec;
    std::filesystem::remove_all(bench_dir, ec);
    return ok ? 0 : 1;
}
