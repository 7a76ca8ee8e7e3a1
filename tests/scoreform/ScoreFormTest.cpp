// The score form: golden forms worked out by hand from the layout (and
// checked against an independent script), the hash and the check value, and
// a table of hostile forms the decoder must refuse with the right reason.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "scoreform/ScoreForm.h"

namespace {

// Builds a Push with only heading, pitch and power set; the part is left as Push gives it, and the
// golden test expects it to decode as kDefaultPushPart.
Push aim(double heading, double pitch, double power) {
    Push push;
    push.heading = heading;
    push.pitch = pitch;
    push.power = power;
    return push;
}

// One hand-worked form: the inputs handed to the encoder and the exact hex it must give back, with
// what labelling any failure.
struct Golden {
    const char* what;
    std::string name;
    uint32_t score;
    Push push;
    const char* hex;
};

// Anna: the fields in order, 0.1 as the double nearest it, check value
// 1.5 * 5.25 * 1.1 / 1244. Åsa: a Latin-1 name, no push, check 5 / 40010.
// The largest score: score + 10 wraps to 9, so the check is -2 * 4.5 * 2 / 9.
const std::vector<Golden> kGolden = {
    {"Anna", "Anna", 1234, aim(0.5, 0.25, 0.1),
     "0101416e6e6100000000000000000000000000000000000000000000000000000000d2040000000000000000e03f000000000000d03f9a99"
     "99999999b93f8b329f03ae857c3fc2210200"},
    {"Latin-1 name", "\xc5sa", 40000, aim(0, 0, 0),
     "0101c573610000000000000000000000000000000000000000000000000000000000409c00000000000000000000000000000000000000000"
     "0"
     "00000000001e91a4744161203f8b7e0501"},
    {"largest score", "rUUk hallitsee", 4294967295u, aim(-3.0, -0.5, 1.0),
     "01017255556b2068616c6c6974736565000000000000000000000000000000000000ffffffff00000000000008c0000000000000e0bf0000"
     "00000000f03f00000000000000c02e019f0e"},
};

// Turns hex text into bytes two digits at a time; the i + 1 < size bound drops an odd trailing
// digit, and nothing here checks the digits because the goldens hold only valid ones.
std::vector<uint8_t> bytesOf(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(hexDigit(hex[i]) << 4 | hexDigit(hex[i + 1])));
    return bytes;
}

// Copies exactly form.size() bytes into a fixed score form before hexing, so the vector must be at
// least that long, as every copy of a golden form is.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    ScoreFormBytes form{};
    std::memcpy(form.data(), bytes.data(), form.size());
    return scoreFormHex(form);
}

// A changed form with its hash written afresh, so it reaches the checks
// after the hash (the hash itself is pinned above).
std::string rehashed(std::vector<uint8_t> bytes) {
    // The hash sits at offset 70 as a little-endian 32-bit word over the 70 bytes before it;
    // rewriting it lets an edited form pass the hash check and fail only at the check its edit
    // aims at.
    writeLe32(bytes.data() + 70, scoreFormHash(bytes.data(), 70));
    return hexOf(bytes);
}

}  // namespace

// Each golden is encoded twice, from a std::string and from a zero-filled 32-byte array, and both
// must give the same hex; decoding must then restore every field.
TEST(ScoreForm, GoldenFormsEncodeAndDecodeByteForByte) {
    for (const Golden& g : kGolden) {
        EXPECT_EQ(scoreFormHex(encodeScoreForm(g.name, g.score, g.push)), g.hex) << g.what;
        // The game's own entry: a 32-byte name, zero-filled.
        char name[32] = {};
        // strncpy copies at most 31 bytes, so the last byte stays zero and the array is always
        // terminated, with everything after the name still zero as the array overload reads all 32
        // bytes.
        std::strncpy(name, g.name.c_str(), sizeof name - 1);
        EXPECT_EQ(scoreFormHex(encodeScoreForm(name, g.score, g.push)), g.hex) << g.what;

        ScoreFormEntry entry;
        EXPECT_EQ(decodeScoreForm(g.hex, entry), "") << g.what;
        EXPECT_EQ(entry.name, g.name) << g.what;
        EXPECT_EQ(entry.score, g.score) << g.what;
        // Compared through doubleBits rather than ==, so a decoder that lost even the last bit of
        // 0.1 fails.
        EXPECT_EQ(doubleBits(entry.push.heading), doubleBits(g.push.heading)) << g.what;
        EXPECT_EQ(doubleBits(entry.push.pitch), doubleBits(g.push.pitch)) << g.what;
        EXPECT_EQ(doubleBits(entry.push.power), doubleBits(g.push.power)) << g.what;
        EXPECT_EQ(entry.push.part, kDefaultPushPart) << g.what << ": the form names no part";
    }
}

