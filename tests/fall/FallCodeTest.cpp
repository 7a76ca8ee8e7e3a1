// Fall codes: every push the game can make survives the trip through its
// text bit for bit, a code replays the very fall it was made from, and every
// kind of bad code is refused with its own reason.
#include "fall/FallCode.h"

#include "fall/Fall.h"
#include "fall/FallSim.h"
#include "model/Model.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// A fixed figure print for codes made without a loaded model; it fits in 23 bits, like real
// prints, and kFigure ^ 1 serves as another figure.
constexpr uint32_t kFigure = 0x5A1B2C;
// A full turn in radians: the test encodes the largest double below it, and expects kTurn itself
// to be refused.
constexpr double kTurn = 6.283185307179586;
// A float widened to double, so it passes the reader's single-precision check; a pitch of 1.6,
// above it, is refused.
const double kTopPitch = static_cast<double>(1.5707964f);

// Compares representations, so 0.0 and -0.0 count as different, which == would hide.
bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

Push push(int part, double heading, double pitch, double power) {
    Push c;
    c.part = part;
    c.heading = heading;
    c.pitch = pitch;
    c.power = power;
    return c;
}

TEST(FallCode, PushesOfTheGameSurviveTheTextBitForBit) {
    // Covers the edges and odd bit patterns: zeros, negative zeros, the largest heading below a
    // full turn, pitch at plus and minus kTopPitch, and the smallest denormal power.
    const Push pushes[] = {
        push(4, 0, 0, 0),
        push(0, 0.3, static_cast<double>(0.2f), 0.25),
        push(12, std::nextafter(kTurn, 0.0), kTopPitch, 1),
        push(7, 3.14159, -kTopPitch, 0.6366197723675814),
        push(1, -0.0, -0.0, -0.0),
        push(9, 1e-300, static_cast<double>(-1e-30f), std::numeric_limits<double>::denorm_min()),
    };
    for (const Push& p : pushes) {
        std::string text = makeFallCode(p, kFigure);
        SCOPED_TRACE(text);
        // 48 coded characters plus 7 hyphens between the eight groups gives 55.
        ASSERT_EQ(text.size(), 55u);  // 48 characters in eight groups of six
        EXPECT_EQ(text[0], '1');      // the version, readable at a glance

        // As printed, in lower case, without separators, and with the look-alike
        // letters a person copying it may write for 0 and 1.
        std::string lower, bare, lookAlike;
        for (char c : text) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c != '-') {
                bare += c;
            }
            // Maps 0 to o, 1 to l and hyphens to spaces, so the reader must accept these
            // look-alikes and ignore blanks.
            lookAlike += c == '0' ? 'o' : (c == '1' ? 'l' : (c == '-' ? ' ' : c));
        }
        // Every form must decode to identical bits, not just equal values.
        for (const std::string& form : {text, lower, bare, lookAlike}) {
            Push back;
            std::string why;
            ASSERT_EQ(readFallCode(form, kFigure, back, &why), FallCodeError::None) << form << ": " << why;
            EXPECT_EQ(back.part, p.part);
            EXPECT_TRUE(sameBits(back.heading, p.heading));
            EXPECT_TRUE(sameBits(back.pitch, p.pitch));
            EXPECT_TRUE(sameBits(back.power, p.power));
        }
    }
}

// Every wrong character at every place, and every swap of two neighbouring
// characters, is caught as a mangled code, never read as another fall.
TEST(FallCode, EveryTypoAndSwapIsCaught) {
    // Only these 32 symbols are tried as typos; I, L, O and U are not among them, so the
    // look-alikes accepted for 0 and 1 are never substituted.
    const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string text = makeFallCode(push(2, 1.25, static_cast<double>(-0.5f), 0.75), kFigure);
    Push back;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '-') {
            continue;
        }
        for (char c : alphabet) {
            if (c == text[i]) {
                continue;
            }
            std::string typo = text;
            typo[i] = c;
            ASSERT_EQ(readFallCode(typo, kFigure, back), FallCodeError::Mangled) << typo;
        }
        // j is the next coded character, jumping over a hyphen, so swaps across group boundaries
        // are tried too; swapping two equal characters would change nothing and is skipped.
        size_t j = i + 1 < text.size() && text[i + 1] == '-' ? i + 2 : i + 1;
        if (j < text.size() && text[i] != text[j]) {
            std::string swapped = text;
            std::swap(swapped[i], swapped[j]);
            ASSERT_EQ(readFallCode(swapped, kFigure, back), FallCodeError::Mangled) << swapped;
        }
    }
}

