// Fuzzes the throttle argument through the private callouts, plain and
// _debug, with argument lengths of every kind (exact, a prefix, zero,
// negative, past the 255 bytes the callout takes).
//
// Oracles, each computed here a second way:
//  - the parse: a reference reader (strtok_r over ';', atoi's reading
//    saturated at the int range) predicts the parameter trace line and the
//    invalid-parameter lines, in order;
//  - the outcome: the slot of the address is read before and after the call,
//    and the call's answer must follow from it (a busy slot of another owner
//    is left alone and accepts; a takeover accepts with one hit; a later
//    sample starts over at one hit; a reject is "$$N" with length 3 and only
//    when the slot's block is above 0; a hold lasts exactly the slot's hold
//    time, or the hold cap, and is logged first);
//  - `res` and `*res_len` are untouched unless the answer is -1.
//
// The clock is the test clock, moved forward by the input; holds cost
// nothing (poll is wrapped).  Only contexts -16..16 are called, so that the
// number of tables stays bounded over millions of inputs.
#define FUZZ_WRAP_POLL
#include "fuzz_support.h"

#include <limits.h>

#include "throttle_private.h"
#include "varn_host.h"
#include "varnmap.h"

namespace {

std::atomic<int64_t> _fuzz_now{int64_t{1} << 33};
class _fuzz_clock_t final : public throttle_real_clock {
  public:
    int64_t now() override { return _fuzz_now.load(); }
} _fuzz_clock;

struct parsed_t {
    bool has_ip = false;
    std::string ip;
    int P = 7, S = -1, B = -1, L = -1, R = 0, C = -1;
    int V = 0;                        // the IPv6 prefix length asked for; 0: none
    std::vector<std::string> invalid; // trace texts, in token order
};

// atoi's reading, saturated at the int range.
int reference_number(const std::string &s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++)
        if (v <= INT_MAX)
            v = v * 10 + (s[i] - '0');
    if (negative)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

parsed_t reference_parse(const std::string &text) {
    parsed_t p;
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ';')
            i++;
        size_t j = i;
        while (j < text.size() && text[j] != ';')
            j++;
        if (j > i)
            tokens.push_back(text.substr(i, j - i));
        i = j;
    }
    if (tokens.empty())
        return p;
    p.has_ip = true;
    p.ip = tokens[0];
    for (size_t t = 1; t < tokens.size(); t++) {
        const std::string &tok = tokens[t];
        int value = tok.size() < 2 ? 0 : reference_number(tok, 2);
        switch (tok[0]) {
        case 'P':
            p.P = value;
            break;
        case 'S':
            p.S = value;
            break;
        case 'B':
            p.B = value;
            break;
        case 'L':
            p.L = value;
            break;
        case 'R':
            p.R = value;
            break;
        case 'C':
            p.C = value;
            break;
        case 'V':
            p.V = value;
            break;
        default:
            p.invalid.push_back(p.ip + ": invalid parameter " + tok[0]);
            break;
        }
    }
    // Told once the tokens are read; the address is then counted alone.
    if (p.V < 0 || p.V > 128)
        p.invalid.push_back(p.ip + ": V=" + std::to_string(p.V) +
                            " is not a prefix length from 1 to 128 - ignored");
    return p;
}

// The trace lines of the calling thread, without their prefix.
std::vector<std::string> traces() {
    std::vector<std::string> out;
    for (const std::string &line : fuzz::lines(varnhost::Log::trace)) {
        fuzz::check(line.size() <= 1023, "trace line longer than 1023 characters", line);
        fuzz::check(line.compare(0, 11, "throttle p=") == 0, "trace line without prefix", line);
        size_t t = line.find(" t=");
        size_t text = t == std::string::npos ? t : line.find(' ', t + 3);
        fuzz::check(text != std::string::npos, "trace line without prefix", line);
        out.push_back(line.substr(text + 1));
    }
    return out;
}

// The private table of `context`, or null when none is registered yet.
throttle_table_t *private_table(int context) {
    for (throttle_table_t *t = _throttle_registry_head(); t != nullptr;
         t = t->next.load(std::memory_order_acquire))
        if (t->context == context && t->shared == 0)
            return t;
    return nullptr;
}

throttle_t read_slot(int context, int index) {
    throttle_t slot{};
    throttle_table_t *t = private_table(context);
    if (t != nullptr) {
        pthread_mutex_lock(&t->mutex);
        slot = t->map[index];
        pthread_mutex_unlock(&t->mutex);
    }
    return slot;
}

