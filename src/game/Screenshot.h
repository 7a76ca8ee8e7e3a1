// Key F12: a PNG of the window, saved in the player's pictures folder (as
// `xdg-user-dir PICTURES` names it, else the home folder), in a folder
// "Vortenhalsko" made at the first shot, named with the date and time; the
// path shows on screen for a few seconds. Main thread only.
#pragma once

#include <string>

// The folder screenshots go to instead of the pictures folder (tests);
// empty goes back to the pictures folder.
void setScreenshotFolder(const std::string& folder);

// The player's pictures folder as xdg-user-dir finds it: XDG_PICTURES_DIR
// of user-dirs.dirs in configHome (else home/.config), "$HOME" expanded,
// when that folder exists; else home. Empty when home is not an absolute
// path either. userDirsText, when not null, stands for the file's text.
std::string picturesFolder(const char* home, const char* configHome, std::string* userDirsText);

// Draws the notice of the last screenshot (its folder and name) while it is
// fresh; in the overlay's 2D pass.
void drawScreenshotNotice();

// Asks for a screenshot of the next frame, taken when it has been drawn.
void requestScreenshot();

// At the end of a frame's drawing: takes the asked-for screenshot of the
// back buffer (width x height pixels) and writes it. Nothing when none was
// asked for.
void takeRequestedScreenshot(int width, int height);

// Writes rgb (width x height x 3 bytes, rows from the top) as a PNG at path,
// through a temporary file renamed into place, so a kill never leaves half a
// picture. Returns false (path untouched) when it cannot.
bool writeScreenshotPng(const std::string& path, int width, int height, const unsigned char* rgb);

// The file name for a screenshot taken at time t (local time):
// "vortenhalsko-YYYYMMDD-HHMMSS.png", with "-2", "-3", ... before ".png"
// when that name is taken in folder.
std::string screenshotPath(const std::string& folder, long long t);
