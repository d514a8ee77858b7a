// Access lists against the same-run baselines, std::unordered_set and (when
// the build found Abseil) absl::flat_hash_set of std::string_view built over
// the same mapped text: loading 1k to 10M
// entries, and the three callouts' lookups, hit and miss, at 1k, 100k and 1M
// entries with 1 and 8 threads.  Feeds crafted so that their entries collide
// in the index under a seed known to the crafter load, and miss, beside a
// random feed of the same size.  The baseline's address lookup asks the
// whole input, then each dotted prefix, as the callout does; its caseless
// lookup hashes and compares with ASCII case folded.  The callouts pay what
// the baseline does not: the argument's copy and split, the host's name
// expansion and the registry; docs/lists.md gives the figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#if defined(VARN_BENCH_ABSL)
#include <absl/container/flat_hash_set.h>
#endif

#include "accesslist_private.h"
#include "varn_host.h"
#include "varnmap.h"

namespace {

// A list file written once under /tmp and mapped once, as the host maps it;
// removed at exit.
struct ListFile {
    std::string path;
    const char *text = nullptr;
    size_t size = 0;
};

std::string address_of(long i, int first) {
    return std::to_string(first) + "." + std::to_string((i >> 16) & 255) + "." +
           std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}
// Distinct words of mixed case, as sender lists hold them.
std::string word_of(long i) {
    return "User" + std::to_string(i) + "@Example" + std::to_string(i % 97) + ".org";
}

const ListFile &list_file(const std::string &kind, long n) {
    static auto *files = new std::map<std::string, ListFile>;
    std::string key = kind + std::to_string(n);
    auto found = files->find(key);
    if (found != files->end())
        return found->second;
    ListFile f;
    char tmpl[] = "/tmp/varnmap-accesslist-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    std::string text;
    for (long i = 0; i < n; i++)
        text +=
            (kind == "address" ? address_of(i, 10 + static_cast<int>(i >> 24)) : word_of(i)) + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        abort();
    f.path = tmpl;
    f.size = text.size();
    f.text = static_cast<const char *>(mmap(nullptr, f.size, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    if (f.text == MAP_FAILED)
        abort();
    if (files->empty())
        atexit([] {
            for (auto &entry : *files)
                unlink(entry.second.path.c_str());
        });
    return files->emplace(key, f).first->second;
}

// The baseline's set: one string_view per line of the mapped text.
template <class Set> void build_set(const ListFile &f, Set *set) {
    const char *p = f.text, *end = f.text + f.size;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = nl != nullptr ? nl : end;
        if (stop > p)
            set->insert(std::string_view(p, static_cast<size_t>(stop - p)));
        p = stop + 1;
    }
}

// Folds into a stack buffer (every text here is shorter), then hashes as
// the plain set does.
struct CaselessHash {
    size_t operator()(std::string_view s) const {
        char folded[256];
        size_t n = s.size() < sizeof(folded) ? s.size() : sizeof(folded);
        for (size_t i = 0; i < n; i++)
            folded[i] = static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] + 32 : s[i]);
        return std::hash<std::string_view>()(std::string_view(folded, n));
    }
};
struct CaselessEqual {
    bool operator()(std::string_view a, std::string_view b) const {
        return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
    }
};
using Set = std::unordered_set<std::string_view>;
using CaselessSet = std::unordered_set<std::string_view, CaselessHash, CaselessEqual>;
#if defined(VARN_BENCH_ABSL)
using AbslSet = absl::flat_hash_set<std::string_view>;
using AbslCaselessSet = absl::flat_hash_set<std::string_view, CaselessHash, CaselessEqual>;
#endif

// ---- loading

// Counters: the index's table (bytes per entry, what a set's slots and
// control bytes compare with), everything the list holds beside its text,
// and how far from its home the farthest key lies.
void BM_Load(benchmark::State &state) {
    const ListFile &f = list_file("address", state.range(0));
    accesslist_t *list = new accesslist_t();
    double table = 0, all = 0, n = static_cast<double>(state.range(0));
    uint32_t longest = 0;
    for (auto _ : state) {
        _accesslist_scan(list, f.text, static_cast<int>(f.size), 1);
        state.PauseTiming();
        if (_accesslist_count(list) != static_cast<uint32_t>(state.range(0)))
            state.SkipWithError("wrong count of entries");
        table = static_cast<double>(_accesslist_table_bytes(list->index)) / n;
        longest = list->index->longest;
        all = static_cast<double>(_accesslist_footprint(list)) / n;
        _accesslist_clear(list);
        state.ResumeTiming();
    }
    state.counters["table_B"] = table;
    state.counters["all_B"] = all;
    state.counters["longest"] = longest;
    state.SetItemsProcessed(state.iterations() * state.range(0));
    delete list;
}