// Pins the hash at chosen inputs: the empty input gives 0, two one-bytes give 137448, and 70 bytes
// of 0xff show the result held to 28 bits once the product wraps.
TEST(ScoreForm, HashAndCheckValueAreThePinnedOnes) {
    const std::vector<uint8_t> anna = bytesOf(kGolden[0].hex);
    EXPECT_EQ(scoreFormHash(anna.data(), 70), 0x221c2u);
    EXPECT_EQ(scoreFormHash(nullptr, 0), 0u);
    const uint8_t twoOnes[] = {1, 1};
    EXPECT_EQ(scoreFormHash(twoOnes, 2), 137448u);
    const std::vector<uint8_t> ones(70, 0xff);  // the product wraps; 28 bits stay
    EXPECT_EQ(scoreFormHash(ones.data(), ones.size()), 0x1a17fc8u);

    // Anna's check value is pinned by its exact bit pattern, not by a tolerance.
    EXPECT_EQ(doubleBits(scoreFormCheck(1234, aim(0.5, 0.25, 0.1))), 0x3f7c85ae039f328bull);
    EXPECT_EQ(scoreFormCheck(4294967295u, aim(-3.0, -0.5, 1.0)), -2.0);
    // score + 10 wraps to 0: no finite check value exists.
    EXPECT_TRUE(std::isinf(scoreFormCheck(4294967286u, aim(0, 0, 0))));
}

// The two encoder overloads keep the name differently, and both must decode to the name up to its
// terminator.
TEST(ScoreForm, NameBytesGoAsTheEntryHoldsThem) {
    // From a text: cut to 31 bytes and ended there.
    const std::string longName(40, 'x');
    ScoreFormBytes cut = encodeScoreForm(longName, 1, aim(0, 0, 0));
    // Reading from offset 2 as a C string stops at the zero the encoder wrote at offset 33, the
    // last byte of the 32-byte name field, giving exactly 31 characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut.data() + 2)), std::string(31, 'x'));
    EXPECT_EQ(cut[33], 0);
    ScoreFormEntry entry;
    EXPECT_EQ(decodeScoreForm(scoreFormHex(cut), entry), "");
    EXPECT_EQ(entry.name, std::string(31, 'x'));

    // From an entry: all 32 bytes, also those after the terminator, and the
    // hash covers them.
    char held[32] = "Bo";
    // A byte past the terminator: the decoded name is still "Bo", but the form and its hash differ
    // from the one encoded from the text "Bo".
    held[10] = 'z';
    ScoreFormBytes form = encodeScoreForm(held, 5, aim(0, 0, 0));
    EXPECT_EQ(form[2 + 10], 'z');
    EXPECT_NE(scoreFormHex(form), scoreFormHex(encodeScoreForm(std::string("Bo"), 5, aim(0, 0, 0))));
    EXPECT_EQ(decodeScoreForm(scoreFormHex(form), entry), "");
    EXPECT_EQ(entry.name, "Bo");
}

