// Schedules: the clients' syntax and the arrivals they make.  A client
// connects `count` times every `per` simulated seconds, evenly spaced from
// second 0, plus the arrivals of its burst; each second's arrivals take the
// first ticks of that second, in client order, and the rest stay spare for
// the ticks that holds make when they end.  A run is bounded before it is
// built: at most sim_max_arrivals arrivals, sim_max_ticks ticks a second and
// sim_max_steps ticks in all, so a mistyped duration fails at
// once instead of taking the machine's memory or a day.
#include "simulate/simulate.h"

#include <algorithm>
#include <string>

#include "throttle_map.h"

namespace varnmap {

namespace {

bool parse_number(const std::string &text, long long *value) {
    if (text.empty() || text.size() > 12)
        return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

long long unit_seconds(char unit) {
    switch (unit) {
    case 's':
        return 1;
    case 'm':
        return 60;
    case 'h':
        return 3600;
    default:
        return 0;
    }
}

// "N[UNIT]" into seconds.
bool parse_span(const std::string &text, long long *seconds) {
    if (text.empty())
        return false;
    long long unit = unit_seconds(text.back());
    std::string digits = unit != 0 ? text.substr(0, text.size() - 1) : text;
    long long n = 0;
    if (!parse_number(digits, &n))
        return false;
    *seconds = n * (unit != 0 ? unit : 1);
    return true;
}

// "N/[K]UNIT": N arrivals every K units.
bool parse_rate(const std::string &text, sim_rate *rate) {
    size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    std::string per = text.substr(slash + 1);
    if (per.empty() || unit_seconds(per.back()) == 0)
        return false;
    if (per.size() == 1)
        per.insert(0, "1");
    if (!parse_number(text.substr(0, slash), &rate->count) || !parse_span(per, &rate->per))
        return false;
    return rate->count > 0 && rate->per > 0;
}

// An address goes into a mapping rule's argument and into gnuplot's titles:
// no separators, quotes or white space.
bool plain_address(const std::string &address) {
    if (address.empty() || address.size() > 255)
        return false;
    for (char c : address) {
        if (c <= ' ' || c == ';' || c == ',' || c == '\'' || c == '"' || c == '\\' || c == 127)
            return false;
    }
    return true;
}

bool parse_burst(const std::string &text, sim_burst *burst) {
    size_t plus = text.find('+');
    size_t colon = text.find(':', plus == std::string::npos ? 0 : plus);
    if (plus == std::string::npos || colon == std::string::npos)
        return false;
    return parse_span(text.substr(0, plus), &burst->start) &&
           parse_span(text.substr(plus + 1, colon - plus - 1), &burst->length) &&
           burst->length > 0 && parse_rate(text.substr(colon + 1), &burst->rate);
}

// Arrival seconds of one stream: `rate` from `start` up to, not including, `end`.
bool add_stream(size_t client, long long start, long long end, const sim_rate &rate,
                std::vector<sim_probe> *probes, std::string *error) {
    for (long long j = 0;; j++) {
        // j x per fits: j < sim_max_arrivals and per < 10^12 x 3600.
        long long second =
            start + static_cast<long long>(static_cast<__int128>(j) * rate.per / rate.count);
        if (second >= end)
            return true;
        if (static_cast<long long>(probes->size()) >= sim_max_arrivals) {
            *error = "more than " + std::to_string(sim_max_arrivals) +
                     " arrivals: shorten --duration or lower the rates";
            return false;
        }
        sim_probe p;
        p.client = client;
        p.second = second;
        probes->push_back(p);
    }
}

} // namespace

bool parse_duration(const std::string &text, long long *seconds, std::string *error) {
    if (!parse_span(text, seconds) || *seconds <= 0) {
        *error = "bad duration '" + text + "': expected N, Ns, Nm or Nh, above 0";
        return false;
    }
    return true;
}

bool parse_client(const std::string &text, sim_client *client, std::string *error) {
    *error = "bad client '" + text +
             "': expected ADDRESS:N/[K]UNIT[,START+LENGTH:N/[K]UNIT], UNIT s, m or h, "
             "e.g. 10.0.0.1:20/120s or 10.0.0.2:300/h,10m+2m:1/s";
    sim_client c;
    std::string main_part = text;
    size_t comma = text.find(',');
    if (comma != std::string::npos) {
        main_part = text.substr(0, comma);
        c.has_burst = true;
        if (!parse_burst(text.substr(comma + 1), &c.burst))
            return false;
    }
    // The rate follows the last colon, so an IPv6 address keeps its colons.
    size_t colon = main_part.rfind(':');
    if (colon == std::string::npos)
        return false;
    c.address = main_part.substr(0, colon);
    if (!plain_address(c.address) || !parse_rate(main_part.substr(colon + 1), &c.rate))
        return false;
    *client = c;
    error->clear();
    return true;
}

bool check_limits(const sim_options &options, int ticks, std::string *error) {
    if (options.ticks > sim_max_ticks) {
        *error = "--ticks must be at most " + std::to_string(sim_max_ticks);
        return false;
    }
    if (ticks <= 0)
        ticks = options.ticks > 0 ? options.ticks : 10;
    if (options.duration > sim_max_steps / ticks) {
        *error = "a run of " + std::to_string(options.duration) + " simulated seconds at " +
                 std::to_string(ticks) + " ticks a second makes more than " +
                 std::to_string(sim_max_steps) +
                 " steps: shorten --duration or lower --ticks or the rates";
        return false;
    }
    return true;
}

bool make_schedule(const sim_options &options, std::vector<sim_probe> *probes, std::string *error) {
    probes->clear();
    // The limits first, before anything is allocated for a run too long.
    if (!check_limits(options, 0, error))
        return false;
    for (size_t c = 0; c < options.clients.size(); c++) {
        const sim_client &client = options.clients[c];
        if (!add_stream(c, 0, options.duration, client.rate, probes, error))
            return false;
        const sim_burst &b = client.burst;
        long long end = std::min(options.duration, b.start + b.length);
        if (client.has_burst && !add_stream(c, b.start, end, b.rate, probes, error))
            return false;
    }
    // Arrival order: by second, then by client; each second's arrivals take
    // its first ticks, the rest stay spare.
    std::stable_sort(probes->begin(), probes->end(), [](const sim_probe &a, const sim_probe &b) {
        return a.second != b.second ? a.second < b.second : a.client < b.client;
    });
    int most = 0;
    for (size_t i = 0; i < probes->size(); i++) {
        bool same = i > 0 && (*probes)[i - 1].second == (*probes)[i].second;
        (*probes)[i].subtick = same ? (*probes)[i - 1].subtick + 1 : 0;
        most = std::max(most, (*probes)[i].subtick + 1);
    }
    if (options.ticks > 0 && options.ticks < 2 * most) {
        *error = "a simulated second has " + std::to_string(most) +
                 " arrivals: --ticks must be at least " + std::to_string(2 * most);
        return false;
    }
    return check_limits(options, sim_ticks(options, *probes), error);
}

int sim_ticks(const sim_options &options, const std::vector<sim_probe> &probes) {
    if (options.ticks > 0)
        return options.ticks;
    int most = 0;
    for (const sim_probe &p : probes)
        most = std::max(most, p.subtick + 1);
    return std::max(10, 2 * most);
}

int sim_period(const sim_options &options) {
    return _throttle_period(options.period);
}

} // namespace varnmap
