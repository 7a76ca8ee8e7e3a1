// The game's command line and the search for its two files. See Launch.h.

#include "launch/Launch.h"
#include "launch/Options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Looked for first in the working folder, then in share/vortenhalsko under the program's install
// prefix.
const char kArchiveName[] = "vortenhalsko.dat";
const char kScoresName[] = "scores.dat";

bool isFile(const std::string& path) {
    struct stat info;
    // Anything stat reaches that is not a folder counts as a file; stat follows symbolic links.
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "a/b/c" gives "a/b", "/c" gives "/", and a bare "c" gives ".".
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string joinPath(const std::string& folder, const char* name) {
    // Avoids a doubled slash: folder "/" and name "x" give "/x", not "//x".
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Makes `path` and any missing folders above it, each private to the user
// as the base-directory convention asks. Returns the errno of the first
// failure, 0 on success.
int makeFolders(const std::string& path) {
    if (isFolder(path))
        return 0;
    std::string parent = parentOf(path);
    // Recursion stops at "/" or ".", which are their own parents, or at the first folder that
    // exists.
    if (parent != path && !isFolder(parent)) {
        if (int error = makeFolders(parent))
            return error;
    }
    // EEXIST is accepted, since the folder may have appeared since the check; the test after it
    // still returns ENOTDIR when a file stands there instead.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    return isFolder(path) ? 0 : ENOTDIR;
}

std::string workingFolderOf(const LaunchEnvironment& env) {
    // An empty working folder, from a failed getcwd, becomes ".", so paths turn relative.
    return env.workingFolder.empty() ? "." : env.workingFolder;
}

bool isAbsolute(const char* path) {
    // Null or relative values count as unset, as the XDG base-directory rules ask.
    return path && path[0] == '/';
}

// The score folder of an installed game, or a sentence on why there is none.
void locateScores(const LaunchEnvironment& env, DataFiles& files) {
    std::string folder;
    if (isAbsolute(env.xdgDataHome)) {
        // The user named this folder, so it is made when missing.
        folder = joinPath(env.xdgDataHome, "vortenhalsko");
    } else if (isAbsolute(env.home)) {
        // A home that does not exist is never made: that would put files
        // somewhere nobody expects them.
        if (!isFolder(env.home)) {
            // Each failure leaves files.scores empty and sets only scoresProblem.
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
    // A folder that exists is not necessarily usable: writing and searching it are both needed to
    // create scores.dat inside.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        files.scoresProblem = "Cannot write to the score folder " + folder + ": " + std::strerror(errno) +
                              "; the scores of this run will not be saved.";
        return;
    }
    // Reached only once the folder exists and is writable.
    files.scores = joinPath(folder, kScoresName);
}

}  // namespace

namespace {

// The game's options: --help is made from this table.
OptionParser makeGameParser() {
    return OptionParser(
        "vortenhalsko", "[OPTION]...",
        "Push a jointed figure down a twelve-step staircase; every hard impact adds\n"
        "damage, and the total is the score.",
        {
            {"scale", 0, "N",
             "draw the 640x480 picture N times larger (1 to 16,\nat most what the desktop holds); remembered"},
            {"fall", 0, "CODE",
             "start straight into the replay of the fall CODE\nnames (the code printed when a fall ends)"},
            {"service", 0, "URL",
             "the online score service to use for this run,\nsuch as http://scores.example.org:8257"},
            {"noshadows", 0, nullptr, "draw the scene without shadows (also -noshadow,\n-noshadows)"},
            {"help", 'h', nullptr, "display this help and exit"},
            {"version", 0, nullptr, "output version information and exit"},
        });
}

// A service address the client can use: an http:// or https:// URL with a
// host, one line, no blanks.
bool isServiceUrl(const std::string& url) {
    const std::string::size_type scheme = url.find("://");
    if (scheme == std::string::npos || (url.compare(0, scheme, "http") != 0 && url.compare(0, scheme, "https") != 0))
        return false;
    if (url.size() <= scheme + 3 || url.size() > 900 || url[scheme + 3] == '/')
        return false;
    // Spaces, control bytes and DEL are refused; bytes above 0x7F pass.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

}  // namespace

bool isServiceAddress(const std::string& url) {
    return isServiceUrl(url);
}

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    // The old single-dash shadow switches are read by the frame loop; any
    // other single-dash word is not an option cluster of ours (there is only
    // -h), so it is warned about whole rather than split into letters.
    std::vector<char*> args{argc > 0 ? argv[0] : const_cast<char*>("vortenhalsko")};
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // The old shadow switches count anywhere before "--" and never reach the parser.
        if (!ended && (std::strcmp(arg, "-noshadow") == 0 || std::strcmp(arg, "-noshadows") == 0)) {
            line.noShadows = true;
            continue;
        }
        // A single-dash word of two or more letters, such as "-fullscreen", is warned about; "-h"
        // and a lone "-" go on to the parser.
        if (!ended && arg[0] == '-' && arg[1] != '-' && arg[1] && arg[2]) {
            line.warnings.push_back(std::string("vortenhalsko: ignoring unknown option '") + arg + "' (see --help)\n");
            continue;
        }
        // "--" itself is passed on, so the parser also stops reading options there.
        if (std::strcmp(arg, "--") == 0)
            ended = true;
        args.push_back(argv[i]);
    }
    OptionParser parser = makeGameParser();
    std::vector<std::string> errors;
    parser.collectMessages(&errors);
    const int count = static_cast<int>(args.size());
    for (int option; (option = parser.next(count, args.data(), true)) != OptionParser::kDone;) {
        // A malformed option (a missing value) refuses the line; unknown
        // ones (collected as they were skipped) only warn: the game starts.
        if (option == OptionParser::kBadForm && line.error.empty()) {
            // The parser's last message explains the malformed option; only the first refusal is
            // kept as the error.
            line.error = errors.back();
            errors.pop_back();
        }
        // The messages still pending are for unknown options and become warnings.
        line.warnings.insert(line.warnings.end(), errors.begin(), errors.end());
        errors.clear();
        if (parser.is("help")) {
            line.help = true;
        } else if (parser.is("version")) {
            line.version = true;
        } else if (parser.is("noshadows")) {
            line.noShadows = true;
        } else if (parser.is("scale")) {
            long long scale = 0;
            // A value outside 1 to kMaxScaleOption leaves its message in errors, which becomes the
            // error and is not repeated as a warning.
            if (parser.wholeNumber(1, kMaxScaleOption, scale))
                line.scale = static_cast<int>(scale);
            else if (line.error.empty())
                line.error = errors.back();
            errors.clear();
        } else if (parser.is("fall")) {
            line.fall = parser.value();
        } else if (parser.is("service")) {
            if (isServiceUrl(parser.value())) {
                line.service = parser.value();
            } else if (line.error.empty()) {
                parser.usageError("--service takes an http:// or https:// address such as "
                                  "http://scores.example.org:8257, not '%s'",
                                  std::string(parser.value()).substr(0, 60).c_str());
                line.error = errors.back();
                errors.clear();
            }
        }
    }
    // Messages produced by the last call to next, which ends the loop, are kept as warnings too.
    line.warnings.insert(line.warnings.end(), errors.begin(), errors.end());
    // Operands have no meaning to the game, so each is warned about and dropped.
    for (const std::string& operand : parser.operands())
        line.warnings.push_back("vortenhalsko: ignoring argument '" + operand.substr(0, 60) + "' (see --help)\n");
    return line;
}

void printGameHelp() {
    makeGameParser().printHelp(stdout, "Started from a folder holding vortenhalsko.dat, the game reads that archive\n"
                                       "and keeps its scores in scores.dat beside it. Otherwise it reads the archive\n"
                                       "from its installed data folder (../share/vortenhalsko beside the program)\n"
                                       "and keeps scores.dat in $XDG_DATA_HOME/vortenhalsko (by default\n"
                                       "~/.local/share/vortenhalsko).\n"
                                       "\n"
                                       "The player's choices (name, sounds, view, scale, full screen, score service)\n"
                                       "are kept in $XDG_CONFIG_HOME/vortenhalsko/settings (by default\n"
                                       "~/.config/vortenhalsko/settings). Environment: VORTENHALSKO_SCORE_LOCATION\n"
                                       "overrides the location file of the online score service.\n"
                                       "\n"
                                       "Exit status: 0 after a normal run, 1 when the game cannot start, 2 for a\n"
                                       "refused option value. Unknown options are warned about and ignored.\n"
                                       "See vortenhalsko(6) for the controls.\n");
}

LaunchEnvironment currentLaunchEnvironment() {
    LaunchEnvironment env;
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer))
        env.workingFolder = buffer;
    // readlink does not terminate the text, so the length it returns is used; on failure the path
    // stays empty and the installed search is skipped.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0)
        env.programPath.assign(buffer, static_cast<size_t>(length));
    // Either variable may be null; isAbsolute treats null as unset.
    env.xdgDataHome = std::getenv("XDG_DATA_HOME");
    env.home = std::getenv("HOME");
    return env;
}

std::string findArchive(const LaunchEnvironment& env, std::vector<std::string>& searched) {
    const std::string local = joinPath(workingFolderOf(env), kArchiveName);
    searched.push_back(local);
    if (isFile(local))
        return local;
    if (env.programPath.empty())
        return std::string();
    // For a program at /usr/games/vortenhalsko the prefix is /usr, giving
    // /usr/share/vortenhalsko/vortenhalsko.dat.
    const std::string prefix = parentOf(parentOf(env.programPath));
    const std::string installed = joinPath(joinPath(prefix, "share/vortenhalsko"), kArchiveName);
    // Every candidate is recorded in order, whether or not it exists.
    searched.push_back(installed);
    return isFile(installed) ? installed : std::string();
}

DataFiles locateDataFiles(const LaunchEnvironment& env) {
    DataFiles files;
    files.archive = findArchive(env, files.searched);
    if (files.archive.empty())
        return files;
    // The archive equals the first candidate only when it was found in the working folder.
    if (files.archive == files.searched.front()) {
        // A build folder or an unpacked copy: both files side by side, as always.
        files.scores = joinPath(workingFolderOf(env), kScoresName);
    } else {
        locateScores(env, files);
    }
    return files;
}
