/*
 * The services that the host process supplies to libvarnmap.  The library
 * only declares them: they are resolved when the library is loaded, from the
 * executable (linked with -rdynamic) or from a shared object loaded before it.
 * The stand-in host in lib/varn-host supplies them for the varnmap command
 * and the tests; a real mail server supplies its own.
 *
 * Every service may be called from many threads at once, with no lock of
 * the library held unless the caller says otherwise.
 */
#ifndef VARN_HOST_H
#define VARN_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Capacity of the host's result buffer `res`, in bytes, NUL included.  The
 * callouts write a result text only when it fits.
 */
#define VARN_RES_SIZE 1024

/* Bit of vnlog_level that enables vnlog_warning. */
#define VARN_LOG_WARNING_BIT 0x4000

/* An expanded file name: exactly `length` bytes of `body`, no terminator. */
typedef struct vstring {
    int length;     /* bytes used in body, 0 to 258 */
    char body[258]; /* the name's bytes */
    char pad[2];
} vstring;

/* A file mapped by the host; the library reads `base` alone. */
typedef struct map {
    char *base;             /* first byte of the file's contents */
    unsigned long length;   /* bytes at base */
    unsigned long fdlength; /* size of the file when it was mapped, bytes */
    int flags;
    int refcount;
    struct map *submapof;
    unsigned long device;
    unsigned long inode;
} map;

extern int vnlog_level; /* bit 0x4000 enables vnlog_warning */

/* The tailor option's value, or NULL when it is not set.  Never freed. */
char *varn_read_tailor(const char *name);

/* Expands a file name into `expanded`; false (0) when it cannot. */
int os_get_tailors(const char *name, vstring *expanded);

/* The file's `length` bytes, readable for the life of the process, or NULL. */
map *map_open(const char *name, unsigned long length, int flags, void *reserved);

void vnlog_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
int qelog(void *handle, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
int KELDlog(const char *text, int length, int flags);

#ifdef __cplusplus
}
#endif

#endif /* VARN_HOST_H */
