// vortenhalsko-sim: runs falls without a window, with exactly the game's
// physics step, and prints what they scored.
//
//   vortenhalsko-sim [OPTION]...   (see --help, made from makeParser's table)
#include "fall/FallSim.h"
#include "Sweep.h"

#include "launch/Launch.h"
#include "launch/Options.h"
#include "report/Report.h"
#include "archive/Archive.h"
#include "fall/FallCode.h"
#include "model/ModelFile.h"
#include "Version.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each body part's name (as the model file and the output spell it) and
// what it is; --part takes either word.
struct PartWord {
    // The second spelling --part accepts besides the model's own name; it is also shown in the
    // help's part list.
    const char* english;
    // Used only in the help's part list.
    const char* description;
};
// Entry i must describe the same part as kBodyPartTable[i]: partIndex and printHelp pair the two
// tables by index, so reorder both together.
const PartWord kPartWords[kBodyPartCount] = {
    {"head", "the head"},
    {"neck", "the neck"},
    {"right-upper-arm", "the right upper arm"},
    {"left-upper-arm", "the left upper arm"},
    {"torso", "the torso (the default)"},
    {"right-forearm", "the right forearm"},
    {"left-forearm", "the left forearm"},
    {"right-thigh", "the right thigh"},
    {"left-thigh", "the left thigh"},
    {"right-shin", "the right shin"},
    {"left-shin", "the left shin"},
    {"right-foot", "the right foot"},
    {"left-foot", "the left foot"},
};

// Headings wrap around a full turn; a value of more than a turn either way
// is a typing slip, not a direction.
constexpr double kHeadingLimit = 6.283185307179586;
// The game's pitch runs from straight down to straight up.
constexpr double kPitchLimit = 1.5707963267948966;

// %g gives the shortest form, so 0.5 prints as "0.5" rather than the "0.500000" std::to_string
// would give.
std::string formatShare(double share) {
    char text[32];
    snprintf(text, sizeof text, "%g", share);
    return text;
}

OptionParser makeParser() {
    // The help texts are static, so the c_str() pointers placed in the option table stay valid for
    // every parser this returns, including the second one printHelp builds. The game's threshold
    // is cast to int, so a fractional default shows truncated.
    static const std::string spin = "damp a body's spin above RAD_S radians a second\n"
                                    "instead of the game's " +
                                    std::to_string(static_cast<int>(WorldSettings().fastSpinThreshold)) +
                                    " (tuning runs), 0.1 to 10000";
    static const std::string damping = "take this share of such a spin off per step\n"
                                       "instead of the game's " +
                                       formatShare(WorldSettings().fastSpinDamping) + " (tuning runs), 0 to 1";
    // Entries with nullptr as the value name take no value. The ranges the texts promise are
    // enforced in main, not here.
    return OptionParser(
        "vortenhalsko-sim", "[OPTION]...",
        "Runs one fall without a window, through the game's own physics step, and prints\n"
        "key=value lines: code, score, steps, roundClock, groundContactTime,\n"
        "lastDamageTime and damage.<part> for each of the 13 body parts.",
        {
            {"archive", 0, "FILE",
             "read the figure from this data archive (default:\nvortenhalsko.dat in the working folder, "
             "else the\ninstalled one, like the game)"},
            {"model", 0, "FILE", "read the figure from a model file instead"},
            {"part", 0, "NAME", "the body part pushed (default kroppa, the torso);\nsee the list below"},
            {"heading", 0, "RAD",
             "direction of the push around the vertical, in\nradians, -6.2832 to 6.2832 (default 0: down "
             "the\nflight)"},
            {"pitch", 0, "RAD", "tilt of the push, in radians, -1.5708 to 1.5708\n(default 0)"},
            {"power", 0, "P", "the power bar's value, 0 (strongest, the default)\nto 1 (weakest)"},
            {"fall", 0, "CODE",
             "run the fall a fall code names (as the game prints\nit) instead of --part, --heading, --pitch "
             "and\n--power"},
            {"check-replay", 0, nullptr,
             "run the fall twice, like the game's Replay, and\nfail unless both end "
             "bit-identical"},
            {"sweep", 0, nullptr,
             "run the grid of 936 falls (13 parts, 8 headings,\n3 pitches, 3 powers): CSV and a summary of "
             "the\nfigure's vital signs; exits 1 when one misses"},
            {"stride", 0, "N", "sweep every N-th push of the grid only, 1 to 1000"},
            {"no-margin", 0, nullptr, "skip the sweep's passes at ERP -0.01 and +0.01"},
            {"spin-threshold", 0, "RAD_S", spin.c_str()},
            {"spin-damping", 0, "SHARE", damping.c_str()},
            {"verify", 0, nullptr, "print the first body part whose fall gives the\nscore of --score, or exit 1"},
            {"score", 0, "S", "the score --verify looks for, 0 to 4294967295"},
            {"positions", 0, nullptr,
             "also print where each body ends (position.<i>=x y z,\nin creation order, exact)"},
            {"trace", 0, nullptr, "print the state after every physics step"},
            {"help", 'h', nullptr, "display this help and exit"},
            {"version", 0, nullptr, "output version information and exit"},
        });
}

