// Reads entries of the built content archive, "vortenhalsko.dat" in the
// tests' working directory.
#pragma once

#include <string>
#include <vector>

#include "archive/Archive.h"

namespace contenttest {

// The archive, opened once for the whole test program; null when missing.
CFLArchive* contentArchive();

// The named entry's bytes; empty when the archive or the entry is missing.
std::vector<unsigned char> readEntry(const std::string& name);

// The names the game reads, by kind.
extern const std::vector<std::string> kImageNames;   // the 17 of the image table, in its order
extern const std::vector<std::string> kFontNames;    // regular, medium, bold, small, numbers
extern const std::vector<std::string> kSampleNames;  // the 48 of the sample table, in its order
extern const char* const kMusicName;

}  // namespace contenttest
