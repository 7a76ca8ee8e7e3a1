// The score form: how a score travels from the game to the online score
// service. 74 bytes, sent as 148 lowercase hexadecimal digits (two per byte,
// in byte order) after "?op=submit&value=". Little-endian:
//
//   0   u16  the protocol version 257 (bytes 01 01)
//   2   32   the name: NUL-terminated; the game's entries are zero-filled
//   34  u32  the score
//   38  f64  heading, 46 f64 pitch, 54 f64 power: the push's aim
//   62  f64  the check value of score and aim (scoreFormCheck)
//   70  u32  the running hash of bytes 0 to 69 (scoreFormHash)
//
// The form names no body part: the service finds the part that reproduces
// the score. This is the one encoder and the one decoder of the form, used
// by the game's score client, the score service, the tests and the
// benchmarks; it links nothing but the byte helpers. Plain functions, any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fall/Push.h"

constexpr uint16_t kScoreFormVersion = 257;
constexpr size_t kScoreFormBytes = 74;
constexpr size_t kScoreFormDigits = 2 * kScoreFormBytes;
constexpr size_t kScoreFormNameBytes = 32;

using ScoreFormBytes = std::array<uint8_t, kScoreFormBytes>;

// The running hash: from 0, for each byte b, h = (h * 137447 + b) AND
// 0x0FFFFFFF, the product wrapping at 32 bits.
uint32_t scoreFormHash(const uint8_t* bytes, size_t count);

// The check value: (heading + 1) * (pitch + 5) * (power + 1) / (score + 10),
// left to right in 80-bit extended precision, score + 10 as an unsigned
// 32-bit sum, rounded to a double at the end.
double scoreFormCheck(uint32_t score, const Push& push);

// The form of a score. `name` is the entry's 32 name bytes as the game holds
// them, all sent; the push's part is not carried.
ScoreFormBytes encodeScoreForm(const char (&name)[kScoreFormNameBytes], uint32_t score, const Push& push);

// As above from a name text: up to its first NUL, at most 31 bytes, the
// rest zero-filled, as the game stores a name it is given.
ScoreFormBytes encodeScoreForm(const std::string& name, uint32_t score, const Push& push);

// The 148 lowercase hexadecimal digits of a form.
std::string scoreFormHex(const ScoreFormBytes& form);

// What a sound form holds.
struct ScoreFormEntry {
    std::string name;  // 1 to 31 bytes, without its terminator
    uint32_t score = 0;
    Push push;  // the aim; the part stays at its default
};

// Reads a form as sent (148 hexadecimal digits, either case). Returns an
// empty text and fills `entry` when the form is sound, else the reason to
// give the player, checked in this order: length, digits, version, hash, a
// name of 1 to 31 bytes, its characters (printable ASCII and the printable
// half of Latin-1), a score above 0, a finite aim, and the check value
// (within a relative 1e-12, for clients without extended precision).
std::string decodeScoreForm(const std::string& hex, ScoreFormEntry& entry);
