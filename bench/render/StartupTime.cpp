// startup_time: time from exec to the first swapped frame of the game, and of
// a bare SDL program that opens the same window and swaps once, in one run.
// Both are timed by a preloaded shim that stamps the clock at the wanted swap
// and ends the process: the game's second swap (the first is the black
// window of its set-up) ends its first frame, by which every image and font
// is loaded. The game is also timed without and with an audio device.
//
//   cd build/bin && xvfb-run -a -s '-screen 0 1024x768x24' ./startup_time [runs [game binary]]
//   (needs vortenhalsko.dat in the working folder)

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

// Runs program until its exitAt-th swap; returns milliseconds, or -1.
// audioDriver, when given, is the SDL audio driver the program gets.
double timeToSwap(const char* program, int exitAt, const char* audioDriver = nullptr) {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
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
    waitpid(pid, &status, 0);
    if (n <= 0)
        return -1;
    return double(atoll(line) - start) / 1e6;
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
    std::vector<double> bare, game, silent, dummy;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(timeToSwap(VK_BARE_WINDOW, 1));
        game.push_back(timeToSwap(gameBinary, 2));
        silent.push_back(timeToSwap(gameBinary, 2, "vk-no-audio-device"));
        dummy.push_back(timeToSwap(gameBinary, 2, "dummy"));
        if (bare.back() < 0 || game.back() < 0 || silent.back() < 0 || dummy.back() < 0) {
            fprintf(stderr, "startup_time: a run failed (display? vortenhalsko.dat here?)\n");
            return 1;
        }
    }
    const double b = median(bare), g = median(game), s = median(silent), d = median(dummy);
    const char* env = getenv("SDL_AUDIODRIVER");
    printf("startup_time: median of %d runs, exec to first swapped frame\n", runs);
    printf("  bare SDL window   %7.1f ms\n", b);
    printf("  vortenhalsko      %7.1f ms   (%.2fx, goal within 2x; SDL_AUDIODRIVER=%s)\n", g, g / b,
           env ? env : "(unset)");
    printf("    no audio device %7.1f ms   (%.2fx)\n", s, s / b);
    printf("    dummy audio     %7.1f ms   (%.2fx)\n", d, d / b);
    return 0;
}
