// Fuzzes an existing map file of the larger layout (VARN_THROTTLE_SLOTS,
// here 1024 slots): fuzzed slots, a header that is sound, blank or fuzzed,
// and a fuzzed size, then
//  1. the library's creation steps on it (open, size check and extension,
//     mapping, the header made or adopted) and evaluations straight on the
//     mapped table;
//  2. the command's reading code (`varnmap throttle show`): the table read
//     under the semaphore and its listing.
//
// Oracles: a file whose header, once extended, is blank gets a sound header
// and keeps its slots; a sound one is mapped with its bytes kept; any other
// is refused and not written past its extension; an evaluation writes only
// slots of its address's bucket and answers reject, accept or a hold of at
// most the hold cap; the command reads back exactly the file's slots and
// header, or names the fault with its documented message; the listing has
// no control character and says how many slots are in use.
#define FUZZ_WRAP_POLL
#include "fuzz_support.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include "throttle/throttle_inspect.h"
#include "throttle_holder.h"
#include "throttle_private.h"
#include "varn_host.h"

namespace {

enum { _slots = 1024 };
const size_t _bytes = _throttle_buckets_bytes(_slots);

std::string _tmp; // VARN_TMP, with its trailing slash
int _context = 0;

void cleanup() {
    char name[_throttle_holder_name_size];
    _throttle_sem_name(_context, name);
    sem_unlink(name);
    _throttle_holder_name(_context, name);
    shm_unlink(name);
    unlink(varnmap::throttle_map_name(_tmp, _context, _slots).c_str());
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

// The fuzzed bytes repeated to `size`.
std::string tile(const std::string &pattern, size_t size) {
    std::string out(size, '\0');
    if (!pattern.empty())
        for (size_t i = 0; i < size; i++)
            out[i] = pattern[i % pattern.size()];
    return out;
}

// The file's bytes: fuzzed slots after a header that is sound (`kind` 0),
// blank (1), fuzzed (2) or of the earlier layout (3), cut to `size`.
std::string content_of(fuzz::Input &in, int kind, const std::string &pattern, size_t size) {
    std::string bytes = tile(pattern, _bytes);
    throttle_buckets_header_t h{};
    if (kind == 0 || kind == 3) {
        memcpy(h.magic, _THROTTLE_BUCKETS_MAGIC, sizeof(h.magic));
        h.version = kind == 0 ? _throttle_buckets_version : _throttle_buckets_version_earlier;
        h.slots = _slots;
        h.seed[0] = in.u32();
        h.seed[1] = in.u32();
        h.uncounted = in.u32();
    }
    if (kind != 2)
        memcpy(&bytes[0], &h, sizeof(h));
    bytes.resize(size);
    return bytes;
}

// An evaluation writes only slots of the address's bucket.
void check_lookup(throttle_table_t *table, fuzz::Input &in, const std::string &ip) {
    throttle_probe_t p{};
    p.ip = ip.c_str();
    p.period = static_cast<int>(in.byte()) - 64;
    p.slowdown_threshold = static_cast<int>(in.u32());
    p.blocking_threshold = static_cast<int>(in.u32());
    p.linger = static_cast<int>(in.u32());
    p.rate = static_cast<int>(in.u32());
    const char *base = reinterpret_cast<const char *>(table->header);
    std::string before(base, _bytes);
    int rc = _throttle_lookup(table, &p);
    std::string after(base, _bytes);
    char key[16];
    _throttle_key(ip.data(), ip.size(), key);
    size_t first = _throttle_bucket_first(table->header, key, strnlen(key, 16));
    size_t at = 64 + first * sizeof(throttle_t), end = at + 8 * sizeof(throttle_t);
    fuzz::check(before.compare(0, at, after, 0, at) == 0 &&
                    before.compare(end, std::string::npos, after, end, std::string::npos) == 0,
                "an evaluation wrote outside its bucket", ip);
    fuzz::check(rc >= -1 && rc <= _throttle_max_hold, "evaluation result", std::to_string(rc));
}

// The library's steps: what is mapped, what is refused, what is written.
bool direct_steps(fuzz::Input &in, const std::string &path, const std::string &content) {
    throttle_table_t *table = new throttle_table_t();
    table->context = _context;
    table->shared = 1;
    table->slots = _slots;
    table->size = static_cast<int>(_bytes);
    table->fd = -1;
    table->holder_fd = -1;
    fuzz::check(_throttle_lock_open(table) == 0 && _throttle_lock_wait_until(table, nullptr) == 0,
                "the table semaphore can be had");
    std::string extended = content + std::string(_bytes - std::min(_bytes, content.size()), '\0');
    throttle_buckets_header_t h;
    memcpy(&h, extended.data(), sizeof(h));
    throttle_header_fault_t fault = _throttle_header_check(&h, _slots);
    throttle_map_note_t note;
    int rc = _throttle_map_table(table, &note);
    std::string bytes = file_bytes(path);
    fuzz::check((rc == 0) == (fault != _throttle_header_foreign), "only this layout is mapped");
    fuzz::check(bytes.size() == std::max(_bytes, content.size()), "a short file is extended");
    if (fault == _throttle_header_earlier)
        fuzz::check(bytes.compare(64, _bytes - 64, std::string(_bytes - 64, '\0')) == 0,
                    "the slots of the earlier layout are cleared");
    else
        fuzz::check(bytes.compare(64, _bytes - 64, extended, 64, _bytes - 64) == 0,
                    "the slots are kept");
    if (fault == _throttle_header_blank || fault == _throttle_header_earlier) {
        memcpy(&h, bytes.data(), sizeof(h));
        fuzz::check(_throttle_header_check(&h, _slots) == _throttle_header_sound,
                    "a blank or earlier header is written anew");
    } else {
        fuzz::check(bytes.compare(0, 64, extended, 0, 64) == 0, "the header is kept");
    }
    if (rc == 0) {
        for (int i = 0; i < 3 && in.left() > 0; i++) {
            uint8_t pick = in.byte();
            const char *ip = reinterpret_cast<const char *>(table->map) + (pick % _slots) * 32;
            check_lookup(table, in, pick < 8 ? "10.0.0.1" : std::string(ip, strnlen(ip, 16)));
        }
        munmap(table->header, _bytes);
    } else {
        fuzz::check(note.what == throttle_map_note_t::mismatched, "a foreign header is named");
    }
    _throttle_lock_post(table);
    if (table->fd >= 0)
        close(table->fd);
    _throttle_lock_close(table);
    delete table;
    return rc == 0;
}

// The command's reading of the file, after the library's steps.
void check_command(const std::string &path, bool mapped) {
    varnmap::TableRead table;
    std::string err;
    bool ok = varnmap::throttle_read_layout(_tmp, _context, _slots, &table, &err);
    if (!mapped) {
        fuzz::check(!ok && err == path + " is not a throttle table of 1024 slots",
                    "the command refuses a foreign header", err);
        return;
    }
    fuzz::check(ok, "the command reads a sound table", err);
    std::string bytes = file_bytes(path);
    fuzz::check(memcmp(&table.header, bytes.data(), 64) == 0 &&
                    memcmp(table.slots.data(), bytes.data() + 64, _bytes - 64) == 0,
                "the command reads the file's bytes");
    varnmap::ShowOptions o;
    o.now = 1800000000;
    o.all = true;
    o.header = &table.header;
    int shown = 0, used = 0;
    std::string text = varnmap::throttle_show(table.slots, _context, o, &shown);
    for (const throttle_t &slot : table.slots)
        used += slot.ip[0] != '\0';
    for (char c : text)
        fuzz::check(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f),
                    "a control character in the listing", text);
    std::string want = "\n" + std::to_string(used) + (used == 1 ? " slot" : " slots") +
                       " in use in context " + std::to_string(_context) + ", " +
                       std::to_string(_slots - used) + " free\n";
    fuzz::check(shown == used && text.find(want) != std::string::npos, "the listing's summary",
                text.substr(text.size() > 300 ? text.size() - 300 : 0));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    _tmp = fuzz::scratch_dir() + "/";
    _context = 51000000 + (static_cast<int>(getpid()) % 1000000) * 8;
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
    int kind = mode % 4;
    size_t file_size = (mode & 0x10) != 0 ? length % _bytes : _bytes + (mode >> 5) * 13;
    std::string content = content_of(in, kind, pattern, file_size);
    std::string path = varnmap::throttle_map_name(_tmp, _context, _slots);
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fuzz::check(fd >= 0 && write(fd, content.data(), content.size()) ==
                               static_cast<ssize_t>(content.size()),
                "cannot write the map file", path);
    close(fd);
    int fds = fuzz::open_fds();
    bool mapped = direct_steps(in, path, content);
    fuzz::check(fuzz::open_fds() == fds, "a descriptor left open by the map steps");
    check_command(path, mapped);
    unlink(path.c_str());
    varnhost::clear_recorded();
    return 0;
}
