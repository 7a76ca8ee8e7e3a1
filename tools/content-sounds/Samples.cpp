// The 48 impact samples. Group 0 (head and neck): knocks, hollow thocks,
// slaps and crunches. Group 1 (trunk, upper arms, thighs): thumps, blows and
// pained cries. Group 2 (forearms, shins, feet): clacks, taps and bone snaps.
// Each family is one recipe; the numbered variants differ in pitch, timing
// and noise, drawn from a seed per file.

#include <cmath>

#include "Synth.h"

namespace synth {

namespace {

const std::vector<SampleSpec> kTable = {
    {"data/au1.mp3", 1},         {"data/au2.mp3", 1},         {"data/au3.mp3", 1},         {"data/au4.mp3", 1},
    {"data/au5.mp3", 1},         {"data/klop1.mp3", 2},       {"data/klop2.mp3", 2},       {"data/klop3.mp3", 2},
    {"data/klop4.mp3", 2},       {"data/LITE.mp3", 2},        {"data/BCH_BALL.mp3", 0},    {"data/CRUNCH.mp3", 1},
    {"data/SIMPLE.mp3", 0},      {"data/SKOOL.mp3", 0},       {"data/tbody1.mp3", 1},      {"data/tbody2.mp3", 1},
    {"data/tbody3.mp3", 1},      {"data/thead1.mp3", 0},      {"data/pbody1.mp3", 1},      {"data/pbody2.mp3", 1},
    {"data/pbody3.mp3", 1},      {"data/pbody4.mp3", 1},      {"data/phead1.mp3", 0},      {"data/phead2.mp3", 0},
    {"data/plimb1.mp3", 2},      {"data/cau1.mp3", 1},        {"data/cau2.mp3", 1},        {"data/cau3.mp3", 1},
    {"data/cau5.mp3", 1},        {"data/cau6.mp3", 1},        {"data/cau7.mp3", 1},        {"data/BodyBlow1.mp3", 1},
    {"data/BodyBlow2.mp3", 1},   {"data/BodyBlow3.mp3", 1},   {"data/BodyBlow4.mp3", 1},   {"data/BoneCrunch2.mp3", 2},
    {"data/BoneCrunch4.mp3", 2}, {"data/BoneCrunch5.mp3", 2}, {"data/FacePunch1.mp3", 0},  {"data/FacePunch2.mp3", 0},
    {"data/FacePunch3.mp3", 0},  {"data/FacePunch4.mp3", 0},  {"data/HeadCrunch.mp3", 0},  {"data/HeadCrunch2.mp3", 0},
    {"data/HeadCrunch3.mp3", 0}, {"data/HeadCrunch4.mp3", 0}, {"data/HeadCrunch5.mp3", 0}, {"data/HeadCrunch6.mp3", 0},
};

const Vowel kA = {750, 1250, 2600}, kO = {500, 900, 2500}, kU = {330, 800, 2400}, kE = {550, 1750, 2600},
            kAe = {680, 1650, 2500};

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// A pained "au!": a dull hit, then a cry gliding down from a to u.
void cry(Mono& m, Noise& r, double pitch, double length, Vowel from, Vowel to, uint32_t seed) {
    addThump(m, 0, 140, 70, 0.02, 0.05, 0.5);
    addNoise(m, 0, 0.05, 0.001, 0.012, 200, 2500, 0.5, seed + 1);
    const double onset = r.uniform(0.03, 0.06);
    addVoice(m, onset, length, pitch, pitch * r.uniform(0.62, 0.75), from, to, 2.2, seed + 2);
}

}  // namespace

const std::vector<SampleSpec>& sampleTable() {
    return kTable;
}

Mono renderSample(size_t index) {
    const std::string name = kTable[index].file + 5;  // after "data/"
    const uint32_t seed = uint32_t(index) * 7919u + 17u;
    Noise r(seed);
    Mono m(kRate * 8 / 10, 0.0f);  // at most 0.8 s, so every file stays under a second
    float peak = 0.9f;
    if (startsWith(name, "au")) {
        cry(m, r, r.uniform(150, 210), r.uniform(0.38, 0.52), kA, kU, seed);
    } else if (startsWith(name, "cau")) {
        const Vowel starts[] = {kAe, kO, kE, kA, kAe, kO};
        cry(m, r, r.uniform(120, 260), r.uniform(0.28, 0.45), starts[index % 6], r.uniform(0, 1) < 0.5 ? kU : kO, seed);
    } else if (startsWith(name, "klop")) {
        // Hard wood on stone: a bright click and a few short partials.
        const double f = r.uniform(700, 1100);
        addModes(m, 0, {f, f * 2.31, f * 3.9}, {0.035, 0.018, 0.009}, {1.0, 0.5, 0.25});
        addNoise(m, 0, 0.012, 0.0003, 0.002, 1500, 9000, 0.8, seed);
        addThump(m, 0, 260, 180, 0.01, 0.02, 0.35);
    } else if (name == "LITE.mp3") {
        addModes(m, 0, {1900, 4300}, {0.018, 0.008}, {0.8, 0.4});
        addNoise(m, 0, 0.008, 0.0002, 0.0015, 3000, 12000, 0.6, seed);
        peak = 0.7f;
    } else if (name == "BCH_BALL.mp3") {
        // A hollow, bouncy knock: the skull rings a little.
        addThump(m, 0, 260, 120, 0.04, 0.08, 1.0);
        addModes(m, 0, {380, 910}, {0.09, 0.04}, {0.5, 0.25});
        addThump(m, 0.19, 220, 120, 0.03, 0.06, 0.35);
    } else if (name == "CRUNCH.mp3") {
        addThump(m, 0, 120, 60, 0.03, 0.06, 0.9);
        addCrackle(m, 0.005, 70, 0.16, 600, 4500, 0.6, seed);
        addNoise(m, 0, 0.15, 0.002, 0.05, 300, 3000, 0.35, seed + 5);
    } else if (name == "SIMPLE.mp3") {
        addModes(m, 0, {430, 1180, 2560}, {0.07, 0.03, 0.012}, {0.9, 0.45, 0.2});
        addThump(m, 0, 180, 110, 0.02, 0.05, 0.6);
    } else if (name == "SKOOL.mp3") {
        addModes(m, 0, {620, 1490, 3100}, {0.05, 0.025, 0.01}, {0.8, 0.5, 0.2});
        addNoise(m, 0, 0.02, 0.0003, 0.004, 800, 6000, 0.7, seed);
        addThump(m, 0, 200, 120, 0.02, 0.04, 0.5);
    } else if (startsWith(name, "tbody")) {
        // A body landing flat: a low thud with cloth noise.
        addThump(m, 0, r.uniform(95, 120), r.uniform(50, 60), 0.025, r.uniform(0.06, 0.08), 1.0);
        addNoise(m, 0, 0.09, 0.001, 0.02, 150, 1800, 0.45, seed);
    } else if (name == "thead1.mp3") {
        addThump(m, 0, 170, 95, 0.025, 0.06, 1.0);
        addModes(m, 0, {520, 1300}, {0.05, 0.02}, {0.4, 0.15});
        addNoise(m, 0, 0.03, 0.0005, 0.006, 400, 4000, 0.35, seed);
    } else if (startsWith(name, "pbody")) {
        // A punch to the body: a slap on top of a thud.
        addThump(m, 0, r.uniform(110, 140), 65, 0.02, 0.055, 0.9);
        addNoise(m, 0, 0.05, 0.0004, r.uniform(0.008, 0.015), 700, 5000, 0.9, seed);
    } else if (startsWith(name, "phead")) {
        addNoise(m, 0, 0.04, 0.0003, 0.007, 1200, 8000, 1.0, seed);
        addModes(m, 0, {r.uniform(640, 760), 1650}, {0.045, 0.02}, {0.6, 0.25});
        addThump(m, 0, 160, 100, 0.02, 0.06, 0.6);
    } else if (name == "plimb1.mp3") {
        addNoise(m, 0, 0.03, 0.0003, 0.006, 1000, 7000, 0.8, seed);
        addModes(m, 0, {1150, 2700}, {0.03, 0.012}, {0.5, 0.2});
        peak = 0.8f;
    } else if (startsWith(name, "BodyBlow")) {
        // A heavy blow: a deep punch with the air knocked out.
        addThump(m, 0, r.uniform(85, 100), r.uniform(42, 48), 0.035, r.uniform(0.08, 0.1), 1.0);
        addNoise(m, 0, 0.06, 0.0005, 0.012, 500, 4000, 0.7, seed);
        addNoise(m, 0.02, r.uniform(0.25, 0.35), 0.03, 0.08, 150, 900, 0.35, seed + 9);
    } else if (startsWith(name, "BoneCrunch")) {
        // A snap: one sharp crack, then splinters.
        addModes(m, 0, {r.uniform(2200, 2800), r.uniform(3900, 4700)}, {0.006, 0.004}, {1.0, 0.6});
        addNoise(m, 0, 0.01, 0.0002, 0.002, 2000, 12000, 0.9, seed);
        addCrackle(m, 0.008, 40, r.uniform(0.09, 0.14), 1500, 7000, 0.55, seed + 3);
        addThump(m, 0, 200, 120, 0.01, 0.03, 0.3);
    } else if (startsWith(name, "FacePunch")) {
        // A slap on the face, a knock on the jaw.
        addNoise(m, 0, 0.05, 0.0002, r.uniform(0.006, 0.011), 1500, 9000, 1.0, seed);
        addThump(m, 0, r.uniform(150, 190), 90, 0.02, 0.06, 0.6);
        addModes(m, 0.002, {r.uniform(800, 1000)}, {0.03}, {0.3});
    } else if (startsWith(name, "HeadCrunch")) {
        addThump(m, 0, r.uniform(150, 180), 85, 0.025, 0.06, 0.9);
        addModes(m, 0, {r.uniform(450, 600), 1300}, {0.06, 0.02}, {0.5, 0.2});
        addCrackle(m, 0.01, int(r.uniform(50, 90)), r.uniform(0.15, 0.25), 500, 5000, 0.5, seed + 4);
    }
    finish(m, peak);
    return m;
}

}  // namespace synth
