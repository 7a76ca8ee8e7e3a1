// Re-runs submitted falls with the game's own physics to see whether the
// score they claim is real. The figure comes from the game's data archive.
//
// The physics state is process-wide and single-threaded, so all of it (set-up
// included) lives on one worker thread owned by this object, and only one
// FallVerifier may exist in a process at a time. Jobs wait in a bounded
// queue; nothing a caller does waits for a fall.
#pragma once

#include "fall/Push.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FallRound;
class Model;

// Reads the figure ("data/veve.jm") from the data archive at archivePath,
// checked as the game checks it, and the hash of the archive's bytes that
// begins every verdict's fingerprint ("archive-physics", see fingerprint()).
// Needs no physics, so any thread may call it. Null with the reason in error.
std::unique_ptr<Model> readFigure(const std::string& archivePath, std::string& archiveHash, std::string& error);

// One submitted fall to check.
struct VerifyJob {
    int64_t id = 0;  // the caller's key for the entry
    Push push;       // the aim as submitted; the verifier finds the part
    uint32_t score = 0;
};

class FallVerifier {
public:
    // Called on the worker thread once a job is done: part is the index of
    // the first part whose fall scores exactly job.score, or -1;
    // fingerprint is that of the verdict (see fingerprint()). May come before
    // the constructor has returned, from older jobs the backlog hands over.
    using Done = std::function<void(const VerifyJob& job, int part, const std::string& fingerprint)>;
    // Called on the worker thread whenever the queue is empty: fills job and
    // returns true to have it checked as well (older entries left unchecked),
    // false when there is nothing more. Null for none.
    using Backlog = std::function<bool(VerifyJob& job)>;

    // Starts the worker, which opens archivePath, reads the figure from
    // "data/veve.jm" in it and builds the scene. capacity bounds the queue.
    FallVerifier(const std::string& archivePath, size_t capacity, Done done, Backlog backlog = nullptr);
    // Finishes the fall under way, drops the jobs still queued and releases
    // the scene.
    ~FallVerifier();
    FallVerifier(const FallVerifier&) = delete;
    FallVerifier& operator=(const FallVerifier&) = delete;

    // Waits until the worker has built the scene or failed to. True when falls
    // can be checked; else false with the reason in error.
    bool waitUntilReady(std::string& error);

    // What the verdicts depend on, after a successful waitUntilReady: a hash
    // of the archive's bytes and one of the simulator's result for a fixed
    // reference push, as "archive-physics" in hexadecimal. A service moved to
    // another figure or physics build gets another fingerprint.
    const std::string& fingerprint() const { return mFingerprint; }

    // Queues a job; false (and nothing queued) when the queue is full or the
    // verifier is not ready.
    bool tryEnqueue(const VerifyJob& job);
    // True when tryEnqueue would accept a job now. Callers that serialise
    // their own enqueues can test first and enqueue after other work.
    bool hasRoom() const;
    // Jobs queued, the one under way included.
    size_t outstanding() const;
    // The order parts are tried in from the next job on (see verifyOrder);
    // any thread.
    void setOrder(const std::vector<int>& order);

private:
    enum class State { Starting, Ready, Failed };

    void work(std::string archivePath);
    bool setUp(const std::string& archivePath, std::string& error);

    const size_t mCapacity;
    Done mDone;
    Backlog mBacklog;

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    State mState = State::Starting;
    std::string mError;
    std::string mFingerprint;  // written by the worker before Ready, then fixed
    std::deque<VerifyJob> mQueue;
    std::vector<int> mOrder;  // empty: verifyOrder()
    bool mBusy = false;
    bool mStopping = false;
    bool mOwnsPhysics = false;  // this instance claimed the process's physics
    // The worker's, while it runs: the figure and the round its trials run in.
    std::unique_ptr<Model> mFigure;
    std::unique_ptr<FallRound> mRound;
    std::thread mWorker;
};
