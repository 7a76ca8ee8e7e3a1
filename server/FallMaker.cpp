/*
 * Makes fall data for web requests by handing each run to a child process, the same program
 * started with --fall-maker. runFallMakerProcess is that child's loop: it loads the figure,
 * reports its print, then reads one push per line from stdin and writes a framed, gzip-compressed
 * recording or an error to stdout. In the service, FallMaker::request answers from the cache,
 * joins an equal job, or queues a new one after the queue bound and per-client rate check. One
 * worker thread takes codes from the queue, runs them through the child, stores successes in a
 * byte-bounded least-recently-used cache and calls the waiting callbacks. The Impl mutex guards
 * queue, jobs, cache and rate records; the child's pid and pipes belong to the worker thread.
 */
#include "FallMaker.h"

#include "FallData.h"
#include "FallVerifier.h"
#include "Metrics.h"
#include "base/Bytes.h"
#include "fall/FallSim.h"
#include "model/Model.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// The process environment, passed to posix_spawn so the child inherits the service's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The process's messages: a kind byte, a u32 length, the bytes.
constexpr char kReady = 'R';  // 4 bytes: the figure's print
constexpr char kData = 'D';   // gzip-compressed fall data
constexpr char kError = 'E';  // a message
// Fall data of the longest fall is a few hundred kB; anything far beyond is
// a broken process.
constexpr uint32_t kMaxMessage = 64u << 20;
// A process that cannot start is tried again after this long.
constexpr auto kRetryAfter = std::chrono::seconds(2);

// Retries on EINTR and continues after short writes; any error or zero-byte write returns false.
bool writeAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Frames a message as the kind byte, a u32 length written with writeLe32, then the bytes;
// readMessage reads the same layout on the service side.
bool sendMessage(int fd, char kind, const std::string& bytes) {
    uint8_t header[5];
    header[0] = static_cast<uint8_t>(kind);
    writeLe32(header + 1, static_cast<uint32_t>(bytes.size()));
    return writeAll(fd, header, sizeof header) && writeAll(fd, bytes.data(), bytes.size());
}

}  // namespace

int runFallMakerProcess(const std::string& archive) {
    // Below the service's own threads, whatever floods it with codes.
    setpriority(PRIO_PROCESS, 0, 10);
    // The kernel sends SIGKILL to this process when its parent exits, so a child does not outlive
    // the service.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string hash, error;
    std::unique_ptr<Model> model = readFigure(archive, hash, error);
    if (!model) {
        sendMessage(1, kError, error);
        return 1;
    }
    const uint32_t figure = figurePrint(*model);
    // release() gives up the unique_ptr's hold so the raw model can be handed to setupSimulation.
    setupSimulation(model.release());
    uint8_t print[4];
    writeLe32(print, figure);
    // The print lets the parent check that both processes read the same figure.
    if (!sendMessage(1, kReady, std::string(reinterpret_cast<char*>(print), 4)))
        return 1;
    char line[128];
    FILE* in = stdin;
    while (std::fgets(line, sizeof line, in)) {
        Push code;
        unsigned long long heading = 0, pitch = 0, power = 0;
        // Each double arrives as the hex of its 64-bit pattern, so it crosses the pipe without
        // rounding; a line with fewer fields or a part outside the table is answered with an error
        // and the loop goes on.
        if (std::sscanf(line, "%d %llx %llx %llx", &code.part, &heading, &pitch, &power) != 4 || code.part < 0 ||
            code.part >= kBodyPartCount) {
            if (!sendMessage(1, kError, "bad request"))
                return 1;
            continue;
        }
        code.heading = bitsDouble(heading);
        code.pitch = bitsDouble(pitch);
        code.power = bitsDouble(power);
        std::string data = gzipBytes(recordFallData(code, figure));
        // An empty compressed result is reported as an error message instead of empty data.
        if (!sendMessage(1, data.empty() ? kError : kData, data.empty() ? "cannot compress" : data))
            return 1;
    }
    teardownSimulation();
    return 0;
}

