// Key F12: a PNG of the window, saved in the folder the game keeps its files
// in (beside "scores.dat"), named with the date and time. Main thread only.
#pragma once

#include <string>

// The folder screenshots go to; the working folder until set.
void setScreenshotFolder(const std::string& folder);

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
