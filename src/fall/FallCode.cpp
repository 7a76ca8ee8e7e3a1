/*
 * Turns a push (part, heading, pitch, power) and a 23-bit print of the figure into a 48-character
 * text code, and turns such a code back into a push. packFallCode writes the version, the part,
 * the three doubles bit for bit, the figure print and a CRC-16 into a 240-bit big-endian string
 * through Bits. It then spells that string five bits per character from a 32-character alphabet,
 * in dash-separated groups of six. readFallCode reverses this and rejects, in this order: bad
 * characters or length, a failed check, another version, another figure, non-finite values, and
 * pushes that normalizeAim would change. figurePrint hashes the model's physics data with FNV-1a,
 * so a code made with a different figure is refused.
 */
#include "fall/FallCode.h"

#include "base/Bytes.h"
#include "fall/Fall.h"
#include "model/Model.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The index of a character is its 5-bit value.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// 5 + 4 + 3 x 64 + 23 + 16 = 240 bits = 30 bytes. The first 224 bits are the 28 bytes under the
// check.
constexpr int kCodeChars = 48;  // 240 bits, five per character
constexpr int kCodeBytes = 30;
constexpr int kCheckedBytes = 28;  // everything before the 16-bit check
constexpr int kGroup = 6;          // characters between two '-'
// Width of the figure print: 23 bits.
constexpr uint32_t kFigureMask = 0x7FFFFF;

// Big-endian bit strings: the first field starts at the first bit, so the
// first character of the text is the version alone.
struct Bits {
    // Starts zeroed because put only sets bits and never clears them.
    unsigned char bytes[kCodeBytes] = {};
    // Bit cursor shared by put and take. Callers set it back to 0 between writing and reading.
    int at = 0;

    // Writes the count lowest bits, most significant first: put(5, 4) writes 0101.
    void put(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i, ++at) {
            if ((value >> i) & 1) {
                bytes[at / 8] |= static_cast<unsigned char>(0x80 >> (at % 8));
            }
        }
    }
    uint64_t take(int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i, ++at) {
            value = value << 1 | ((bytes[at / 8] >> (7 - at % 8)) & 1);
        }
        return value;
    }
};

// CRC-16/CCITT of everything before the check. A 16-bit CRC catches every
// error within 16 consecutive bits, so every single wrong character (5 bits)
// and every swap of two neighbouring characters (10 bits) is caught.
uint32_t check(const unsigned char* bytes) {
    // Initial value 0xFFFF, polynomial 0x1021, most significant bit first, no final xor.
    uint32_t crc = 0xFFFF;
    for (int i = 0; i < kCheckedBytes; ++i) {
        crc ^= static_cast<uint32_t>(bytes[i]) << 8;
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        }
        // The shift carries above bit 15, so the value is trimmed back to 16 bits each byte.
        crc &= 0xFFFF;
    }
    return crc;
}

// The value of one code character, or -1. Case does not matter; the letters
// left out of the alphabet for looking like digits read as those digits.
int charValue(char c) {
    // Upper-casing comes first, so 'o', 'i' and 'l' also read as 0, 1 and 1.
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    if (c == 'O') {
        c = '0';
    } else if (c == 'I' || c == 'L') {
        c = '1';
    }
    // Only the 32 alphabet characters are searched, never the terminating NUL.
    for (int i = 0; i < 32; ++i) {
        if (kAlphabet[i] == c) {
            return i;
        }
    }
    return -1;
}

// Hashing a double by its bit pattern, little-endian, so the print is the
// same on every machine.
struct Printer {
    uint64_t hash = kFnv1aStart;
    void add(double v) {
        unsigned char b[8];
        writeLeDouble(b, v);
        hash = fnv1a(b, sizeof b, hash);
    }
    void add(uint32_t v) {
        unsigned char b[4];
        writeLe32(b, v);
        hash = fnv1a(b, sizeof b, hash);
    }
    void add(const std::string& s) {
        // The length prefix makes "ab" + "c" and "a" + "bc" hash differently.
        add(static_cast<uint32_t>(s.size()));
        hash = fnv1a(s.data(), s.size(), hash);
    }
    void add(const double (&v)[3]) {
        add(v[0]);
        add(v[1]);
        add(v[2]);
    }
    // A fixed field order. Any change here changes every print, so existing codes are refused as
    // made with another figure.
    void addEntity(const PhysicsEntity& e) {
        add(e.ID);
        add(e.Name);
        add(e.Position);
        add(e.Rotation);
    }
    void addJoint(const Joint& j) {
        addEntity(j);
        add(j.Body1);
        add(j.Body2);
        add(j.LoStopValue);
        add(j.HiStopValue);
        // Both flags go in one word: lo in the low byte, hi in the next byte.
        add(static_cast<uint32_t>(j.LoStopFlag) | static_cast<uint32_t>(j.HiStopFlag) << 8);
    }
};

