/*
 * Reads the figure from the data archive and runs one worker thread that holds the process's
 * physics. The worker claims the process-wide flag, builds the round and hashes a reference fall
 * into the fingerprint, then takes jobs from the bounded queue, asking the backlog callback when
 * the queue is empty. Callers touch the queue, order and state only under mMutex and are woken
 * through mChanged. The worker runs each fall outside the lock and reports it through the done
 * callback; the destructor sets mStopping and joins the worker, which frees the round, the figure
 * and the flag.
 */
#include "FallVerifier.h"

#include "Metrics.h"

#include "archive/Archive.h"
#include "base/Bytes.h"
#include "fall/FallSim.h"
#include "model/ModelFile.h"

#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

// Debian's ODE is built without per-thread data, so the worlds of one process
// must all run on one thread: one verifier a process.
std::atomic<bool> physicsTaken{false};

// The reference push of the fingerprint: a fall that collides with most of
// the staircase, so that any change to the figure or the step shows.
const Push kReferencePush = [] {
    Push push;
    push.part = 4;
    push.heading = 0.3;
    push.pitch = 0.2;
    push.power = 0.1;
    return push;
}();

// A running FNV-1a hash with its hexadecimal form.
struct Fnv64 {
    uint64_t value = kFnv1aStart;
    void add(const void* data, size_t size) { value = fnv1a(data, size, value); }
    template <typename T>
    void addValue(const T& v) {
        // Hashes the object's raw bytes, so a double contributes its exact bit pattern in this
        // machine's byte order.
        add(&v, sizeof v);
    }
    std::string hex() const { return hex64(value); }
};

bool hashFile(const std::string& path, Fnv64& hash) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    char block[65536];
    // The last read fails on a partial block but still reports its size: a 70000-byte file is
    // hashed as 65536 bytes, then 4464.
    while (in.read(block, sizeof block) || in.gcount() > 0)
        hash.add(block, static_cast<size_t>(in.gcount()));
    // Reaching the end sets failbit, so only badbit marks a real read error.
    return !in.bad();
}

}  // namespace

std::unique_ptr<Model> readFigure(const std::string& archivePath, std::string& archiveHash, std::string& error) {
    Fnv64 hash;
    if (archivePath.empty()) {
        error = "no data archive given";
        return nullptr;
    }
    if (!hashFile(archivePath, hash)) {
        error = "cannot read the data archive " + archivePath + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(archivePath.c_str()));
    if (!archive) {
        error = archivePath + " is not a data archive";
        return nullptr;
    }
    int32_t size = 0;
    std::unique_ptr<unsigned char[]> text(readEntryOrFile(archive.get(), "data/veve.jm", size));
    if (!text) {
        error = "the data archive " + archivePath + " holds no figure (data/veve.jm)";
        return nullptr;
    }
    std::string problem;
    std::unique_ptr<Model> model(parseModel(reinterpret_cast<const char*>(text.get()), size, problem));
    // modelProblem runs only on a parsed model; otherwise problem keeps the parser's reason.
    if (model)
        problem = modelProblem(*model);
    if (!problem.empty()) {
        error = "the figure in " + archivePath + " cannot be used: " + problem;
        return nullptr;
    }
    // archiveHash is written only on success.
    archiveHash = hash.hex();
    return model;
}

FallVerifier::FallVerifier(const std::string& archivePath, size_t capacity, Done done, Backlog backlog)
    : mCapacity(capacity), mDone(std::move(done)), mBacklog(std::move(backlog)) {
    mWorker = std::thread(&FallVerifier::work, this, archivePath);
}

FallVerifier::~FallVerifier() {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Setting the flag under the lock keeps the worker's wait from missing it.
        mStopping = true;
    }
    mChanged.notify_all();
    // The join waits for the fall under way; the worker leaves the loop as soon as it sees
    // mStopping, so queued jobs are never run.
    mWorker.join();
}

