// The player's own small files ("scores.dat", the settings file): reading
// only a regular file, moving an unusable one aside, and replacing one so
// that a kill at any moment leaves either the old or the new file, with
// saves of one file by several copies of the game taken one at a time.
//
// Folders. A link is followed, and a file moved aside, only inside a private
// folder: one owned by the player (or root) that nobody else can write to,
// as ssh treats its folder. In a folder others can write, another user could
// have planted the link (say, to the player's ~/.profile) or the file to be
// moved; there the caller is told why, and keeps its data in memory.
//
// Any thread, but one caller per file at a time within a process; saves of
// one file by different processes are serialised by a lock on its folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace safefile {

// True when the folder may be trusted with links and moves: owned by the
// effective user or root, not writable by others, and writable by its group
// only when that group is the user's own private group. why: a short reason
// when it is not ("others can write to it", "it belongs to another user").
bool folderIsPrivate(const std::string& folder, std::string* why = nullptr);

// The folder part of a path ("." for a bare name).
std::string folderOf(const std::string& path);

// The file a path stands for: symbolic links followed to their final target
// (which need not exist yet), so that a linked file is written through to
// the file it points at. The path itself when it is no link. A link in a
// folder that is not private is not followed: the result is then empty and
// refusal says why, naming the link and its folder.
std::string resolveLinks(const std::string& path, std::string& refusal);

enum class ReadResult {
    Read,        // bytes hold the whole file
    Missing,     // nothing at the path
    NotRegular,  // a folder, FIFO, device, socket or link: never read, never replaced
    Unusable,    // a file that cannot be read (permissions, I/O) or is larger than maxSize
};
// Reads the regular file at path (never through a link at path itself)
// without blocking on a FIFO or device. why: a short reason for NotRegular
// and Unusable.
ReadResult readRegularFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why,
                           long maxSize = 16 * 1024 * 1024);

// Renames path to path + suffix, or suffix + ".1", ".2"... when that exists,
// never replacing anything, and only in a private folder. Returns the new
// name, or "" with why on failure.
std::string moveAside(const std::string& path, const std::string& suffix, std::string& why);

// Writes bytes to path: into a new temporary file beside it with a name of
// its own (path + ".tmp.XXXXXX", created exclusively, never through a link),
// flushed, then renamed over path, all while holding a lock on the folder,
// so two copies of the game saving at once take turns and a reader always
// finds one whole file. Temporary files that killed writers left behind are
// removed under the lock. When no temporary file can be made there (a folder
// without write permission) but path is a writable regular file of the
// player's with no other name, in a private folder, path is rewritten in
// place in one write and flushed. False, with why, when nothing worked
// (another writer holding the lock for seconds included).
bool replaceFile(const std::string& path, const uint8_t* bytes, size_t size, std::string& why);

// As replaceFile, but the new bytes are made while the lock is held, from
// what the file holds at that moment (current: its bytes when it is a
// readable regular file, else null), so that a writer can take in what
// another copy of the game saved meanwhile. make returns false, with why,
// to write nothing.
using MakeBytes = std::function<bool(const std::vector<uint8_t>* current, std::vector<uint8_t>& out, std::string& why)>;
bool updateFile(const std::string& path, const MakeBytes& make, std::string& why);

}  // namespace safefile
