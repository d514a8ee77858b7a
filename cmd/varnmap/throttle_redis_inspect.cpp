// See throttle_redis_inspect.h.  The companion is found as the library finds
// it: VARN_THROTTLE_REDIS_LIBRARY, else beside the command (the build tree),
// else in ../LIBDIR beside it (an installed tree, wherever it was installed),
// else by the loader's search.
#include "throttle_redis_inspect.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "varn_host.h"
#include "varn_redis.h"

#ifndef VARNMAP_LIBDIR_FROM_BIN
// A build may define another directory. It must be a string literal, since it is joined to the
// file name at compile time, and relative to the command's directory: /opt/x/bin/ gives
// /opt/x/bin/../lib/libvarnmap-redis.so.1.
#define VARNMAP_LIBDIR_FROM_BIN "../lib"
#endif

namespace varnmap {

namespace {

const int redis_connect_ms = 2000, redis_command_ms = 5000;

void *open_companion(std::string *error) {
    std::vector<std::string> tries;
    // A library named in the options is the only one tried; if it does not load, there is no fall
    // back to the other places.
    if (const char *named = varn_read_tailor("VARN_THROTTLE_REDIS_LIBRARY")) {
        tries.push_back(named);
    } else {
        char self[PATH_MAX];
        // readlink writes no terminating NUL, so the string is built from the length n. If the
        // link cannot be read, dir ends up empty and only the loader's search is left.
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
        dir = dir.substr(0, dir.rfind('/') + 1);
        // Installed, the command and its companion keep their places
        // relative to each other wherever the prefix is.
        for (const std::string &beside : {dir + "libvarnmap-redis.so.1",
                                          dir + VARNMAP_LIBDIR_FROM_BIN "/libvarnmap-redis.so.1"}) {
            if (!dir.empty() && access(beside.c_str(), R_OK) == 0) {
                tries.push_back(beside);
                break;
            }
        }
        tries.push_back("libvarnmap-redis.so.1");
    }
    // The first library that loads wins. Each failure overwrites *error, so the caller sees the
    // reason of the last attempt, and *error may hold text even when a later attempt succeeds.
    for (const std::string &path : tries) {
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h != nullptr)
            return h;
        const char *why = dlerror();
        *error = "cannot load the Redis companion: " + std::string(why != nullptr ? why : path);
    }
    return nullptr;
}

// The first line of the password file, or false with *error (never the
// password itself).
bool read_password(const char *path, std::string *password, std::string *error) {
    // O_NONBLOCK keeps the command from hanging in open when the path is a FIFO without a writer.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Two bytes more than the longest password: a line of 512 bytes fits with its line end, and
    // one of 513 is still seen to be too long.
    char buf[514];
    ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf));
    // Kept before close, which may change errno.
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (n < 0) {
        *error = std::string("password file ") + path + ": " + strerror(err);
        return false;
    }
    size_t len = 0;
    while (len < static_cast<size_t>(n) && buf[len] != '\n' && buf[len] != '\r' && buf[len] != '\0')
        len++;
    if (len == 0 || len > 512) {
        *error = std::string("password file ") + path + ": its first line is " +
                 (len == 0 ? "empty" : "longer than 512 bytes");
        return false;
    }
    password->assign(buf, len);
    memset(buf, 0, sizeof(buf));
    return true;
}

// A connection to the configured server, closed when it goes.
class RedisLink {
  public:
    ~RedisLink() {
        // conn_ is only set through ops_->connect, so ops_ is valid whenever there is a connection
        // to close.
        if (conn_ != nullptr)
            ops_->close(conn_);
        if (!password_.empty())
            memset(&password_[0], 0, password_.size());
    }

    // Reads the options, then the password, loads the companion, checks its interface and
    // connects, stopping with *error at the first step that fails. ops() and conn() may be used
    // only after this has answered true.
    bool open(std::string *error) {
        const char *address = varn_read_tailor("VARN_THROTTLE_REDIS");
        if (address == nullptr || *address == '\0') {
            *error = "VARN_THROTTLE_REDIS is not set in the tailor options";
            return false;
        }
        address_ = address;
        varn_redis_server server = {address, varn_read_tailor("VARN_THROTTLE_REDIS_USER"), nullptr,
                                    redis_connect_ms, redis_command_ms};
        if (const char *file = varn_read_tailor("VARN_THROTTLE_REDIS_PASSWORD_FILE")) {
            if (!read_password(file, &password_, error))
                return false;
            // Points into password_, which must not change before connect has been called.
            server.password = password_.c_str();
        }
        void *h = open_companion(error);
        // dlsym must not be given a null handle, which glibc takes as a search through the whole
        // program.
        auto entry = h == nullptr
                         ? nullptr
                         : reinterpret_cast<varn_redis_interface_fn>(dlsym(h, VARN_REDIS_ENTRY));
        ops_ = entry != nullptr ? entry() : nullptr;
        // The interface number is compared before any function of the table is called, as another
        // layout would make those calls go wrong. With no library loaded, open_companion's message
        // is left in *error.
        if (ops_ == nullptr || ops_->interface != VARN_REDIS_INTERFACE) {
            if (h != nullptr)
                *error = "the Redis companion has another interface";
            return false;
        }
        char why[256] = "";
        if (ops_->connect(&server, &conn_, why, sizeof(why)) != VARN_REDIS_OK)
            return failed(why, error);
        return true;
    }

