// Helper of the end-to-end run, so the script needs no image tools:
//   vk-e2e shot OUT.png [X Y W H]   screenshot of the X display (or a region) as PNG
//   vk-e2e hash X Y W H             a hash of a region's pixels (equal pixels, equal hash)
//   vk-e2e mean X Y W H             mean red, green and blue of a region, 0..255
//   vk-e2e layout ARCHIVE           the overlay's layout for that archive's images,
//                                   as shell assignments (DIAGRAM_LEFT=0 ...)
//   vk-e2e scores FILE              the entries of a score file: "score<TAB>name" lines
//   vk-e2e seed FILE NAME SCORE...  writes a score file holding these entries
#include "archive/Archive.h"
#include "base/Bytes.h"
#include "game/Hud.h"
#include "gui/Images.h"
#include "scores/TopScores.h"
#include "ScreenGrab.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool region(char** argv, int first, int argc, int* r) {
    if (argc < first + 4)
        return false;
    for (int i = 0; i < 4; ++i)
        r[i] = std::atoi(argv[first + i]);
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: vk-e2e shot OUT.png [X Y W H] | hash X Y W H | mean X Y W H |\n"
                         "       layout ARCHIVE | scores FILE | seed FILE NAME SCORE...\n");
    return 2;
}

int printLayout(const char* archivePath) {
    gArchive = CFLArchive::open(archivePath);
    if (!gArchive) {
        std::fprintf(stderr, "vk-e2e: cannot open %s\n", archivePath);
        return 1;
    }
    int size[IMG_COUNT][2] = {};
    for (int i = 0; i < IMG_COUNT; ++i) {
        SDL_Surface* s = loadSurface(kImageFiles[i], gArchive);
        if (!s) {
            std::fprintf(stderr, "vk-e2e: cannot load %s\n", kImageFiles[i]);
            return 1;
        }
        size[i][0] = s->w;
        size[i][1] = s->h;
        SDL_FreeSurface(s);
    }
    HudImageSizes s{};
    s.bodyW = size[IMG_BODY][0], s.bodyH = size[IMG_BODY][1];
    s.cameraW = size[IMG_CAMERA][0], s.cameraH = size[IMG_CAMERA][1];
    s.squareW = size[IMG_SQUAREBUTTON][0], s.squareH = size[IMG_SQUAREBUTTON][1];
    s.slimW = size[IMG_SLIMBUTTON][0], s.slimH = size[IMG_SLIMBUTTON][1];
    s.bigW = size[IMG_BIGBUTTON][0], s.bigH = size[IMG_BIGBUTTON][1];
    s.musicW = size[IMG_MUSIC][0], s.musicH = size[IMG_MUSIC][1];
    s.soundW = size[IMG_SOUND][0], s.soundH = size[IMG_SOUND][1];
    const HudLayout l = layoutFromSizes(s);
    const struct {
        const char* name;
        const HudRect& r;
    } rects[] = {
        {"DIAGRAM", l.diagramArea},
        {"CAMERA", l.cameraButton},
        {"TOPSCORES", l.topScoresButton},
        {"DISMOUNT", l.dismountButton},
        {"REPLAY", l.replayButton},
        {"MUSIC", l.musicButton},
        {"SOUND", l.soundButton},
        {"TOGGLE", l.scoresToggleButton},
        {"UPDATE", l.updateScoresButton},
        {"SUBMITBEST", l.submitBestButton},
        {"OK", l.okButton},
        {"SUBMITONLINE", l.submitOnlineButton},
    };
    for (const auto& r : rects)
        std::printf("%s_LEFT=%d %s_TOP=%d %s_W=%d %s_H=%d\n", r.name, r.r.left, r.name, r.r.top, r.name, r.r.width,
                    r.name, r.r.height);
    std::printf("FIELD_W=%d FIELD_H=%d\n", size[IMG_HISCOREFIELD][0], size[IMG_HISCOREFIELD][1]);
    delete gArchive;
    gArchive = nullptr;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    int r[4] = {0, 0, 0, 0};

    if (command == "shot" && argc >= 3) {
        if (argc >= 7 && !region(argv, 3, argc, r))
            return usage();
        Pixels pixels;
        if (!grab(r[0], r[1], r[2], r[3], pixels))
            return 1;
        return writePng(argv[2], pixels) ? 0 : 1;
    }
    if ((command == "hash" || command == "mean") && region(argv, 2, argc, r)) {
        Pixels pixels;
        if (!grab(r[0], r[1], r[2], r[3], pixels))
            return 1;
        if (command == "hash") {
            const uint64_t h = fnv1a(pixels.rgb.data(), pixels.rgb.size());
            std::printf("%016llx\n", static_cast<unsigned long long>(h));
        } else {
            double sum[3] = {0, 0, 0};
            for (size_t i = 0; i < pixels.rgb.size(); ++i)
                sum[i % 3] += pixels.rgb[i];
            const double n = double(pixels.rgb.size() / 3);
            std::printf("%.0f %.0f %.0f\n", sum[0] / n, sum[1] / n, sum[2] / n);
        }
        return 0;
    }
    if (command == "layout" && argc == 3)
        return printLayout(argv[2]);
    // The web form the game would send for this score.
    if (command == "webform" && argc == 7) {
        Score entry(argv[2], uint32_t(std::strtoul(argv[3], nullptr, 10)), std::strtod(argv[4], nullptr),
                    std::strtod(argv[5], nullptr), std::strtod(argv[6], nullptr));
        char* form = entry.serializeForWeb();
        std::printf("%s\n", form);
        delete[] form;
        return 0;
    }
    if (command == "scores" && argc == 3) {
        TopScores table(20, argv[2]);
        table.load();
        for (const Score& s : table.mScores)
            std::printf("%u\t%s\n", unsigned(s.score), s.name);
        return 0;
    }
    if (command == "seed" && argc >= 5 && argc % 2 == 1) {
        TopScores table(20, argv[2]);
        for (int i = 3; i + 1 < argc; i += 2)
            table.addScore(Score(argv[i], uint32_t(std::strtoul(argv[i + 1], nullptr, 10)), 0, 0, 0));
        table.save();
        return 0;
    }
    return usage();
}
