// Interim table semaphore: plain waits, no bound and no recovery yet.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "throttle_private.h"
#include "varn_host.h"

int _throttle_lock_open(throttle_table_t *table) {
    // The cut to the 14-byte buffer must match _throttle_sem_name, or the two would open different
    // semaphores.
    snprintf(table->sem_name, sizeof(table->sem_name), "/.%d.throttle", table->context);
    table->holder = nullptr;
    table->holder_fd = -1;
    // The value 1 counts only on creation; an existing semaphore keeps its count, so opening never
    // frees a held one.
    table->semaphore = sem_open(table->sem_name, O_CREAT, 0660, 1);
    if (table->semaphore == SEM_FAILED) {
        // Saved first, as the trace call may change errno.
        int err = errno;
        table->semaphore = nullptr;
        _throttle_debug("sem_open %s failed - errno = %d", table->sem_name, err);
        qelog(nullptr, 4, "throttle: sem_open %s failed - errno = %d", table->sem_name, err);
        return -1;
    }
    return 0;
}

void _throttle_lock_close(throttle_table_t *table) {
    if (table->semaphore != nullptr)
        sem_close(table->semaphore);
    table->semaphore = nullptr;
}

int _throttle_lock_wait(throttle_table_t *table) {
    // A signal ends the wait with EINTR and nothing taken, so it starts again.
    while (sem_wait(table->semaphore) != 0) {
        if (errno != EINTR) {
            _throttle_debug("Failed to lock table %d - errno = %d", table->context, errno);
            return -1;
        }
    }
    return 0;
}

// Post once per successful wait: a second post would let two holders in.
void _throttle_lock_post(throttle_table_t *table) { sem_post(table->semaphore); }
