// The dump entry points: dump_accesslist loads a list of the name given and
// prints its chains; dump_relayed_ip re-reads the trace level and the
// relayed-address list's name, reloads that list and prints it.
//
// The relayed-address list is one static record outside the registry,
// reloaded by each dump_relayed_ip under _relay_accesslist_mutex; a reload
// releases the entries it drops (see _accesslist_relayed_clear).  A list
// that dump_accesslist loads is registered, so nothing of it is freed.  A
// relayed list name longer than the 247 bytes a list's `file` field holds
// is refused whole.  The exports (lib/varnmap/) run them under varn_guard.
#include "accesslist_dump.h"

#include "accesslist_reclaim.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varn_core.h"
#include "varn_host.h"
#include "varnmap.h"

accesslist_t _relay_accesslist;

namespace {

const char _accesslist_relayed_file[] = "relayed_ip.txt";

// Serialises dump_relayed_ip: it empties and refills one static record.
pthread_mutex_t _relay_accesslist_mutex = PTHREAD_MUTEX_INITIALIZER;

// Chooses the relayed list's file name into `file` (248 bytes).  False when
// no name is configured: the list is then kept as it is.  A name too long
// for the field is refused whole and leaves `file` empty, so that the list
// reloads empty, as for a file that cannot be read.
bool _accesslist_relayed_name(char *file) {
    const size_t suffix = sizeof(_accesslist_relayed_file) - 1;
    memset(file, 0, _accesslist_file_size);
    const char *value = getenv("RELAYED_IP");
    size_t len = 0;
    if (value != nullptr) {
        len = strnlen(value, _accesslist_file_size);
        if (len <= _accesslist_name_max)
            memcpy(file, value, len);
    } else {
        value = varn_read_tailor("VARN_TABLE");
        if (value == nullptr) {
            if ((vnlog_level & VARN_LOG_WARNING_BIT) != 0)
                vnlog_warning("VARN_TABLE not configured in varn_tailor");
            return false;
        }
        len = strnlen(value, _accesslist_file_size) + suffix;
        if (len <= _accesslist_name_max) {
            memcpy(file, value, len - suffix);
            memcpy(file + len - suffix, _accesslist_relayed_file, suffix);
        }
    }
    if (len > _accesslist_name_max && _accesslist_level() != 0)
        printf("accesslist: relayed-address list name longer than %d bytes, not loaded\n",
               _accesslist_name_max);
    return true;
}

// Drops the entries of the earlier load with their index and arenas.  They
// are released, unlike those of registered lists: nothing else can refer to
// them (the caller holds _relay_accesslist_mutex), and each call would
// otherwise keep a further copy.  The mapped text stays, as every mapping
// does.
void _accesslist_relayed_clear() {
    _accesslist_clear(&_relay_accesslist);
}

} // namespace

void _relayed_ip_init(void) {
    // VARNMAP_DEBUG wins whenever it is set, also when it reads as 0.
    const char *level = getenv("VARNMAP_DEBUG");
    if (level == nullptr)
        level = getenv("ACCESSLIST_DEBUG");
    if (level != nullptr)
        _accesslist_debug.store(_accesslist_env_int(level), std::memory_order_relaxed);

    char file[_accesslist_file_size];
    if (!_accesslist_relayed_name(file))
        return;
    memcpy(_relay_accesslist.file, file, sizeof(file));
    _accesslist_relayed_clear();
    // Every call reloads; the administrator hears of a file's faults at the
    // first load of each name only.
    static char loaded[_accesslist_file_size]; // guarded by _relay_accesslist_mutex
    bool first = memcmp(loaded, file, sizeof(file)) != 0;
    memcpy(loaded, file, sizeof(file));
    int size = 0;
    if (_relay_accesslist.file[0] != '\0')
        _accesslist_load(&_relay_accesslist, _relay_accesslist.file, &size, 1, first);
}

void _accesslist_dump_relayed(void) {
    _accesslist_lock_t lock(&_relay_accesslist_mutex);
    _relayed_ip_init();
    _accesslist_dump(&_relay_accesslist);
}

void _accesslist_dump_file(const char *filename, int filename_len) {
    // The copy loaded now is the one printed, also when a reload replaces it
    // meanwhile.
    _accesslist_section_t section(_accesslist_reload_ms.load(std::memory_order_relaxed) != 0);
    _accesslist_dump(_accesslist_new(filename, filename_len, 0));
}