TEST(FallCode, BadCodesAreRefusedWithTheirReason) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string good = makeFallCode(push(4, 1, 0, 0.5), kFigure);
    struct Case {
        const char* what;
        std::string text;
        FallCodeError expected;
        const char* detailHas;
    };
    // Character counts in the detail ignore blanks and hyphens: " - - " counts 0, "not a code"
    // counts 8 and a doubled code counts 96.
    const Case cases[] = {
        {"empty", "", FallCodeError::Mangled, "0 characters"},
        {"blanks only", " - - ", FallCodeError::Mangled, "0 characters"},
        {"one short", good.substr(0, good.size() - 1), FallCodeError::Mangled, "47 characters"},
        {"one extra", good + "7", FallCodeError::Mangled, "49 characters"},
        {"twice over", good + good, FallCodeError::Mangled, "96 characters"},
        {"letter U", "U" + good.substr(1), FallCodeError::Mangled, "'U'"},
        {"punctuation", good.substr(0, 10) + "." + good.substr(11), FallCodeError::Mangled, "'.'"},
        {"control byte", good.substr(0, 10) + "\n" + good.substr(11), FallCodeError::Mangled, "0x0A"},
        {"high byte", good.substr(0, 10) + "\xC3" + good.substr(11), FallCodeError::Mangled, "0xC3"},
        {"version 2", packFallCode(2, push(4, 1, 0, 0.5), kFigure), FallCodeError::UnknownVersion, "version 2"},
        {"version 0", packFallCode(0, push(4, 1, 0, 0.5), kFigure), FallCodeError::UnknownVersion, "version 0"},
        {"words", "not a code", FallCodeError::Mangled, "8 characters"},
        {"other figure", makeFallCode(push(4, 1, 0, 0.5), kFigure ^ 1), FallCodeError::OtherFigure, "another figure"},
        {"NaN heading", makeFallCode(push(4, nan, 0, 0.5), kFigure), FallCodeError::NonFinite, "not a number"},
        {"infinite pitch", makeFallCode(push(4, 1, -inf, 0.5), kFigure), FallCodeError::NonFinite, "not a number"},
        {"infinite power", makeFallCode(push(4, 1, 0, inf), kFigure), FallCodeError::NonFinite, "not a number"},
        {"part 13", makeFallCode(push(13, 1, 0, 0.5), kFigure), FallCodeError::OutOfRange, "part 13"},
        {"part 15", makeFallCode(push(15, 1, 0, 0.5), kFigure), FallCodeError::OutOfRange, "part 15"},
        {"heading a full turn", makeFallCode(push(4, kTurn, 0, 0.5), kFigure), FallCodeError::OutOfRange,
         "cannot make"},
        {"heading below 0", makeFallCode(push(4, -0.1, 0, 0.5), kFigure), FallCodeError::OutOfRange, "cannot make"},
        {"pitch past straight up", makeFallCode(push(4, 1, 1.6, 0.5), kFigure), FallCodeError::OutOfRange,
         "cannot make"},
        {"pitch not single precision", makeFallCode(push(4, 1, 0.1, 0.5), kFigure), FallCodeError::OutOfRange,
         "cannot make"},
        {"power above 1", makeFallCode(push(4, 1, 0, 1.5), kFigure), FallCodeError::OutOfRange, "cannot make"},
        {"power below 0", makeFallCode(push(4, 1, 0, -0.25), kFigure), FallCodeError::OutOfRange, "cannot make"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Push back;
        std::string why;
        EXPECT_EQ(readFallCode(c.text, kFigure, back, &why), c.expected) << c.text;
        EXPECT_NE(why.find(c.detailHas), std::string::npos) << why;
    }
    // One message per reason, so the player learns which it was.
    const FallCodeError errors[] = {FallCodeError::Mangled, FallCodeError::UnknownVersion, FallCodeError::OtherFigure,
                                    FallCodeError::NonFinite, FallCodeError::OutOfRange};
    // Two messages must be equal exactly when their reasons are equal.
    for (FallCodeError a : errors) {
        for (FallCodeError b : errors) {
            EXPECT_EQ(a == b, std::string(fallCodeMessage(a)) == fallCodeMessage(b));
        }
    }
}

