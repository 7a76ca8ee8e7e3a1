/*
 * Writes each printf-style message and a newline to standard error, flushing both streams first
 * and standard error after; the fatal forms then exit with status 1.
 */
#include "report/Report.h"

#include <cstdio>
#include <cstdlib>

void reportErrorV(const char* /*title*/, const char* format, va_list args) {
    fflush(stderr);
    fflush(stdout);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
}

void reportError(const char* title, const char* format, ...) {
    va_list args;
    va_start(args, format);
    reportErrorV(title, format, args);
    va_end(args);
}

void fatalErrorV(const char* title, const char* format, va_list args) {
    reportErrorV(title, format, args);
    exit(1);
}

void fatalError(const char* title, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // fatalErrorV exits, so control never returns here for va_end.
    fatalErrorV(title, format, args);
}
