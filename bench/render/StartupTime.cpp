// startup_time: time from exec to the first swapped frame of the game, and of
// a bare SDL program that opens the same window and swaps once, in one run.
// Both are timed by a preloaded shim that stamps the clock at the wanted swap
// and ends the process: the game's second swap (the first is the black
// window of its set-up) ends its first frame, by which every image and font
// is loaded. The game is also timed without and with an audio device.
// Each run gives the wall time and the CPU time (user + system, every thread
// of the process) from exec to that swap; on a shared machine the CPU time
// is the steadier figure, and the one the goal is set in (at most 1.5 times
// the bare window's). The runs of all four are interleaved, so that the
// machine's load falls alike on each.
//
//   cd build/bin && xvfb-run -a -s '-screen 0 1024x768x24' ./startup_time [runs [game binary]]
//   (needs vortenhalsko.dat in the working folder)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

long long nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

struct Timing {
    double wallMs = -1;
    double cpuMs = -1;  // user + system, all threads
};

// Runs program until its exitAt-th swap; a failed run gives -1s.
// audioDriver, when given, is the SDL audio driver the program gets.
Timing timeToSwap(const char* program, int exitAt, const char* audioDriver = nullptr) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const long long start = nowNs();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("LD_PRELOAD", VK_SWAP_SHIM, 1);
        setenv("VK_SWAP_EXIT_AT", std::to_string(exitAt).c_str(), 1);
        setenv("VK_SWAP_FD", std::to_string(fds[1]).c_str(), 1);
        if (audioDriver)
            setenv("SDL_AUDIODRIVER", audioDriver, 1);
        freopen("/dev/null", "w", stderr);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char line[64] = {};
    const ssize_t n = read(fds[0], line, sizeof line - 1);
    close(fds[0]);
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    if (n <= 0)
        return {};
    Timing t;
    t.wallMs = double(atoll(line) - start) / 1e6;
    t.cpuMs =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    // Another build of the game can be timed in its place (to compare with
    // an earlier version, say).
    const char* gameBinary = argc > 2 ? argv[2] : VK_GAME_BINARY;
    // The game as the environment has it, and, interleaved so that the
    // machine's load falls alike on all, without an audio device (a driver
    // that does not exist) and with SDL's dummy audio device (the sound
    // module starts fully: mixing thread, sample decoding).
    struct Series {
        const char* name;
        const char* program;
        int exitAt;
        const char* audioDriver;
        std::vector<double> wall, cpu;
    };
    Series series[] = {
        {"bare SDL window", VK_BARE_WINDOW, 1, nullptr, {}, {}},
        {"vortenhalsko", gameBinary, 2, nullptr, {}, {}},
        {"  no audio device", gameBinary, 2, "vk-no-audio-device", {}, {}},
        {"  dummy audio", gameBinary, 2, "dummy", {}, {}},
    };
    for (int i = 0; i < runs; ++i)
        for (Series& s : series) {
            const Timing t = timeToSwap(s.program, s.exitAt, s.audioDriver);
            if (t.wallMs < 0) {
                fprintf(stderr, "startup_time: a run failed (display? vortenhalsko.dat here?)\n");
                return 1;
            }
            s.wall.push_back(t.wallMs);
            s.cpu.push_back(t.cpuMs);
        }
    const double bareWall = median(series[0].wall), bareCpu = median(series[0].cpu);
    const char* env = getenv("SDL_AUDIODRIVER");
    printf("startup_time: median of %d interleaved runs, exec to first swapped frame (SDL_AUDIODRIVER=%s)\n", runs,
           env ? env : "(unset)");
    printf("  %-18s %9s %8s %9s %8s\n", "", "wall ms", "ratio", "CPU ms", "ratio");
    for (const Series& s : series) {
        const double wall = median(s.wall), cpu = median(s.cpu);
        printf("  %-18s %9.1f %7.2fx %9.1f %7.2fx\n", s.name, wall, wall / bareWall, cpu, cpu / bareCpu);
    }
    printf("  goal: the game's CPU time at most 1.5x the bare window's\n");
    return 0;
}