// Joins the part list, built from both tables, with the rules on combining modes, and hands it to
// the parser as the text printed after the options.
void printHelp() {
    std::string parts = "Body parts (either name works with --part):\n";
    for (int i = 0; i < kBodyPartCount; ++i) {
        char line[160];
        // Names are padded to 18 and 16 characters; a longer name only pushes the rest of its row
        // to the right.
        snprintf(line, sizeof line, "  %-18s %-16s %s\n", kBodyPartTable[i].name, kPartWords[i].english,
                 kPartWords[i].description);
        parts += line;
    }
    parts += "\n"
             "Only one of --check-replay, --sweep and --verify at a time; --fall goes\n"
             "with no aim of its own, nor with --sweep or --verify.\n"
             "Exit status: 0 on success, 1 when a check fails or the figure cannot be read,\n"
             "2 for a command line it refuses. See vortenhalsko-sim(1).\n";
    makeParser().printHelp(stdout, parts.c_str());
}

// The part named by its model name or its English word, case ignored; -1
// for neither.
int partIndex(const char* name) {
    // At each index the model name is tried before the English word, so the lowest index matching
    // either spelling wins.
    for (int i = 0; i < kBodyPartCount; ++i) {
        if (strcasecmp(kBodyPartTable[i].name, name) == 0 || strcasecmp(kPartWords[i].english, name) == 0) {
            return i;
        }
    }
    return -1;
}

// Damage uses %.17g, enough digits to give back the exact double, so runs can be compared bit for
// bit through the text.
void printFallValues(const FallResult& r) {
    printf("score=%u\n", r.score);
    printf("steps=%d\n", r.steps);
    printf("roundClock=%u\n", r.roundClock);
    printf("groundContactTime=%u\n", r.groundContactTime);
    printf("lastDamageTime=%u\n", r.lastDamageTime);
    for (int i = 0; i < kBodyPartCount; ++i) {
        printf("damage.%s=%.17g\n", kBodyPartTable[i].name, r.damage[i]);
    }
}

// Reads the fall code from the world the fall ran in; main calls this after simulateFall.
void printFall(const FallWorld& world, const FallResult& r) {
    printf("code=%s\n", fallCodeOf(world).c_str());
    printFallValues(r);
}

// --trace: after every step, the widest joint gap, the round clock, the damage so far and where
// each body part is (x y z), on one line.
void traceStep(const FallWorld& world, int step) {
    // Keeps the joint with the widest gap. If no gap is above 0, drift stays 0, the name stays
    // empty and spin stays 0.
    double drift = 0;
    const char* worst = "";
    double spin = 0;  // relative angular speed at the widest joint, rad/s
    for (dJointID joint : world.joints()) {
        double d = jointGap(joint);
        if (d > drift) {
            drift = d;
            // Each joint's user data is read as the model's Joint, and its name is printed.
            worst = static_cast<const Joint*>(dJointGetData(joint))->Name.c_str();
            const dReal* w1 = dBodyGetAngularVel(dJointGetBody(joint, 0));
            const dReal* w2 = dBodyGetAngularVel(dJointGetBody(joint, 1));
            // Spin is the length of the difference between the two bodies' angular velocities.
            // Example: (1,0,0) and (0,1,0) give sqrt(2), about 1.4 rad/s.
            spin = std::sqrt((w1[0] - w2[0]) * (w1[0] - w2[0]) + (w1[1] - w2[1]) * (w1[1] - w2[1]) +
                             (w1[2] - w2[2]) * (w1[2] - w2[2]));
        }
    }
    // Clock and damage are read from the world's progress as it stands after this step.
    printf("trace %d clock=%u damage=%.0f drift=%.3f(%s) spin=%.1f", step, world.progress().roundClock,
           world.progress().totalDamage, drift, worst, spin);
    for (int i = 0; i < kBodyPartCount; ++i) {
        const dReal* p = dBodyGetPosition(world.part(i)->body);
        printf(" %s=%.2f,%.2f,%.2f", kBodyPartTable[i].name, p[0], p[1], p[2]);
    }
    printf("\n");
}

