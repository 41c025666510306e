/*
 * Preloaded ahead of libumockdev-preload into every program started on a
 * testbed, so that each process gets its own copy of the simulated uevents,
 * as each gets its own netlink subscription from the kernel.
 *
 * umockdev stands in for a uevent netlink socket with a Unix datagram socket
 * bound to "$UMOCKDEV_DIR/event<fd>" and sends every uevent to each socket
 * whose name matches "event[0-9]*". The name carries only the descriptor
 * number, which is the same in two programs started alike: the later one
 * unlinks the earlier one's socket and binds its own, so the earlier program
 * silently hears no more arrivals and removals; when both bind at the same
 * moment, one bind fails with EADDRINUSE and that program's libusb_init
 * fails. Here such a socket is bound to "event<fd>-<pid>" instead, which is
 * unique per process and still matches umockdev's pattern. umockdev removes
 * the socket of a process that has gone the next time a send to it is
 * refused.
 *
 * Everything else goes to the next bind() in the chain (umockdev's).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);

/* libc's own bind(): umockdev's would rename the socket again. */
static bind_fn LibcBind(void)
{
    static bind_fn fn;
    if (!fn) {
        void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (libc)
            fn = (bind_fn)dlsym(libc, "bind");
    }
    return fn;
}

static bind_fn NextBind(void)
{
    static bind_fn fn;
    if (!fn)
        fn = (bind_fn)dlsym(RTLD_NEXT, "bind");
    return fn;
}

/* A uevent socket umockdev made: the caller binds a netlink address to what
 * is in fact a Unix socket. */
static int IsStandInUeventSocket(int fd, const struct sockaddr* addr, socklen_t len)
{
    if (addr == NULL || len < sizeof(sa_family_t) || addr->sa_family != AF_NETLINK)
        return 0;
    int domain = 0;
    socklen_t size = sizeof domain;
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len)
{
    const char* dir = getenv("UMOCKDEV_DIR");
    if (dir != NULL && IsStandInUeventSocket(fd, addr, len)) {
        bind_fn libcBind = LibcBind();
        if (libcBind == NULL) {
            errno = ENOSYS;
            return -1;
        }
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        const int n = snprintf(sa.sun_path, sizeof sa.sun_path, "%s/event%d-%ld", dir, fd, (long)getpid());
        if (n < 0 || (size_t)n >= sizeof sa.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        /* A process that reused this pid and descriptor number has gone. */
        unlink(sa.sun_path);
        return libcBind(fd, (const struct sockaddr*)&sa, sizeof sa);
    }
    bind_fn next = NextBind();
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, addr, len);
}