// Bytes per entry of a set's own memory (nodes or slots and control bytes),
// as far as its interface tells.
double set_bytes(const Set &set) {
    double nodes =
        static_cast<double>(set.size()) * (sizeof(std::string_view) + 2 * sizeof(void *));
    return (nodes + static_cast<double>(set.bucket_count()) * sizeof(void *)) /
           static_cast<double>(set.size());
}
#if defined(VARN_BENCH_ABSL)
double set_bytes(const AbslSet &set) {
    // One slot and one control byte per place, and a group's worth of
    // control bytes cloned at the end.
    double places = static_cast<double>(set.capacity());
    return (places * (sizeof(std::string_view) + 1) + 16) / static_cast<double>(set.size());
}
#endif

template <class S> void BM_LoadSet(benchmark::State &state) {
    const ListFile &f = list_file("address", state.range(0));
    double bytes = 0;
    for (auto _ : state) {
        auto *set = new S;
        build_set(f, set);
        state.PauseTiming();
        bytes = set_bytes(*set);
        delete set;
        state.ResumeTiming();
    }
    state.counters["table_B"] = bytes;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadBaseline(benchmark::State &state) {
    BM_LoadSet<Set>(state);
}
#if defined(VARN_BENCH_ABSL)
void BM_LoadAbsl(benchmark::State &state) {
    BM_LoadSet<AbslSet>(state);
}
#endif

BENCHMARK(BM_Load)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBaseline)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(1000000)->Arg(10000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBaseline)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
#if defined(VARN_BENCH_ABSL)
BENCHMARK(BM_LoadAbsl)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAbsl)->Arg(1000000)->Arg(10000000)->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

// ---- crafted feeds

const uint64_t kKnownSeed = 0x5EED5EED5EED5EEDULL;

// Sender-like texts whose caseless tags under kKnownSeed land in the first
// 1/128 of any table (`skip` of them left out first, so that misses can be
// crafted alike).
std::string crafted_text(long n, long skip) {
    std::string text;
    char buffer[64];
    for (uint64_t i = 0; n > 0; i++) {
        int len = snprintf(buffer, sizeof(buffer), "m%llx@feed.example", (unsigned long long)i);
        uint32_t tag = _accesslist_index_tag(kKnownSeed, buffer, static_cast<size_t>(len));
        if (tag * 0x9E3779B1u >= (1u << 25))
            continue;
        if (skip > 0) {
            skip--;
            continue;
        }
        text.append(buffer, static_cast<size_t>(len)).push_back('\n');
        n--;
    }
    return text;
}

// state.range: feed (0 random senders, 1 crafted for the known seed and
// loaded under the process's random seed, 2 crafted and loaded under the
// known seed, 3 case variants of one text), entries.
const std::string &feed_text(int kind, long n) {
    static auto *texts = new std::map<std::pair<int, long>, std::string>;
    auto found = texts->find({kind, n});
    if (found != texts->end())
        return found->second;
    std::string text;
    if (kind == 0) {
        for (long i = 0; i < n; i++)
            text += "s" + std::to_string(i * 7919) + "@feed.example\n";
    } else if (kind == 3) {
        for (long i = 0; i < n; i++) {
            std::string v = "abcdefghijklmnopqr@feed.example";
            for (int k = 0; k < 18; k++)
                if ((i >> k & 1) != 0)
                    v[static_cast<size_t>(k)] = static_cast<char>(v[static_cast<size_t>(k)] - 32);
            text += v + "\n";
        }
    } else {
        text = crafted_text(n, 1000);
    }
    return texts->emplace(std::make_pair(kind, n), std::move(text)).first->second;
}

void BM_LoadFeed(benchmark::State &state) {
    int kind = static_cast<int>(state.range(0));
    long n = state.range(1);
    const std::string &text = feed_text(kind, n);
    uint64_t random = _accesslist_seed();
    _accesslist_set_seed(kind == 2 ? kKnownSeed : random);
    accesslist_t *list = new accesslist_t();
    uint32_t rekeys = 0, longest = 0;
    for (auto _ : state) {
        _accesslist_scan(list, text.data(), static_cast<int>(text.size()), 0);
        state.PauseTiming();
        if (_accesslist_count(list) != static_cast<uint32_t>(n))
            state.SkipWithError("wrong count of entries");
        rekeys = list->index->rekeys;
        longest = list->index->longest;
        _accesslist_clear(list);
        state.ResumeTiming();
    }
    state.counters["rekeys"] = rekeys;
    state.counters["longest"] = longest;
    _accesslist_set_seed(random);
    delete list;
}