class FallCodeOfAFigure : public testing::Test {
protected:
    // The figure file is loaded once for the whole suite and handed to the simulation; teardown
    // runs after the last test.
    static void SetUpTestSuite() { setupSimulation(loadModel(VK_FIGURE_FILE, nullptr)); }
    static void TearDownTestSuite() { teardownSimulation(); }
};

// A fall's code, read back, runs the same fall to the same last bit; the aim
// as the player left it (out of range) is coded as the push applied it.
TEST_F(FallCodeOfAFigure, TheCodeOfAFallReplaysThatFall) {
    Push original;
    original.part = 9;
    original.heading = -2.5;  // the push wraps it
    original.pitch = 0.3;     // the push rounds it to single precision
    original.power = 0.4;
    FallResult first = simulateFall(original);
    std::vector<double> end = ragdollState();
    // Taken right after the fall, so it describes that fall; it must come out the same after the
    // replay.
    std::string text = currentFallCode();

    Push code;
    std::string why;
    // Read against the loaded model's print, so a changed figure would be refused as another
    // figure.
    ASSERT_EQ(readFallCode(text, figurePrint(*gModel), code, &why), FallCodeError::None) << why;
    EXPECT_EQ(code.part, 9);
    // An unrelated fall in between shows that no state left from one fall changes the next.
    simulateFall(Push());  // something else in between
    Push decoded;
    decoded.part = code.part;
    decoded.heading = code.heading;
    decoded.pitch = code.pitch;
    decoded.power = code.power;
    FallResult again = simulateFall(decoded);
    EXPECT_EQ(again.score, first.score);
    EXPECT_EQ(again.steps, first.steps);
    std::vector<double> endAgain = ragdollState();
    ASSERT_EQ(endAgain.size(), end.size());
    // memcmp demands the same bits for every value of the final state, not just close values.
    EXPECT_EQ(std::memcmp(endAgain.data(), end.data(), end.size() * sizeof(double)), 0);
    // The replay yields the same code, so the wrapped heading and the rounded pitch are coded
    // stably.
    EXPECT_EQ(currentFallCode(), text);
}

// The print follows every value the fall depends on, and only the figure.
TEST_F(FallCodeOfAFigure, ThePrintChangesWithTheFigure) {
    const uint32_t print = figurePrint(*gModel);
    // Prints fit in 23 bits.
    EXPECT_LE(print, 0x7FFFFFu);
    // A second load of the same file must give the same print, so the print cannot depend on
    // addresses.
    std::unique_ptr<Model> same(loadModel(VK_FIGURE_FILE, nullptr));
    EXPECT_EQ(figurePrint(*same), print);

    // Moves gravity by a single step of the double toward zero. Each change is undone before the
    // next, so each is tested on its own.
    same->Gravity = std::nextafter(same->Gravity, 0.0);
    EXPECT_NE(figurePrint(*same), print);
    same->Gravity = gModel->Gravity;
    Body* foot = same->findBody(kBodyPartTable[12].name);
    ASSERT_NE(foot, nullptr);
    // Scales the mass of the body named by entry 12 of kBodyPartTable by 1.001.
    foot->Mass *= 1.001;
    EXPECT_NE(figurePrint(*same), print);
    foot->Mass = gModel->findBody(kBodyPartTable[12].name)->Mass;
    // Raises the upper stop of the first spherical joint by 1.
    same->mSphericalJoints.begin()->second->HiStopValue += 1;
    EXPECT_NE(figurePrint(*same), print);
}

}  // namespace
