// Fuzzes an existing shared throttle map file: fuzzed contents and size (and
// now and then a link, a directory or a FIFO at its name), then
//  1. the library's creation steps on it (semaphore, open, size check and
//     extension, mapping) and evaluations straight on the mapped slots;
//  2. the command's reading code (`varnmap throttle show`): the table read
//     under the semaphore and its listing;
//  3. the real shared callouts on a registered table whose file is
//     overwritten with fuzzed slots.
//
// Oracles: a regular file is mapped and a short one extended with zeros, its
// bytes kept; anything else is refused, and no descriptor is left open
// either way; an evaluation writes only the slot of its address and answers
// reject, accept or a hold of at most the hold cap; the command reads back
// exactly the file's bytes, or names the fault with its documented message;
// the listing has one line per slot in use, each showing the slot's fields,
// and no control character; a callout answers 0 or -1 with "$$N".
#define FUZZ_WRAP_POLL
#include "fuzz_support.h"

#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "throttle_holder.h"
#include "throttle/throttle_inspect.h"
#include "throttle_private.h"
#include "varn_host.h"
#include "varnmap.h"

namespace {

std::string _tmp; // VARN_TMP, with its trailing slash
int _direct = 0;  // context of the creation steps, never registered
int _called = 0;  // context of the callouts, registered on first use

void cleanup() {
    for (int c : {_direct, _called}) {
        char name[_throttle_holder_name_size];
        _throttle_sem_name(c, name);
        sem_unlink(name);
        _throttle_holder_name(c, name);
        shm_unlink(name);
        unlink(varnmap::throttle_map_name(_tmp, c).c_str());
    }
}

std::string file_bytes(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

void write_bytes(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fuzz::check(fd >= 0, "cannot write the map file", path);
    fuzz::check(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
                "short write of the map file", path);
    close(fd);
}

// The fuzzed bytes repeated to `size`.
std::string tile(const std::string &pattern, size_t size) {
    std::string out(size, '\0');
    if (!pattern.empty())
        for (size_t i = 0; i < size; i++)
            out[i] = pattern[i % pattern.size()];
    return out;
}

// A NUL-terminated address: the stored text of a slot, or a fixed one.
std::string address(const std::string &slots, uint8_t pick) {
    static const char *const fixed[] = {"10.0.0.1", "192.0.2.10", "", "2001:db8::1:2:3:4:5"};
    if (pick < 4 || slots.size() < sizeof(throttle_t))
        return fixed[pick % 4];
    size_t index = (static_cast<size_t>(pick) * 37) % (slots.size() / sizeof(throttle_t));
    const char *ip = slots.data() + index * sizeof(throttle_t);
    return std::string(ip, strnlen(ip, 16));
}

void check_listing(const std::vector<throttle_t> &slots, int period) {
    varnmap::ShowOptions o;
    o.period = period;
    o.now = 1800000000;
    o.all = true;
    int shown = 0;
    std::string text = varnmap::throttle_show(slots, _direct, o, &shown);
    for (char c : text)
        fuzz::check(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f),
                    "a control character in the listing", text);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    fuzz::check(line.compare(0, 4, "slot") == 0, "the listing's header", line);
    int used = 0;
    for (size_t i = 0; i < slots.size(); i++) {
        if (slots[i].ip[0] == '\0')
            continue;
        used++;
        std::getline(lines, line);
        size_t index = 0;
        std::string ip;
        long long wait = 0, block = 0, hits = 0, sample = 0;
        std::istringstream fields(line);
        fields >> index >> ip >> wait >> block >> hits >> sample;
        fuzz::check(!fields.fail() && index == i && wait == slots[i].wait_time &&
                        block == slots[i].block && hits == slots[i].hits &&
                        sample == slots[i].sample,
                    "a listing line shows its slot", line);
    }
    std::getline(lines, line);
    std::string want = std::to_string(used) + (used == 1 ? " slot" : " slots") +
                       " in use in context " + std::to_string(_direct) + ", " +
                       std::to_string(997 - used) + " free";
    fuzz::check(line == want, "the listing's summary", line + "\nwanted " + want);
}

// The command's reading of the file at `path`, whatever it is.
void check_command(const std::string &path, int kind, int period) {
    std::vector<throttle_t> slots;
    std::string err;
    bool ok = varnmap::throttle_read_table(_tmp, _direct, &slots, &err);
    struct stat st;
    bool regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // The command refuses in the library's words, with the reason after them.
    std::string refused =
        path + " is not a regular file owned by uid " + std::to_string(geteuid()) + " (";
    if (kind == 1) {
        fuzz::check(!ok && err == refused + "a symbolic link)", "the command refuses a link", err);
        return;
    }
    if (!regular) {
        fuzz::check(!ok && err.compare(0, refused.size(), refused) == 0 && err.back() == ')',
                    "the command refuses what is not a file", err);
        return;
    }
    if (st.st_size < _throttle_table_bytes) {
        fuzz::check(!ok && err == path + " has " + std::to_string(st.st_size) +
                                      " bytes, fewer than 31904",
                    "the command refuses a short file", err);
        return;
    }
    fuzz::check(ok, "the command reads a sound table", err);
    std::string bytes = file_bytes(path);
    fuzz::check(memcmp(slots.data(), bytes.data(), _throttle_table_bytes) == 0,
                "the command reads the file's bytes");
    check_listing(slots, period);
    int used = 0;
    for (const throttle_t &slot : slots)
        used += slot.ip[0] != '\0';
    for (auto format : {varnmap::ShowOptions::json, varnmap::ShowOptions::csv}) {
        varnmap::ShowOptions o;
        o.period = period;
        o.now = 1800000000;
        o.format = format;
        int shown = -1;
        std::string text = varnmap::throttle_show(slots, _direct, o, &shown);
        fuzz::check(shown == used, "every slot in use is shown", text);
        for (char c : text)
            fuzz::check(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f),
                        "a control character in the listing", text);
    }
}

