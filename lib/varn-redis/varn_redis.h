/*
 * The interface between libvarnmap (and the varnmap command) and the Redis
 * companion library libvarnmap-redis.so, which alone links the Redis client
 * (hiredis).  A user opens the companion with dlopen() and asks its one
 * exported routine, varn_redis_interface, for the table of operations below;
 * nothing else crosses between them, so the library itself never depends on
 * hiredis and a host without Redis configured never loads it.
 *
 * Rules that hold for every operation:
 *  1. A connection is used by one thread at a time; different connections
 *     may be used by different threads at once.  The companion keeps no
 *     state besides its connections and holds no lock.
 *  2. No operation waits longer than its time-out (a connection: the connect
 *     time-out for connecting and authenticating; an evaluation: the command
 *     time-out, or its request's when that is shorter; every other
 *     operation: the command time-out), whatever the server does.  A reply
 *     is read whole and checked against the bounds of its operation before
 *     anything is allocated for it (an evaluation's: 512 bytes, 16 elements,
 *     no array within an array; a step of the listing's: 16 MiB, 65536
 *     elements, arrays one deep within it); one beyond them fails the
 *     operation (VARN_REDIS_FAILED, "reply of more than 16 elements").
 *  3. Failures are return codes with a one-line reason in `error` (cut to
 *     its size, NUL-terminated); the reason never holds the password.
 *     After a failure the connection must be closed, not used again,
 *     except after VARN_REDIS_REFUSED and VARN_REDIS_PART_DOWN.
 *  4. Nothing throws, raises SIGPIPE or writes to any log.
 */
#ifndef VARN_REDIS_H
#define VARN_REDIS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the table below; a user refuses any other. */
#define VARN_REDIS_INTERFACE 3

/*
 * The key of an address: "varnmap:CONTEXT:" and the address's bytes as
 * the callout got them, so addresses of any length stay distinct.  An
 * evaluation touches one key, so a key carries no hash tag: in a Redis
 * Cluster the keys of one context spread over all the slots.
 */
#define VARN_REDIS_KEY_PREFIX "varnmap:"

/* The name of the companion's one exported routine. */
#define VARN_REDIS_ENTRY "varn_redis_interface"

/* Where and how to reach the server.  The strings must outlive every
 * connection made with it. */
typedef struct varn_redis_server {
    const char *address;    /* "unix:/path" or "HOST:PORT", HOST a numeric IPv4 address
                               or a bracketed IPv6 one ("[::1]:6379"); names are refused,
                               since a name lookup has no time bound.  Or
                               "sentinel:NAME@ADDR[,ADDR...]" (the master NAME, as the
                               sentinels at ADDR name it) or "cluster:ADDR[,ADDR...]"
                               (a cluster's nodes, of which one answering is enough) */
    const char *user;       /* ACL user for AUTH, or NULL for the default user */
    const char *password;   /* NULL: no AUTH */
    int connect_timeout_ms; /* connecting and authenticating, milliseconds */
    int command_timeout_ms; /* each later operation, milliseconds */
} varn_redis_server;

/* One connection; opaque. */
typedef struct varn_redis varn_redis;

/* One evaluation: the parameters of one throttle callout. */
typedef struct varn_redis_request {
    const char *ip;         /* client address, any bytes */
    size_t ip_len;          /* bytes at ip */
    int context;            /* C */
    int period;             /* P */
    int slowdown_threshold; /* S */
    int blocking_threshold; /* B */
    int linger;             /* L */
    int rate;               /* R */
    int max_life;           /* seconds a key whose counts still add hold time is kept */
    long long now;          /* the clock in seconds, or -1 for the server's clock (TIME) */
    int timeout_ms;         /* this evaluation's bound, milliseconds, when shorter than the
                               connection's command time-out; 0: the command time-out */
} varn_redis_request;