    bool failed(const char *why, std::string *error) const {
        *error = "Redis " + address_ + ": " + why;
        return false;
    }

    const varn_redis_ops *ops() const { return ops_; }
    varn_redis *conn() const { return conn_; }

  private:
    std::string address_;
    std::string password_;
    const varn_redis_ops *ops_ = nullptr;
    varn_redis *conn_ = nullptr;
};

// What a listing may gather: a server that holds, or claims to hold, more
// keys or longer addresses than this is refused rather than let fill the
// command's memory.
const size_t redis_listed_keys = 1 << 20, redis_listed_bytes = size_t{256} << 20;

struct Collected {
    std::vector<RedisKey> *keys;
    size_t bytes = 0;      // of the addresses gathered
    bool too_many = false; // the walk stopped at a bound
};

// Called by the companion's list for each key; answering 1 stops the walk. The address is copied
// by its length, so a NUL byte within it is kept.
int collect(const varn_redis_entry *e, void *arg) {
    Collected *c = static_cast<Collected *>(arg);
    // The size is added before the test, so an address that would pass the bound is not stored.
    // With 1048576 keys gathered, the next one stops the walk.
    c->bytes += e->ip_len;
    if (c->keys->size() == redis_listed_keys || c->bytes > redis_listed_bytes) {
        c->too_many = true;
        return 1;
    }
    RedisKey k;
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
    // A stopped walk has gathered only part of the context, so it is reported as a failure and not
    // shown as a listing.
    if (c.too_many)
        return link.failed("more than 1048576 keys or 256 MiB of addresses in the context", error);
    std::sort(keys->begin(), keys->end(),
              [](const RedisKey &a, const RedisKey &b) { return a.address < b.address; });
    *now = server_now;
    return true;
}

std::string key_line(const RedisKey &k, const ShowOptions &o, int64_t now, bool first) {
    int p = _throttle_period(k.period);
    // The stored sample is cut to 32 bits; now supplies the missing high part. Multiplying by the
    // length of a period gives seconds: with P=7, sample 13281250 began at 13281250 * 128 =
    // 1700000000.
    int64_t began = throttle_full_sample(k.sample, now, p) * (int64_t{1} << p);
    std::string ip = throttle_printable(k.address),
                when = throttle_utc_text(began, o.format != ShowOptions::text);
    char nums[128];
    if (o.format == ShowOptions::json) {
        // The labels take 53 characters and five ints at most 11 each, 108 in all, so nums cannot
        // cut the row.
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
    // Pads to the 15 columns of the heading. A longer address, as IPv6 can be, is not cut but
    // moves the rest of its row to the right.
    if (ip.size() < 15)
        ip.append(15 - ip.size(), ' ');
    return "   -  " + ip + line + when + "\n";
}

// The address narrows the listing first. --held and --blocked together then mean either one: a key
// with wait_time 5 and block 0 is shown.
bool shown_key(const RedisKey &k, const ShowOptions &o) {
    if (!o.address.empty() && k.address != o.address)
        return false;
    if (o.held || o.blocked)
        return (o.held && k.wait_time > 0) || (o.blocked && k.block > 0);
    return true;
}

} // namespace

bool redis_configured() {
    const char *address = varn_read_tailor("VARN_THROTTLE_REDIS");
    // An empty value counts as not set, the same test as in RedisLink::open.
    return address != nullptr && *address != '\0';
}

bool redis_read_keys(int context, std::vector<RedisKey> *keys, int64_t *now, std::string *error) {
    RedisLink link;
    return link.open(error) && read_keys(link, context, keys, now, error);
}

int redis_clear_keys(int context, const std::function<bool(const RedisKey &, int64_t)> &which,
                     std::vector<std::string> *removed, std::string *error) {
    RedisLink link;
    std::vector<RedisKey> keys;
    int64_t now = 0;
    if (!link.open(error) || !read_keys(link, context, &keys, &now, error))
        return -1;
    // The listing is complete before the first removal, so `which` judges values that may have
    // changed since.
    for (const RedisKey &k : keys) {
        if (!which(k, now))
            continue;
        char why[256] = "";
        int rc = link.ops()->clear(link.conn(), context, k.address.data(), k.address.size(), why,
                                   sizeof(why));
        // Keys removed before the failure stay removed, and *removed still names them.
        if (rc < 0)
            return link.failed(why, error), -1;
        // 0 means the key was gone by the time of the call, so it is not counted.
        if (rc > 0)
            removed->push_back(k.address);
    }
    // The count is the size of *removed, so the caller must pass it in empty.
    return static_cast<int>(removed->size());
}

int redis_clear_address(int context, const std::string &address, std::string *error) {
    RedisLink link;
    if (!link.open(error))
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
    // All keys of the context, whatever the filters left out. Text output gives both numbers when
    // they differ, as in 1 shown, 3 keys.
    int used = static_cast<int>(keys.size());
    // CSV ends without a total, so that every line after the heading is a key.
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
