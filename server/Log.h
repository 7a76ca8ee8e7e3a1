// The score service's log: one line per event on standard error, each with
// a UTC time stamp and a level, so that a log kept in a file reads as well
// as the journal:
//
//   2026-12-13T08:58:01.123Z INFO vortenhalsko-scored: listening on 127.0.0.1:8257
//
// An error that comes again and again (the database away, say) is written
// once; its repeats are counted, and once it has stopped for a few seconds
// one line says how often it came. Any thread.
#pragma once

#include <string>

enum class LogLevel { Info, Warning, Error };

// "INFO", "WARNING" or "ERROR".
const char* logLevelName(LogLevel level);

// The current time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string logTimestamp();

// One line: time stamp, level, "vortenhalsko-scored: " and the message.
void logLine(LogLevel level, const std::string& message);

// logLine with a printf format.
void logFormat(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// As logLine, but a message identical to one written in the last few
// seconds is only counted; the count is written when the repeats stop.
void logRepeatable(LogLevel level, const std::string& message);

// Writes the counts of repeats that have stopped now (also done every
// second by a thread of the log's own); at exit, call it with all = true.
void flushRepeats(bool all = false);
