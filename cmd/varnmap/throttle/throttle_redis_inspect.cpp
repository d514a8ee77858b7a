// See throttle_redis_inspect.h.  The options, the password file and the
// companion's search are the library's own (throttle_redis_setup.h): the
// companion is looked for beside the libvarnmap.so the command loads.
#include "throttle/throttle_redis_inspect.h"

#include <dlfcn.h>
#include <string.h>

#include <algorithm>
#include <cstdio>

#include "throttle_redis_setup.h"
#include "varn_host.h"
#include "varn_redis.h"

namespace varnmap {

namespace {

// A connection to the configured server, closed when it goes.
class RedisLink {
  public:
    // Only connect sets conn_, and ops_ is set before it, so the close is reached only when there
    // is something to call it on. Pass a link by reference: a copy would close the same connection
    // a second time.
    ~RedisLink() {
        if (conn_ != nullptr)
            ops_->close(conn_);
        memset(password_, 0, sizeof(password_));
    }

    // `inside`: an address inside the loaded libvarnmap.so, or null.
    bool open(const void *inside, std::string *error) {
        // The command tells each numeric option's fallback once, as the
        // library would in a callout.
        static throttle_redis_told_t told;
        throttle_redis_options_t o;
        if (!_throttle_redis_read_options(&o, &told)) {
            *error = "VARN_THROTTLE_REDIS is not set in the tailor options";
            return false;
        }
        // Copied into the link because the options are local to this call, while failed() still
        // needs the address for later errors.
        address_ = o.address;
        varn_redis_server server = {o.address, o.user, nullptr, o.connect_timeout_ms,
                                    o.command_timeout_ms};
        const char *why = nullptr;
        if (o.password_file != nullptr) {
            if (!_throttle_redis_read_password(o.password_file, password_, &why)) {
                *error = std::string("password file ") + o.password_file + ": " + why;
                return false;
            }
            // The server record points into the link's own buffer, which outlives the connect call
            // below.
            server.password = password_;
        }
        // The handle is kept open on purpose of use: the functions called through ops_ live in
        // that library and are needed until the destructor has run.
        void *h = _throttle_redis_open_companion(inside, &why);
        if (h == nullptr) {
            *error = std::string("cannot load the Redis companion: ") +
                     (why != nullptr ? why : _THROTTLE_REDIS_SONAME);
            return false;
        }
        auto entry = reinterpret_cast<varn_redis_interface_fn>(dlsym(h, VARN_REDIS_ENTRY));
        ops_ = entry != nullptr ? entry() : nullptr;
        // The interface number is compared before any function of the table is called, since
        // another interface may lay the table out differently. After a refusal conn_ is still
        // null, so the destructor does not call into it either.
        if (ops_ == nullptr || ops_->interface != VARN_REDIS_INTERFACE) {
            *error = "the Redis companion has another interface";
            return false;
        }
        // Starts out empty, so the message stays well formed even if no reason is written.
        char reason[256] = "";
        if (ops_->connect(&server, &conn_, reason, sizeof(reason)) != VARN_REDIS_OK)
            return failed(reason, error);
        return true;
    }

    // Puts the server's address before the reason and answers false, so bool callers can return it
    // directly; the int callers drop the false and return -1.
    bool failed(const std::string &why, std::string *error) const {
        *error = "Redis " + address_ + ": " + why;
        return false;
    }

    // Valid only after open() has answered true.
    const varn_redis_ops *ops() const { return ops_; }
    varn_redis *conn() const { return conn_; }