std::string slot_text(const throttle_t &s) {
    char buf[160];
    snprintf(buf, sizeof(buf), "ip=%.16s wait=%d block=%d hits=%d sample=%d", s.ip, s.wait_time,
             s.block, s.hits, s.sample);
    return buf;
}

int32_t clamp_add1(int32_t hits) {
    int64_t h = hits < 0 ? 0 : hits;
    return h + 1 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(h + 1);
}

// The answer that the slot before and after the call allow: -1 reject, 0
// accept, n > 0 a hold of n seconds.  Fails on a slot change the rules forbid.
int expected_outcome(const parsed_t &p, const throttle_t &before, const throttle_t &after,
                     int64_t now, const std::string &why) {
    int period = p.P < 0 ? 0 : p.P > 30 ? 30 : p.P;
    int32_t sample = static_cast<int32_t>(static_cast<uint64_t>(now >> period));
    char key[16];
    _throttle_key(p.ip.data(), p.ip.size(), key);
    size_t key_len = strlen(key);
    static const throttle_t free_slot{};
    bool owner = before.ip[key_len] == '\0' && memcmp(before.ip, key, key_len) == 0 &&
                 !(key_len == 0 && memcmp(&before, &free_slot, sizeof(before)) == 0);
    if (!owner) {
        bool busy = before.wait_time > 0 || (before.hits > 0 && before.sample == sample);
        if (busy) {
            fuzz::check(memcmp(&before, &after, sizeof(before)) == 0,
                        "a busy slot of another owner changed", why);
            return 0;
        }
        fuzz::check(memcmp(after.ip, key, key_len + 1) == 0 && after.wait_time == 0 &&
                        after.block == 0 && after.hits == 1 && after.sample == sample,
                    "takeover", why);
        return 0;
    }
    fuzz::check(after.sample == sample && memcmp(after.ip, before.ip, sizeof(after.ip)) == 0,
                "the owner's slot lost its address or sample", why);
    int32_t gap =
        static_cast<int32_t>(static_cast<uint32_t>(sample) - static_cast<uint32_t>(before.sample));
    if (gap <= 0) {
        fuzz::check(after.hits == clamp_add1(before.hits) && after.wait_time == before.wait_time,
                    "a hit in the same sample", why);
        if (p.B > 0) {
            int64_t limit = (static_cast<int64_t>(p.B) << period) / 3600;
            int64_t block = after.hits - limit;
            block = block < INT32_MIN ? INT32_MIN : block;
            fuzz::check(after.block == block, "blocking status", why);
        } else {
            fuzz::check(after.block == before.block, "block changed while B <= 0", why);
        }
    } else {
        fuzz::check(after.hits == 1 && after.block == 0 && after.wait_time >= 0,
                    "a new sample starts over", why);
        if (p.R <= 0 && p.L < 0)
            fuzz::check(after.wait_time == 0, "L < 0 and R <= 0 clear the hold time", why);
        if (p.R <= 0 && p.L >= 0)
            fuzz::check(after.wait_time <= (before.wait_time < 0 ? 0 : before.wait_time),
                        "the hold time grew with R <= 0", why);
    }
    if (after.block > 0)
        return -1;
    return after.wait_time > 0 ? after.wait_time : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    _throttle_clock.store(&_fuzz_clock);
    varnhost::record(true);
    return 0;
}

