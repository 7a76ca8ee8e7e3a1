// Loaded into PostgreSQL with LD_PRELOAD by run-db-bench when FLUSH_MS is
// set: every fsync and fdatasync first waits that many milliseconds, as a
// disk without a write cache that survives power loss takes to make a commit
// durable. The machines the benchmarks run on often flush in a fraction of a
// millisecond, which hides what one flush per commit costs on a real server.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

long flushNanoseconds() {
    static const long nanoseconds = [] {
        const char* text = std::getenv("VK_FLUSH_MS");
        double ms = text ? std::atof(text) : 0;
        return ms > 0 ? static_cast<long>(ms * 1e6) : 0L;
    }();
    return nanoseconds;
}

void waitForTheDisk() {
    long ns = flushNanoseconds();
    if (ns <= 0)
        return;
    timespec wait{ns / 1000000000L, ns % 1000000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    waitForTheDisk();
    return next(fd);
}

extern "C" int fdatasync(int fd) {
    static auto next = real<int (*)(int)>("fdatasync");
    waitForTheDisk();
    return next(fd);
}