// Writes the explanation only when detail is non-null, and returns the error so callers can write
// return fail(...).
FallCodeError fail(FallCodeError error, std::string* detail, const std::string& why) {
    if (detail) {
        *detail = why;
    }
    return error;
}

}  // namespace

// Counts come before each container's entries, in the containers' iteration order, so a missing or
// added body or joint changes the print.
uint32_t figurePrint(const Model& model) {
    Printer p;
    p.add(model.Gravity);
    p.add(model.Friction);
    p.add(model.ERP);
    p.add(model.CFM);
    p.add(static_cast<uint32_t>(model.mBodies.size()));
    for (const auto& [id, body] : model.mBodies) {
        p.addEntity(*body);
        p.add(body->BoxDimensions);
        p.add(body->TubeLength);
        p.add(body->TubeDiameter);
        p.add(body->BallDiameter);
        p.add(static_cast<uint32_t>(body->Shape));
        p.add(body->Mass);
    }
    p.add(static_cast<uint32_t>(model.mRevoluteJoints.size()));
    for (const auto& [id, joint] : model.mRevoluteJoints) {
        p.addJoint(*joint);
    }
    p.add(static_cast<uint32_t>(model.mSphericalJoints.size()));
    for (const auto& [id, joint] : model.mSphericalJoints) {
        p.addJoint(*joint);
    }
    uint64_t h = p.hash;
    // Folds the 64-bit hash down to 23 bits by xoring shifted copies, then masking.
    return static_cast<uint32_t>(h ^ (h >> 23) ^ (h >> 46)) & kFigureMask;
}

std::string packFallCode(int version, const Push& code, uint32_t figure) {
    Bits bits;
    // Fields are masked to their widths: part -1 is stored as 15.
    bits.put(static_cast<uint64_t>(version) & 0x1F, 5);
    bits.put(static_cast<uint64_t>(code.part) & 0xF, 4);
    bits.put(doubleBits(code.heading), 64);
    bits.put(doubleBits(code.pitch), 64);
    bits.put(doubleBits(code.power), 64);
    bits.put(figure & kFigureMask, 23);
    // Computed over the first 28 bytes once 224 bits are written, so the check fills bytes 28 and
    // 29.
    bits.put(check(bits.bytes), 16);
    bits.at = 0;
    std::string text;
    for (int i = 0; i < kCodeChars; ++i) {
        // A dash before every sixth character: 8 groups, 7 dashes, 55 characters in all.
        if (i > 0 && i % kGroup == 0) {
            text += '-';
        }
        text += kAlphabet[bits.take(5)];
    }
    return text;
}

std::string makeFallCode(const Push& code, uint32_t figure) {
    return packFallCode(kFallCodeVersion, code, figure);
}

