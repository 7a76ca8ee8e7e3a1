// Error reporting shared by every module of the game, and its one fatal-error
// path.
#pragma once

#include <cstdarg>

// Writes the printf-style message and a newline to standard error, flushing
// standard output and standard error around it so the order of output holds.
// The title ("Error", "File Error", ...) is accepted for the caller's
// documentation and not printed. Never ends the process. Any thread.
void reportError(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));
void reportErrorV(const char* title, const char* format, va_list args);

// A fatal content or set-up error: reports the message as reportError does,
// then ends the process with status 1. Any thread.
[[noreturn]] void fatalError(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fatalErrorV(const char* title, const char* format, va_list args);