// Misses on a crafted feed of 100,000 entries: inputs crafted alike (they
// would probe the crowded slots under the known seed) and plain ones.
void BM_MissFeed(benchmark::State &state) {
    int kind = static_cast<int>(state.range(0));
    const long n = 100000;
    const std::string &text = feed_text(kind, n);
    uint64_t random = _accesslist_seed();
    _accesslist_set_seed(kind == 2 ? kKnownSeed : random);
    accesslist_t *list = new accesslist_t();
    _accesslist_scan(list, text.data(), static_cast<int>(text.size()), 0);
    _accesslist_set_seed(random);
    std::vector<std::string> misses;
    std::string crafted = crafted_text(1000, 0); // the 1,000 left out of the feeds
    for (size_t at = 0, end; (end = crafted.find('\n', at)) != std::string::npos; at = end + 1)
        misses.push_back(crafted.substr(at, end - at));
    size_t k = 0;
    for (auto _ : state) {
        const std::string &in = misses[k++ % misses.size()];
        if (_accesslist_match_index(list, in.data(), static_cast<int>(in.size()), 1) != 0)
            state.SkipWithError("a miss was found");
    }
    _accesslist_clear(list);
    delete list;
}

void feed_args(benchmark::internal::Benchmark *b) {
    for (long n : {100000L, 200000L})
        for (int kind : {0, 1, 2, 3})
            b->Args({kind, n});
    b->ArgNames({"feed", "entries"});
}

BENCHMARK(BM_LoadFeed)->Apply(feed_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MissFeed)->DenseRange(0, 3)->ArgName("feed");

// ---- lookups

const int kKeys = 1 << 14; // keys per run, drawn at random from the list or outside it

// Inputs for one routine: hits are entries (for the caseless routine in
// lower case), misses are texts outside the list.
std::vector<std::string> inputs_of(int routine, long n, bool hit) {
    std::mt19937 rng(static_cast<uint32_t>(n * 3 + routine));
    std::vector<std::string> out;
    for (int k = 0; k < kKeys; k++) {
        long i = static_cast<long>(rng() % static_cast<uint32_t>(n));
        std::string s = routine == 2 ? address_of(i, hit ? 10 : 11) : word_of(hit ? i : i + n);
        if (routine == 1)
            for (char &c : s)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        out.push_back(s);
    }
    return out;
}

int call_routine(int routine, const char *arg, const int *len, char *res, int *res_len) {
    switch (routine) {
    case 0:
        return vnmap_is_in_list(arg, len, res, res_len);
    case 1:
        return vnmap_is_in_cilist(arg, len, res, res_len);
    default:
        return vnmap_is_in_list_of_ip(arg, len, res, res_len);
    }
}

// A run's arguments for one routine ("INPUT|FILE|HIT") and their lengths;
// the list is loaded by a first call.
struct CallArgs {
    std::vector<std::string> args;
    std::vector<int> lens;
};

CallArgs call_args(int routine, long n, bool hit) {
    const ListFile &f = list_file(routine == 2 ? "address" : "word", n);
    CallArgs c;
    for (const std::string &in : inputs_of(routine, n, hit))
        c.args.push_back(in + "|" + f.path + "|HIT");
    for (const std::string &a : c.args)
        c.lens.push_back(static_cast<int>(a.size()));
    char res[VARN_RES_SIZE];
    int res_len = 0;
    call_routine(routine, c.args[0].data(), &c.lens[0], res, &res_len);
    return c;
}

// state.range: routine (0 list, 1 cilist, 2 list_of_ip), entries, hit.
void BM_Call(benchmark::State &state) {
    int routine = static_cast<int>(state.range(0));
    long n = state.range(1);
    bool hit = state.range(2) != 0;
    CallArgs c = call_args(routine, n, hit);
    const std::vector<std::string> &args = c.args;
    const std::vector<int> &lens = c.lens;
    char res[VARN_RES_SIZE];
    int res_len = 0;
    size_t k = static_cast<size_t>(state.thread_index()) * 977;
    int want = hit ? -1 : 0;
    for (auto _ : state) {
        size_t i = k++ & (kKeys - 1);
        if (call_routine(routine, args[i].data(), &lens[i], res, &res_len) != want)
            state.SkipWithError("wrong answer");
    }
}