// Runs the push, snapshots the whole ragdoll state, replays on the same round and snapshots again.
// memcmp compares the doubles byte for byte, so even 0.0 against -0.0 counts as different. Returns
// 0 when identical and 1 otherwise.
int checkReplay(FallRound& round, const Push& push) {
    FallResult first = simulateFall(round, push);
    std::vector<double> a = round.world().ragdollState();
    // The code is taken before the replay, so it describes the first run.
    const std::string code = fallCodeOf(round.world());
    FallResult second = replayFall(round);
    std::vector<double> b = round.world().ragdollState();
    bool same = a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0 &&
                first.steps == second.steps && first.score == second.score;
    printf("code=%s\n", code.c_str());
    printFallValues(first);
    printf("replay.score=%u\n", second.score);
    printf("replay.steps=%d\n", second.steps);
    printf("replay=%s\n", same ? "identical" : "different");
    return same ? 0 : 1;
}

// One CSV row per fall, with columns in the order of the header sweep prints; finite is written as
// 1 or 0.
void printSweepFall(const Push& push, const FallResult& r) {
    printf("%s,%.6f,%.2f,%.2f,%u,%d,%u,%u,%.3f,%.4f,%.4f,%d\n", kBodyPartTable[push.part].name, push.heading,
           push.pitch, push.power, r.score, r.steps, r.groundContactTime, r.lastDamageTime, r.maxSpeed, r.maxJointDrift,
           r.maxSink, r.finite ? 1 : 0);
}

