// Error reporting shared by every module of the game.
#pragma once

// Writes the printf-style message and a newline to standard error, flushing
// standard output and standard error around it so the order of output holds.
// The title ("Error", "File Error", ...) is accepted for the caller's
// documentation and not printed. Never ends the process: a caller that treats
// the error as fatal calls exit(1) itself. Any thread.
void reportError(const char* title, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