// Every case must be refused with its own message; the helpers edit a copy of Anna's form and
// rewrite the hash, so each edit gets past the hash to the check it targets.
TEST(ScoreForm, DecoderRefusesHostileFormsWithTheirReason) {
    const std::string good = kGolden[0].hex;
    const std::vector<uint8_t> bytes = bytesOf(good);
    auto edited = [&](size_t at, std::vector<uint8_t> values) {
        std::vector<uint8_t> copy = bytes;
        for (size_t i = 0; i < values.size(); ++i)
            copy[at + i] = values[i];
        return rehashed(copy);
    };
    auto withDouble = [&](size_t at, double value) {
        std::vector<uint8_t> copy = bytes;
        writeLeDouble(copy.data() + at, value);
        return rehashed(copy);
    };
    // Writes the score at 34 and the check value at 62 together, so a case can pair a score with
    // another score's check or with a non-finite check.
    auto withScore = [&](uint32_t score, double check) {
        std::vector<uint8_t> copy = bytes;
        writeLe32(copy.data() + 34, score);
        writeLeDouble(copy.data() + 62, check);
        return rehashed(copy);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string length = "Score rejected: the score form has the wrong length.";
    const std::string digits = "Score rejected: the score form is not hexadecimal.";
    const std::string version = "Score rejected: unknown score form version.";
    const std::string damaged = "Score rejected: the score form is damaged.";
    const std::string nameMissing = "Score rejected: the name is missing or too long.";
    const std::string nameCharacters = "Score rejected: the name holds characters that are not allowed.";
    const std::string zero = "Score rejected: a score of 0 cannot be entered.";
    const std::string range = "Score rejected: the push is out of range.";
    const std::string check = "Score rejected: the check value does not match.";
    std::vector<uint8_t> damagedBytes = bytes;
    // Offset 40 lies inside the heading double at 38; with the old hash kept, the decoder must
    // call the form damaged.
    damagedBytes[40] ^= 1;  // a push bit, the hash left as it was
    std::vector<uint8_t> unterminated = bytes;
    // All 32 name bytes set to 'a', so the name field holds no terminator.
    std::memset(unterminated.data() + 2, 'a', 32);
    struct Case {
        const char* what;
        std::string form;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"empty", "", length},
        {"one digit short", good.substr(1), length},
        {"one digit more", good + "0", length},
        {"twice the form", good + good, length},
        {"a letter past f", "g" + good.substr(1), digits},
        {"a blank", good.substr(0, 100) + " " + good.substr(101), digits},
        {"a NUL", good.substr(0, 100) + std::string(1, '\0') + good.substr(101), digits},
        {"a sign", "+" + good.substr(1), digits},
        {"version 0102", edited(0, {0x02, 0x01}), version},
        {"version 0", edited(0, {0x00, 0x00}), version},
        {"a changed bit, old hash", hexOf(damagedBytes), damaged},
        {"the hash one off",
         [&] {
             std::vector<uint8_t> copy = bytes;
             // Offset 70 is the low byte of the stored hash: the body is intact but the hash is
             // one off.
             copy[70] ^= 1;
             return hexOf(copy);
         }(),
         damaged},
        {"hash bits above 28",
         [&] {
             std::vector<uint8_t> copy = bytes;
             // Sets a bit in the top byte of the hash word, above the 28 bits the hash can
             // produce, which the decoder must also refuse.
             copy[73] |= 0x10;
             return hexOf(copy);
         }(),
         damaged},
        {"empty name", edited(2, {0}), nameMissing},
        {"32 name bytes, no terminator", rehashed(unterminated), nameMissing},
        {"a control character", edited(3, {0x1f}), nameCharacters},
        {"DEL", edited(3, {0x7f}), nameCharacters},
        {"a C1 control", edited(3, {0x85}), nameCharacters},
        {"score 0", withScore(0, scoreFormCheck(0, aim(0.5, 0.25, 0.1))), zero},
        {"NaN heading", withDouble(38, nan), range},
        {"infinite pitch", withDouble(46, -inf), range},
        {"infinite power", withDouble(54, inf), range},
        {"check value a little off",
         withDouble(62, std::nextafter(scoreFormCheck(1234, aim(0.5, 0.25, 0.1)), 1.0) * 1.001), check},
        {"NaN check value", withDouble(62, nan), check},
        {"check of another score", withScore(1235, scoreFormCheck(1234, aim(0.5, 0.25, 0.1))), check},
        {"divisor wraps to 0, infinite check", withScore(4294967286u, inf), check},
        {"divisor wraps to 0, NaN check", withScore(4294967286u, nan), check},
    };
    // The entry starts with a marker name, so a decoder that filled part of it before refusing is
    // caught.
    for (const Case& c : cases) {
        ScoreFormEntry entry;
        entry.name = "untouched";
        EXPECT_EQ(decodeScoreForm(c.form, entry), c.reason) << c.what;
        EXPECT_EQ(entry.name, "untouched") << c.what << ": a refused form fills nothing";
    }
}

TEST(ScoreForm, DecoderTakesWhatHonestClientsSend) {
    // Upper-case hex digits; toupper gets each char as unsigned char, since a negative char value
    // is not a valid argument.
    std::string upper = kGolden[1].hex;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ScoreFormEntry entry;
    EXPECT_EQ(decodeScoreForm(upper, entry), "") << "digits in either case";
    EXPECT_EQ(entry.name, "\xc5sa");

    // A client without extended precision: its check value may differ in the
    // last bit.
    std::vector<uint8_t> bytes = bytesOf(kGolden[0].hex);
    // Moves the check value one step toward 1.0; a one-ulp difference must be accepted, while the
    // hostile table shows a change of about 0.1 percent refused.
    const double check = readLeDouble(bytes.data() + 62);
    writeLeDouble(bytes.data() + 62, std::nextafter(check, 1.0));
    EXPECT_EQ(decodeScoreForm(rehashed(bytes), entry), "");
    EXPECT_EQ(entry.score, 1234u);
}