// The index alone, without the callout around it: the list's probe for the
// bare input against the set's find, which tells the cost of the callout's
// fixed work from that of the lookup's memory reads.
void BM_Index(benchmark::State &state) {
    long n = state.range(1);
    bool hit = state.range(2) != 0;
    const ListFile &f = list_file("word", n);
    accesslist_t *list = new accesslist_t();
    _accesslist_scan(list, f.text, static_cast<int>(f.size), 0);
    std::vector<std::string> inputs = inputs_of(0, n, hit);
    size_t k = 0;
    for (auto _ : state) {
        const std::string &in = inputs[k++ & (kKeys - 1)];
        if ((_accesslist_match_index(list, in.data(), static_cast<int>(in.size()), 1) != 0) != hit)
            state.SkipWithError("wrong answer");
    }
    _accesslist_clear(list);
    delete list;
}

template <class S> const S &set_of(const ListFile &f) {
    static auto *sets = new std::map<const ListFile *, S *>;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = sets->find(&f);
    if (found != sets->end())
        return *found->second;
    S *s = new S;
    build_set(f, s);
    (*sets)[&f] = s;
    return *s;
}

template <class S> bool set_find(const S &set, int routine, std::string_view in) {
    if (set.find(in) != set.end())
        return true;
    if (routine != 2)
        return false;
    for (size_t n = in.size() - 1; n > 0; n--)
        if (in[n] == '.' && set.find(in.substr(0, n)) != set.end())
            return true;
    return false;
}

template <class S, class C> void BM_CallSet(benchmark::State &state) {
    int routine = static_cast<int>(state.range(0));
    long n = state.range(1);
    bool hit = state.range(2) != 0;
    const ListFile &f = list_file(routine == 2 ? "address" : "word", n);
    std::vector<std::string> inputs = inputs_of(routine, n, hit);
    const S &exact = set_of<S>(f);
    const C &caseless = set_of<C>(f);
    size_t k = static_cast<size_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        std::string_view in = inputs[k++ & (kKeys - 1)];
        bool found = routine == 1 ? set_find(caseless, routine, in) : set_find(exact, routine, in);
        if (found != hit)
            state.SkipWithError("wrong answer");
    }
}

void BM_CallBaseline(benchmark::State &state) {
    BM_CallSet<Set, CaselessSet>(state);
}
#if defined(VARN_BENCH_ABSL)
void BM_CallAbsl(benchmark::State &state) {
    BM_CallSet<AbslSet, AbslCaselessSet>(state);
}
#endif

void lookup_args(benchmark::internal::Benchmark *b) {
    for (long n : {1000L, 100000L, 1000000L})
        for (int routine : {0, 1, 2})
            for (int hit : {1, 0})
                b->Args({routine, n, hit});
    b->ArgNames({"routine", "entries", "hit"});
}

void index_args(benchmark::internal::Benchmark *b) {
    for (long n : {1000L, 100000L, 1000000L})
        for (int hit : {1, 0})
            b->Args({0, n, hit});
    b->ArgNames({"routine", "entries", "hit"});
}

// The callouts with and without VARN_LIST_RELOAD in the same run: the
// reload's cost on a lookup is a coarse clock read, the reader section's
// two stores and the recent list's generation check (the interval, an hour,
// never passes here).  state.range(3): reloading on.
void BM_CallReload(benchmark::State &state) {
    if (state.thread_index() == 0)
        _accesslist_reload_ms.store(state.range(3) != 0 ? 3600000 : 0);
    BM_Call(state);
    if (state.thread_index() == 0)
        _accesslist_reload_ms.store(0);
}

void reload_args(benchmark::internal::Benchmark *b) {
    for (long n : {1000L, 100000L, 1000000L})
        for (int routine : {0, 2})
            for (int reload : {0, 1})
                b->Args({routine, n, 1, reload});
    b->ArgNames({"routine", "entries", "hit", "reload"});
}

// The option off and on in turns of 4,096 calls each, every turn timed on
// its own: on this kind of shared machine the speed of memory drifts by
// twice within seconds, more than the option costs, and turns side by side
// see the same machine.  Counters: the median ns a call of the turns off
// and on, and on/off.  All threads of a run switch together between two
// barriers; each times its own turns.
pthread_barrier_t _paired_barrier;