struct FallMaker::Impl {
    // One code's run: the push and every callback waiting for it, moved out together when the run
    // ends.
    struct Job {
        Push code;
        std::vector<Done> waiting;
    };
    // use points at the code's node in recentUse, so a hit can move it to the front without
    // searching the list.
    struct Cached {
        std::shared_ptr<const std::string> data;
        std::string etag;
        std::list<std::string>::iterator use;
    };

    Impl(const FallMakerOptions& newOptions, uint32_t newFigure) : options(newOptions), figure(newFigure) {}

    void work();
    bool startProcess(std::string& error);
    void stopProcess();
    // One message from the process within the deadline; false when it
    // broke, ran out of time or the maker is stopping.
    bool readMessage(char& kind, std::string& bytes, Clock::time_point deadline);
    bool readExactly(void* data, size_t size, Clock::time_point deadline);
    FallAnswer run(const Push& code);
    void store(const std::string& code, const FallAnswer& answer);
    bool allow(const std::string& client);

    FallMakerOptions options;
    uint32_t figure;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::unordered_map<std::string, Job> jobs;  // queued or under way
    std::deque<std::string> queue;              // codes not yet started
    std::unordered_map<std::string, Cached> cache;
    std::list<std::string> recentUse;  // most recent first
    size_t cacheBytes = 0;
    // Start times of each client's runs in the last minute, oldest first.
    std::unordered_map<std::string, std::deque<Clock::time_point>> recentRuns;
    // Atomic because runs() reads it without taking the mutex.
    std::atomic<unsigned> runCount{0};

    // The process; the maker's thread alone touches these.
    pid_t child = -1;
    int toChild = -1, fromChild = -1;
    Clock::time_point nextStart;
    std::thread worker;
};

// Sliding one-minute window per client, called with the mutex held. Past 10000 tracked clients,
// those idle over a minute are dropped first so the map stays bounded. With runsPerMinute 30, a
// 31st run within sixty seconds of the first is refused, and a refusal records no time.
bool FallMaker::Impl::allow(const std::string& client) {
    const auto now = Clock::now();
    if (recentRuns.size() > 10000) {
        for (auto it = recentRuns.begin(); it != recentRuns.end();) {
            if (it->second.empty() || now - it->second.back() > std::chrono::minutes(1))
                it = recentRuns.erase(it);
            else
                ++it;
        }
    }
    auto& times = recentRuns[client];
    while (!times.empty() && now - times.front() >= std::chrono::minutes(1))
        times.pop_front();
    if (times.size() >= options.runsPerMinute)
        return false;
    times.push_back(now);
    return true;
}

// Both pipes are close-on-exec; dup2 onto 0 and 1 clears that flag on the copies, so the child
// keeps only its standard input and output from them.
bool FallMaker::Impl::startProcess(std::string& error) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return error = std::strerror(errno), false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return error = std::strerror(errno), false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> arguments{options.program, "--fall-maker", "--data", options.archive};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    int spawned = posix_spawn(&child, options.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends so a dead child shows as end-of-file on fromChild and a
    // closed toChild.
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    fromChild = out[0];
    // child is reset before stopProcess so it closes the pipes without killing or waiting on a
    // process that never started.
    if (spawned != 0) {
        child = -1;
        error = "cannot start " + options.program + ": " + std::strerror(spawned);
        stopProcess();
        return false;
    }
    char kind = 0;
    std::string bytes;
    // Up to 30 seconds for the ready message; an error message from the child becomes the reason
    // given.
    if (!readMessage(kind, bytes, Clock::now() + std::chrono::seconds(30)) || kind != kReady || bytes.size() != 4) {
        error = kind == kError ? bytes : "the fall process did not start";
        stopProcess();
        return false;
    }
    // The child's print must equal the maker's figure, otherwise its falls would belong to another
    // figure.
    if (readLe32(reinterpret_cast<const uint8_t*>(bytes.data())) != figure) {
        error = "the fall process read another figure (the data archive changed?)";
        stopProcess();
        return false;
    }
    return true;
}