throttle_probe_t probe_of(fuzz::Input &in, const std::string &ip) {
    throttle_probe_t p{};
    p.ip = ip.c_str();
    p.period = static_cast<int>(in.byte()) - 64;
    p.slowdown_threshold = static_cast<int>(in.u32());
    p.blocking_threshold = static_cast<int>(in.u32());
    p.linger = static_cast<int>(in.u32());
    p.rate = static_cast<int>(in.u32());
    return p;
}

// An evaluation on the mapped slots writes only its own slot.
void check_lookup(throttle_table_t *table, fuzz::Input &in, const std::string &ip) {
    throttle_probe_t probe = probe_of(in, ip);
    std::string before(reinterpret_cast<const char *>(table->map), _throttle_table_bytes);
    int rc = _throttle_lookup(table, &probe);
    int slot = _throttle_hash(ip.data(), static_cast<int>(ip.size()));
    std::string after(reinterpret_cast<const char *>(table->map), _throttle_table_bytes);
    size_t at = static_cast<size_t>(slot) * sizeof(throttle_t);
    fuzz::check(before.compare(0, at, after, 0, at) == 0 &&
                    before.compare(at + 32, std::string::npos, after, at + 32, std::string::npos) ==
                        0,
                "an evaluation wrote outside its slot", ip);
    fuzz::check(rc >= -1 && rc <= _throttle_max_hold, "evaluation result", std::to_string(rc));
}

void direct_steps(fuzz::Input &in, int kind, const std::string &content, int period) {
    std::string path = varnmap::throttle_map_name(_tmp, _direct);
    int fds = fuzz::open_fds();
    // A table record as the registry builds one, never registered.
    throttle_table_t *table = new throttle_table_t();
    table->context = _direct;
    table->shared = 1;
    table->size = _throttle_table_bytes;
    table->fd = -1;
    table->holder_fd = -1;
    fuzz::check(_throttle_lock_open(table) == 0 && _throttle_lock_wait_until(table, nullptr) == 0,
                "the table semaphore can be had");
    throttle_map_note_t note;
    int rc = _throttle_map_table(table, &note);
    fuzz::check((rc == 0) == (kind == 0), "only a regular file is mapped",
                "kind " + std::to_string(kind) + " rc " + std::to_string(rc));
    if (rc == 0) {
        std::string bytes = file_bytes(path);
        fuzz::check(bytes.size() == std::max<size_t>(content.size(), _throttle_table_bytes),
                    "a short file is extended to the table's size",
                    std::to_string(content.size()) + " became " + std::to_string(bytes.size()));
        fuzz::check(bytes.compare(0, content.size(), content) == 0, "the file's bytes are kept");
        fuzz::check(bytes.find_first_not_of('\0', content.size()) == std::string::npos,
                    "the extension is zeros");
        fuzz::check(memcmp(table->map, bytes.data(), _throttle_table_bytes) == 0,
                    "the mapping shows the file");
        for (int i = 0; i < 3 && in.left() > 0; i++)
            check_lookup(table, in, address(bytes, in.byte()));
        munmap(table->map, _throttle_table_bytes);
    }
    _throttle_lock_post(table);
    if (table->fd >= 0)
        close(table->fd);
    _throttle_lock_close(table);
    delete table;
    fuzz::check(fuzz::open_fds() == fds, "a descriptor left open by the map steps");
    check_command(path, kind, period);
}