bool FallVerifier::waitUntilReady(std::string& error) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return mState != State::Starting; });
    error = mError;
    return mState == State::Ready;
}

bool FallVerifier::tryEnqueue(const VerifyJob& job) {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Capacity counts the job under way: with capacity 4, three queued plus one busy is full.
        // Backlog jobs never set mBusy, so they take no room.
        if (mState != State::Ready || mStopping || mQueue.size() + (mBusy ? 1 : 0) >= mCapacity)
            return false;
        mQueue.push_back(job);
    }
    mChanged.notify_all();
    return true;
}

bool FallVerifier::hasRoom() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mState == State::Ready && !mStopping && mQueue.size() + (mBusy ? 1 : 0) < mCapacity;
}

size_t FallVerifier::outstanding() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mQueue.size() + (mBusy ? 1 : 0);
}

void FallVerifier::setOrder(const std::vector<int>& order) {
    std::lock_guard<std::mutex> guard(mMutex);
    mOrder = order;
}

bool FallVerifier::setUp(const std::string& archivePath, std::string& error) {
    bool expected = false;
    // Only the first instance claims the flag; mOwnsPhysics lets work() release it only for the
    // instance that claimed it, even when set-up later fails.
    if (!physicsTaken.compare_exchange_strong(expected, true)) {
        error = "another fall verifier is running in this process";
        return false;
    }
    mOwnsPhysics = true;

    std::string archiveHash;
    std::unique_ptr<Model> model = readFigure(archivePath, archiveHash, error);
    if (!model)
        return false;
    // From here on every ODE call, the set-up included, is on this thread.
    mFigure = std::move(model);
    mRound = std::make_unique<FallRound>(*mFigure);
    // The reference fall runs on the worker thread; score, steps, clock and each damage value are
    // hashed in that order.
    FallResult reference = simulateFall(*mRound, kReferencePush);
    Fnv64 physicsHash;
    physicsHash.addValue(reference.score);
    physicsHash.addValue(reference.steps);
    physicsHash.addValue(reference.roundClock);
    for (double damage : reference.damage)
        physicsHash.addValue(damage);
    mFingerprint = archiveHash + "-" + physicsHash.hex();
    return true;
}

void FallVerifier::work(std::string archivePath) {
    std::string error;
    bool ready = setUp(archivePath, error);
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mState = ready ? State::Ready : State::Failed;
        mError = error;
    }
    mChanged.notify_all();

    // Starts true so the backlog is asked at once; once it answers false it stays false and is not
    // asked again.
    bool backlogLeft = ready && mBacklog != nullptr;
    while (ready) {
        VerifyJob job;
        bool fromQueue = false;
        std::vector<int> order;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            order = mOrder;
            mChanged.wait(lock, [&] { return mStopping || !mQueue.empty() || backlogLeft; });
            if (mStopping)
                break;
            if (!mQueue.empty()) {
                job = mQueue.front();
                mQueue.pop_front();
                // mBusy keeps this job counted by outstanding() and hasRoom() while the lock is
                // released.
                mBusy = true;
                fromQueue = true;
            }
        }
        if (!fromQueue) {
            // New submissions go first; older ones fill the idle time.
            backlogLeft = mBacklog(job);
            if (!backlogLeft)
                continue;
        }
        const auto started = std::chrono::steady_clock::now();
        // Runs without the lock, so tryEnqueue and the other callers never wait for a fall.
        int part = verifyFall(*mRound, job.push, job.score, order);
        serviceMetrics::verificationSeconds().observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // Called without the lock and before mBusy is cleared.
        mDone(job, part, mFingerprint);
        if (fromQueue) {
            std::lock_guard<std::mutex> guard(mMutex);
            mBusy = false;
        }
    }

    // The round is released before the figure it was built from.
    mRound.reset();
    mFigure.reset();
    if (mOwnsPhysics)
        physicsTaken = false;
}
