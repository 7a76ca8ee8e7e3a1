// bench_scores_form NAME SCORE [HEADING PITCH POWER]: prints the score form
// (148 hexadecimal digits) the game would send for that score, for the
// benchmark scripts' submissions. The push defaults to 0.5, 0.3, 0.4, a
// made-up fall no part reproduces for most scores.
#include <cstdio>
#include <cstdlib>

#include "scoreform/ScoreForm.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: bench_scores_form NAME SCORE [HEADING PITCH POWER]\n");
        return 2;
    }
    Push push;
    push.heading = argc == 6 ? std::strtod(argv[3], nullptr) : 0.5;
    push.pitch = argc == 6 ? std::strtod(argv[4], nullptr) : 0.3;
    push.power = argc == 6 ? std::strtod(argv[5], nullptr) : 0.4;
    const uint32_t score = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    std::printf("%s\n", scoreFormHex(encodeScoreForm(argv[1], score, push)).c_str());
    return 0;
}