void BM_CallReloadPaired(benchmark::State &state) {
    int routine = static_cast<int>(state.range(0));
    long n = state.range(1);
    if (state.thread_index() == 0)
        pthread_barrier_init(&_paired_barrier, nullptr, static_cast<unsigned>(state.threads()));
    CallArgs c = call_args(routine, n, true);
    const std::vector<std::string> &args = c.args;
    const std::vector<int> &lens = c.lens;
    char res[VARN_RES_SIZE];
    int res_len = 0;
    const int turn = 4096;
    std::vector<double> ns[2];
    size_t k = static_cast<size_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        double total = 0;
        for (int on = 0; on < 2; on++) {
            pthread_barrier_wait(&_paired_barrier);
            if (state.thread_index() == 0)
                _accesslist_reload_ms.store(on != 0 ? 3600000 : 0);
            pthread_barrier_wait(&_paired_barrier);
            auto start = std::chrono::steady_clock::now();
            for (int call = 0; call < turn; call++) {
                size_t i = k++ & (kKeys - 1);
                if (call_routine(routine, args[i].data(), &lens[i], res, &res_len) != -1)
                    state.SkipWithError("wrong answer");
            }
            double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ns[on].push_back(t * 1e9 / turn);
            total += t;
        }
        state.SetIterationTime(total);
    }
    pthread_barrier_wait(&_paired_barrier);
    if (state.thread_index() == 0) {
        _accesslist_reload_ms.store(0);
        pthread_barrier_destroy(&_paired_barrier);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    double off = median(ns[0]), on = median(ns[1]);
    state.counters["off_ns"] = benchmark::Counter(off, benchmark::Counter::kAvgThreads);
    state.counters["on_ns"] = benchmark::Counter(on, benchmark::Counter::kAvgThreads);
    state.counters["on/off"] =
        benchmark::Counter(off > 0 ? on / off : 0, benchmark::Counter::kAvgThreads);
}

void paired_args(benchmark::internal::Benchmark *b) {
    for (long n : {1000L, 100000L, 1000000L})
        for (int routine : {0, 2})
            b->Args({routine, n});
    b->ArgNames({"routine", "entries"});
}

// From a list file of 1M entries renamed over by another of 1M others to
// the first answer from the new copy, with a check at every call (an
// interval of 1 ms): the load on the calling thread, and the swap.
void BM_ReloadToFirstNewAnswer(benchmark::State &state) {
    long n = state.range(0);
    std::string dir = "/tmp/varnmap-reload-bench." + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/list.txt", next = path + ".new";
    std::string texts[2];
    for (int v = 0; v < 2; v++)
        for (long i = 0; i < n; i++)
            texts[v] += std::string(v == 0 ? "a" : "b") + std::to_string(i) + "@feed.example\n";
    auto put = [&](int v) {
        FILE *f = fopen(next.c_str(), "w");
        if (f == nullptr || fwrite(texts[v].data(), 1, texts[v].size(), f) != texts[v].size())
            state.SkipWithError("cannot write the list");
        if (f != nullptr)
            fclose(f);
        rename(next.c_str(), path.c_str());
    };
    call_routine(0, "x|/nonexistent|y", nullptr, nullptr, nullptr);
    _accesslist_reload_ms.store(1);
    put(0);
    char res[VARN_RES_SIZE];
    int res_len = 0;
    auto asks = [&](int v) {
        std::string arg = std::string(v == 0 ? "a" : "b") + "7@feed.example|" + path + "|HIT";
        int len = static_cast<int>(arg.size());
        return call_routine(0, arg.data(), &len, res, &res_len) == -1;
    };
    asks(0);
    int v = 0;
    for (auto _ : state) {
        v = 1 - v;
        state.PauseTiming(); // the writing of the file is not the library's
        put(v);
        state.ResumeTiming();
        while (!asks(v)) { // the interval (and a tick of the coarse clock), the load, the swap
        }
    }
    // Reloading stays on (lists have been freed): this benchmark runs last.
    _accesslist_reclaim();
    unlink(path.c_str());
    rmdir(dir.c_str());
}

BENCHMARK(BM_Index)->Apply(index_args);
BENCHMARK(BM_CallReload)->Apply(reload_args)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CallReloadPaired)
    ->Apply(paired_args)
    ->Threads(1)
    ->Threads(8)
    ->UseManualTime()
    ->MinTime(1);
BENCHMARK(BM_Call)->Apply(lookup_args)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CallBaseline)->Apply(lookup_args)->Threads(1)->Threads(8)->UseRealTime();
#if defined(VARN_BENCH_ABSL)
BENCHMARK(BM_CallAbsl)->Apply(lookup_args)->Threads(1)->Threads(8)->UseRealTime();
#endif
// Last: it leaves reloading on, with a check at every call.
BENCHMARK(BM_ReloadToFirstNewAnswer)
    ->Arg(1000000)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
