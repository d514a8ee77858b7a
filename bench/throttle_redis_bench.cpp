// The latency that the Redis table adds to a shared callout, against the
// machine's map-file table in the same run: a private redis-server on a unix
// socket (tests/redis_fixture.h), and for each layout (1 thread, 8 threads,
// 4 processes of one thread) one experiment on the map file and one on
// Redis.  Each experiment runs in forked processes, since whether a process
// uses Redis is settled by its first shared callout; every call is timed on
// its own and the median and 99th percentile of all calls are reported as
// counters (microseconds), with the added latency printed at the end.
// "paced" runs pause 1 ms after each call in each thread.
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <stdio.h>
#include <stdlib.h>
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
redis_test::server *bench_redis;
const int calls_per_process = 40000;
int bench_context;

struct percentiles {
    double median_us = 0, p99_us = 0;
};
std::map<std::string, percentiles> results;

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One thread's calls; latencies in nanoseconds into *out.  Holds and
// rejects never happen (R is too large to give a second, no B).
void run_calls(int process, int thread, int calls, int pace_us, std::vector<uint32_t> *out) {
    char res[VARN_RES_SIZE];
    int res_len = 0;
    out->reserve(static_cast<size_t>(calls));
    for (int i = -200; i < calls; i++) {
        std::string arg = "10." + std::to_string(process) + "." + std::to_string(thread) + "." +
                          std::to_string((i + 1000) % 250) +
                          ";S=360;R=1000000;C=" + std::to_string(bench_context);
        int len = static_cast<int>(arg.size());
        int64_t t0 = now_ns();
        vnthrottle(arg.data(), &len, res, &res_len);
        int64_t took = now_ns() - t0;
        if (i >= 0)
            out->push_back(static_cast<uint32_t>(std::min<int64_t>(took, UINT32_MAX)));
        if (pace_us > 0) {
            struct timespec gap = {0, pace_us * 1000L};
            nanosleep(&gap, nullptr);
        }
    }
}

// A child process: configures its tables, runs `threads` threads and
// writes every latency to `fd`.
int child(int process, int threads, int pace_us, bool redis, int fd) {
    varnhost::set_tailor("VARN_TMP", bench_dir + "/");
    if (redis)
        varnhost::set_tailor("VARN_THROTTLE_REDIS", bench_redis->address());
    else
        varnhost::unset_tailor("VARN_THROTTLE_REDIS");
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    int per_thread = (pace_us > 0 ? calls_per_process / 4 : calls_per_process) / threads;
    for (int t = 0; t < threads; t++)
        pool.emplace_back(run_calls, process, t, per_thread, pace_us, &lat[static_cast<size_t>(t)]);
    for (std::thread &t : pool)
        t.join();
    for (const std::vector<uint32_t> &l : lat) {
        size_t bytes = l.size() * sizeof(uint32_t);
        if (write(fd, l.data(), bytes) != static_cast<ssize_t>(bytes))
            return 1;
    }
    return 0;
}

// One experiment: `processes` children of `threads` threads each.  With
// `pace_us` each thread pauses that long after each call (an open load, as
// a mail server's is), else it calls back to back (a closed loop, which
// measures the server saturated).
void experiment(benchmark::State &state, int processes, int threads, bool redis, int pace_us = 0) {
    std::string name =
        std::string(redis ? "redis" : "map file") + ", " +
        (processes > 1 ? std::to_string(processes) + " processes"
                       : std::to_string(threads) + (threads == 1 ? " thread" : " threads")) +
        (pace_us > 0 ? ", paced" : "");
    for (auto _ : state) {
        int64_t t0 = now_ns();
        std::vector<uint32_t> all;
        std::vector<std::pair<pid_t, int>> kids;
        for (int p = 0; p < processes; p++) {
            int fds[2];
            if (pipe(fds) != 0)
                return state.SkipWithError("pipe failed");
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                _exit(child(p, threads, pace_us, redis, fds[1]));
            }
            close(fds[1]);
            kids.emplace_back(pid, fds[0]);
        }
        for (auto &[pid, fd] : kids) {
            uint32_t buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0)
                all.insert(all.end(), buf, buf + n / static_cast<ssize_t>(sizeof(uint32_t)));
            close(fd);
            waitpid(pid, nullptr, 0);
        }
        state.SetIterationTime(static_cast<double>(now_ns() - t0) / 1e9);
        if (all.empty())
            return state.SkipWithError("no latencies came back");
        std::sort(all.begin(), all.end());
        percentiles r;
        r.median_us = all[all.size() / 2] / 1000.0;
        r.p99_us = all[all.size() * 99 / 100] / 1000.0;
        results[name] = r;
        state.counters["median_us"] = r.median_us;
        state.counters["p99_us"] = r.p99_us;
        state.counters["calls"] = static_cast<double>(all.size());
    }
}

void BM_MapFile1Thread(benchmark::State &s) {
    experiment(s, 1, 1, false);
}
void BM_Redis1Thread(benchmark::State &s) {
    experiment(s, 1, 1, true);
}
void BM_MapFile8Threads(benchmark::State &s) {
    experiment(s, 1, 8, false);
}
void BM_Redis8Threads(benchmark::State &s) {
    experiment(s, 1, 8, true);
}
void BM_MapFile8ThreadsPaced(benchmark::State &s) {
    experiment(s, 1, 8, false, 1000);
}
void BM_Redis8ThreadsPaced(benchmark::State &s) {
    experiment(s, 1, 8, true, 1000);
}
void BM_MapFile4Processes(benchmark::State &s) {
    experiment(s, 4, 1, false);
}
void BM_Redis4Processes(benchmark::State &s) {
    experiment(s, 4, 1, true);
}

BENCHMARK(BM_MapFile1Thread)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redis1Thread)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFile8Threads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redis8Threads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFile8ThreadsPaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redis8ThreadsPaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFile4Processes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Redis4Processes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/throttle_redis_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    bench_dir = tmpl;
    // 500000000 and up: a range no test and no other benchmark uses.
    bench_context = 500000000 + static_cast<int>(getpid());
    redis_test::server redis(bench_dir);
    if (!redis.start()) {
        fprintf(stderr, "cannot start %s\n", VARNMAP_REDIS_SERVER);
        return 1;
    }
    bench_redis = &redis;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    redis.stop();
    printf("\nadded by Redis (unix socket, %u CPUs): median and p99, microseconds\n",
           std::thread::hardware_concurrency());
    for (const char *layout : {"1 thread", "8 threads", "8 threads, paced", "4 processes"}) {
        auto m = results.find(std::string("map file, ") + layout);
        auto r = results.find(std::string("redis, ") + layout);
        if (m != results.end() && r != results.end())
            printf("  %-17s %8.1f %8.1f   (map file %.2f %.2f, redis %.1f %.1f)\n", layout,
                   r->second.median_us - m->second.median_us, r->second.p99_us - m->second.p99_us,
                   m->second.median_us, m->second.p99_us, r->second.median_us, r->second.p99_us);
    }
    char sem[14];
    snprintf(sem, sizeof(sem), "/.%d.throttle", bench_context);
    sem_unlink(sem);
    shm_unlink(("/." + std::to_string(bench_context) + ".throttle.holder").c_str());
    std::error_code ec;
    std::filesystem::remove_all(bench_dir, ec);
    return 0;
}
