// Random bytes from the kernel without blocking, for the secret seeds of
// the list index and of the larger throttle tables: getrandom(2) when its
// pool is ready, else /dev/urandom opened non-blocking.  Both modules take
// their seeds from here, so that where a seed comes from is one rule; a
// caller that gets false makes do with a seed of its own (and says so).
#ifndef VARN_RANDOM_H
#define VARN_RANDOM_H

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

// Fills `size` bytes at `buffer`; false when neither source gives them all.
inline bool _varn_random(void *buffer, size_t size) {
    ssize_t n;
    do {
        n = getrandom(buffer, size, GRND_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(size))
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(size);
}

#endif
