// vortenhalsko-sim: runs falls without a window, with exactly the game's
// physics step, and prints what they scored.
//
//   vortenhalsko-sim [--archive FILE | --model FILE] [--part NAME]
//                    [--heading RAD] [--pitch RAD] [--power P] [--spin-threshold RAD_S]
//                    [--trace] [--check-replay | --sweep [--stride N] [--no-margin] |
//                    --verify --score S]
//   vortenhalsko-sim [--archive FILE | --model FILE] --fall CODE [--trace] [--check-replay]
#include "fall/FallSim.h"
#include "Sweep.h"

#include "app/Launch.h"
#include "app/Report.h"
#include "archive/Archive.h"
#include "fall/Fall.h"
#include "fall/FallCode.h"
#include "model/ModelFile.h"
#include "physics/Physics.h"
#include "Version.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: vortenhalsko-sim [--archive FILE | --model FILE] [--part NAME] [--heading RAD]\n"
    "                        [--pitch RAD] [--power P] [--spin-threshold RAD_S]\n"
    "                        [--check-replay | --sweep [--stride N] [--no-margin] | --verify --score S]\n"
    "       vortenhalsko-sim [--archive FILE | --model FILE] --fall CODE [--positions] [--check-replay]\n"
    "Without --archive or --model the figure is read from vortenhalsko.dat in the working folder,\n"
    "or else from the installed data folder, like the game.\n";

void usage() {
    fputs(kUsage, stderr);
    exit(2);
}

void printHelp() {
    fputs(kUsage, stdout);
    fputs("\n"
          "Runs one fall without a window, through the game's own physics step, and prints\n"
          "key=value lines (score, steps, roundClock, groundContactTime, lastDamageTime,\n"
          "damage.<part>).\n"
          "\n"
          "  --check-replay  run the fall twice and fail unless both end bit-identical\n"
          "  --sweep         run the grid of 936 falls; CSV and a summary of the figure's\n"
          "                  vital signs; exits 1 when one misses its mark\n"
          "  --stride N      sweep every N-th push of the grid only\n"
          "  --no-margin     skip the sweep's passes at ERP -0.01 and +0.01\n",
          stdout);
    printf("  --spin-threshold RAD_S  damp spin above this instead of the game's %g (tuning)\n",
           kDefaultFastSpinThreshold);
    fputs("  --verify        print the first body part whose fall gives --score S, or exit 1\n"
          "  --trace         print the state after every physics step\n"
          "  --positions     also print where each body ends (position.<i>=x y z, in\n"
          "                  creation order, exact)\n"
          "  --help          display this help and exit\n"
          "  --version       output version information and exit\n",
          stdout);
}

double number(const char* text) {
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) {
        fprintf(stderr, "vortenhalsko-sim: not a number: %s\n", text);
        exit(2);
    }
    return v;
}

int partIndex(const char* name) {
    for (int i = 0; i < kBodyPartCount; ++i) {
        if (strcasecmp(kBodyPartTable[i].name, name) == 0) {
            return i;
        }
    }
    fprintf(stderr, "vortenhalsko-sim: no body part named %s; the parts are:", name);
    for (const BodyPartInfo& info : kBodyPartTable) {
        fprintf(stderr, " %s", info.name);
    }
    fprintf(stderr, "\n");
    exit(2);
}

void printFall(const FallResult& r) {
    printf("code=%s\n", currentFallCode().c_str());
    printf("score=%u\n", r.score);
    printf("steps=%d\n", r.steps);
    printf("roundClock=%u\n", r.roundClock);
    printf("groundContactTime=%u\n", r.groundContactTime);
    printf("lastDamageTime=%u\n", r.lastDamageTime);
    for (int i = 0; i < kBodyPartCount; ++i) {
        printf("damage.%s=%.17g\n", kBodyPartTable[i].name, r.damage[i]);
    }
}

// --trace: after every step, the widest joint gap, the round clock, the damage so far and where
// each body part is (x y z), on one line.
void traceStep(int step) {
    double drift = 0;
    const char* worst = "";
    double spin = 0;  // relative angular speed at the widest joint, rad/s
    for (dJointID joint : odeJoints) {
        double d = jointGap(joint);
        if (d > drift) {
            drift = d;
            worst = static_cast<Joint*>(dJointGetData(joint))->Name.c_str();
            const dReal* w1 = dBodyGetAngularVel(dJointGetBody(joint, 0));
            const dReal* w2 = dBodyGetAngularVel(dJointGetBody(joint, 1));
            spin = std::sqrt((w1[0] - w2[0]) * (w1[0] - w2[0]) + (w1[1] - w2[1]) * (w1[1] - w2[1]) +
                             (w1[2] - w2[2]) * (w1[2] - w2[2]));
        }
    }
    printf("trace %d clock=%u damage=%.0f drift=%.3f(%s) spin=%.1f", step, roundClock, totalDamage, drift, worst, spin);
    for (int i = 0; i < kBodyPartCount; ++i) {
        const dReal* p = dBodyGetPosition(modelIDToBody.at(bodyParts[i]->ID));
        printf(" %s=%.2f,%.2f,%.2f", kBodyPartTable[i].name, p[0], p[1], p[2]);
    }
    printf("\n");
}

