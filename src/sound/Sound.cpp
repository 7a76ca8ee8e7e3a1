// The game's sounds: the impact sample table, the music and its volume rules.

#include "sound/Sound.h"

#include "report/Report.h"
#include "archive/Archive.h"
#include "sound/Mixer.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

const SampleEntry kImpactSamples[kImpactSampleCount] = {
    {1, 143, "data/au1.mp3"},         {1, 143, "data/au2.mp3"},         {1, 143, "data/au3.mp3"},
    {1, 143, "data/au4.mp3"},         {1, 143, "data/au5.mp3"},         {2, 127, "data/klop1.mp3"},
    {2, 127, "data/klop2.mp3"},       {2, 127, "data/klop3.mp3"},       {2, 127, "data/klop4.mp3"},
    {2, 207, "data/LITE.mp3"},        {0, 255, "data/BCH_BALL.mp3"},    {1, 255, "data/CRUNCH.mp3"},
    {0, 255, "data/SIMPLE.mp3"},      {0, 255, "data/SKOOL.mp3"},       {1, 207, "data/tbody1.mp3"},
    {1, 207, "data/tbody2.mp3"},      {1, 207, "data/tbody3.mp3"},      {0, 143, "data/thead1.mp3"},
    {1, 207, "data/pbody1.mp3"},      {1, 207, "data/pbody2.mp3"},      {1, 207, "data/pbody3.mp3"},
    {1, 207, "data/pbody4.mp3"},      {0, 255, "data/phead1.mp3"},      {0, 127, "data/phead2.mp3"},
    {2, 143, "data/plimb1.mp3"},      {1, 175, "data/cau1.mp3"},        {1, 175, "data/cau2.mp3"},
    {1, 175, "data/cau3.mp3"},        {1, 175, "data/cau5.mp3"},        {1, 175, "data/cau6.mp3"},
    {1, 175, "data/cau7.mp3"},        {1, 175, "data/BodyBlow1.mp3"},   {1, 175, "data/BodyBlow2.mp3"},
    {1, 175, "data/BodyBlow3.mp3"},   {1, 175, "data/BodyBlow4.mp3"},   {2, 143, "data/BoneCrunch2.mp3"},
    {2, 143, "data/BoneCrunch4.mp3"}, {2, 143, "data/BoneCrunch5.mp3"}, {0, 127, "data/FacePunch1.mp3"},
    {0, 127, "data/FacePunch2.mp3"},  {0, 127, "data/FacePunch3.mp3"},  {0, 127, "data/FacePunch4.mp3"},
    {0, 127, "data/HeadCrunch.mp3"},  {0, 127, "data/HeadCrunch2.mp3"}, {0, 127, "data/HeadCrunch3.mp3"},
    {0, 127, "data/HeadCrunch4.mp3"}, {0, 127, "data/HeadCrunch5.mp3"}, {0, 127, "data/HeadCrunch6.mp3"},
};

const char* const kMusicFile = "data/light_beat.mp3";

namespace {

constexpr int kMixRate = 44100;
constexpr int kChannels = 24;
constexpr int kEffectPriority = 100;
constexpr int kMusicPriority = 255;  // never taken by an impact sound
constexpr int kMaxDraws = 10000;

struct SoundState {
    bool available = true;     // cleared for good when the layer fails to start
    bool initialised = false;  // layer started and everything loaded
    bool effectsEnabled = true;
    bool musicWanted = true;  // the music switch, held until the music can start
    bool musicPlaying = false;
    int musicChannel = -1;
    float musicVolume = 1.0f;
    MixSample* samples[kImpactSampleCount] = {};
    MixSample* music = nullptr;
    int checkedRows = 0;  // rows 0..48 (48 the music) known to have decoded whole
};

SoundState gSound;

// A fatal load error: the audio thread must stop before the process goes.
[[noreturn]] void reportLoadFailure(const char* title, const char* name) {
    const int code = mixGetError();
    mixClose();
    fatalError(title, "Error loading sample %s\nError code: %d", name, code);
}

// Loads one sample or ends the program with the part's messages. Only the
// start is decoded here: data that does not decode at all fails now, the
// rest is decoded on the sound layer's decoder thread (see checkLoads).
MixSample* loadOrExit(CFLArchive* archive, const char* name, unsigned loopMode, const char* title) {
    int32_t size = 0;
    unsigned char* data = readEntryOrFile(archive, name, size);
    if (!data || size <= 0) {  // an empty file holds no sound either
        delete[] data;
        mixClose();
        fatalError(title, "Error opening sample %s", name);
    }
    MixSample* sample =
        mixSampleLoad(reinterpret_cast<const char*>(data), MIX_LOADMEMORY | MIX_DECODE_PROGRESSIVE | loopMode, 0, size);
    delete[] data;  // the layer keeps what it still needs
    if (!sample)
        reportLoadFailure(title, name);
    return sample;
}

const char* rowFile(int row) {
    return row < kImpactSampleCount ? kImpactSamples[row].file : kMusicFile;
}

const char* rowTitle(int row) {
    return row < kImpactSampleCount ? "Sample Load Error" : "Music Load Error";
}

MixSample* rowSample(int row) {
    return row < kImpactSampleCount ? gSound.samples[row] : gSound.music;
}

// A file can still turn out broken after initSound has returned, when its
// decode fails further in. Such a failure ends the program as a load error
// does, with the first broken file in table order (the music last), at the
// next sound call that looks: every impact (which waits for its own sample)
// and every music or state change.
void checkLoads() {
    while (gSound.checkedRows <= kImpactSampleCount) {
        const int row = gSound.checkedRows;
        const int status = mixSampleDecodeStatus(rowSample(row));
        if (status == MIX_DECODE_RUNNING)
            return;
        if (status == MIX_DECODE_FAILED) {
            mixSampleWaitDecoded(rowSample(row));  // sets the error code
            reportLoadFailure(rowTitle(row), rowFile(row));
        }
        ++gSound.checkedRows;
    }
}

}  // namespace

