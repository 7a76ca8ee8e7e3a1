// Fall codes: a short text that names one fall exactly, so a fall can be
// written down, sent to someone and replayed by the game, the simulator or the
// score service.
//
// A code holds a format version, the pushed part, the heading, pitch and
// power of the push bit for bit (the doubles' own bit patterns), a 23-bit
// fingerprint of the figure the fall was made with, and a 16-bit CRC. The
// 240 bits are written as 48 characters of the alphabet 0-9 A-Z without
// I, L, O and U, in eight groups of six joined by '-'; the first character is
// the version. Reading ignores case, blanks and '-', and takes O for 0 and
// I or L for 1, as people copying a code by hand may write them.
//
// Plain functions, any thread (figurePrint reads the model it is given).
#pragma once

#include "fall/Push.h"

#include <cstdint>
#include <string>

class Model;

constexpr int kFallCodeVersion = 1;

// Why a code was refused. Each has its own message (fallCodeMessage).
enum class FallCodeError {
    None,
    Mangled,         // a character that is no code character, a wrong length, or a failed check
    UnknownVersion,  // a well-formed code of a format this program does not read
    OtherFigure,     // made with a figure other than the one loaded
    NonFinite,       // a heading, pitch or power that is not a finite number
    OutOfRange,      // a part or aim the game cannot produce
};

// The figure's fingerprint (23 bits): a hash of every model value the physics
// of a fall depends on (world constants, bodies, joints), so two figures that
// fall differently have different prints with near certainty.
uint32_t figurePrint(const Model& model);

// The code of this push with the current format. The aim must already be in
// the game's range (the push brings it there: normalizeAim).
std::string makeFallCode(const Push& code, uint32_t figure);

// Any version and any values, unchecked: what a future or hostile program may
// write. makeFallCode is packFallCode(kFallCodeVersion, ...).
std::string packFallCode(int version, const Push& code, uint32_t figure);

// Reads text into code. Returns None when it is a current-format code made
// with this figure whose push the game can produce (part 0..12, finite aim
// already in range: normalizeAim leaves it unchanged). Otherwise returns the
// first problem found, in the order mangled, version, figure, values, and
// when detail is given sets it to a one-line explanation.
FallCodeError readFallCode(const std::string& text, uint32_t figure, Push& code, std::string* detail = nullptr);

// The player-facing message of an error ("the fall code is mangled", ...).
const char* fallCodeMessage(FallCodeError error);

// The code of the push last applied (selectedPart, aimHeading, aimPitch,
// aimPower) with gModel's print; empty when no part of the figure is selected.
std::string currentFallCode();
