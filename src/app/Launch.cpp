// The game's command line and the search for its two files. See Launch.h.

#include "app/Launch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both names are looked for directly in a folder, never in one below it.
const char kArchiveName[] = "vortenhalsko.dat";
const char kScoresName[] = "scores.dat";

// Anything stat can see that is not a folder counts, including a symbolic link that resolves to a
// file.
bool isFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A whole number from 1 to kMaxScaleOption, nothing else (no sign, no
// spaces, no trailing letters).
bool readScale(const char* text, int& scale) {
    // A null or empty text, a sign, a space or a letter is refused before strtol sees it. So "+3"
    // and "3x" both fail, while "03" gives 3.
    if (!text || !*text)
        return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    // errno is set for a digit string too long for a long, so huge values are refused, not cut
    // down.
    if (errno != 0 || value < 1 || value > kMaxScaleOption)
        return false;
    scale = int(value);
    return true;
}

// Examples: "a/b" gives "a", "/a" gives "/", and "a" gives ".". A path that ends in a slash gives
// itself without that slash.
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string joinPath(const std::string& folder, const char* name) {
    // For example, "x/" and "x" with "f" both give "x/f".
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Makes `path` and any missing folders above it, each private to the user
// as the base-directory convention asks. Returns the errno of the first
// failure, 0 on success.
int makeFolders(const std::string& path) {
    // Walks up first and then makes each level on the way back down. For example, when only
    // /home/u exists, /home/u/.local/share/vortenhalsko makes .local, then share, then
    // vortenhalsko.
    if (isFolder(path))
        return 0;
    std::string parent = parentOf(path);
    // parent != path stops the walk at "/", whose parent is itself.
    if (parent != path && !isFolder(parent)) {
        if (int error = makeFolders(parent))
            return error;
    }
    // EEXIST is accepted, because something may have appeared since the check above; the final
    // check then makes sure it is a folder.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    // A file standing where the folder should be gives ENOTDIR.
    return isFolder(path) ? 0 : ENOTDIR;
}

std::string workingFolderOf(const LaunchEnvironment& env) {
    return env.workingFolder.empty() ? "." : env.workingFolder;
}

bool isAbsolute(const char* path) {
    return path && path[0] == '/';
}

// The score folder of an installed game, or a sentence on why there is none.
void locateScores(const LaunchEnvironment& env, DataFiles& files) {
    std::string folder;
    // A relative or empty XDG_DATA_HOME is passed over as if it were unset, and HOME is tried
    // next.
    if (isAbsolute(env.xdgDataHome)) {
        // The user named this folder, so it is made when missing.
        folder = joinPath(env.xdgDataHome, "vortenhalsko");
    } else if (isAbsolute(env.home)) {
        // A home that does not exist is never made: that would put files
        // somewhere nobody expects them.
        if (!isFolder(env.home)) {
            files.scoresProblem = std::string("Cannot keep scores: the home folder ") + env.home +
                                  " does not exist; the scores of this run will not be saved.";
            return;
        }
        folder = joinPath(env.home, ".local/share/vortenhalsko");
    } else {
        files.scoresProblem = "Cannot keep scores: neither XDG_DATA_HOME nor HOME names a folder; "
                              "the scores of this run will not be saved.";
        return;
    }
    if (int error = makeFolders(folder)) {
        files.scoresProblem = "Cannot create the score folder " + folder + ": " + std::strerror(error) +
                              "; the scores of this run will not be saved.";
        return;
    }
    // A folder that exists but cannot be written to or entered is reported as well, and
    // files.scores stays empty.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        files.scoresProblem = "Cannot write to the score folder " + folder + ": " + std::strerror(errno) +
                              "; the scores of this run will not be saved.";
        return;
    }
    files.scores = joinPath(folder, kScoresName);
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        // "--" ends the options. Any argument this loop does not know is passed over.
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "--help") == 0) {
            line.help = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            line.version = true;
        } else if (std::strcmp(argv[i], "--scale") == 0 || std::strncmp(argv[i], "--scale=", 8) == 0) {
            // The value either follows "=" or is the next argument, which is then used up.
            // argv[i][7] is the NUL of a bare "--scale", or "=" for "--scale=N".
            const char* value = argv[i][7] == '=' ? argv[i] + 8 : (i + 1 < argc ? argv[++i] : nullptr);
            // Only the first bad value is reported. A later good --scale still sets the scale, but
            // the error stays.
            if (!readScale(value, line.scale) && line.error.empty())
                line.error = value ? "--scale needs a whole number from 1 to " + std::to_string(kMaxScaleOption) +
                                         ", not \"" + std::string(value).substr(0, 40) + "\""
                                   : "--scale needs a number from 1 to " + std::to_string(kMaxScaleOption);
        } else if (std::strcmp(argv[i], "--fall") == 0 || std::strncmp(argv[i], "--fall=", 7) == 0) {
            // The same split as --scale, one character sooner for the shorter name. An empty code
            // counts as missing.
            const char* value = argv[i][6] == '=' ? argv[i] + 7 : (i + 1 < argc ? argv[++i] : nullptr);
            if (value && *value)
                line.fall = value;
            else if (line.error.empty())
                line.error = "--fall needs a fall code";
        }
    }
    return line;
}

