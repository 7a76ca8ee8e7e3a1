// The score form's encoder and decoder (scoreform/ScoreForm.h).

#include "scoreform/ScoreForm.h"

#include "base/Bytes.h"

#include <cmath>
#include <cstring>

namespace {

constexpr size_t kHashedBytes = 70;

// Printable ASCII and the printable half of Latin-1.
bool isNameCharacter(unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c >= 0xA0;
}

}  // namespace

uint32_t scoreFormHash(const uint8_t* bytes, size_t count) {
    uint32_t hash = 0;
    for (size_t i = 0; i < count; ++i)
        hash = (hash * 137447u + bytes[i]) & 0x0FFFFFFFu;
    return hash;
}

double scoreFormCheck(uint32_t score, const Push& push) {
    long double w = (static_cast<long double>(push.heading) + 1.0L) * (static_cast<long double>(push.pitch) + 5.0L) *
                    (static_cast<long double>(push.power) + 1.0L) /
                    static_cast<long double>(static_cast<uint32_t>(score + 10u));
    return static_cast<double>(w);
}

ScoreFormBytes encodeScoreForm(const char (&name)[kScoreFormNameBytes], uint32_t score, const Push& push) {
    ScoreFormBytes form{};
    writeLe16(form.data(), kScoreFormVersion);
    std::memcpy(form.data() + 2, name, kScoreFormNameBytes);
    writeLe32(form.data() + 34, score);
    writeLeDouble(form.data() + 38, push.heading);
    writeLeDouble(form.data() + 46, push.pitch);
    writeLeDouble(form.data() + 54, push.power);
    writeLeDouble(form.data() + 62, scoreFormCheck(score, push));
    writeLe32(form.data() + kHashedBytes, scoreFormHash(form.data(), kHashedBytes));
    return form;
}

ScoreFormBytes encodeScoreForm(const std::string& name, uint32_t score, const Push& push) {
    char padded[kScoreFormNameBytes] = {};
    std::strncpy(padded, name.c_str(), kScoreFormNameBytes - 1);
    return encodeScoreForm(padded, score, push);
}

std::string scoreFormHex(const ScoreFormBytes& form) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(kScoreFormDigits, '0');
    for (size_t i = 0; i < kScoreFormBytes; ++i) {
        text[2 * i] = kDigits[form[i] >> 4];
        text[2 * i + 1] = kDigits[form[i] & 15];
    }
    return text;
}

std::string decodeScoreForm(const std::string& hex, ScoreFormEntry& entry) {
    if (hex.size() != kScoreFormDigits)
        return "Score rejected: the score form has the wrong length.";
    uint8_t form[kScoreFormBytes];
    for (size_t i = 0; i < kScoreFormBytes; ++i) {
        int high = hexDigit(hex[2 * i]);
        int low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return "Score rejected: the score form is not hexadecimal.";
        form[i] = static_cast<uint8_t>(high << 4 | low);
    }
    if (readLe16(form) != kScoreFormVersion)
        return "Score rejected: unknown score form version.";
    if (scoreFormHash(form, kHashedBytes) != readLe32(form + kHashedBytes))
        return "Score rejected: the score form is damaged.";

    const uint8_t* name = form + 2;
    const void* end = std::memchr(name, 0, kScoreFormNameBytes);
    if (!end || end == name)
        return "Score rejected: the name is missing or too long.";
    size_t nameLength = static_cast<const uint8_t*>(end) - name;
    for (size_t i = 0; i < nameLength; ++i)
        if (!isNameCharacter(name[i]))
            return "Score rejected: the name holds characters that are not allowed.";

    uint32_t score = readLe32(form + 34);
    Push push;
    push.heading = readLeDouble(form + 38);
    push.pitch = readLeDouble(form + 46);
    push.power = readLeDouble(form + 54);
    double check = readLeDouble(form + 62);
    if (score == 0)
        return "Score rejected: a score of 0 cannot be entered.";
    // The push brings any finite aim into range itself (heading wrapped,
    // pitch and power limited), so such a form describes a real fall; only
    // values no aim can hold are refused.
    if (!std::isfinite(push.heading) || !std::isfinite(push.pitch) || !std::isfinite(push.power))
        return "Score rejected: the push is out of range.";
    // The client works in 80-bit extended precision; a small relative margin
    // lets clients on machines without it take part.
    double expectedCheck = scoreFormCheck(score, push);
    // A heading of -1 or a score whose divisor wraps to 0 makes the expected
    // value 0/0 or x/0: no check value can match it, and a NaN would make the
    // comparison below pass whatever was sent.
    if (!std::isfinite(expectedCheck) || !std::isfinite(check) ||
        std::fabs(check - expectedCheck) > 1e-12 * std::fabs(expectedCheck) + 1e-300)
        return "Score rejected: the check value does not match.";

    entry.name.assign(reinterpret_cast<const char*>(name), nameLength);
    entry.score = score;
    entry.push = push;
    return std::string();
}
