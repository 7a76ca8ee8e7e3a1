// Impact sounds and music of the game, on top of our own sound layer.
// Main thread only. Nothing here touches the sound layer before initSound.
#pragma once

class CFLArchive;

// Starts the sound layer (44.1 kHz, 24 channels), loads the 48 impact samples
// and the music from the archive (by file name when archive is null) and
// starts the music. A missing or undecodable file ends the program (status 1);
// no audio device leaves the game silent.
void initSound(CFLArchive* archive);

// Stops the music, frees every sample and closes the sound layer.
void shutdownSound();

// Plays a random sample of group 0 (head), 1 (trunk) or 2 (limbs), drawn with
// rand() so that a push's srand seed fixes the sequence.
void playImpactSound(int group);

// Switches impact sounds on or off (ignored when sound is unavailable).
void setEffectsEnabled(bool on);

// Starts the music from its beginning, or stops it.
void setMusicPlaying(bool on);

// Sets the music volume, 0..1 (full volume is channel volume 128).
void setMusicVolume(float volume);

// Sets the music volume that belongs to the current GameState.
void updateMusicForState();

bool soundAvailable();
bool effectsEnabled();
bool musicPlaying();
int musicChannel();
