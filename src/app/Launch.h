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

// The game's own options. Shadow switches ("-noshadow", "-noshadows") are
// read by the frame loop from the same argv; anything else is ignored.
struct CommandLine {
    bool help = false;
    bool version = false;
    int scale = 0;      // --scale N / --scale=N: 1..kMaxScaleOption; 0 when not given
    std::string fall;   // --fall CODE / --fall=CODE: a fall to replay at once, read later against the figure
    std::string error;  // a value that is refused, said for the player; empty when all is well
};

// Reads the options. A bad value is not guessed at: error names the option
// and what it accepts.
CommandLine parseCommandLine(int argc, char** argv);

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