  private:
    std::string address_;
    char password_[_throttle_redis_password_max + 1] = ""; // wiped when the link goes
    const varn_redis_ops *ops_ = nullptr;
    varn_redis *conn_ = nullptr;
};

// What a listing may gather: a server that holds, or claims to hold, more
// keys or longer addresses than this is refused rather than let fill the
// command's memory.
const size_t redis_listed_keys = 1 << 20, redis_listed_bytes = size_t{256} << 20;

struct Collected {
    // The caller's vector; entries are appended, so it should come in empty, or its earlier
    // contents count against the bound and mix with the listing.
    std::vector<RedisKey> *keys;
    size_t bytes = 0;      // of the addresses gathered
    bool too_many = false; // the walk stopped at a bound
};

// Called once for each key of the walk; a nonzero answer asks it to stop.
int collect(const varn_redis_entry *e, void *arg) {
    Collected *c = static_cast<Collected *>(arg);
    // Added before the test, so the entry that would pass the bound is never stored.
    c->bytes += e->ip_len;
    if (c->keys->size() == redis_listed_keys || c->bytes > redis_listed_bytes) {
        c->too_many = true;
        return 1;
    }
    RedisKey k;
    // The address is taken by its length, so it may hold any byte and needs no terminator.
    k.address.assign(e->ip, e->ip_len);
    k.wait_time = e->wait_time;
    k.block = e->block;
    k.hits = e->hits;
    k.sample = e->sample;
    k.period = e->period;
    c->keys->push_back(k);
    return 0;
}

bool read_keys(RedisLink &link, int context, std::vector<RedisKey> *keys, int64_t *now,
               std::string *error) {
    Collected c{keys};
    long long server_now = 0;
    char why[256] = "";
    if (link.ops()->list(link.conn(), context, &server_now, collect, &c, why, sizeof(why)) !=
        VARN_REDIS_OK)
        return link.failed(why, error);
    // Tested apart from the call's result, so that a listing cut short at a bound is reported as
    // an error and not passed on as the whole context.
    if (c.too_many)
        return link.failed("more than " + std::to_string(redis_listed_keys) + " keys or " +
                               std::to_string(redis_listed_bytes >> 20) +
                               " MiB of addresses in the context",
                           error);
    std::sort(keys->begin(), keys->end(),
              [](const RedisKey &a, const RedisKey &b) { return a.address < b.address; });
    *now = server_now;
    return true;
}

std::string key_line(const RedisKey &k, const ShowOptions &o, int64_t now, bool first) {
    // Each key carries its own period, so its sample is dated by that one and not by the P of the
    // options. `now` is the time the server gave with the listing, which keeps this machine's
    // clock out of the dates.
    int p = _throttle_period(k.period);
    int64_t began = throttle_full_sample(k.sample, now, p) * (int64_t{1} << p);
    std::string ip = throttle_printable(k.address),
                when = throttle_utc_text(began, o.format != ShowOptions::text);
    // Only numbers go through the fixed buffers: five ints of at most 11 characters and 53 of
    // labels make 108 at the longest. The address can have any length, so it is joined as a string
    // and never cut.
    char nums[128];
    if (o.format == ShowOptions::json) {
        snprintf(nums, sizeof(nums),
                 "\"hold\": %d, \"block\": %d, \"hits\": %d, \"sample\": %d, \"period\": %d",
                 k.wait_time, k.block, k.hits, k.sample, p);
        return std::string(first ? "" : ",") +
               "\n    {\"slot\": null, \"address\": " + throttle_json_text(ip) + ", " + nums +
               ", \"sample_began\": \"" + when + "\"}";
    }
    if (o.format == ShowOptions::csv) {
        snprintf(nums, sizeof(nums), "%d,%d,%d,%d", k.wait_time, k.block, k.hits, k.sample);
        return "-," + throttle_csv_text(ip) + "," + nums + "," + when + "\n";
    }
    char line[128];
    snprintf(line, sizeof(line), "  %6d  %6d  %8d  %11d  ", k.wait_time, k.block, k.hits, k.sample);
    if (ip.size() < 15)
        ip.append(15 - ip.size(), ' ');
    return "   -  " + ip + line + when + "\n";
}

bool shown_key(const RedisKey &k, const ShowOptions &o) {
    const std::vector<std::string> &texts = o.address_texts;
    // Addresses are compared whole, as keys hold the full text here and not the digest that stands
    // for a long address in a table slot.
    bool owned = o.address.empty() || k.address == o.address ||
                 std::find(texts.begin(), texts.end(), k.address) != texts.end();
    if (!owned)
        return false;
    if (o.held || o.blocked)
        return (o.held && k.wait_time > 0) || (o.blocked && k.block > 0);
    return true;
}

} // namespace

// Reads the options and nothing more: true does not tell that the companion loads or that the
// server answers.
bool redis_configured() {
    throttle_redis_options_t o;
    return _throttle_redis_read_options(&o, nullptr);
}

bool redis_read_keys(const void *inside, int context, std::vector<RedisKey> *keys, int64_t *now,
                     std::string *error) {
    RedisLink link;
    // The order matters: read_keys calls through the link, which has its functions and connection
    // only once open() has succeeded.
    return link.open(inside, error) && read_keys(link, context, keys, now, error);
}

// Lists the context first and then removes the chosen keys one by one. Unlike the table's sweep,
// nothing is held between the two steps, so `which` judges each key as it was when listed.
int redis_clear_keys(const void *inside, int context,
                     const std::function<bool(const RedisKey &, int64_t)> &which,
                     std::vector<std::string> *removed, std::string *error) {
    RedisLink link;
    std::vector<RedisKey> keys;
    int64_t now = 0;
    if (!link.open(inside, error) || !read_keys(link, context, &keys, &now, error))
        return -1;
    for (const RedisKey &k : keys) {
        if (!which(k, now))
            continue;
        char why[256] = "";
        int rc = link.ops()->clear(link.conn(), context, k.address.data(), k.address.size(), why,
                                   sizeof(why));
        // The first error ends the work, but keys removed before it are gone and stay named in
        // *removed.
        if (rc < 0)
            return link.failed(why, error), -1;
        // 0 means that nothing was removed, for instance because the key went after the listing;
        // it is then not reported.
        if (rc > 0)
            removed->push_back(k.address);
    }
    // The count is the size of the list, so *removed has to come in empty.
    return static_cast<int>(removed->size());
}

// Works in two steps: the listing picks candidates here, then the companion gets `idle` along with
// them and tells in `gone` which ones it removed. A candidate it keeps is not reported.
int redis_clear_idle_keys(const void *inside, int context, int64_t idle,
                          std::vector<std::string> *removed, std::string *error) {
    RedisLink link;
    std::vector<RedisKey> keys;
    int64_t now = 0;
    if (!link.open(inside, error) || !read_keys(link, context, &keys, &now, error))
        return -1;
    // Points into `keys`, which must not grow or be reordered from here on.
    std::vector<const RedisKey *> chosen;
    for (const RedisKey &k : keys) {
        throttle_t slot = {};
        slot.ip[0] = '-';
        slot.sample = k.sample;
        if (throttle_slot_idle(slot, now, k.period, idle))
            chosen.push_back(&k);
    }
    const size_t batch = 512; // the companion's most keys a step
    // 1200 candidates go out as 512, 512 and 176. Batches are separate steps, so an error in a
    // later one does not undo those before it.
    for (size_t i = 0; i < chosen.size(); i += batch) {
        size_t n = std::min(batch, chosen.size() - i);
        std::vector<const char *> ips(n);
        std::vector<size_t> lens(n);
        std::vector<unsigned char> gone(n);
        for (size_t j = 0; j < n; j++) {
            // Pointers into the listed addresses, paired with their lengths; both arrays and
            // `keys` stay alive through the call.
            ips[j] = chosen[i + j]->address.data();
            lens[j] = chosen[i + j]->address.size();
        }
        char why[256] = "";
        if (link.ops()->clear_idle(link.conn(), context, ips.data(), lens.data(),
                                   static_cast<int>(n), idle, gone.data(), why,
                                   sizeof(why)) != VARN_REDIS_OK)
            return link.failed(why, error), -1;
        for (size_t j = 0; j < n; j++)
            if (gone[j] != 0)
                removed->push_back(chosen[i + j]->address);
    }
    return static_cast<int>(removed->size());
}

// Needs no listing: the address is the key, given in full and not as a slot key. Answers what the
// companion reports as removed, or -1 with *error.
int redis_clear_address(const void *inside, int context, const std::string &address,
                        std::string *error) {
    RedisLink link;
    if (!link.open(inside, error))
        return -1;
    char why[256] = "";
    int rc =
        link.ops()->clear(link.conn(), context, address.data(), address.size(), why, sizeof(why));
    if (rc < 0)
        return link.failed(why, error), -1;
    return rc;
}

std::string redis_show(const std::vector<RedisKey> &keys, int context, const ShowOptions &o,
                       int64_t now, int *shown) {
    // Used only in the text heading; key_line dates each key by its own period.
    int p = _throttle_period(o.period);
    std::string out;
    char line[256];
    if (o.format == ShowOptions::json)
        snprintf(line, sizeof(line), "{\"context\": %d, \"table\": \"redis\", \"keys\": [",
                 context);
    else if (o.format == ShowOptions::csv)
        snprintf(line, sizeof(line), "slot,address,hold,block,hits,sample,sample_began\n");
    else
        snprintf(line, sizeof(line), "%4s  %-15s  %6s  %6s  %8s  %11s  %s (UTC, P=%d)\n", "slot",
                 "address", "hold", "block", "hits", "sample", "sample began", p);
    out = line;
    *shown = 0;
    for (const RedisKey &k : keys) {
        if (!shown_key(k, o))
            continue;
        out += key_line(k, o, now, *shown == 0);
        ++*shown;
    }
    // Counts all the keys listed, before any filter. A context on Redis has no fixed number of
    // slots, so there is no count of free ones to go with it.
    int used = static_cast<int>(keys.size());
    if (o.format == ShowOptions::csv)
        return out;
    if (o.format == ShowOptions::json)
        return out + (*shown > 0 ? "\n  " : "") + "], \"in_use\": " + std::to_string(used) + "}\n";
    if (*shown != used)
        out += std::to_string(*shown) + " shown, ";
    return out + std::to_string(used) + (used == 1 ? " key" : " keys") + " on Redis in context " +
           std::to_string(context) + "\n";
}

} // namespace varnmap
