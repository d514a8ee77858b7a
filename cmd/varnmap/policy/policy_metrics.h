// What the policy server counts, for the metrics endpoint (policy_scrape.h):
// requests and their decisions, the time each took, the throttle rules'
// results, the holds and Redis changes the library tells, the lists' sizes
// and load times, and the rules reloads.  Written as Prometheus's text
// exposition format, version 0.0.4 (docs/policy.md, "Metrics", names every
// metric).
//
// Sources.  The server's own counts come from each decision
// (PolicyDecision).  What only the library knows comes from its event lines:
// a tap on the host's qelog() (varn_stand_in.h) matches each line's format
// against the few below and reads its arguments, so nothing printed is
// parsed; the formats are the library's event lines, which stay as they are,
// and the metrics tests show each one moving its metric, so a change in the
// library fails them.  A list's load time is the time of the first call of
// its routine, made by measure_lists() at the start and after each reload
// for lists not measured yet; its entries are counted from the file by the
// loader's own rules (accesslist_scan.h), duplicates included.
//
// Threads.  Any conversation thread records; the scrape thread writes the
// text.  Plain counts are atomics; the labelled ones and the lists sit
// behind one mutex, held only to bump or copy them (never while writing to
// a socket or calling the library).  One instance a process takes the tap.
#ifndef VARNMAP_POLICY_METRICS_H
#define VARNMAP_POLICY_METRICS_H

#include <stdint.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "policy/policy_eval.h"
#include "policy/policy_rules.h"

namespace varnmap {

// The upper bounds of the request-time histogram, in seconds (+Inf after).
constexpr std::array<double, 14> policy_latency_bounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 0.5, 1, 5, 30, 60};

class PolicyMetrics {
  public:
    // `redis`: VARN_THROTTLE_REDIS is set, so the Redis metrics are shown.
    explicit PolicyMetrics(bool redis);
    ~PolicyMetrics(); // gives the tap back

    // Takes the host's event tap for this instance.
    void tap();

    // One request answered: `d` is null for one that is not an access-policy
    // request (answered DUNNO); `seconds` from its start to its answer.
    void request(const PolicyRules &rules, const PolicyDecision *d, double seconds);

    // A SIGHUP's rules reload, which succeeded or kept the rules in use.
    void reload(bool ok);

    // Counts and times the lists of `rules` that have not been measured
    // yet (each list's first call loads it); the rules' routines are bound.
    void measure_lists(const PolicyRules &rules);

    // The rules in use now.
    void rules_in_use(size_t n) { rules_.store(n, std::memory_order_relaxed); }

    // One event line the library asked for (the tap's work).
    void event(const char *format, va_list ap);

    // The exposition text of everything counted so far.
    std::string text() const;

  private:
    struct list_stat {
        long long entries = -1; // -1: the file could not be read
        double load_seconds = 0;
    };
    using key = std::pair<std::string, std::string>;
    static unsigned long long count(const std::atomic<unsigned long long> &a);
    void requests_text(std::string *out) const;
    void throttle_text(std::string *out) const;
    void lists_text(std::string *out) const;

    const bool redis_;
    std::atomic<unsigned long long> requests_{0};
    std::array<std::atomic<unsigned long long>, policy_latency_bounds.size() + 1> buckets_{};
    std::atomic<unsigned long long> busy_ns_{0};
    std::atomic<unsigned long long> holds_{0}, hold_seconds_{0};
    std::atomic<unsigned long long> reloads_{0}, reload_failures_{0};
    std::atomic<size_t> rules_{0};
    std::atomic<int> redis_up_{1};
    std::atomic<unsigned long long> redis_fallbacks_{0}, redis_refusals_{0};

    mutable std::mutex mutex_;                    // guards what follows
    std::map<key, unsigned long long> decided_;   // (rule, action word)
    std::map<key, unsigned long long> throttled_; // (rule, result)
    std::map<std::string, list_stat> lists_;      // by the list's expanded path
    std::map<int, unsigned long long> uncounted_; // by context, as the library told them
};

// The first word of an action, as the decisions' label shows it ("REJECT"
// of "REJECT listed"; "451" of "451 4.7.1 try later").
std::string policy_action_word(const std::string &action);

// A label value as the text format writes it: \ " and newline escaped.
std::string policy_metric_label(const std::string &value);

} // namespace varnmap

#endif