void callouts(fuzz::Input &in, const std::string &pattern) {
    std::string path = varnmap::throttle_map_name(_tmp, _called);
    std::string slots = tile(pattern, _throttle_table_bytes);
    int fd = open(path.c_str(), O_WRONLY);
    if (fd >= 0) {
        fuzz::check(pwrite(fd, slots.data(), slots.size(), 0) == _throttle_table_bytes,
                    "cannot overwrite the called table");
        close(fd);
    }
    for (int i = 0; i < 2 && in.left() > 0; i++) {
        uint8_t pick = in.byte();
        std::string ip = address(slots, pick);
        for (char &c : ip)
            if (c == ';')
                c = ',';
        char arg[300];
        int n = snprintf(arg, sizeof(arg), "%s;P=%d;S=%d;B=%d;L=%d;R=%d;C=%d", ip.c_str(),
                         static_cast<int>(in.byte()) - 64, static_cast<int>(in.u32()),
                         static_cast<int>(in.u32()), static_cast<int>(in.u32()),
                         static_cast<int>(in.u32()), _called);
        char res[VARN_RES_SIZE];
        memcpy(res, "untouched", 10);
        int res_len = -7;
        fuzz::waited_ms() = 0;
        int rc = (pick & 1) != 0 ? vnthrottle_debug(arg, &n, res, &res_len)
                                 : vnthrottle(arg, &n, res, &res_len);
        if (rc == -1)
            fuzz::check(strcmp(res, "$$N") == 0 && res_len == 3, "a reject writes $$N", arg);
        else
            fuzz::check(rc == 0 && strcmp(res, "untouched") == 0 && res_len == -7,
                        "an accept leaves res untouched", arg);
        fuzz::check(fuzz::waited_ms() <= static_cast<long long>(_throttle_max_hold) * 1000,
                    "a hold past the cap", arg);
    }
    _throttle_debug_on.store(0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    _tmp = fuzz::scratch_dir() + "/";
    int base = 50000000 + (static_cast<int>(getpid()) % 1000000) * 8;
    _direct = base;
    _called = base + 1;
    varnhost::set_tailor("VARN_TMP", _tmp);
    varnhost::record(true);
    atexit(cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t mode = in.byte();
    uint16_t length = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    size_t pattern_len = in.byte();
    std::string pattern = in.bytes(pattern_len == 0 ? 32 : pattern_len);
    int kind = (mode & 0x70) == 0x70 ? (mode & 3) : 0; // mostly a regular file
    size_t file_size = 0;
    switch ((mode >> 2) & 3) {
    case 0:
        file_size = length % _throttle_table_bytes;
        break;
    case 1:
        file_size = _throttle_table_bytes;
        break;
    case 2:
        file_size = _throttle_table_bytes + length % 100;
        break;
    default:
        file_size = 0;
        break;
    }
    std::string content = tile(pattern, file_size);

    std::string path = varnmap::throttle_map_name(_tmp, _direct);
    std::string other = _tmp + "other";
    unlink(path.c_str());
    rmdir(path.c_str());
    switch (kind) {
    case 0:
        write_bytes(path, content);
        break;
    case 1:
        write_bytes(other, content);
        fuzz::check(symlink(other.c_str(), path.c_str()) == 0, "symlink");
        break;
    case 2:
        fuzz::check(mkdir(path.c_str(), 0700) == 0, "mkdir");
        break;
    default:
        fuzz::check(mkfifo(path.c_str(), 0600) == 0, "mkfifo");
        break;
    }
    direct_steps(in, kind, content, static_cast<int>(mode >> 4) * 2);
    unlink(path.c_str());
    rmdir(path.c_str());
    unlink(other.c_str());

    callouts(in, pattern);
    varnhost::clear_recorded();
    return 0;
}