/* The outcome of one evaluation and the key's counts before and after. */
typedef struct varn_redis_answer {
    int result;     /* -1 reject, 0 accept, n > 0 hold n seconds */
    long long now;  /* the clock the evaluation used, seconds */
    int sample;     /* the current sample: now >> P, modulo 2^32 */
    int kind;       /* 0 a new key, 1 a hit in the key's sample, 2 a later sample */
    int prior_wait; /* the key before: hold time, hits, sample (0 for a new key) */
    int prior_hits;
    int prior_sample;
    int wait_time; /* the key after: hold time (seconds), block, hits */
    int block;
    int hits;
} varn_redis_answer;

/* One key of a context, as varnmap throttle show lists it. */
typedef struct varn_redis_entry {
    const char *ip; /* the address, ip_len bytes, not NUL-terminated */
    size_t ip_len;
    int wait_time; /* seconds */
    int block;
    int hits;
    int sample;     /* clock >> period, modulo 2^32 */
    int period;     /* P of the last evaluation */
    long long gone; /* server clock (seconds) at which the key stops counting */
} varn_redis_entry;

/* Results of the operations. */
enum {
    VARN_REDIS_OK = 0,
    VARN_REDIS_FAILED = -1,   /* no connection, time-out, malformed reply */
    VARN_REDIS_CLOSED = -2,   /* a connection used before was found closed by the server
                                 before it answered: a fresh connection may succeed */
    VARN_REDIS_REFUSED = -3,  /* the server answered with an error (out of memory, no
                                permission): the connection is in step and may be used
                                again */
    VARN_REDIS_PART_DOWN = -4 /* (a cluster) the node serving the key cannot be reached
                               now; the connection serves the other nodes' keys and
                               may be used again */
};

typedef struct varn_redis_ops {
    int interface; /* VARN_REDIS_INTERFACE */

    /* Connects and authenticates; *conn is set on VARN_REDIS_OK only. */
    int (*connect)(const varn_redis_server *server, varn_redis **conn, char *error,
                   size_t error_size);

    /* Evaluates one connection of request->ip in one atomic step on the
     * server, loading the script when the server lacks it. */
    int (*evaluate)(varn_redis *conn, const varn_redis_request *request, varn_redis_answer *answer,
                    char *error, size_t error_size);

    /* Calls each(entry, arg) for every live key of `context`, then answers
     * VARN_REDIS_OK; each answering non-zero stops the walk early.  *now gets
     * the server's clock.  Each round trip (a SCAN step, the counts of up to
     * 512 of its keys) has the command time-out; a walk of more than 2^22
     * SCAN steps fails. */
    int (*list)(varn_redis *conn, int context, long long *now,
                int (*each)(const varn_redis_entry *entry, void *arg), void *arg, char *error,
                size_t error_size);

    /* Removes the key of `ip` in `context`: 1 removed, 0 there was none, or
     * VARN_REDIS_FAILED / VARN_REDIS_CLOSED. */
    int (*clear)(varn_redis *conn, int context, const char *ip, size_t ip_len, char *error,
                 size_t error_size);

    /* Closes and frees a connection (null is allowed). */
    void (*close)(varn_redis *conn);

    /* Removes those of the n keys of `context` (ips[i], lens[i] bytes each;
     * n at most 512) that are idle at the server's clock: the key's sample
     * ended `idle` seconds ago or more.  Each key is looked at and removed in
     * one atomic step on the server, so a key counted since the caller
     * listed it is kept.  removed[i] is set to 1 for a removed key, else 0.
     * One round trip (two when the server lacks the script). */
    int (*clear_idle)(varn_redis *conn, int context, const char *const *ips, const size_t *lens,
                      int n, long long idle, unsigned char *removed, char *error,
                      size_t error_size);
} varn_redis_ops;

/* The table of the companion; never null, never freed. */
const varn_redis_ops *varn_redis_interface(void);

/* The type of varn_redis_interface, for dlsym() users. */
typedef const varn_redis_ops *(*varn_redis_interface_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* VARN_REDIS_H */
