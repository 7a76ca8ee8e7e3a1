// Impact sounds and music of the game, on top of our own sound layer
// (sound/Mixer.h).
// Main thread only. Nothing here touches the sound layer before initSound:
// a music switch flipped earlier is held and applied when the music starts.
#pragma once

#include "fall/GameState.h"

class CFLArchive;

// One row of the impact sample table.
struct SampleEntry {
    int group;         // 0 head and neck, 1 trunk, upper arms, thighs, 2 forearms, shins, feet
    int volume;        // channel volume 0..255
    const char* file;  // archive entry name
};

// The 48 impact samples, in table order; and the music's archive entry.
constexpr int kImpactSampleCount = 48;
extern const SampleEntry kImpactSamples[kImpactSampleCount];
extern const char* const kMusicFile;

// Music loop section in sample frames of the music file: the track plays up
// to the loop end, then goes on from the loop start, so after its first pass
// it repeats frames [kMusicLoopStart, kMusicLoopEnd).
constexpr int kMusicLoopStart = 508032;
constexpr int kMusicLoopEnd = 3043432;

// Starts the sound layer (44.1 kHz, 24 channels), loads the 48 impact samples
// and the music from the archive (from the file system by the same names
// when archive is null) and starts the music unless it was switched off. A
// missing or undecodable file ends the program (status 1); no audio device
// leaves the game silent for the rest of the run. Called once, on the first
// frame. Only the start of each file is decoded here, so the first frame is
// not held up: the rest is decoded on the sound layer's own thread, far
// ahead of the music's play position. A file whose data breaks off further
// in ends the program just the same, at the next impact, music switch or
// state change after its decode failed.
void initSound(CFLArchive* archive);

// Stops the music, frees every sample and closes the sound layer. Afterwards
// the part is back to "not initialised".
void shutdownSound();

// Plays a random sample of group 0 (head), 1 (trunk) or 2 (limbs) at its
// table volume, unless sound or impact sounds are off. The choice uses
// rand(), so the push's srand seed fixes the sequence of a fall.
void playImpactSound(int group);

// Draws table rows with rand() (at most 10,000 draws) until one belongs to
// group, and returns it; after 10,000 misses reports "Unable to pick sample"
// and returns the last row drawn. playImpactSound's choice.
int pickImpactSample(int group);

// Switches impact sounds on or off (ignored when sound is unavailable).
void setEffectsEnabled(bool on);

// Starts the music from its beginning, at the last requested volume, or
// stops it. Before initSound only the wish is kept.
void setMusicPlaying(bool on);

// Sets the music volume, 0..1 (1 is channel volume 128; 0.4 gives 51).
void setMusicVolume(float volume);

// Sets the music volume that belongs to the round's state: ducked to 0.4
// while impact sounds can occur (Falling, Replaying), full otherwise or when
// impact sounds are off; Intro leaves it as it is.
void updateMusicForState(GameState state);

// False for good once the sound layer failed to start.
bool soundAvailable();
bool effectsEnabled();
// True while the music plays; before initSound, whether it will start.
bool musicPlaying();
// The music's channel while it plays, else -1.
int musicChannel();