// code is overwritten once 48 characters are read, even when a later test fails. Earlier failures
// leave it untouched.
FallCodeError readFallCode(const std::string& text, uint32_t figure, Push& code, std::string* detail) {
    Bits bits;
    int count = 0;
    for (char c : text) {
        // Dashes, spaces and tabs are ignored anywhere, so the grouping of the input need not
        // match.
        if (c == '-' || c == ' ' || c == '\t') {
            continue;
        }
        int v = charValue(c);
        if (v < 0) {
            unsigned char u = static_cast<unsigned char>(c);
            char shown[16];
            // Printable ASCII is quoted as itself, and any other byte as hex.
            if (u >= 0x21 && u < 0x7F) {
                snprintf(shown, sizeof shown, "'%c'", c);
            } else {
                snprintf(shown, sizeof shown, "byte 0x%02X", u);
            }
            return fail(FallCodeError::Mangled, detail,
                        std::string("the fall code is mangled: ") + shown + " is not a fall code character");
        }
        // Only the first 48 characters are stored, but counting goes on so the message gives the
        // real length.
        if (count < kCodeChars) {
            bits.put(static_cast<uint64_t>(v), 5);
        }
        ++count;
    }
    if (count != kCodeChars) {
        return fail(FallCodeError::Mangled, detail,
                    "the fall code is mangled: it has " + std::to_string(count) + " characters, a fall code has " +
                        std::to_string(kCodeChars));
    }
    bits.at = 0;
    int version = static_cast<int>(bits.take(5));
    code.part = static_cast<int>(bits.take(4));
    code.heading = bitsDouble(bits.take(64));
    code.pitch = bitsDouble(bits.take(64));
    code.power = bitsDouble(bits.take(64));
    uint32_t codeFigure = static_cast<uint32_t>(bits.take(23));
    uint32_t codeCheck = static_cast<uint32_t>(bits.take(16));
    if (codeCheck != check(bits.bytes)) {
        return fail(FallCodeError::Mangled, detail,
                    "the fall code is mangled: its check does not match (a character is wrong or two are swapped)");
    }
    // The version is tested after the check, so a typo reports Mangled rather than a wrong
    // version.
    if (version != kFallCodeVersion) {
        return fail(FallCodeError::UnknownVersion, detail,
                    "the fall code has version " + std::to_string(version) + "; this program reads version " +
                        std::to_string(kFallCodeVersion));
    }
    if (codeFigure != (figure & kFigureMask)) {
        char why[160];
        snprintf(why, sizeof why,
                 "the fall code was made with another figure (figure %06X; this game's figure is %06X)", codeFigure,
                 figure & kFigureMask);
        return fail(FallCodeError::OtherFigure, detail, why);
    }
    if (!std::isfinite(code.heading) || !std::isfinite(code.pitch) || !std::isfinite(code.power)) {
        return fail(FallCodeError::NonFinite, detail,
                    "the fall code holds a heading, pitch or power that is not a number");
    }
    // Copies are normalized and compared bit for bit, so an accepted code must already be in range
    // exactly. Heading 2 pi (which wraps to 0), power 1.5, or pitch 0.1 (not a float value) are
    // all refused.
    double heading = code.heading, pitch = code.pitch, power = code.power;
    normalizeAim(heading, pitch, power);
    bool same = doubleBits(heading) == doubleBits(code.heading) && doubleBits(pitch) == doubleBits(code.pitch) &&
                doubleBits(power) == doubleBits(code.power);
    if (code.part < 0 || code.part >= kBodyPartCount || !same) {
        char why[200];
        snprintf(why, sizeof why,
                 "the fall code holds a push the game cannot make (part %d, heading %.17g, pitch %.17g, power %.17g)",
                 code.part, code.heading, code.pitch, code.power);
        return fail(FallCodeError::OutOfRange, detail, why);
    }
    return FallCodeError::None;
}

const char* fallCodeMessage(FallCodeError error) {
    switch (error) {
    case FallCodeError::None:
        return "the fall code is good";
    case FallCodeError::Mangled:
        return "the fall code is mangled";
    case FallCodeError::UnknownVersion:
        return "the fall code was made by another version of the game";
    case FallCodeError::OtherFigure:
        return "the fall code was made with another figure";
    case FallCodeError::NonFinite:
        return "the fall code holds a value that is not a number";
    case FallCodeError::OutOfRange:
        return "the fall code holds a push the game cannot make";
    }
    // Reached for values outside the enum's named cases.
    return "the fall code is mangled";
}

std::string currentFallCode() {
    // Empty when there is no model or no selected part, or when the part is not one of bodyParts
    // (partIndex < 0).
    if (!gModel || !selectedPart || selectedPart->partIndex < 0) {
        return std::string();
    }
    Push code;
    code.part = selectedPart->partIndex;
    code.heading = aimHeading;
    code.pitch = aimPitch;
    code.power = aimPower;
    // Packs the aim fields as they stand, bit for bit, with the print of the loaded model.
    return makeFallCode(code, figurePrint(*gModel));
}
