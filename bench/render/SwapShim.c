/* Preloaded into a timed program (LD_PRELOAD): on the VK_SWAP_EXIT_AT-th
 * buffer swap it lets the swap happen, writes the monotonic clock in
 * nanoseconds (a decimal line) to file descriptor VK_SWAP_FD and ends the
 * process at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void SDL_GL_SwapBuffers(void) {
    static void (*real)(void);
    static int count;
    if (!real)
        real = (void (*)(void))dlsym(RTLD_NEXT, "SDL_GL_SwapBuffers");
    real();
    const char* at = getenv("VK_SWAP_EXIT_AT");
    const char* fd = getenv("VK_SWAP_FD");
    if (at && fd && ++count == atoi(at)) {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        char line[64];
        const int n = snprintf(line, sizeof line, "%lld\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
        if (write(atoi(fd), line, (size_t)n) != n)
            _exit(3);
        _exit(0);
    }
}
