// IPv6 address lists against IPv4 ones in the same run: 100,000 IPv6
// prefixes shaped like a country's list (mostly /29 to /64, some /128, in
// ascending order as range data sets give them) and 100,000 IPv4 items
// (distinct addresses, as accesslist_bench loads).  Loading each with
// _accesslist_scan, with the bytes each holds per item; and the whole
// vnmap_is_in_list_of_ip callout on each, hit and miss, with 1 and 8
// threads.  docs/lists.md gives the figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "accesslist_private.h"
#include "varn_host.h"
#include "varnmap.h"

namespace {

using u128 = accesslist_u128_t;

const long kItems = 100000;
const int kKeys = 1 << 14; // inputs per run

std::string text_of(u128 v) {
    unsigned char a[16];
    for (int i = 15; i >= 0; i--, v >>= 8)
        a[i] = static_cast<unsigned char>(v);
    char buffer[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, buffer, sizeof(buffer));
    return buffer;
}

// The lists, their files under /tmp (removed at exit), and inputs.
struct Lists {
    std::string text6, text4, path6, path4;
    std::vector<std::pair<u128, u128>> ranges; // the IPv6 prefixes, ascending
    std::vector<std::string> hits6, misses6, hits4, misses4;
};

// Whether a prefix holds `x`: ranges sorted by first address, `reach` the
// greatest last address of each range and those before it (prefixes nest).
bool listed(const std::vector<std::pair<u128, u128>> &r, const std::vector<u128> &reach, u128 x) {
    auto it = std::upper_bound(r.begin(), r.end(), std::make_pair(x, ~u128(0)));
    return it != r.begin() && reach[static_cast<size_t>(it - r.begin()) - 1] >= x;
}

// Prefix lengths as a country's list has them.
int length_of(std::mt19937_64 &rng) {
    static const int lengths[] = {29, 32, 32, 36, 40, 44, 48, 48, 48,  48,  48, 48,
                                  56, 56, 60, 64, 64, 64, 64, 64, 128, 128, 33, 46};
    return lengths[rng() % (sizeof(lengths) / sizeof(lengths[0]))];
}

std::string write_temp(const std::string &text) {
    char tmpl[] = "/tmp/varnmap-net-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        abort();
    close(fd);
    return tmpl;
}

const Lists &lists() {
    static Lists *l = [] {
        auto *out = new Lists;
        std::mt19937_64 rng(29);
        std::vector<std::pair<u128, int>> prefixes;
        // Under 64 /16 roots of 2000::/3 (2001:, 2a00: to 2a0f: and the like).
        for (long i = 0; i < kItems; i++) {
            u128 root = u128(0x2001 + (rng() % 64) * 0x101) << 112;
            u128 v = root | ((u128(rng()) << 64 | rng()) >> 16);
            int bits = length_of(rng);
            u128 host = bits == 128 ? 0 : ~u128(0) >> bits;
            prefixes.push_back({v & ~host, bits});
        }
        std::sort(prefixes.begin(), prefixes.end());
        for (const auto &p : prefixes) {
            u128 host = p.second == 128 ? 0 : ~u128(0) >> p.second;
            out->text6 += text_of(p.first) + "/" + std::to_string(p.second) + "\n";
            out->ranges.push_back({p.first, p.first | host});
        }
        for (long i = 0; i < kItems; i++)
            out->text4 += "10." + std::to_string((i >> 16) & 255) + "." +
                          std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\n";
        std::sort(out->ranges.begin(), out->ranges.end());
        std::vector<u128> reach;
        for (const auto &r : out->ranges)
            reach.push_back(std::max(reach.empty() ? 0 : reach.back(), r.second));
        for (int k = 0; k < kKeys; k++) {
            const auto &r = out->ranges[rng() % out->ranges.size()];
            out->hits6.push_back(text_of(r.first + (r.second - r.first) / 3));
            u128 miss;
            do
                miss = u128(0x2001 + (rng() % 64) * 0x101) << 112 |
                       ((u128(rng()) << 64 | rng()) >> 16);
            while (listed(out->ranges, reach, miss));
            out->misses6.push_back(text_of(miss));
            long i = static_cast<long>(rng() % kItems);
            std::string tail = "." + std::to_string((i >> 16) & 255) + "." +
                               std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
            out->hits4.push_back("10" + tail);
            out->misses4.push_back("11" + tail);
        }
        out->path6 = write_temp(out->text6);
        out->path4 = write_temp(out->text4);
        atexit([] {
            unlink(lists().path6.c_str());
            unlink(lists().path4.c_str());
        });
        return out;
    }();
    return *l;
}

// state.range(0): 6 for the IPv6 list, 4 for the IPv4 one.
void BM_NetLoad(benchmark::State &state) {
    bool six = state.range(0) == 6;
    const std::string &text = six ? lists().text6 : lists().text4;
    accesslist_t *list = new accesslist_t();
    size_t bytes = 0;
    for (auto _ : state) {
        _accesslist_scan(list, text.data(), static_cast<int>(text.size()), 1);
        state.PauseTiming();
        bytes = six ? _accesslist_net_bytes(list->net) : _accesslist_footprint(list);
        if (!six && _accesslist_count(list) != kItems)
            state.SkipWithError("wrong count of entries");
        if (six && (list->net == nullptr || list->net->prefixes != kItems))
            state.SkipWithError("wrong count of prefixes");
        _accesslist_clear(list);
        state.ResumeTiming();
    }
    state.counters["bytes_per_item"] = static_cast<double>(bytes) / kItems;
    state.SetItemsProcessed(state.iterations() * kItems);
    delete list;
}

// state.range: list (6 or 4), hit.
void BM_NetCall(benchmark::State &state) {
    bool six = state.range(0) == 6;
    bool hit = state.range(1) != 0;
    const Lists &l = lists();
    const std::vector<std::string> &inputs =
        six ? (hit ? l.hits6 : l.misses6) : (hit ? l.hits4 : l.misses4);
    std::vector<std::string> args;
    std::vector<int> lens;
    for (const std::string &in : inputs) {
        args.push_back("|" + in + "|" + (six ? l.path6 : l.path4) + "|HIT");
        lens.push_back(static_cast<int>(args.back().size()));
    }
    char res[VARN_RES_SIZE];
    int res_len = 0;
    vnmap_is_in_list_of_ip(args[0].data(), &lens[0], res, &res_len); // loads the list
    size_t k = static_cast<size_t>(state.thread_index()) * 977;
    int want = hit ? -1 : 0;
    for (auto _ : state) {
        size_t i = k++ & (kKeys - 1);
        if (vnmap_is_in_list_of_ip(args[i].data(), &lens[i], res, &res_len) != want)
            state.SkipWithError("wrong answer");
    }
}

// The parts of an IPv6 lookup alone, one thread: the parse of the input,
// and the prefix structure's search for the parsed address.
void BM_NetParse(benchmark::State &state) {
    const std::vector<std::string> &inputs = state.range(0) != 0 ? lists().hits6 : lists().misses6;
    size_t k = 0;
    unsigned char a[16];
    for (auto _ : state) {
        const std::string &in = inputs[k++ & (kKeys - 1)];
        if (!_accesslist_ipv6_parse(in.data(), static_cast<int>(in.size()), a))
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(a);
    }
}

void BM_NetHas(benchmark::State &state) {
    bool hit = state.range(0) != 0;
    const std::string &text = lists().text6;
    accesslist_t *list = new accesslist_t();
    _accesslist_scan(list, text.data(), static_cast<int>(text.size()), 1);
    std::vector<std::array<unsigned char, 16>> addrs;
    for (const std::string &in : hit ? lists().hits6 : lists().misses6) {
        addrs.emplace_back();
        _accesslist_ipv6_parse(in.data(), static_cast<int>(in.size()), addrs.back().data());
    }
    size_t k = 0;
    for (auto _ : state) {
        if (_accesslist_net_has(list->net, addrs[k++ & (kKeys - 1)].data()) != hit)
            state.SkipWithError("wrong answer");
    }
    _accesslist_clear(list);
    delete list;
}

void call_args(benchmark::internal::Benchmark *b) {
    for (int family : {6, 4})
        for (int hit : {1, 0})
            b->Args({family, hit});
    b->ArgNames({"family", "hit"});
}

BENCHMARK(BM_NetLoad)->Arg(6)->Arg(4)->ArgName("family")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetCall)->Apply(call_args)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_NetParse)->Arg(1)->Arg(0)->ArgName("hit");
BENCHMARK(BM_NetHas)->Arg(1)->Arg(0)->ArgName("hit");

} // namespace

BENCHMARK_MAIN();
