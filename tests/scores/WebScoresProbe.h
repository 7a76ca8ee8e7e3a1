// Reading a WebScores client's state from a test thread, under its lock, as
// the score panel does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scores/WebScores.h"

using Entries = std::vector<std::pair<uint32_t, std::string>>;

// Waits until the client's request has finished; false after timeoutMs.
inline bool waitReady(WebScores& scores, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!scores.isReady()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string statusOf(WebScores& scores) {
    scores.lock();
    std::string status = scores.mStatus ? scores.mStatus : "(none)";
    scores.unlock();
    return status;
}

// True when the status line reports a failure (drawn in red) rather than news.
inline bool statusIsFailure(WebScores& scores) {
    scores.lock();
    const bool failure = scores.mStatusIsFailure;
    scores.unlock();
    return failure;
}

// Score and name of every entry, text lines included.
inline Entries entriesOf(WebScores& scores) {
    Entries entries;
    scores.lock();
    for (const Score& entry : scores.mScores)
        entries.emplace_back(entry.score, entry.name);
    scores.unlock();
    return entries;
}
