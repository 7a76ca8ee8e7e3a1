// web_seed DATABASE ARCHIVE: fills a score database for the browser test with
// falls run here by the fall core (so each listed score is its fall's), given
// verdicts under the archive's fingerprint as a verifier would, under
// hostile names a submission could never carry (control characters) beside
// ones it could (<script>, quotes). Prints one line per verified entry:
// its name in hexadecimal, its score and its fall code.
#include "FallVerifier.h"
#include "ScoreStore.h"
#include "fall/FallRound.h"
#include "fall/FallCode.h"
#include "fall/FallSim.h"
#include "model/Model.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct Seed {
    const char* name;
    int part;
    double heading, pitch, power;
    bool verified;
};

const Seed kSeeds[] = {
    {"<script>window.pwned=1</script>", 4, 0.0, 0.0, 0.0, true},
    {"Quote \" and ' & <b>bold</b>", 0, 0.3, 0.2, 0.1, true},
    {"Bell\x07 esc\x1b"
     "[31m ctl\x01 tab\t end",
     7, 5.9, -0.3, 0.4, true},
    {"\xC5"
     "sa \xD6"
     "berg",
     2, 0.6, 0.4, 0.2, true},
    {"Plain Pat", 9, 0.2, 0.1, 0.3, true},
    {"<img src=x onerror=alert(1)>", 4, 1.0, 0.0, 0.5, false},
};

std::string hexOf(const std::string& text) {
    std::string out;
    char pair[3];
    for (unsigned char c : text) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: web_seed DATABASE ARCHIVE\n");
        return 2;
    }
    std::string archiveHash, error;
    std::unique_ptr<Model> figure = readFigure(argv[2], archiveHash, error);
    if (!figure) {
        std::fprintf(stderr, "web_seed: %s\n", error.c_str());
        return 1;
    }
    const uint32_t print = figurePrint(*figure);
    FallRound round(*figure);
    auto store = makeScoreStore(argv[1], nullptr);
    if (!store->open(error)) {
        std::fprintf(stderr, "web_seed: %s\n", error.c_str());
        return 1;
    }
    int n = 0;
    for (const Seed& seed : kSeeds) {
        Push push;
        push.part = seed.part;
        push.heading = seed.heading;
        push.pitch = seed.pitch;
        push.power = seed.power;
        FallResult result = simulateFall(round, push);
        NewScore score;
        score.name = seed.name;
        score.score = result.score;
        score.push = push;
        score.form = "seed-" + std::to_string(++n);
        score.address = "192.0.2.1";
        score.submittedAt = 1765600000 + n * 3600;
        int64_t id = 0;
        if (store->addPending(score, id) != ScoreStore::Stored::Added ||
            !store->recordVerdict(id, seed.verified ? kBodyPartTable[seed.part].name : "",
                                  archiveHash + "-5eed5eed5eed5eed", error)) {
            std::fprintf(stderr, "web_seed: cannot store %s: %s\n", seed.name, error.c_str());
            return 1;
        }
        if (seed.verified) {
            Push code;
            code.part = seed.part;
            code.heading = seed.heading;
            code.pitch = seed.pitch;
            code.power = seed.power;
            normalizeAim(code.heading, code.pitch, code.power);
            std::printf("%s %u %s\n", hexOf(seed.name).c_str(), result.score, makeFallCode(code, print).c_str());
        }
    }
    return 0;
}
