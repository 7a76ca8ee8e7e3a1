// What the game does before it opens anything: its command line, and where
// it finds "vortenhalsko.dat" and keeps "scores.dat".
//
// Started from a folder holding the archive, both files live there (bare
// names, as in a build or an unpacked copy). Otherwise the archive comes
// from the installed data folder beside the program (<exe>/../share/
// vortenhalsko), and the scores from $XDG_DATA_HOME/vortenhalsko (default
// ~/.local/share/vortenhalsko), a folder made when missing.
#pragma once

#include <string>
#include <vector>

// Largest --scale accepted (the desktop may allow less).
constexpr int kMaxScaleOption = 16;

// The game's own options (read with the shared parser of launch/Options.h).
// The shadow switches "-noshadow" and "-noshadows" are also read by the
// frame loop from the same argv.
struct CommandLine {
    bool help = false;
    bool version = false;
    bool noShadows = false;             // --noshadows, -noshadow or -noshadows
    int scale = 0;                      // --scale N / --scale=N: 1..kMaxScaleOption; 0 when not given
    std::string fall;                   // --fall CODE: a fall to replay at once, read later against the figure
    std::string service;                // --service URL: the score service's address; empty when not given
    std::string error;                  // the refused option and value, with the hint to --help; empty when fine
    std::vector<std::string> warnings;  // unknown options and stray arguments, each a line for standard error
};

// Reads the options. A bad value is not guessed at: error names the option
// and the value. Unknown options are only warned about: the game starts.
CommandLine parseCommandLine(int argc, char** argv);

// An address the online score client can use as its service (http:// or
// https://, a host, no blanks): what --service and the settings accept.
bool isServiceAddress(const std::string& url);

// Writes the --help text to standard output.
void printGameHelp();

// The facts the search depends on, so tests can stage any of them.
struct LaunchEnvironment {
    std::string workingFolder;  // absolute; where a bare "vortenhalsko.dat" is looked for
    std::string programPath;    // the running executable (/proc/self/exe); may be empty
    const char* xdgDataHome = nullptr;
    const char* home = nullptr;
};

// The environment of this process.
LaunchEnvironment currentLaunchEnvironment();

struct DataFiles {
    std::string archive;                // empty: found nowhere
    std::vector<std::string> searched;  // every archive path tried, in order
    std::string scores;                 // empty: scores are kept for this run only
    std::string scoresProblem;          // why there is no score file, naming the path
};

// The archive in the working folder, else the installed one; empty when
// neither exists. Every path tried is appended to `searched`, in order.
std::string findArchive(const LaunchEnvironment& env, std::vector<std::string>& searched);

// Finds the archive and the score file; creates the score folder when the
// installed archive is used. Never writes anything else.
DataFiles locateDataFiles(const LaunchEnvironment& env);
