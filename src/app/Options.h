// The game's own command-line options. Anything not recognised here is left
// to the frame loop ("-noshadow", "-noshadows") or ignored.
#pragma once

struct Options {
    int scale = 0;  // --scale N: picture scale 1..kMaxScaleOption; 0 when not given
};

constexpr int kMaxScaleOption = 16;

// Reads the options. A bad value is not guessed at: the message (naming the
// option and the accepted range) goes to error and false is returned.
bool parseOptions(int argc, char** argv, Options& options, char* error, int errorSize);
