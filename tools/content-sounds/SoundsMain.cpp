// content-sounds OUTDIR: writes the 48 impact samples and "data/light_beat.mp3".
// The music renders on a second thread while the samples are made.

#include <cstdio>
#include <string>
#include <thread>

#include "Synth.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: content-sounds OUTDIR\n");
        return 2;
    }
    const std::string out = argv[1];
    bool musicOk = false;
    std::thread music([&] { musicOk = synth::writeMp3(out + "/data/light_beat.mp3", synth::renderMusic(), 2, 160); });
    bool ok = true;
    const auto& table = synth::sampleTable();
    for (size_t i = 0; i < table.size(); ++i) {
        if (!synth::writeMp3(out + "/" + table[i].file, synth::renderSample(i), 1, 112)) {
            std::fprintf(stderr, "cannot write %s\n", table[i].file);
            ok = false;
        }
    }
    music.join();
    if (!musicOk)
        std::fprintf(stderr, "cannot write data/light_beat.mp3\n");
    return ok && musicOk ? 0 : 1;
}
