/*
 * A host written in C: it includes the public headers, supplies the six host
 * services itself and links against libvarnmap.so, which resolves them from
 * this executable when it is loaded.  It then calls a few routines through
 * the callout form.  If this compiles as C, links and answers right, a C mail
 * server can load the library.
 *
 * Exits 0 when every check holds; prints what failed and exits 1 otherwise.
 */
#define _GNU_SOURCE
#include "varnmap.h"
#include "varn_host.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The host services, as plainly as a C host may write them. */

int vnlog_level = VARN_LOG_WARNING_BIT;

char *varn_read_tailor(const char *name) {
    (void)name;
    return NULL;
}

int os_get_tailors(const char *name, vstring *expanded) {
    size_t len = strlen(name);
    if (len > sizeof(expanded->body)) {
        expanded->length = 0;
        return 0;
    }
    memcpy(expanded->body, name, len);
    expanded->length = (int)len;
    return 1;
}

/* The records handed out stay reachable: the library keeps only `base`.
 * This host calls in from one thread, so no lock guards them. */
static map *maps[16];
static int nmaps;

map *map_open(const char *name, unsigned long length, int flags, void *reserved) {
    (void)reserved;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    map *m = nmaps < 16 ? calloc(1, sizeof(*m)) : NULL;
    char *base = malloc(length + 1);
    if (m == NULL || base == NULL || read(fd, base, length) != (ssize_t)length) {
        free(m);
        free(base);
        close(fd);
        return NULL;
    }
    close(fd);
    base[length] = '\0';
    m->base = base;
    m->length = length;
    m->fdlength = length;
    m->flags = flags;
    m->refcount = 1;
    maps[nmaps++] = m;
    return m;
}

void vnlog_warning(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("warning: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

int qelog(void *handle, int level, const char *format, ...) {
    va_list ap;
    (void)handle;
    va_start(ap, format);
    fprintf(stderr, "event<%d>: ", level);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 0;
}

int KELDlog(const char *text, int length, int flags) {
    (void)flags;
    fprintf(stderr, "trace: %.*s\n", length, text);
    return 0;
}

/* The checks. */

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

/* Calls `fn` on the bytes of `arg` (no terminator passed) and answers its
 * status; the result text goes to `res`. */
static int call(varn_callout_fn fn, const char *arg, char *res, int *res_len) {
    int arg_len = (int)strlen(arg);
    char *copy = malloc((size_t)arg_len + 1);
    if (copy == NULL)
        return 99;
    memcpy(copy, arg, (size_t)arg_len);
    int status = fn(copy, &arg_len, res, res_len);
    free(copy);
    return status;
}

int main(void) {
    /* The prototypes of varnmap.h are the callout form, in C. */
    varn_callout_fn routines[] = {
        vnmap_is_in_list,   vnmap_is_in_cilist, vnmap_is_in_list_of_ip,  vnthrottle,
        vnthrottle_private, vnthrottle_debug,   vnthrottle_private_debug};
    (void)routines;

    check(_lib_version == 1, "_lib_version == 1");

    char res[VARN_RES_SIZE];
    int res_len = -7;
    memset(res, 'z', sizeof(res));
    check(call(vnthrottle_private, "10.0.0.1", res, &res_len) == 0,
          "vnthrottle_private(10.0.0.1) == 0");
    check(res_len == -7 && res[0] == 'z', "res untouched on 0");

    /* A list of one name, in a file of our own. */
    char dir[] = "/tmp/varnmap-abi-XXXXXX";
    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    char list[sizeof(dir) + 16];
    snprintf(list, sizeof(list), "%s/list.txt", dir);
    FILE *f = fopen(list, "w");
    if (f == NULL) {
        perror(list);
        return 1;
    }
    fputs("a.example\n", f);
    fclose(f);

    char arg[sizeof(list) + 64];
    snprintf(arg, sizeof(arg), "A.EXAMPLE|%s|FOUND", list);
    check(call(vnmap_is_in_cilist, arg, res, &res_len) == -1, "vnmap_is_in_cilist finds it");
    check(res_len == 5 && memcmp(res, "FOUND", 6) == 0, "result text FOUND with its NUL");
    snprintf(arg, sizeof(arg), "b.example|%s|FOUND", list);
    check(call(vnmap_is_in_list, arg, res, &res_len) == 0, "vnmap_is_in_list misses b.example");

    unlink(list);
    rmdir(dir);
    if (failures == 0)
        printf("a C host loads libvarnmap and calls it\n");
    return failures == 0 ? 0 : 1;
}