void initSound(CFLArchive* archive) {
    if (!gSound.available || gSound.initialised)
        return;
    if (!mixInit(kMixRate, kChannels, 0)) {
        reportError("Sound Disabled", "Unable to initialize sound! (%d)", mixGetError());
        gSound.effectsEnabled = false;
        gSound.available = false;
        return;
    }
    for (int row = 0; row < kImpactSampleCount; ++row) {
        MixSample* s = loadOrExit(archive, kImpactSamples[row].file, MIX_LOOP_OFF, "Sample Load Error");
        mixSampleSetDefaults(s, -1, -1, -1, kEffectPriority);
        gSound.samples[row] = s;
    }
    gSound.music = loadOrExit(archive, kMusicFile, MIX_LOOP_NORMAL, "Music Load Error");
    // A track shorter than the loop end loops up to its own end; one that
    // does not even reach the loop start loops whole.
    mixSampleSetLoopPoints(gSound.music, kMusicLoopStart, kMusicLoopEnd);
    mixSampleSetDefaults(gSound.music, -1, -1, -1, kMusicPriority);
    gSound.checkedRows = 0;
    gSound.initialised = true;
    setMusicPlaying(gSound.musicWanted);
}

void shutdownSound() {
    if (!gSound.available || !gSound.initialised)
        return;
    setMusicPlaying(false);
    for (MixSample*& s : gSound.samples) {
        mixSampleFree(s);
        s = nullptr;
    }
    mixClose();  // releases the music too
    gSound.music = nullptr;
    gSound.initialised = false;
}

int pickImpactSample(int group) {
    int row = 0;
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        row = std::rand() % kImpactSampleCount;
        if (kImpactSamples[row].group == group)
            return row;
    }
    reportError("Sound Error", "Unable to pick sample");
    return row;
}

void playImpactSound(int group) {
    if (!gSound.available || !gSound.effectsEnabled || !gSound.initialised)
        return;
    checkLoads();
    const int row = pickImpactSample(group);
    // Decoded long before any fall in practice; if not, wait the moment it takes.
    if (!mixSampleWaitDecoded(gSound.samples[row]))
        reportLoadFailure("Sample Load Error", kImpactSamples[row].file);
    const int channel = mixPlaySound(MIX_FREE, gSound.samples[row]);
    if (channel != -1)
        mixSetVolume(channel, kImpactSamples[row].volume);
}

void setEffectsEnabled(bool on) {
    if (gSound.available)
        gSound.effectsEnabled = on;
}

void setMusicPlaying(bool on) {
    if (!gSound.available)
        return;
    gSound.musicWanted = on;
    if (!gSound.initialised)
        return;
    checkLoads();
    if (on && !gSound.musicPlaying) {
        gSound.musicChannel = mixPlaySound(MIX_FREE, gSound.music);
        gSound.musicPlaying = gSound.musicChannel >= 0;
        setMusicVolume(gSound.musicVolume);
    } else if (!on && gSound.musicPlaying) {
        mixStopSound(gSound.musicChannel);
        gSound.musicPlaying = false;
        gSound.musicChannel = -1;
    }
}

void setMusicVolume(float volume) {
    if (!gSound.available)
        return;
    gSound.musicVolume = volume;
    if (gSound.initialised && gSound.musicPlaying) {
        mixSetVolume(gSound.musicChannel, static_cast<int>(volume * 0.5f * 256.0f));
    }
}

void updateMusicForState(GameState state) {
    if (gSound.initialised)
        checkLoads();
    if (!gSound.effectsEnabled) {
        setMusicVolume(1.0f);
        return;
    }
    switch (state) {
    case Falling:
    case Replaying:
        setMusicVolume(0.4f);
        break;
    case Aiming:
    case FallOver:
    case NameEntry:
    case RoundOver:
        setMusicVolume(1.0f);
        break;
    case Intro:
        break;
    }
}

bool soundAvailable() {
    return gSound.available;
}

bool effectsEnabled() {
    return gSound.effectsEnabled;
}

bool musicPlaying() {
    return gSound.initialised ? gSound.musicPlaying : gSound.available && gSound.musicWanted;
}

int musicChannel() {
    return gSound.musicChannel;
}