// Each part is handled only if present, so this serves after a partial start as well; waitpid
// reaps the killed child so it leaves no zombie.
void FallMaker::Impl::stopProcess() {
    if (toChild >= 0)
        close(toChild);
    if (fromChild >= 0)
        close(fromChild);
    toChild = fromChild = -1;
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    child = -1;
}

// Polls in slices of at most 100 ms and checks stopping under the mutex between them, so a stop
// ends the wait within about one slice. End of file, a read error or passing the deadline returns
// false.
bool FallMaker::Impl::readExactly(void* data, size_t size, Clock::time_point deadline) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopping)
                return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // Short slices, so a stop is seen soon.
        pollfd ready{fromChild, POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled <= 0)
            continue;
        ssize_t n = read(fromChild, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FallMaker::Impl::readMessage(char& kind, std::string& bytes, Clock::time_point deadline) {
    uint8_t header[5];
    if (!readExactly(header, sizeof header, deadline))
        return false;
    kind = static_cast<char>(header[0]);
    uint32_t size = readLe32(header + 1);
    // A length above kMaxMessage is taken as a broken child rather than allocated.
    if (size > kMaxMessage)
        return false;
    bytes.assign(size, '\0');
    return size == 0 || readExactly(&bytes[0], size, deadline);
}

// Answers 500 unless the child returns a data message. With no child it starts one, but not before
// nextStart, so a failing start is tried at most once every two seconds.
FallAnswer FallMaker::Impl::run(const Push& code) {
    FallAnswer answer;
    answer.status = 500;
    answer.message = "The fall could not be run; please try again later.";
    if (child < 0) {
        if (Clock::now() < nextStart)
            return answer;
        std::string error;
        if (!startProcess(error)) {
            nextStart = Clock::now() + kRetryAfter;
            std::fprintf(stderr, "vortenhalsko-scored: cannot run falls for the web pages: %s\n", error.c_str());
            return answer;
        }
    }
    const std::string line = std::to_string(code.part) + " " + hex64(doubleBits(code.heading)) + " " +
                             hex64(doubleBits(code.pitch)) + " " + hex64(doubleBits(code.power)) + "\n";
    char kind = 0;
    std::string bytes;
    // A failed write, a timeout or any kind other than kData, kError included, ends the child.
    if (!writeAll(toChild, line.data(), line.size()) ||
        !readMessage(kind, bytes, Clock::now() + std::chrono::seconds(options.runSeconds)) || kind != kData) {
        // Whatever it was doing, it starts afresh for the next run.
        stopProcess();
        return answer;
    }
    ++runCount;
    answer.status = 200;
    answer.message.clear();
    // The tag joins the format version and the FNV-1a hash of the compressed bytes, so equal data
    // gives equal tags and a format change alters every tag.
    answer.etag = "\"f" + std::to_string(kFallDataVersion) + "-" + hex64(fnv1a(bytes.data(), bytes.size())) + "\"";
    answer.data = std::make_shared<const std::string>(std::move(bytes));
    return answer;
}

// Called with the mutex held. An answer larger than the whole budget, or a code already cached, is
// not stored. Otherwise the least recently used entries go until the total fits: with a 100-byte
// budget holding 60 (oldest) and 30, adding 50 makes 140, and dropping the 60 leaves 80.
void FallMaker::Impl::store(const std::string& code, const FallAnswer& answer) {
    if (answer.data->size() > options.cacheBytes || cache.count(code))
        return;
    recentUse.push_front(code);
    cache[code] = Cached{answer.data, answer.etag, recentUse.begin()};
    cacheBytes += answer.data->size();
    while (cacheBytes > options.cacheBytes && !recentUse.empty()) {
        auto oldest = cache.find(recentUse.back());
        cacheBytes -= oldest->second.data->size();
        cache.erase(oldest);
        recentUse.pop_back();
    }
}

// The worker loop: takes the oldest queued code, runs it with the mutex released so requests are
// still served, then stores the result and collects the callbacks under the mutex.
void FallMaker::Impl::work() {
    for (;;) {
        std::string code;
        Push push;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping)
                break;
            code = queue.front();
            queue.pop_front();
            push = jobs[code].code;
        }
        FallAnswer answer = run(push);
        std::vector<Done> waiting;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (answer.status == 200)
                store(code, answer);
            serviceMetrics::webFalls().inc({answer.status == 200 ? "run" : "failed"});
            serviceMetrics::webFallCacheBytes().set(static_cast<double>(cacheBytes));
            // Callbacks are moved out and the job erased under the mutex, then run without it, so
            // a callback that calls back into the maker does not block on the mutex.
            waiting = std::move(jobs[code].waiting);
            jobs.erase(code);
        }
        for (Done& done : waiting)
            done(answer);
    }
    // Leaving the loop ends the child along with the worker.
    stopProcess();
}