static int one_input(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t mode = in.byte();
    uint8_t advance = in.byte();
    std::string bytes = in.bytes();
    // An exact-size copy, so that the sanitizer sees any read past it.
    std::vector<char> arg(bytes.begin(), bytes.end());
    int n = static_cast<int>(arg.size());
    switch ((mode >> 1) & 3) {
    case 1:
        n = n == 0 ? 0 : advance % (n + 1);
        break;
    case 2:
        n = (mode & 8) != 0 ? INT_MIN : -1 - advance;
        break;
    default:
        break;
    }
    bool debug = (mode & 1) != 0;
    _fuzz_now.fetch_add(static_cast<int64_t>(advance) * ((mode & 16) != 0 ? 4096 : 7));
    int64_t now = _fuzz_now.load();

    std::string text;
    if (n > 0 && n < 256)
        text = std::string(arg.data(), strnlen(arg.data(), static_cast<size_t>(n)));
    parsed_t p = reference_parse(text);
    bool evaluated = n > 0 && n < 256 && p.has_ip;
    if (evaluated && (p.C < -16 || p.C > 16))
        return 0;

    int index = evaluated ? _throttle_hash(p.ip.data(), static_cast<int>(p.ip.size())) : 0;
    throttle_t before = evaluated ? read_slot(p.C, index) : throttle_t{};
    _throttle_debug_on.store(0);
    varnhost::clear_recorded();
    fuzz::waited_ms() = 0;
    char res[VARN_RES_SIZE];
    memcpy(res, "untouched", 10);
    int res_len = -7;
    const char *a = arg.empty() ? "" : arg.data();
    int rc = debug ? vnthrottle_private_debug(a, &n, res, &res_len)
                   : vnthrottle_private(a, &n, res, &res_len);

    std::string why = "argument [" + text + "] length " + std::to_string(n);
    std::vector<std::string> events = fuzz::lines(varnhost::Log::event);
    std::vector<std::string> trace = traces();
    fuzz::check(rc == 0 || rc == -1, "answer other than 0 or -1", why);
    if (rc == -1)
        fuzz::check(strcmp(res, "$$N") == 0 && res_len == 3, "a reject writes $$N and 3", why);
    else
        fuzz::check(strcmp(res, "untouched") == 0 && res_len == -7, "res written on 0", why);
    if (!evaluated) {
        fuzz::check(rc == 0 && events.empty() && fuzz::waited_ms() == 0,
                    "an argument without address or of the wrong length was evaluated", why);
        return 0;
    }
    // An address that may be counted under an IPv6 prefix has another slot
    // than its text's; the counted text has tests of its own.
    if (p.V >= 1 && p.V <= 128 && p.ip.find(':') != std::string::npos)
        return 0;

    throttle_t after = read_slot(p.C, index);
    why += "\nbefore: " + slot_text(before) + "\nafter:  " + slot_text(after);
    int want = expected_outcome(p, before, after, now, why);
    std::string ip = fuzz::logged(p.ip);
    if (want < 0) {
        fuzz::check(rc == -1, "reject expected", why);
        fuzz::check(events.size() == 1 && events[0] == "throttle(" + ip + "): Rejecting connection",
                    "reject event", why + "\n" + fuzz::joined(events));
    } else if (want > 0) {
        fuzz::check(rc == 0, "hold expected", why);
        fuzz::check(events.size() == 1, "one hold event", why + "\n" + fuzz::joined(events));
        std::string pre = "throttle(" + ip + "): Holding connection for ";
        fuzz::check(events[0].compare(0, pre.size(), pre) == 0, "hold event",
                    why + "\n" + fuzz::joined(events));
        int held = atoi(events[0].c_str() + pre.size());
        fuzz::check(events[0] == pre + std::to_string(held) + " second(s)", "hold event",
                    why + "\n" + fuzz::joined(events));
        // The hold is the slot's hold time, or the cap when that is longer.
        fuzz::check(held == want || (held < want && held >= 3600), "hold length",
                    why + "\n" + fuzz::joined(events));
        fuzz::check(fuzz::waited_ms() == static_cast<long long>(held) * 1000, "hold waited",
                    why + " waited " + std::to_string(fuzz::waited_ms()));
    } else {
        // An address accepted on a slot that another active address holds
        // is not counted, and the library tells of such accepts.
        std::vector<std::string> told;
        for (const std::string &e : events)
            if (e.find(" not counted since the last such line: their slot held by other active "
                       "addresses (997-slot table)") == std::string::npos)
                told.push_back(e);
        fuzz::check(rc == 0 && told.empty() && fuzz::waited_ms() == 0, "accept expected",
                    why + "\n" + fuzz::joined(events));
    }

    if (!debug)
        return 0;
    std::vector<std::string> head = p.invalid;
    char line[1100];
    snprintf(line, sizeof(line), "%s: L=%d, P=%d, R=%d, S=%d, B=%d", p.ip.c_str(), p.L, p.P, p.R,
             p.S, p.B);
    head.push_back(line);
    fuzz::check(trace.size() > head.size(), "trace too short", why + "\n" + fuzz::joined(trace));
    for (size_t i = 0; i < head.size(); i++)
        fuzz::check(trace[i] == fuzz::logged(head[i]), "parse trace",
                    why + "\nwanted [" + fuzz::logged(head[i]) + "]\n" + fuzz::joined(trace));
    std::string outcome = want < 0   ? ": Rejecting connection"
                          : want > 0 ? ": Holding connection for "
                                     : ": accepting connection with no wait";
    fuzz::check(trace.back().compare(0, ip.size() + outcome.size(), ip + outcome) == 0,
                "outcome trace", why + "\n" + fuzz::joined(trace));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    one_input(data, size);
    // Lines kept past the input would count as leaked by libFuzzer's check.
    varnhost::clear_recorded();
    return 0;
}
