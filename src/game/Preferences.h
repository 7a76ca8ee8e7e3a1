// The player's choices that outlive a run: the last name entered, impact
// sounds and music on or off, the camera view, the window's scale, desktop
// full screen, shadows, and whether the help card has been seen. They live
// in the settings file (settings/Settings.h); without one every start is the
// game's plain default. Main thread only (the file itself is written by
// a saver thread).
#pragma once

#include <string>

// Reads the settings file and applies what it holds, before the window
// opens. scaleOption is the --scale of the command line (0 when not given);
// it wins over the file and is remembered.
void loadPreferences(int scaleOption);

// The "service" setting: the online score service the player chose, as
// written in the file (empty when not set). Valid after loadPreferences.
std::string preferredService();

// Points the camera at the remembered view; from the start callback, after
// the camera was set up.
void applyPreferredView();

// Saves the settings file when a remembered choice differs from what was
// last saved or read: after a short quiet moment, on a thread of its own, so
// the frame never waits for the disk. Cheap when nothing changed. Called
// after every input event.
void rememberChoices();

// Remembers the choices and writes what is still waiting at once; returns
// when it is on disk. At shutdown.
void saveChoicesNow();
