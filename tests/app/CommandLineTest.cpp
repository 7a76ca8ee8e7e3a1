// The command lines of every program, run as the user types them: a good
// line, the same with "--opt=value", an unknown option, a value out of range
// and a missing value. Usage errors end with status 2 and name the option
// and the value; only the game starts anyway after an unknown option.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status = -1;  // exit status; -1 when killed by a signal
    std::string out, err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch folder of its own for each run (the service's database, the
// game's settings and score files land there, never in the build).
std::string scratchFolder() {
    char pattern[] = "/tmp/vk-cmdline-XXXXXX";
    return mkdtemp(pattern) ? pattern : "/tmp";
}

// Runs `program args...` in the folder `dir` with no DISPLAY (so the game
// stops before its window, after reading its command line). When `stopOn`
// appears on standard error, the program is sent SIGTERM, as an operator
// stops a service; otherwise it is given 60 s.
Outcome runProgram(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                   const char* stopOn = nullptr) {
    const std::string outPath = dir + "/out.txt", errPath = dir + "/err.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    bool signalled = false;
    for (int i = 0; i < 6000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (stopOn && !signalled && readFile(errPath).find(stopOn) != std::string::npos) {
            kill(pid, SIGTERM);
            signalled = true;
        }
        if (i == 5999) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        usleep(10000);
    }
    Outcome run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

struct Case {
    const char* what;                   // the kind of line, for the failure message
    std::string program;                // path of the binary
    std::vector<std::string> args;      // "@" in an argument becomes the scratch folder
    int status;                         // expected exit status
    std::vector<std::string> err = {};  // each must appear on standard error
    std::vector<std::string> out = {};  // each must appear on standard output
    const char* stopOn = nullptr;       // stop the program with SIGTERM once this is on standard error
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const std::string dir = scratchFolder();
        std::vector<std::string> args;
        for (std::string arg : c.args) {
            for (size_t at; (at = arg.find('@')) != std::string::npos;)
                arg.replace(at, 1, dir);
            args.push_back(arg);
        }
        std::string line = c.program.substr(c.program.rfind('/') + 1);
        for (const std::string& arg : args)
            line += " " + arg;
        const Outcome run = runProgram(dir, c.program, args, c.stopOn);
        EXPECT_EQ(run.status, c.status) << c.what << ": " << line << "\n" << run.err;
        for (const std::string& text : c.err)
            EXPECT_NE(run.err.find(text), std::string::npos)
                << c.what << ": " << line << "\nstandard error lacks \"" << text << "\":\n"
                << run.err;
        for (const std::string& text : c.out)
            EXPECT_NE(run.out.find(text), std::string::npos)
                << c.what << ": " << line << "\nstandard output lacks \"" << text << "\":\n"
                << run.out;
        // A refused line says how to find the right one, on one short message.
        if (c.status == 2) {
            EXPECT_NE(run.err.find("--help"), std::string::npos) << line << "\n" << run.err;
            EXPECT_EQ(run.out, "") << line;
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

const std::string kService = VK_SERVICE_BINARY;

TEST(CommandLine, Service) {
    runCases({
        {"good",
         kService,
         {"--port", "0", "--db", "@/a.db", "--quiet", "--verify-workers", "0"},
         0,
         {"listening on 127.0.0.1:"},
         {},
         "listening on"},
        {"= form",
         kService,
         {"--port=0", "--db=@/a.db", "--role=web", "--list-size=10"},
         0,
         {"listening on 127.0.0.1:"},
         {},
         "listening on"},
        {"two values", kService, {"--copy-db", "@/a.db", "@/b.db"}, 0, {"copied", "0 scores read"}},
        {"two values, = form", kService, {"--copy-db=@/a.db", "@/b.db"}, 0, {"copied"}},
        {"unknown", kService, {"--prot", "8300"}, 2, {"unknown option '--prot'"}},
        {"unknown short", kService, {"-x"}, 2, {"unknown option '-x'"}},
        {"bad value", kService, {"--port", "70000"}, 2, {"--port takes a whole number from 0 to 65535, not '70000'"}},
        {"bad value, = form", kService, {"--port=80a"}, 2, {"--port takes a whole number from 0 to 65535, not '80a'"}},
        {"bad value", kService, {"--role", "both"}, 2, {"--role takes web, verify or all, not 'both'"}},
        {"bad value", kService, {"--request-timeout", "0"}, 2, {"--request-timeout", "not '0'"}},
        {"missing value", kService, {"--db"}, 2, {"option '--db' needs a value (DATABASE)"}},
        {"missing value, = form", kService, {"--db="}, 2, {"option '--db' needs a value (DATABASE)"}},
        {"missing second value", kService, {"--copy-db", "@/a.db"}, 2, {"'--copy-db' needs a second database"}},
        {"value given to a switch", kService, {"--quiet=yes"}, 2, {"option '--quiet' takes no value"}},
        {"stray argument", kService, {"8300"}, 2, {"unexpected argument '8300'"}},
        {"help", kService, {"-h"}, 0, {}, {"Usage: vortenhalsko-scored", "--port PORT", "--copy-db FROM TO"}},
        {"help", kService, {"--help"}, 0, {}, {"Usage: vortenhalsko-scored"}},
    });
}

const std::string kGame = VK_GAME_BINARY;

// The game runs here without a display: a line it accepts gets as far as
// the display, says so naming DISPLAY and ends with status 1.
TEST(CommandLine, Game) {
    const std::string noDisplay = "DISPLAY is not set";
    runCases({
        {"good", kGame, {"--scale", "2", "--fall", "X", "-noshadow"}, 1, {noDisplay}},
        {"= form", kGame, {"--scale=3", "--service=http://scores.example.org:8257"}, 1, {noDisplay}},
        {"unknown: warned, and the game starts",
         kGame,
         {"--frobnicate", "--scale", "2"},
         1,
         {"ignoring unknown option '--frobnicate'", noDisplay}},
        {"unknown single-dash word", kGame, {"-help"}, 1, {"ignoring unknown option '-help'", noDisplay}},
        {"stray argument", kGame, {"level2"}, 1, {"ignoring argument 'level2'", noDisplay}},
        {"bad value", kGame, {"--scale", "17"}, 2, {"--scale takes a whole number from 1 to 16, not '17'"}},
        {"bad value, = form", kGame, {"--scale=two"}, 2, {"not 'two'"}},
        {"bad value",
         kGame,
         {"--service", "scores.example.org"},
         2,
         {"--service takes an http:// or https:// address", "not 'scores.example.org'"}},
        {"missing value", kGame, {"--scale"}, 2, {"option '--scale' needs a value (N)"}},
        {"missing value, = form", kGame, {"--fall="}, 2, {"option '--fall' needs a value (CODE)"}},
        {"help", kGame, {"-h"}, 0, {}, {"Usage: vortenhalsko", "--service URL"}},
    });
}

// Nothing is written by a game that cannot open its window: no score file,
// no settings, in the working folder or under HOME.
TEST(CommandLine, GameWithoutADisplayWritesNothing) {
    const std::string dir = scratchFolder();
    ASSERT_EQ(std::system(("cp '" VK_DATA_ARCHIVE "' '" + dir + "/vortenhalsko.dat'").c_str()), 0);
    const Outcome run = runProgram(dir, kGame, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("DISPLAY"), std::string::npos) << run.err;
    // One plain message: no terminal control codes, one line.
    EXPECT_EQ(run.err.find('\033'), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    const Outcome listing = runProgram(dir, "/usr/bin/find", {".", "-mindepth", "1", "!", "-name", "*.txt"});
    EXPECT_EQ(listing.out, "./vortenhalsko.dat\n");
    std::system(("rm -rf '" + dir + "'").c_str());
}

const std::string kSim = VK_SIM_BINARY;

TEST(CommandLine, Simulator) {
    runCases({
        {"good",
         kSim,
         {"--archive", VK_DATA_ARCHIVE, "--part", "paa", "--heading", "0.3", "--power", "0.5"},
         0,
         {},
         {"score="}},
        {"= form, English part name",
         kSim,
         {"--archive=" VK_DATA_ARCHIVE, "--part=left-thigh", "--pitch=-0.2", "--power=1"},
         0,
         {},
         {"score="}},
        {"unknown", kSim, {"--powr", "0.5"}, 2, {"unknown option '--powr'"}},
        {"bad value: out of range, not clamped",
         kSim,
         {"--power", "7"},
         2,
         {"--power takes a number from 0 to 1, not '7'"}},
        {"bad value", kSim, {"--heading=north"}, 2, {"--heading takes a number", "not 'north'"}},
        {"bad value", kSim, {"--pitch", "2"}, 2, {"--pitch takes a number", "not '2'"}},
        {"bad value", kSim, {"--part", "tail"}, 2, {"--part takes a body part, not 'tail'", "kroppa"}},
        {"bad value", kSim, {"--stride", "0", "--sweep"}, 2, {"--stride takes a whole number from 1 to 1000"}},
        {"bad value", kSim, {"--score", "-1", "--verify"}, 2, {"--score takes a whole number", "not '-1'"}},
        {"missing value", kSim, {"--part"}, 2, {"option '--part' needs a value (NAME)"}},
        {"conflict", kSim, {"--sweep", "--verify", "--score", "5"}, 2, {"one at a time"}},
        {"help names every part",
         kSim,
         {"--help"},
         0,
         {},
         {"--spin-threshold RAD_S", "game's 16", "oikeajalkatera", "the right foot", "Body parts"}},
    });
}

const std::string kArchiveTool = VK_ARCHIVE_BINARY;
const std::string kModelTool = VK_MODEL_BINARY;

TEST(CommandLine, ArchiveAndModelTools) {
    const std::string archive = VK_DATA_ARCHIVE;
    runCases({
        {"good", kArchiveTool, {"list", archive}, 0, {}, {"data/veve.jm"}},
        {"= form", kArchiveTool, {"create", "@/x.dat", "--filter=0x00000000", "a=" + archive}, 0},
        {"unknown", kArchiveTool, {"list", archive, "--long"}, 2, {"unknown option '--long'"}},
        {"bad value",
         kArchiveTool,
         {"create", "@/x.dat", "--filter", "0xZZ", "a=" + archive},
         2,
         {"--filter takes a filter code", "not '0xZZ'"}},
        {"missing value",
         kArchiveTool,
         {"create", "@/x.dat", "--dir-filter"},
         2,
         {"option '--dir-filter' needs a value (CODE)"}},
        {"good", kModelTool, {"check", "--archive", archive, "data/veve.jm"}, 0, {}, {"bodies"}},
        {"= form", kModelTool, {"check", "--archive=" + archive, "data/veve.jm"}, 0, {}, {"bodies"}},
        {"unknown", kModelTool, {"check", "--strict", "x.jm"}, 2, {"unknown option '--strict'"}},
        {"bad value", kModelTool, {"lint", "x.jm"}, 2, {"unknown command 'lint'"}},
        {"missing value", kModelTool, {"check", "--archive"}, 2, {"option '--archive' needs a value (ARCHIVE)"}},
    });
}

}  // namespace
