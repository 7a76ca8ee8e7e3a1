#include "scores/ScoreFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scorefile {

namespace {

// A score file holds at most 65535 records of 80 bytes, compressed: anything
// much larger is not one, and is not read into memory.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;
constexpr int kMaxLinkHops = 40;
constexpr int kMaxBrokenCopies = 1000;

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string describeKind(mode_t mode) {
    if (S_ISDIR(mode))
        return "is a folder";
    if (S_ISFIFO(mode))
        return "is a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device";
    if (S_ISSOCK(mode))
        return "is a socket";
    return "is not a regular file";
}

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Makes a rename in the folder durable; best effort.
void syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Creates the temporary file beside path exclusively: O_EXCL never opens an
// existing file and, with O_NOFOLLOW, never goes through a link planted at
// the name. A leftover of a killed run (a file or a link, which is only a
// name here) is removed; anything else there makes a unique name instead.
int createTemporary(const std::string& path, std::string& temporary) {
    temporary = path + ".tmp";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.c_str(), flags, 0644);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    struct stat leftover;
    if (::lstat(temporary.c_str(), &leftover) == 0 && (S_ISREG(leftover.st_mode) || S_ISLNK(leftover.st_mode)) &&
        ::unlink(temporary.c_str()) == 0) {
        fd = ::open(temporary.c_str(), flags, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    std::string pattern = path + ".tmp.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        temporary = name.data();
        ::fchmod(fd, 0644);
    }
    return fd;
}

bool writeThroughTemporary(const std::string& path, const uint8_t* bytes, size_t size, bool& noTemporary,
                           std::string& why) {
    std::string temporary;
    int fd = createTemporary(path, temporary);
    if (fd < 0) {
        noTemporary = true;
        why = std::string("cannot create ") + temporary + ": " + std::strerror(errno);
        return false;
    }
    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd, old.st_mode & 07777);  // the player's permissions stay
    bool ok = writeAll(fd, bytes, size) && ::fsync(fd) == 0;
    int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        why = std::string("cannot write ") + path + ": " + std::strerror(error);
        return false;
    }
    syncFolder(folderOf(path));
    return true;
}

// The fallback when the folder takes no new file: the new bytes go over the
// old ones in one write (which a kill cannot split for a file this small),
// then the file is cut to length. A kill before the cut leaves the new
// archive followed by stale bytes, which the reader ignores.
bool rewriteInPlace(const std::string& path, const uint8_t* bytes, size_t size, std::string& why) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why += std::string("; cannot rewrite ") + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
        ssize_t written = ::pwrite(fd, bytes, size, 0);
        ok =
            written == static_cast<ssize_t>(size) && ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fsync(fd) == 0;
    }
    int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        why += std::string("; cannot rewrite ") + path + ": " + std::strerror(error);
    return ok;
}

}  // namespace

std::string resolveLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat info;
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        char target[PATH_MAX];
        ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
        if (length <= 0)
            return current;
        target[length] = '\0';
        if (target[0] == '/')
            current = target;
        else
            current = folderOf(current) + "/" + target;
    }
    return current;  // a loop: opening it fails with ELOOP
}

ReadResult readRegularFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why) {
    bytes.clear();
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadResult::Missing;
        why = std::strerror(errno);
        // A socket (ENXIO) or a link loop is no file of ours to move.
        return errno == ENXIO || errno == ELOOP || errno == ENOTDIR ? ReadResult::NotRegular : ReadResult::Unusable;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return ReadResult::Unusable;
    }
    if (!S_ISREG(info.st_mode)) {
        why = describeKind(info.st_mode);
        ::close(fd);
        return ReadResult::NotRegular;
    }
    if (info.st_size > kMaxFileSize) {
        why = "is far too large for a score file";
        ::close(fd);
        return ReadResult::Unusable;
    }
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = std::strerror(errno);
            ::close(fd);
            bytes.clear();
            return ReadResult::Unusable;
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    ::close(fd);
    return ReadResult::Read;
}

std::string moveAside(const std::string& path) {
    for (int copy = 0; copy < kMaxBrokenCopies; ++copy) {
        std::string name = path + ".broken";
        if (copy > 0)
            name += "." + std::to_string(copy);
        // link + unlink never replaces an existing name, unlike rename.
        if (::link(path.c_str(), name.c_str()) == 0) {
            if (::unlink(path.c_str()) == 0)
                return name;
            ::unlink(name.c_str());
            return "";
        }
        if (errno == EEXIST)
            continue;
        // A file system without hard links: rename, having checked the name.
        struct stat taken;
        if (::lstat(name.c_str(), &taken) == 0)
            continue;
        if (::rename(path.c_str(), name.c_str()) == 0)
            return name;
        return "";
    }
    return "";
}

bool replaceFile(const std::string& path, const uint8_t* bytes, size_t size, std::string& why) {
    bool noTemporary = false;
    if (writeThroughTemporary(path, bytes, size, noTemporary, why))
        return true;
    if (!noTemporary)
        return false;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return rewriteInPlace(path, bytes, size, why);
}

}  // namespace scorefile