int checkReplay(const Push& push) {
    FallResult first = simulateFall(push);
    std::vector<double> a = ragdollState();
    FallResult second = replayFall();
    std::vector<double> b = ragdollState();
    bool same = a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0 &&
                first.steps == second.steps && first.score == second.score;
    printFall(first);
    printf("replay.score=%u\n", second.score);
    printf("replay.steps=%d\n", second.steps);
    printf("replay=%s\n", same ? "identical" : "different");
    return same ? 0 : 1;
}

void printSweepFall(const Push& push, const FallResult& r) {
    printf("%s,%.6f,%.2f,%.2f,%u,%d,%u,%u,%.3f,%.4f,%.4f,%d\n", kBodyPartTable[push.part].name, push.heading,
           push.pitch, push.power, r.score, r.steps, r.groundContactTime, r.lastDamageTime, r.maxSpeed, r.maxJointDrift,
           r.maxSink, r.finite ? 1 : 0);
}

int sweep(int stride, bool margin) {
    printf("part,heading,pitch,power,score,steps,groundContactTime,lastDamageTime,maxSpeed,maxJointDrift,maxSink,"
           "finite\n");
    SweepSummary summary = runSweep(sweepGrid(stride), margin, printSweepFall);
    printSweepSummary(stdout, summary);
    return sweepChecksPass(summary) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* archivePath = nullptr;
    const char* modelPath = nullptr;
    Push push;
    bool replay = false, runSweep = false, verify = false, aimGiven = false, margin = true, positions = false;
    int stride = 1;
    const char* fallCode = nullptr;
    long long score = -1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
            }
            return argv[++i];
        };
        if (arg == "--help") {
            printHelp();
            return 0;
        } else if (arg == "--version") {
            printVersion("vortenhalsko-sim");
            return 0;
        } else if (arg == "--archive") {
            archivePath = next();
        } else if (arg == "--model") {
            modelPath = next();
        } else if (arg == "--fall") {
            fallCode = next();
        } else if (arg == "--part") {
            aimGiven = true;
            push.part = partIndex(next());
        } else if (arg == "--heading") {
            aimGiven = true;
            push.heading = number(next());
        } else if (arg == "--pitch") {
            aimGiven = true;
            push.pitch = number(next());
        } else if (arg == "--power") {
            aimGiven = true;
            push.power = number(next());
        } else if (arg == "--positions") {
            positions = true;
        } else if (arg == "--trace") {
            setStepObserver(traceStep);
        } else if (arg == "--check-replay") {
            replay = true;
        } else if (arg == "--sweep") {
            runSweep = true;
        } else if (arg == "--stride") {
            double n = number(next());
            if (n < 1 || n > 1000 || n != std::floor(n)) {
                fprintf(stderr, "vortenhalsko-sim: --stride takes a whole number from 1 to 1000\n");
                return 2;
            }
            stride = static_cast<int>(n);
        } else if (arg == "--spin-threshold") {
            gFastSpinThreshold = number(next());
        } else if (arg == "--no-margin") {
            margin = false;
        } else if (arg == "--verify") {
            verify = true;
        } else if (arg == "--score") {
            double s = number(next());
            if (s < 0 || s > 4294967295.0 || s != std::floor(s)) {
                fprintf(stderr, "vortenhalsko-sim: a score is a whole number from 0 to 4294967295\n");
                return 2;
            }
            score = static_cast<long long>(s);
        } else {
            usage();
        }
    }
    if ((archivePath && modelPath) || replay + runSweep + verify > 1 || (verify && score < 0) ||
        (fallCode && (aimGiven || runSweep || verify))) {
        usage();
    }

    Model* model = nullptr;
    if (modelPath) {
        model = loadModel(modelPath, nullptr);
    } else {
        std::vector<std::string> searched;
        const std::string path = archivePath ? archivePath : findArchive(currentLaunchEnvironment(), searched);
        gArchive = path.empty() ? nullptr : CFLArchive::open(path.c_str());
        if (!gArchive && path.empty()) {
            std::string message = "vortenhalsko-sim: no vortenhalsko.dat found; looked for:";
            for (const std::string& place : searched)
                message += "\n  " + place;
            fatalError("Archive Error", "%s", message.c_str());
        }
        if (!gArchive) {
            fatalError("Archive Error", "vortenhalsko-sim: cannot open the archive %s", path.c_str());
        }
        model = loadModel("data/veve.jm", gArchive);
    }
    setupSimulation(model);
    if (fallCode) {
        FallCode code;
        std::string why;
        if (readFallCode(fallCode, figurePrint(*gModel), code, &why) != FallCodeError::None) {
            fprintf(stderr, "vortenhalsko-sim: %s\n", why.c_str());
            teardownSimulation();
            delete gArchive;
            return 2;
        }
        push.part = code.part;
        push.heading = code.heading;
        push.pitch = code.pitch;
        push.power = code.power;
    }

    int status = 0;
    if (replay) {
        status = checkReplay(push);
    } else if (runSweep) {
        status = sweep(stride, margin);
    } else if (verify) {
        int part = verifyFall(push.heading, push.pitch, push.power, static_cast<uint32_t>(score));
        if (part < 0) {
            status = 1;
        } else {
            printf("part=%s\n", kBodyPartTable[part].name);
        }
    } else {
        printFall(simulateFall(push));
        for (size_t i = 0; positions && i < odeBodies.size(); ++i) {
            const dReal* p = dBodyGetPosition(odeBodies[i]);
            printf("position.%zu=%.17g %.17g %.17g\n", i, p[0], p[1], p[2]);
        }
    }
    teardownSimulation();
    delete gArchive;
    gArchive = nullptr;
    return status;
}