FallMaker::FallMaker(const FallMakerOptions& options, uint32_t figure) : mImpl(new Impl(options, figure)) {
    // The worker thread starts with the maker and lives until the destructor joins it.
    mImpl->worker = std::thread(&Impl::work, mImpl.get());
}

// Setting stopping wakes the worker and makes readExactly give up within a slice, so a run under
// way is answered 500 by the worker. After the join, the jobs still listed are those never
// started, and each of their callbacks gets 503.
FallMaker::~FallMaker() {
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        mImpl->stopping = true;
    }
    mImpl->changed.notify_all();
    mImpl->worker.join();
    FallAnswer busy;
    busy.status = 503;
    busy.message = "The service is stopping.";
    for (auto& job : mImpl->jobs)
        for (Done& done : job.second.waiting)
            done(busy);
}

bool FallMaker::cached(const std::string& code, FallAnswer& answer) {
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    auto found = mImpl->cache.find(code);
    if (found == mImpl->cache.end())
        return false;
    // splice moves the node to the front without reallocating, so the iterator held in Cached
    // stays valid.
    mImpl->recentUse.splice(mImpl->recentUse.begin(), mImpl->recentUse, found->second.use);
    serviceMetrics::webFalls().inc({"cached"});
    answer.status = 200;
    answer.data = found->second.data;
    answer.etag = found->second.etag;
    answer.message.clear();
    return true;
}

// Checks run under the mutex in this order: cache hit, stopping, an equal job under way, full
// queue, client rate. Joining costs neither queue room nor rate budget, and a request refused for
// a full queue records no run for the client. A hit keeps answer's default status 200; done for
// refusals and hits is called after the mutex is released.
void FallMaker::request(const Push& push, const std::string& client, Done done) {
    const std::string code = makeFallCode(push, mImpl->figure);
    FallAnswer answer;
    {
        std::unique_lock<std::mutex> lock(mImpl->mutex);
        auto found = mImpl->cache.find(code);
        if (found != mImpl->cache.end()) {
            answer.data = found->second.data;
            answer.etag = found->second.etag;
            serviceMetrics::webFalls().inc({"cached"});
        } else if (mImpl->stopping) {
            answer.status = 503;
            answer.message = "The service is stopping.";
        } else if (mImpl->jobs.count(code)) {
            mImpl->jobs[code].waiting.push_back(std::move(done));  // the same fall is on its way
            serviceMetrics::webFalls().inc({"joined"});
            return;
        } else if (mImpl->queue.size() >= mImpl->options.queue) {
            answer.status = 503;
            answer.message = "The service is busy running other falls; please try again in a moment.";
            serviceMetrics::webFalls().inc({"busy"});
        } else if (!mImpl->allow(client)) {
            answer.status = 429;
            answer.message = "Too many new falls asked for from your address; please wait a minute.";
            serviceMetrics::rateLimited().inc({"fall"});
        } else {
            Impl::Job& job = mImpl->jobs[code];
            job.code = push;
            job.waiting.push_back(std::move(done));
            mImpl->queue.push_back(code);
            // Unlocking before the notify lets the woken worker take the mutex without waiting on
            // this thread.
            lock.unlock();
            mImpl->changed.notify_all();
            return;
        }
    }
    done(answer);
}

size_t FallMaker::cacheSize() const {
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    return mImpl->cacheBytes;
}

unsigned FallMaker::runs() const {
    // Read from the atomic, so no lock is taken.
    return mImpl->runCount;
}
