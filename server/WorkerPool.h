// Verifier worker processes: this very program started again with
// "--role verify", one fall at a time each, so that falls are checked on every
// core. A worker that stops or crashes is started again, its claims released
// at once rather than when their leases run out; one that keeps failing at
// start-up is retried less and less often.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class WorkerPool {
public:
    // arguments: the program's own (argv[0] first); the pool adds what makes
    // a worker. released is called with a worker's process id once it has
    // gone, from the pool's thread.
    WorkerPool(std::vector<std::string> arguments, unsigned count, std::function<void(pid_t)> released);
    // Stops every worker (SIGTERM, then SIGKILL after a grace) and reaps it.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The worker processes' ids now (0 for one being restarted).
    std::vector<pid_t> workers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
