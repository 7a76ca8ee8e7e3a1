#include "WorkerPool.h"

#include "Log.h"
#include "Metrics.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A worker that ran this long was sound; its next failure restarts it at once.
constexpr auto kHealthyRun = std::chrono::seconds(10);
constexpr auto kLongestBackoff = std::chrono::seconds(30);
// Where a worker finds its metrics channel.
constexpr int kFiguresFd = 3;

struct Slot {
    pid_t pid = 0;
    int figures = -1;     // the read end of the worker's metrics channel
    std::string pending;  // bytes of a snapshot not yet whole
    Clock::time_point startedAt;
    Clock::time_point restartAt;
    std::chrono::milliseconds backoff{500};
};

std::string describe(int status) {
    if (WIFSIGNALED(status))
        return std::string("was killed by ") + strsignal(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

struct WorkerPool::Impl {
    std::vector<std::string> arguments;
    std::function<void(pid_t)> released;
    std::vector<Slot> slots;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::thread supervisor;

    pid_t spawn(Slot& slot) {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        // The worker sends its figures (Metrics.h) down a pipe that it finds
        // as descriptor 3.
        int channel[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipe2(channel, O_CLOEXEC) == 0)
            posix_spawn_file_actions_adddup2(&actions, channel[1], kFiguresFd);
        // The service's own thread blocks the stop signals; a worker waits
        // for them the same way, so the mask it inherits is the right one.
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        if (channel[1] >= 0)
            close(channel[1]);
        if (pid == 0 && channel[0] >= 0) {
            close(channel[0]);
            channel[0] = -1;
        }
        if (channel[0] >= 0)
            fcntl(channel[0], F_SETFL, O_NONBLOCK);
        slot.figures = channel[0];
        slot.pending.clear();
        return pid;
    }

    // Takes the latest whole snapshot the worker has sent.
    void readFigures(Slot& slot, size_t index) {
        if (slot.figures < 0)
            return;
        char buffer[65536];
        ssize_t got;
        while ((got = read(slot.figures, buffer, sizeof buffer)) > 0)
            slot.pending.append(buffer, static_cast<size_t>(got));
        size_t end = slot.pending.rfind('\0');
        if (end != std::string::npos) {
            size_t start = slot.pending.rfind('\0', end == 0 ? 0 : end - 1);
            start = start == std::string::npos || start == end ? 0 : start + 1;
            metrics().absorb(sourceName(index), slot.pending.substr(start, end - start));
            slot.pending.erase(0, end + 1);
        }
        if (slot.pending.size() > (4u << 20))
            slot.pending.clear();  // no snapshot is that long
    }

    static std::string sourceName(size_t index) { return "worker " + std::to_string(index + 1); }

    void supervise() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            auto now = Clock::now();
            for (size_t i = 0; i < slots.size(); ++i) {
                Slot& slot = slots[i];
                if (slot.pid > 0) {
                    readFigures(slot, i);
                    int status = 0;
                    if (waitpid(slot.pid, &status, WNOHANG) != slot.pid)
                        continue;
                    // What it counted stays in the sums; its gauges go.
                    readFigures(slot, i);
                    metrics().retire(sourceName(i));
                    close(slot.figures);
                    slot.figures = -1;
                    logFormat(LogLevel::Warning, "verifier worker %zu (process %d) %s; restarting it", i + 1,
                              static_cast<int>(slot.pid), describe(status).c_str());
                    pid_t gone = slot.pid;
                    slot.pid = 0;
                    if (now - slot.startedAt >= kHealthyRun)
                        slot.backoff = std::chrono::milliseconds(500);
                    slot.restartAt = now + slot.backoff;
                    slot.backoff = std::min<std::chrono::milliseconds>(slot.backoff * 2, kLongestBackoff);
                    lock.unlock();
                    released(gone);
                    lock.lock();
                } else if (now >= slot.restartAt) {
                    slot.pid = spawn(slot);
                    slot.startedAt = now;
                    if (slot.pid == 0) {
                        slot.restartAt = now + slot.backoff;
                        logFormat(LogLevel::Error, "cannot start verifier worker %zu: %s", i + 1, std::strerror(errno));
                    }
                }
            }
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
};

WorkerPool::WorkerPool(std::vector<std::string> arguments, unsigned count, std::function<void(pid_t)> released)
    : mImpl(new Impl) {
    mImpl->arguments = std::move(arguments);
    // Later options win: whatever the service was asked to be, a worker
    // verifies, on its own thread, and ends with the service.
    for (const char* extra : {"--role", "verify", "--verify-workers", "0", "--metrics-fd", "3", "--worker-of"})
        mImpl->arguments.push_back(extra);
    mImpl->arguments.push_back(std::to_string(getpid()));
    mImpl->released = std::move(released);
    mImpl->slots.resize(count);
    mImpl->supervisor = std::thread([this] { mImpl->supervise(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        mImpl->stopping = true;
    }
    mImpl->changed.notify_all();
    mImpl->supervisor.join();
    for (Slot& slot : mImpl->slots)
        if (slot.pid > 0)
            kill(slot.pid, SIGTERM);
    // A worker finishes the fall under way first; a stuck one is not waited
    // for long.
    auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    for (Slot& slot : mImpl->slots) {
        if (slot.pid <= 0)
            continue;
        int status = 0;
        while (waitpid(slot.pid, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                kill(slot.pid, SIGKILL);
                waitpid(slot.pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mImpl->released(slot.pid);
        slot.pid = 0;
    }
    for (size_t i = 0; i < mImpl->slots.size(); ++i) {
        Slot& slot = mImpl->slots[i];
        if (slot.figures < 0)
            continue;
        mImpl->readFigures(slot, i);
        metrics().retire(Impl::sourceName(i));
        close(slot.figures);
        slot.figures = -1;
    }
}

std::vector<pid_t> WorkerPool::workers() const {
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    std::vector<pid_t> pids;
    for (const Slot& slot : mImpl->slots)
        pids.push_back(slot.pid);
    return pids;
}
