// File handling of the local score file, for TopScores only: reading only a
// regular file, moving an unusable one aside, and replacing it so that a kill
// at any moment leaves either the old or the new list on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scorefile {

// The file a path stands for: symbolic links followed to their final target
// (which need not exist yet), so that a linked score file is written through
// to the file it points at. The path itself when it is no link.
std::string resolveLinks(const std::string& path);

enum class ReadResult {
    Read,        // bytes hold the whole file
    Missing,     // nothing at the path
    NotRegular,  // a folder, FIFO, device or socket: never read, never replaced
    Unusable,    // a file that cannot be read (permissions, I/O) or is far too large
};
// Reads the regular file at path without blocking on a FIFO or device.
// why: a short reason for NotRegular and Unusable.
ReadResult readRegularFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why);

// Renames path to path + ".broken", or ".broken.1", ".broken.2"... when that
// exists, never replacing anything. Returns the new name, or "" on failure.
std::string moveAside(const std::string& path);

// Writes bytes to path: into a new temporary file beside it (created
// exclusively, never through a link), flushed, then renamed over path. When
// no temporary file can be made there (a folder without write permission)
// but path itself is a writable regular file, path is rewritten in place in
// one write and flushed. False, with errno-style why, when neither worked.
bool replaceFile(const std::string& path, const uint8_t* bytes, size_t size, std::string& why);

}  // namespace scorefile
