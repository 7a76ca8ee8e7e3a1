#include "files/SafeFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace safefile {

namespace {

constexpr int kMaxLinkHops = 40;
constexpr int kMaxAsideCopies = 1000;
// How long a save waits for another copy of the game to finish its own
// (which takes milliseconds); a lock held longer is someone else's problem.
constexpr auto kLockWait = std::chrono::seconds(3);
const char kTemporaryInfix[] = ".tmp.";
constexpr size_t kTemporarySuffixLength = 6;  // the XXXXXX of mkostemp

std::string baseNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when the group is the user's own private group: named after the user,
// the user's primary group, and with no other member.
bool isOwnPrivateGroup(gid_t group, uid_t user) {
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* pwFound = nullptr;
    if (getpwuid_r(user, &pw, buffer.data(), buffer.size(), &pwFound) != 0 || !pwFound || pw.pw_gid != group)
        return false;
    const std::string userName = pw.pw_name;
    struct group gr;
    struct group* grFound = nullptr;
    if (getgrgid_r(group, &gr, buffer.data(), buffer.size(), &grFound) != 0 || !grFound || userName != gr.gr_name)
        return false;
    for (char** member = gr.gr_mem; member && *member; ++member)
        if (userName != *member)
            return false;
    return true;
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

// The lock that takes the saves of one folder's files in turn: an flock on
// the folder itself, so no extra file is left beside the player's. Released
// when the holder ends, however it ends. A copy of the game that finds it
// taken waits in a blocking flock, which the kernel hands over as soon as
// the holder lets go (a writer polling for it could wait for ever beside one
// saving in a loop); the wait runs on a helper thread so that a lock held
// for good, by someone else's process in a shared folder, costs kLockWait.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder) {
        mFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (mFd < 0) {
            mHeld = true;  // a folder we cannot open for reading: nothing to lock, go on
            return;
        }
        if (::flock(mFd, LOCK_EX | LOCK_NB) == 0) {
            mHeld = true;
            return;
        }
        // The helper's own reference to the same open folder: the lock it
        // takes is this object's, and dies with the last reference.
        const int helperFd = ::fcntl(mFd, F_DUPFD_CLOEXEC, 0);
        if (helperFd < 0)
            return;
        auto wait = std::make_shared<Wait>();
        std::thread([wait, helperFd] {
            int result;
            do
                result = ::flock(helperFd, LOCK_EX);
            while (result != 0 && errno == EINTR);
            ::close(helperFd);
            std::lock_guard<std::mutex> guard(wait->mutex);
            wait->done = true;
            wait->locked = result == 0;
            wait->ready.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(wait->mutex);
        mHeld = wait->ready.wait_for(lock, kLockWait, [&] { return wait->done; }) && wait->locked;
    }
    ~FolderLock() {
        if (mFd >= 0)
            ::close(mFd);  // releases the lock (a helper still waiting lets go of it when it gets it)
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return mHeld; }

private:
    struct Wait {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        bool locked = false;
    };
    int mFd = -1;
    bool mHeld = false;
};

// Removes the temporary files of path that writers killed mid-save left
// behind. Only under the folder's lock: every writer makes its temporary
// file while holding it, so whatever is there now has no living writer.
void removeLeftovers(const std::string& path) {
    const std::string prefix = baseNameOf(path) + kTemporaryInfix;
    DIR* dir = ::opendir(folderOf(path).c_str());
    if (!dir)
        return;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kTemporarySuffixLength || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string leftover = folderOf(path) + "/" + name;
        struct stat info;
        if (::lstat(leftover.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == me)
            ::unlink(leftover.c_str());
    }
    ::closedir(dir);
}

// Creates a temporary file of its own beside path: mkostemp picks a name
// nobody has and opens it with O_EXCL, which never goes through a link.
int createTemporary(const std::string& path, std::string& temporary) {
    std::string pattern = path + kTemporaryInfix + std::string(kTemporarySuffixLength, 'X');
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    temporary = name.data();
    if (fd >= 0)
        ::fchmod(fd, 0644);
    return fd;
}

bool writeThroughTemporary(const std::string& path, const uint8_t* bytes, size_t size, bool& noTemporary,
                           std::string& why) {
    std::string temporary;
    int fd = createTemporary(path, temporary);
    if (fd < 0) {
        noTemporary = true;
        why = "cannot create a new file in " + folderOf(path) + ": " + std::strerror(errno);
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
//
// Only a file of the player's with no other name, in a private folder: an
// existing file is written into here, so it must be ours alone.
bool rewriteInPlace(const std::string& path, const uint8_t* bytes, size_t size, std::string& why) {
    std::string folderWhy;
    if (!folderIsPrivate(folderOf(path), &folderWhy)) {
        why += "; " + path + " is not rewritten in place: its folder " + folderWhy;
        return false;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why += std::string("; cannot rewrite ") + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid();
    if (!ok) {
        ::close(fd);
        why += "; " + path + " is not rewritten in place: it is not the player's file alone";
        return false;
    }
    {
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

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool folderIsPrivate(const std::string& folder, std::string* why) {
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        if (why)
            *why = "cannot be examined";
        return false;
    }
    const uid_t me = ::geteuid();
    const char* problem = nullptr;
    if (info.st_uid != me && info.st_uid != 0)
        problem = "belongs to another user";
    else if (info.st_mode & S_IWOTH)
        problem = "can be written by other users";
    else if ((info.st_mode & S_IWGRP) && !isOwnPrivateGroup(info.st_gid, me))
        problem = "can be written by its group";
    if (problem && why)
        *why = problem;
    return !problem;
}

std::string resolveLinks(const std::string& path, std::string& refusal) {
    refusal.clear();
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        // The file's own folder may be a link planted beside it too (a
        // shared XDG_DATA_HOME holding "vortenhalsko" as a link into the
        // player's home): followed only when its own folder is private.
        const std::string folder = folderOf(current);
        struct stat info;
        std::string why;
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && !folderIsPrivate(folderOf(folder), &why)) {
            refusal =
                folder + " is a link in " + folderOf(folder) + ", a folder that " + why + ", so it is not followed";
            return std::string();
        }
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        if (!folderIsPrivate(folder, &why)) {
            refusal =
                current + " is a link in " + folderOf(current) + ", a folder that " + why + ", so it is not followed";
            return std::string();
        }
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

ReadResult readRegularFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why, long maxSize) {
    bytes.clear();
    // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
    // O_NOFOLLOW: links were followed (or refused) by resolveLinks; one that
    // appears at the name since is not ours.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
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
    if (info.st_size > maxSize) {
        why = "is far too large";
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

std::string moveAside(const std::string& path, const std::string& suffix, std::string& why) {
    std::string folderWhy;
    if (!folderIsPrivate(folderOf(path), &folderWhy)) {
        why = "its folder " + folderOf(path) + " " + folderWhy;
        return "";
    }
    for (int copy = 0; copy < kMaxAsideCopies; ++copy) {
        std::string name = path + suffix;
        if (copy > 0)
            name += "." + std::to_string(copy);
        // link + unlink never replaces an existing name, unlike rename.
        if (::link(path.c_str(), name.c_str()) == 0) {
            if (::unlink(path.c_str()) == 0)
                return name;
            why = std::strerror(errno);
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
        why = std::strerror(errno);
        return "";
    }
    why = "too many copies are kept aside already";
    return "";
}

bool updateFile(const std::string& path, const MakeBytes& make, std::string& why) {
    FolderLock lock(folderOf(path));
    if (!lock.held()) {
        why = "another copy of the game has been saving " + path + " for seconds";
        return false;
    }
    removeLeftovers(path);
    std::vector<uint8_t> current;
    std::string readWhy;
    const bool haveCurrent = readRegularFile(path, current, readWhy) == ReadResult::Read;
    std::vector<uint8_t> bytes;
    if (!make(haveCurrent ? &current : nullptr, bytes, why))
        return false;
    bool noTemporary = false;
    if (writeThroughTemporary(path, bytes.data(), bytes.size(), noTemporary, why))
        return true;
    if (!noTemporary)
        return false;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return rewriteInPlace(path, bytes.data(), bytes.size(), why);
}

bool replaceFile(const std::string& path, const uint8_t* bytes, size_t size, std::string& why) {
    return updateFile(
        path,
        [&](const std::vector<uint8_t>*, std::vector<uint8_t>& out, std::string&) {
            out.assign(bytes, bytes + size);
            return true;
        },
        why);
}

}  // namespace safefile