void printGameHelp() {
    std::printf("Usage: vortenhalsko [OPTION]...\n"
                "Push a jointed figure down a twelve-step staircase; every hard impact adds\n"
                "damage, and the total is the score.\n"
                "\n"
                "  -noshadow, -noshadows  draw the scene without shadows\n"
                "      --scale N          draw the 640x480 picture N times larger (1 to 16,\n"
                "                         at most what the desktop holds); remembered\n"
                "      --fall CODE        start straight into the replay of the fall CODE names\n"
                "                         (the code printed when a fall ends)\n"
                "      --help             display this help and exit\n"
                "      --version          output version information and exit\n"
                "\n"
                "Started from a folder holding vortenhalsko.dat, the game reads that archive\n"
                "and keeps its scores in scores.dat beside it. Otherwise it reads the archive\n"
                "from its installed data folder (../share/vortenhalsko beside the program)\n"
                "and keeps scores.dat in $XDG_DATA_HOME/vortenhalsko (by default\n"
                "~/.local/share/vortenhalsko).\n"
                "\n"
                "Environment: VORTENHALSKO_SCORE_LOCATION overrides the location file of the\n"
                "online score service.\n"
                "\n"
                "The player's choices (name, sounds, view, scale, full screen) are kept in\n"
                "$XDG_CONFIG_HOME/vortenhalsko/settings (by default\n"
                "~/.config/vortenhalsko/settings).\n"
                "\n"
                "Exit status: 0 after a normal run, 1 when the game cannot start, 2 for a\n"
                "refused option value.\n"
                "See vortenhalsko(6) for the controls.\n");
}

// Each part is left empty, or null for the two environment values, when it cannot be read. An
// empty working folder is then taken as ".".
LaunchEnvironment currentLaunchEnvironment() {
    LaunchEnvironment env;
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer))
        env.workingFolder = buffer;
    // The link target has no NUL at its end, so the returned length bounds the copy.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0)
        env.programPath.assign(buffer, static_cast<size_t>(length));
    env.xdgDataHome = std::getenv("XDG_DATA_HOME");
    env.home = std::getenv("HOME");
    return env;
}

// Each candidate is appended to searched in the order it is tried, working folder first, so a
// caller can list where it looked.
std::string findArchive(const LaunchEnvironment& env, std::vector<std::string>& searched) {
    const std::string local = joinPath(workingFolderOf(env), kArchiveName);
    searched.push_back(local);
    if (isFile(local))
        return local;
    // Without the program's own path there is no installed folder to try.
    if (env.programPath.empty())
        return std::string();
    // Two levels up from the program: /usr/bin/vortenhalsko gives /usr, then
    // /usr/share/vortenhalsko/vortenhalsko.dat.
    const std::string prefix = parentOf(parentOf(env.programPath));
    const std::string installed = joinPath(joinPath(prefix, "share/vortenhalsko"), kArchiveName);
    searched.push_back(installed);
    return isFile(installed) ? installed : std::string();
}

DataFiles locateDataFiles(const LaunchEnvironment& env) {
    DataFiles files;
    files.archive = findArchive(env, files.searched);
    // With no archive, both the scores path and scoresProblem stay empty.
    if (files.archive.empty())
        return files;
    // An archive equal to the first path searched came from the working folder, and its scores are
    // kept beside it. Any other archive is an installed one, so the user's data folder is used
    // instead.
    if (files.archive == files.searched.front()) {
        // A build folder or an unpacked copy: both files side by side, as always.
        files.scores = joinPath(workingFolderOf(env), kScoresName);
    } else {
        locateScores(env, files);
    }
    return files;
}
