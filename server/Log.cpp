/*
 * Writes time-stamped, levelled lines to standard error under one mutex, kept in a shared state
 * that is never freed, so lines written through these functions don't interleave. logLine and
 * logFormat write at once. logRepeatable keeps a table keyed by the exact message text: it writes
 * the first message of a run and only counts the rest. Its first call starts a detached thread
 * that calls flushRepeats each second, which writes one summary line per run that has been quiet
 * for five seconds and removes that run from the table.
 */
#include "Log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A message repeated within this long counts as the same outage.
constexpr auto kQuietPeriod = std::chrono::seconds(5);

struct Repeats {
    Clock::time_point first, last;
    unsigned long count = 0;  // after the line that was written
    LogLevel level = LogLevel::Info;
};

struct LogState {
    std::mutex mutex;  // the table and standard error's lines
    std::map<std::string, Repeats> repeats;
    bool flusherStarted = false;
};

LogState& state() {
    // Never destroyed: threads may still log while the program ends.
    static LogState* log = new LogState;
    return *log;
}

// Callers must hold the state's mutex; logLine, logRepeatable and flushRepeats each take it before
// calling.
void writeLine(LogLevel level, const std::string& message) {
    std::fprintf(stderr, "%s %s vortenhalsko-scored: %s\n", logTimestamp().c_str(), logLevelName(level),
                 message.c_str());
}

}  // namespace

const char* logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Warning:
        return "WARNING";
    case LogLevel::Error:
        return "ERROR";
    }
    return "INFO";
}

std::string logTimestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Milliseconds within the current second: an epoch count ending in …123 ms gives ".123" after
    // the seconds.
    long millis =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm parts{};
    // UTC, to match the trailing "Z".
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03ldZ", text, millis);
    return full;
}

void logLine(LogLevel level, const std::string& message) {
    std::lock_guard<std::mutex> guard(state().mutex);
    writeLine(level, message);
}

void logFormat(LogLevel level, const char* format, ...) {
    // vsnprintf cuts longer results to 2047 characters plus the terminator.
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    logLine(level, text);
}

void logRepeatable(LogLevel level, const std::string& message) {
    LogState& log = state();
    std::lock_guard<std::mutex> guard(log.mutex);
    // Started lazily under the lock, so at most one flusher thread exists, and only once
    // repeatable messages are used.
    if (!log.flusherStarted) {
        log.flusherStarted = true;
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                flushRepeats();
            }
        }).detach();
    }
    const Clock::time_point now = Clock::now();
    auto found = log.repeats.find(message);
    // The window runs from the latest repeat, not the first, so a message that comes every second
    // stays counted for as long as it keeps coming. Example: written at 0 s with repeats at 1, 2
    // and 3 s gives count 3 and last 3 s; the first flush from 8 s on writes "(3 more times in 3
    // s)".
    if (found != log.repeats.end() && now - found->second.last < kQuietPeriod) {
        ++found->second.count;
        found->second.last = now;
        return;
    }
    Repeats fresh;
    fresh.first = fresh.last = now;
    fresh.level = level;
    log.repeats[message] = fresh;
    writeLine(level, message);
}

void flushRepeats(bool all) {
    LogState& log = state();
    std::lock_guard<std::mutex> guard(log.mutex);
    const Clock::time_point now = Clock::now();
    for (auto it = log.repeats.begin(); it != log.repeats.end();) {
        if (!all && now - it->second.last < kQuietPeriod) {
            ++it;
            continue;
        }
        // A run that never repeated is dropped without a line.
        if (it->second.count > 0) {
            long seconds = static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(it->second.last - it->second.first).count());
            writeLine(it->second.level, it->first + " (" + std::to_string(it->second.count) + " more times in " +
                                            std::to_string(seconds) + " s)");
        }
        it = log.repeats.erase(it);
    }
}
