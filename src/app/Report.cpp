/*
 * Prints the formatted message as one stderr line, flushing stdout first so earlier output
 * precedes it.
 */
#include "app/Report.h"

#include <cstdarg>
#include <cstdio>

void reportError(const char* /*title*/, const char* format, ...)
{
    fflush(stderr);
    fflush(stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}