// Prints the CSV header first; runSweep then streams one row per fall through printSweepFall, and
// the '#' summary follows. Only the checks decide the status, never the goals.
int sweep(const Model& figure, const WorldSettings& settings, int stride, bool margin) {
    printf("part,heading,pitch,power,score,steps,groundContactTime,lastDamageTime,maxSpeed,maxJointDrift,maxSink,"
           "finite\n");
    SweepSummary summary = runSweep(figure, settings, sweepGrid(stride), margin, printSweepFall);
    printSweepSummary(stdout, summary);
    return sweepChecksPass(summary) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* archivePath = nullptr;
    const char* modelPath = nullptr;
    Push push;
    WorldSettings settings;
    bool trace = false;
    // aimGiven records any of --part, --heading, --pitch or --power, so that --fall can refuse
    // them. The margin passes run unless --no-margin is given.
    bool replay = false, runSweep = false, verify = false, aimGiven = false, margin = true, positions = false;
    int stride = 1;
    const char* fallCode = nullptr;
    // -1 marks that no --score was given; any accepted value is 0 or more.
    long long score = -1;
    OptionParser parser = makeParser();
    for (int option; (option = parser.next(argc, argv)) != OptionParser::kDone;) {
        if (option < 0) {
            return kUsageStatus;
        }
        // Reset for every option; only --stride and --score read into it.
        long long whole = 0;
        if (parser.is("help")) {
            printHelp();
            return 0;
        } else if (parser.is("version")) {
            printVersion("vortenhalsko-sim");
            return 0;
        } else if (parser.is("archive")) {
            archivePath = parser.value();
        } else if (parser.is("model")) {
            modelPath = parser.value();
        } else if (parser.is("fall")) {
            fallCode = parser.value();
        } else if (parser.is("part")) {
            aimGiven = true;
            // partIndex gives -1 for an unknown name, which is caught right below before push is
            // used.
            push.part = partIndex(parser.value());
            if (push.part < 0) {
                std::string names;
                for (const BodyPartInfo& info : kBodyPartTable) {
                    names += std::string(names.empty() ? "" : ", ") + info.name;
                }
                // The bad value is cut to 60 characters; the list gives each model name, joined by
                // ", ".
                return parser.usageError("--part takes a body part, not '%s'; the parts are %s (or head, neck, "
                                         "torso, left-thigh ...)",
                                         std::string(parser.value()).substr(0, 60).c_str(), names.c_str());
            }
        } else if (parser.is("heading")) {
            aimGiven = true;
            // The bounds allow one full turn either way. A value that is out of range or
            // unreadable ends the run with the usage status.
            if (!parser.realNumber(-kHeadingLimit, kHeadingLimit, push.heading)) {
                return kUsageStatus;
            }
        } else if (parser.is("pitch")) {
            aimGiven = true;
            if (!parser.realNumber(-kPitchLimit, kPitchLimit, push.pitch)) {
                return kUsageStatus;
            }
        } else if (parser.is("power")) {
            aimGiven = true;
            // 0 is the strongest push and 1 the weakest.
            if (!parser.realNumber(0, 1, push.power)) {
                return kUsageStatus;
            }
        } else if (parser.is("positions")) {
            positions = true;
        } else if (parser.is("trace")) {
            trace = true;
        } else if (parser.is("check-replay")) {
            replay = true;
        } else if (parser.is("sweep")) {
            runSweep = true;
        } else if (parser.is("stride")) {
            if (!parser.wholeNumber(1, 1000, whole)) {
                return kUsageStatus;
            }
            stride = static_cast<int>(whole);
        } else if (parser.is("spin-threshold")) {
            if (!parser.realNumber(0.1, 10000, settings.fastSpinThreshold)) {
                return kUsageStatus;
            }
        } else if (parser.is("spin-damping")) {
            if (!parser.realNumber(0, 1, settings.fastSpinDamping)) {
                return kUsageStatus;
            }
        } else if (parser.is("no-margin")) {
            margin = false;
        } else if (parser.is("verify")) {
            verify = true;
        } else if (parser.is("score")) {
            // 4294967295 is the largest uint32_t, so the later cast of score to uint32_t keeps the
            // value intact.
            if (!parser.wholeNumber(0, 4294967295LL, whole)) {
                return kUsageStatus;
            }
            score = whole;
        }
    }
    // The tool takes no positional arguments.
    if (!parser.operands().empty()) {
        return parser.usageError("unexpected argument '%s'", parser.operands().front().c_str());
    }
    if (archivePath && modelPath) {
        return parser.usageError("--archive and --model both name a figure; give one");
    }
    // The bools add as 0 or 1, so a sum above 1 means two or more modes were asked for.
    if (replay + runSweep + verify > 1) {
        return parser.usageError("--check-replay, --sweep and --verify go one at a time");
    }
    if (verify && score < 0) {
        return parser.usageError("--verify needs --score S");
    }
    // --check-replay may go with --fall; only the aim options, --sweep and --verify clash with it.
    if (fallCode && (aimGiven || runSweep || verify)) {
        return parser.usageError("--fall brings its own aim: not with --part, --heading, --pitch, --power, "
                                 "--sweep or --verify");
    }

    Model* model = nullptr;
    if (modelPath) {
        model = loadModel(modelPath, nullptr);
    } else {
        std::vector<std::string> searched;
        // findArchive fills searched with the places it looked and returns an empty path when none
        // held the archive.
        const std::string path = archivePath ? archivePath : findArchive(currentLaunchEnvironment(), searched);
        gArchive = path.empty() ? nullptr : CFLArchive::open(path.c_str());
        // An empty path means no archive was found, so the message lists every place that was
        // searched.
        if (!gArchive && path.empty()) {
            std::string message = "vortenhalsko-sim: no vortenhalsko.dat found; looked for:";
            for (const std::string& place : searched)
                message += "\n  " + place;
            fatalError("Archive Error", "%s", message.c_str());
        }
        if (!gArchive) {
            fatalError("Archive Error", "vortenhalsko-sim: cannot open the archive %s", path.c_str());
        }
        // The figure is read from the archive entry data/veve.jm.
        model = loadModel("data/veve.jm", gArchive);
    }
    // From here the figure is owned by unique_ptr, while gArchive is deleted by hand on each later
    // exit path.
    const std::unique_ptr<const Model> figure(model);
    if (fallCode) {
        std::string why;
        // The code is read against this figure's figurePrint, and on success it fills push. On
        // failure, why holds the reason, which is printed, and the run exits with 2.
        if (readFallCode(fallCode, figurePrint(*figure), push, &why) != FallCodeError::None) {
            fprintf(stderr, "vortenhalsko-sim: %s\n", why.c_str());
            delete gArchive;
            return 2;
        }
    }
    // settings carries any spin overrides given on the command line.
    FallRound round(*figure, settings);
    if (trace) {
        // The observer is set on this round only. runSweep builds rounds of its own, so --trace
        // prints nothing for sweep falls.
        round.setStepObserver(traceStep);
    }

    int status = 0;
    if (replay) {
        status = checkReplay(round, push);
    } else if (runSweep) {
        status = sweep(*figure, settings, stride, margin);
    } else if (verify) {
        // verifyFall returns the index of the first part whose fall gives the score, or -1 when no
        // part does.
        int part = verifyFall(round, push, static_cast<uint32_t>(score));
        if (part < 0) {
            status = 1;
        } else {
            printf("part=%s\n", kBodyPartTable[part].name);
        }
    } else {
        const FallResult result = simulateFall(round, push);
        printFall(round.world(), result);
        const std::vector<RagdollBody>& bodies = round.world().bodies();
        // Testing positions in the loop condition means nothing prints without --positions. The
        // indices follow the order the bodies were created in.
        for (size_t i = 0; positions && i < bodies.size(); ++i) {
            const dReal* p = dBodyGetPosition(bodies[i].body);
            printf("position.%zu=%.17g %.17g %.17g\n", i, p[0], p[1], p[2]);
        }
    }
    delete gArchive;
    // Set back to nullptr so the global never points at the freed archive.
    gArchive = nullptr;
    return status;
}
