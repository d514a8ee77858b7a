// throttle show: lists the slots in use of a context's shared table, so an
// administrator sees who is held or rejected now.  throttle clear: frees the
// slot of one address, letting a wrongly throttled client in at once (or
// every slot, or the slots of clients gone quiet).  Both
// read VARN_TMP through the stand-in host and work on the map file under
// the table semaphore (throttle_inspect.h); neither loads the library.
//
// Exit status of clear, as grep's: 0 a slot was freed, 1 none was (the
// address was not in the table), 2 an error.
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "throttle/throttle_inspect.h"
#include "throttle/throttle_redis_inspect.h"
#include "throttle_attach.h"
#include "throttle_tailor.h"
#include "varn_host.h"
#include "app.h"
#include "verbs.h"

namespace varnmap {

namespace {

// The parsed command line of one verb. add_throttle_verbs makes one instance for show and one for
// clear, CLI11 writes the options into the fields, and the verb's callback hands it unchanged to
// run_show or run_clear. Both ask redis_chosen which table is meant, which also configures the
// host before a tailor option is read, and then take the Redis or the map file path. A field the
// verb has no option for keeps its default, such as idle in show or held in clear.
struct ThrottleOptions {
    int context = -1;
    int period = 7;
    bool all = false;
    std::string address;
    bool held = false, blocked = false, json = false, csv = false, contexts = false;
    bool redis = false, local = false; // the table: --redis, --local, else by the tailor
    // -1 stands for not given. 0 is a real value, so the tests on it are for 0 or more and not for
    // non-zero.
    int64_t idle = -1;
    int prefix6 = -1; // --prefix6, else (-1) VARN_THROTTLE_IPV6_PREFIX of the tailor
    int slots = -1;   // --slots, else (-1) VARN_THROTTLE_SLOTS of the tailor; 0: 997 slots
};

// VARN_TMP of the host's tailor options, or false after fail().
bool tailor_tmp(Session &s, std::string *tmp) {
    std::string err;
    // The host has to be configured first, as _throttle_map_dir reads the options this sets up.
    if (!s.configure_host(&err)) {
        fail(s, err);
        return false;
    }
    const char *value = _throttle_map_dir();
    if (value == nullptr) {
        fail(s, "VARN_TMP is not set in the tailor options");
        return false;
    }
    *tmp = value;
    return true;
}

void run_contexts(Session &s, const std::string &tmp) {
    std::vector<std::pair<int, std::string>> found;
    std::string err;
    if (!throttle_list_contexts(tmp, &found, &err))
        return fail(s, err);
    for (const auto &f : found)
        std::printf("%d  %s\n", f.first, f.second.c_str());
    // Finding no context is no error: the listing is then just this line, with 0 contexts.
    std::printf("%zu %s under VARN_TMP %s\n", found.size(),
                found.size() == 1 ? "context has a map file" : "contexts have map files",
                echo(tmp).c_str());
}

// The table a verb works on: --local or --redis, else Redis when the tailor
// sets VARN_THROTTLE_REDIS.  -1 after fail().
int redis_chosen(Session &s, const ThrottleOptions &o, int status) {
    // The caller passes the exit status of a failure, 1 for show and 2 for clear. The host is
    // configured even when --local or --redis settles the table, since prefix6_of and
    // throttle_layout may still need the tailor options.
    std::string err;
    if (!s.configure_host(&err)) {
        fail(s, err, status);
        return -1;
    }
    if (o.local)
        return 0;
    return o.redis || redis_configured() ? 1 : 0;
}

// The IPv6 prefix length the callouts count o.address under: --prefix6,
// else the library's own reading of the option, untold (the library tells a
// bad value).
int prefix6_of(const ThrottleOptions &o) {
    // Call this only after configure_host; each path here comes through redis_chosen first. The
    // option's range check starts at 1, so a negative value can only mean not given.
    return o.prefix6 >= 0 ? o.prefix6
                          : _throttle_tailor_int("VARN_THROTTLE_IPV6_PREFIX", 1, 128, 0, nullptr);
}

ShowOptions show_options(const ThrottleOptions &o) {
    ShowOptions so;
    so.period = o.period;
    // This machine's clock, for the map file's listing. The Redis listing is dated by the server's
    // clock, which run_show_redis passes to redis_show on its own.
    so.now = time(nullptr);
    so.all = o.all;
    so.address = o.address;
    if (!o.address.empty())
        so.address_texts = throttle_counted_texts(o.address, prefix6_of(o));
    so.held = o.held;
    so.blocked = o.blocked;
    so.format = o.json ? ShowOptions::json : o.csv ? ShowOptions::csv : ShowOptions::text;
    return so;
}

// An address inside the library the command loads, beside which the Redis
// companion is looked for as the library itself looks for it; null when the
// library cannot be loaded (the listing does not need it).
const void *library_inside(Session &s) {
    // Why the library did not open is dropped on purpose: a null answer only narrows where the
    // companion is looked for, and the Redis calls accept it.
    std::string ignored;
    return s.open(&ignored) ? s.symbol("vnthrottle") : nullptr;
}

void run_show_redis(Session &s, const ThrottleOptions &o) {
    std::vector<RedisKey> keys;
    int64_t now = 0;
    std::string err;
    if (!redis_read_keys(library_inside(s), o.context, &keys, &now, &err))
        return fail(s, err);
    int shown = 0;
    std::string text = redis_show(keys, o.context, show_options(o), now, &shown);
    if (!o.address.empty() && shown == 0)
        return fail(s, echo(o.address) + " not found on Redis in context " +
                           std::to_string(o.context));
    std::fputs(text.c_str(), stdout);
}

void run_clear_redis(Session &s, const ThrottleOptions &o) {
    std::string err;
    if (!o.address.empty()) {
        // Sums the removals over the texts the address is counted under, so it can exceed 1 when
        // an IPv6 address and its prefix both have a key; one line is printed all the same. An
        // error at a later text ends with status 2, though the keys of earlier texts are already
        // gone.
        int rc = 0;
        for (const std::string &text : throttle_counted_texts(o.address, prefix6_of(o))) {
            int one = redis_clear_address(library_inside(s), o.context, text, &err);
            if (one < 0)
                return fail(s, err, 2);
            rc += one;
        }
        if (rc == 0)
            return fail(s, echo(o.address) + " not found on Redis in context " +
                               std::to_string(o.context));
        std::printf("cleared %s from Redis in context %d\n", echo(o.address).c_str(), o.context);
        return;
    }
    std::vector<std::string> removed;
    // run_clear lets exactly one choice through, so with no address and no --idle this is --all,
    // and the predicate accepts every key. o.period plays no part here, because each Redis key
    // carries its own P.
    int n = o.idle >= 0
                ? redis_clear_idle_keys(library_inside(s), o.context, o.idle, &removed, &err)
                : redis_clear_keys(
                      library_inside(s), o.context, [](const RedisKey &, int64_t) { return true; },
                      &removed, &err);
    if (n < 0)
        return fail(s, err, 2);
    std::printf("cleared %d %s of context %d on Redis\n", n, n == 1 ? "key" : "keys", o.context);
    // The count line has already said that nothing was removed, so only the status is set, without
    // a message from fail().
    if (n == 0)
        s.exit_status = 1;
}

void run_show(Session &s, const ThrottleOptions &o) {
    // --contexts lists map files, so it skips the choice of table and works the same with Redis
    // configured.
    if (!o.contexts) {
        int redis = redis_chosen(s, o, 1);
        if (redis != 0)
            return redis > 0 ? run_show_redis(s, o) : void();
    }
    std::string tmp;
    if (!tailor_tmp(s, &tmp))
        return;
    if (o.contexts)
        return run_contexts(s, tmp);
    TableRead table;
    std::string err;
    if (!throttle_read_layout(tmp, o.context, throttle_layout(o.slots), &table, &err))
        return fail(s, err);
    ShowOptions so = show_options(o);
    // A table with a layout other than 0 brings its header along; for layout 0 the owners are read
    // by a separate call. so.header points into table, which must therefore outlive throttle_show.
    if (table.layout != 0)
        so.header = &table.header;
    else
        throttle_read_owners(tmp, o.context, &so.owners);
    int shown = 0;
    std::string text = throttle_show(table.slots, o.context, so, &shown);
    if (!o.address.empty() && shown == 0)
        return fail(s, echo(o.address) + " not found in the throttle table of context " +
                           std::to_string(o.context));
    // The text holds addresses taken from the table, so it is written as it is and never used as a
    // format string.
    std::fputs(text.c_str(), stdout);
}

// The slots a clear frees: one address's, every one, or the idle ones.
int clear_slots(const std::string &tmp, const ThrottleOptions &o, std::vector<int> *freed,
                std::string *err) {
    uint32_t layout = throttle_layout(o.slots);
    // A free slot has an empty ip. Without this test the free slots would be cleared too and
    // counted as freed.
    if (o.all)
        return throttle_clear_slots(
            tmp, o.context, [](const throttle_t &slot) { return slot.ip[0] != '\0'; }, freed, err,
            layout);
    if (o.idle >= 0) {
        // The clock is read once, before the walk, so that every slot is judged against the same
        // moment.
        int64_t now = time(nullptr);
        int period = o.period;
        int64_t idle = o.idle;
        return throttle_clear_slots(
            tmp, o.context,
            [now, period, idle](const throttle_t &slot) {
                return throttle_slot_idle(slot, now, period, idle);
            },
            freed, err, layout);
    }
    // The slots of the address itself and of what it is counted under.
    int n = 0;
    // Each text is cleared by a call of its own, and its slots are appended to those already in
    // *freed. If a later call fails the answer is -1, but the slots freed before it stay free.
    for (const std::string &text : throttle_counted_texts(o.address, prefix6_of(o))) {
        std::vector<int> some;
        int one = throttle_clear_address(tmp, o.context, text, &some, err, layout);
        if (one < 0)
            return -1;
        n += one;
        freed->insert(freed->end(), some.begin(), some.end());
    }
    return n;
}

void run_clear(Session &s, const ThrottleOptions &o) {
    // The three ways to choose slots exclude each other: --all with --idle 60 gives 2 and a bare
    // clear gives 0, and both are refused before any table is touched.
    int chosen = (o.all ? 1 : 0) + (o.idle >= 0 ? 1 : 0) + (o.address.empty() ? 0 : 1);
    if (chosen != 1)
        return fail(s, "throttle clear: give one of ADDRESS, --all or --idle SECONDS", 2);
    int redis = redis_chosen(s, o, 2);
    if (redis != 0)
        return redis > 0 ? run_clear_redis(s, o) : void();
    std::string tmp;
    if (!tailor_tmp(s, &tmp)) {
        // tailor_tmp has reported the failure without a status of its own; clear must end with 2
        // here, because 1 means that nothing was freed.
        s.exit_status = 2;
        return;
    }
    std::vector<int> freed;
    std::string err;
    int n = clear_slots(tmp, o, &freed, &err);
    if (n < 0)
        return fail(s, err, 2);
    if (o.address.empty()) {
        std::printf("cleared %d %s of context %d\n", n, n == 1 ? "slot" : "slots", o.context);
        if (n == 0)
            s.exit_status = 1;
        return;
    }
    if (n == 0)
        return fail(s, echo(o.address) + " not found in the throttle table of context " +
                           std::to_string(o.context));
    // One address can have freed several slots, its own and that of its prefix, hence a line for
    // each.
    for (int slot : freed)
        std::printf("cleared %s from slot %d of context %d\n", echo(o.address).c_str(), slot,
                    o.context);
}

} // namespace

void add_throttle_verbs(CLI::App &app, Session &s) {
    CLI::App *throttle =
        app.add_subcommand("throttle", "inspect or clear the shared throttle table of a context");
    // Exactly one of show and clear must follow; throttle alone is a usage error.
    throttle->require_subcommand(1);

    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The callback's copy of the shared pointer keeps them alive until then. s is
    // captured by reference and must outlive the parse as well.
    auto show_opts = std::make_shared<ThrottleOptions>();
    CLI::App *show = throttle->add_subcommand("show", "list the slots in use of a shared table");
    show->add_option("--context", show_opts->context, "context number (default -1)");
    show->add_option("--period", show_opts->period,
                     "P of the callouts, to date each sample (default 7)");
    show->add_flag("--all", show_opts->all, "also count the free slots");
    show->add_option("--address", show_opts->address, "only the slot of this client address")
        ->type_name("ADDRESS");
    show->add_option("--prefix6", show_opts->prefix6,
                     "IPv6 prefix length the callouts count ADDRESS under (default: "
                     "VARN_THROTTLE_IPV6_PREFIX)")
        ->type_name("N")
        ->check(CLI::Range(1, 128));
    show->add_option("--slots", show_opts->slots,
                     "the table of N slots (0: the 997-slot table; default: VARN_THROTTLE_SLOTS)")
        ->type_name("N")
        ->check(CLI::Range(0, static_cast<int>(_throttle_slots_max)));
    show->add_flag("--held", show_opts->held, "only slots whose connections are held");
    show->add_flag("--blocked", show_opts->blocked, "only slots whose connections are rejected");
    CLI::Option *json = show->add_flag("--json", show_opts->json, "print JSON");
    show->add_flag("--csv", show_opts->csv, "print CSV, one row per slot")->excludes(json);
    show->add_flag("--contexts", show_opts->contexts,
                   "list the contexts that have map files under VARN_TMP");
    CLI::Option *show_redis =
        show->add_flag("--redis", show_opts->redis,
                       "the Redis table (the default when VARN_THROTTLE_REDIS is set)");
    show->add_flag("--local", show_opts->local, "this machine's map file, even with Redis set")
        ->excludes(show_redis);
    show->callback([&s, show, show_opts] {
        s.reads_tables = true;
        // run_show takes an empty address as no filter and would list the whole table, so an
        // address given as an empty string is refused here.
        if (show_opts->address.empty() && show->count("--address") > 0)
            return fail(s, "throttle show: an empty ADDRESS names no client");
        run_show(s, *show_opts);
    });

    auto clear_opts = std::make_shared<ThrottleOptions>();
    CLI::App *clear = throttle->add_subcommand(
        "clear", "free the slot of ADDRESS, every slot, or the idle ones (exit 0 freed, 1 none, "
                 "2 error)");
    clear->add_option("ADDRESS", clear_opts->address, "client address as the callouts got it");
    clear
        ->add_option("--prefix6", clear_opts->prefix6,
                     "IPv6 prefix length the callouts count ADDRESS under (default: "
                     "VARN_THROTTLE_IPV6_PREFIX)")
        ->type_name("N")
        ->check(CLI::Range(1, 128));
    clear->add_option("--context", clear_opts->context, "context number (default -1)");
    clear
        ->add_option("--slots", clear_opts->slots,
                     "the table of N slots (0: the 997-slot table; default: VARN_THROTTLE_SLOTS)")
        ->type_name("N")
        ->check(CLI::Range(0, static_cast<int>(_throttle_slots_max)));
    clear->add_flag("--all", clear_opts->all, "free every slot in use");
    // The check also keeps out negative numbers, which clear_slots would read as --idle not given.
    clear
        ->add_option("--idle", clear_opts->idle,
                     "free the slots whose client was not seen for SECONDS")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber);
    clear->add_option("--period", clear_opts->period,
                      "P of the callouts, to date each slot for --idle (default 7)");
    CLI::Option *clear_redis =
        clear->add_flag("--redis", clear_opts->redis,
                        "the Redis table (the default when VARN_THROTTLE_REDIS is set)");
    clear->add_flag("--local", clear_opts->local, "this machine's map file, even with Redis set")
        ->excludes(clear_redis);
    clear->callback([&s, clear, clear_opts] {
        s.writes_shared = true;
        // An empty ADDRESS, say from an unset shell variable, looks like none to run_clear. Given
        // together with --all it would pass the one-choice test and every slot would be freed, so
        // it is stopped here.
        if (clear->count("ADDRESS") > 0 && clear_opts->address.empty())
            return fail(
                s, "throttle clear: an empty ADDRESS names no client (--all frees every slot)", 2);
        run_clear(s, *clear_opts);
    });
    // Usage errors of clear end with 2 too, which leaves 1 to mean that nothing was freed.
    set_usage_status(s, clear, 2);
}

} // namespace varnmap
