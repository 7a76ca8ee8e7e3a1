// verify_bench [--pushes N] [--submissions M] [--honest H] [--archive FILE]
//
// How long the score service takes to verify falls:
//  1. one submission, on this thread with the service's own verifyFall: for N
//     varied pushes, the real score (found at its part) and the score plus
//     one (a miss: all 13 parts tried); median and worst time of each. The
//     miss pass is timed twice, with the physics steps each runs: every trial
//     run to its end, and verifyFall, which stops a trial once it is sure to
//     end above the submitted score.
//  2. the real service in-process with M submissions (half real, half
//     altered by one point) sent at once, so its queue never runs dry:
//     submissions verified per minute, and whether every verdict was right.
//  3. CPU per honest verification, the parts tried in bodyParts order (as
//     the service did), in the likely order it tries them in now (the
//     default part first, then by how often each part is found in verified
//     falls) and with the fall's own part first (what a perfect guess would
//     cost: one whole fall): H honest falls in each of three mixes of parts
//     (every part alike, a players' mix, nine in ten on the default part),
//     the verifier's counts taken from the same mix. Verdicts must not
//     differ.
// Goals: worst case under 3 s, at least 30 submissions per minute; CPU per
// honest verification at most 0.4x that of the fixed order.
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "fall/FallSim.h"
#include "ScoreService.h"
#include "archive/Archive.h"
#include "fall/FallRound.h"
#include "model/ModelFile.h"
#include "scoreform/ScoreForm.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU seconds this thread has used.
double threadCpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

struct Case {
    Push push;
    uint32_t score = 0;
};

// Physics steps run by the miss passes.
long stepsRun = 0;

void countStep(const FallWorld&, int) {
    ++stepsRun;
}

struct Summary {
    double median, worst;
};

Summary summarise(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    return {median, times.back()};
}

int pendingCount(const std::string& database) {
    sqlite3* db = nullptr;
    int pending = -1;
    if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM scores WHERE status = 'pending'", -1, &query, nullptr);
        if (query && sqlite3_step(query) == SQLITE_ROW)
            pending = sqlite3_column_int(query, 0);
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return pending;
}

int wrongVerdicts(const std::string& database) {
    sqlite3* db = nullptr;
    int wrong = -1;
    if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        // Names say what each entry is: "real ..." or "altered ...".
        sqlite3_prepare_v2(db,
                           "SELECT COUNT(*) FROM scores WHERE (CAST(name AS TEXT) LIKE 'real%') <>"
                           " (status = 'verified')",
                           -1, &query, nullptr);
        if (query && sqlite3_step(query) == SQLITE_ROW)
            wrong = sqlite3_column_int(query, 0);
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return wrong;
}

}  // namespace

int main(int argc, char** argv) {
    int pushes = 16, submissions = 40, honest = 40;
    std::string archivePath = VK_DATA_ARCHIVE;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--pushes" && i + 1 < argc) {
            pushes = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--submissions" && i + 1 < argc) {
            submissions = std::max(2, std::atoi(argv[++i]));
        } else if (arg == "--honest" && i + 1 < argc) {
            honest = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--archive" && i + 1 < argc) {
            archivePath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: verify_bench [--pushes N] [--submissions M] [--honest H] [--archive FILE]\n");
            return 2;
        }
    }

    std::unique_ptr<CFLArchive> archive(CFLArchive::open(archivePath.c_str()));
    if (!archive) {
        std::fprintf(stderr, "verify_bench: cannot open %s\n", archivePath.c_str());
        return 1;
    }
    const std::unique_ptr<const Model> figure(loadModel("data/veve.jm", archive.get()));
    FallRound round(*figure);

    // Varied pushes from a fixed sequence: every part, all headings, pitches
    // from down to up (some beyond the limit), all powers.
    std::vector<Case> cases(pushes);
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / double(1 << 24);
    };
    std::vector<double> single;
    for (int i = 0; i < pushes; ++i) {
        Case& c = cases[i];
        c.push.part = i % kBodyPartCount;
        c.push.heading = next() * 6.283185307179586;
        c.push.pitch = -0.8 + next() * 2.6;
        c.push.power = next();
        auto start = Clock::now();
        c.score = simulateFall(round, c.push).score;
        single.push_back(seconds(Clock::now() - start));
    }

    std::vector<double> hits, misses;
    int wrongHits = 0;
    for (const Case& c : cases) {
        auto start = Clock::now();
        int part = verifyFall(round, c.push, c.score);
        hits.push_back(seconds(Clock::now() - start));
        wrongHits += part < 0;  // the part found first scores the same (checked in the tests)
    }
    int wrongMisses = 0;
    round.setStepObserver(countStep);
    for (const Case& c : cases) {
        auto start = Clock::now();
        // What verifyFall does, but with every trial run to its end.
        int part = -1;
        for (int p = 0; p < kBodyPartCount && part < 0; ++p) {
            Push trial = c.push;
            trial.part = p;
            if (simulateFall(round, trial).score == c.score + 1)
                part = p;
        }
        misses.push_back(seconds(Clock::now() - start));
        wrongMisses += part >= 0;
    }
    // The same misses through verifyFall itself, which stops a trial once it
    // is sure to end above the submitted score: its steps and its timing.
    const long wholeSteps = stepsRun;
    stepsRun = 0;
    std::vector<double> verifyMisses;
    for (const Case& c : cases) {
        auto start = Clock::now();
        wrongMisses += verifyFall(round, c.push, c.score + 1) >= 0;
        verifyMisses.push_back(seconds(Clock::now() - start));
    }
    long stoppedSteps = stepsRun;
    round.setStepObserver(nullptr);

    // Honest falls judged in the fixed order, in the likely order, and with
    // their own part first (the least any order could cost), for three mixes
    // of parts: every part alike (nothing for an order to learn), a players'
    // mix (half on the default part, the rest spread over the other twelve,
    // the k-th most used k times as rarely as the first) and one where nine
    // falls in ten keep the default part. The verifier's counts come from
    // the mix itself.
    std::vector<int> byIndex;
    for (int part = 0; part < kBodyPartCount; ++part)
        byIndex.push_back(part);
    struct Mix {
        const char* name;
        double onDefault;  // share of the default part; <0: every part alike
    };
    const Mix mixes[] = {{"every part alike", -1}, {"players' mix", 0.5}, {"nine in ten default", 0.9}};
    int verdictsDiffer = 0;
    std::vector<std::string> honestLines;
    for (const Mix& mix : mixes) {
        std::vector<double> weights(kBodyPartCount, 0);
        int64_t verifiedCounts[kBodyPartCount] = {};
        if (mix.onDefault < 0) {
            std::fill(weights.begin(), weights.end(), 1.0 / kBodyPartCount);
        } else {
            // The other parts from most to least used: a fixed shuffle.
            const int others[] = {0, 9, 2, 11, 7, 1, 12, 5, 10, 3, 8, 6};
            double rest = 0;
            for (int k = 0; k < 12; ++k)
                rest += 1.0 / (k + 1);
            weights[kDefaultPushPart] = mix.onDefault;
            for (int k = 0; k < 12; ++k)
                weights[others[k]] = (1 - mix.onDefault) / (k + 1) / rest;
        }
        for (int part = 0; part < kBodyPartCount; ++part)
            verifiedCounts[part] = static_cast<int64_t>(weights[part] * 10000);
        const std::vector<int> likely = verifyOrder(verifiedCounts);
        std::vector<Case> players;
        while (static_cast<int>(players.size()) < honest) {
            double pick = next(), sum = 0;
            Case c;
            c.push.part = kBodyPartCount - 1;
            for (int part = 0; part < kBodyPartCount; ++part) {
                sum += weights[part];
                if (pick < sum) {
                    c.push.part = part;
                    break;
                }
            }
            c.push.heading = next() * 6.283185307179586;
            c.push.pitch = -0.8 + next() * 2.6;
            c.push.power = next();
            c.score = simulateFall(round, c.push).score;
            if (c.score > 0)
                players.push_back(c);
        }
        double cpuFixed = 0, cpuLikely = 0, cpuOwn = 0;
        for (const Case& c : players) {
            std::vector<int> ownFirst{c.push.part};
            double start = threadCpu();
            int fixed = verifyFall(round, c.push, c.score, byIndex);
            double middle = threadCpu();
            int found = verifyFall(round, c.push, c.score, likely);
            double end = threadCpu();
            int own = verifyFall(round, c.push, c.score, ownFirst);
            double last = threadCpu();
            cpuFixed += middle - start;
            cpuLikely += end - middle;
            cpuOwn += last - end;
            verdictsDiffer += (fixed >= 0) != (found >= 0) || found < 0 || own < 0;
        }
        const double n = static_cast<double>(players.size());
        char line[256];
        std::snprintf(line, sizeof line,
                      "honest, %-20s fixed order %.3f s, likely order %.3f s = %.2fx, own part first %.3f s = %.2fx",
                      (std::string(mix.name) + ":").c_str(), cpuFixed / n, cpuLikely / n, cpuLikely / cpuFixed,
                      cpuOwn / n, cpuOwn / cpuFixed);
        honestLines.push_back(line);
    }

    std::vector<double> all = hits;
    all.insert(all.end(), verifyMisses.begin(), verifyMisses.end());
    Summary one = summarise(single), hit = summarise(hits), miss = summarise(verifyMisses), both = summarise(all),
            wholeMiss = summarise(misses);
    std::printf("one fall:                  median %.3f s, worst %.3f s (%d pushes)\n", one.median, one.worst, pushes);
    std::printf("verify, real score:        median %.3f s, worst %.3f s (%d not found)\n", hit.median, hit.worst,
                wrongHits);
    std::printf("verify, score + 1 (miss):  median %.3f s, worst %.3f s (%d wrongly matched)\n", miss.median,
                miss.worst, wrongMisses);
    std::printf("verify, all submissions:   median %.3f s, worst %.3f s\n", both.median, both.worst);
    std::printf("miss, every trial whole:   median %.3f s, worst %.3f s\n", wholeMiss.median, wholeMiss.worst);
    std::printf("early stop on misses:      %ld of %ld physics steps run (%.0f%% saved)\n", stoppedSteps, wholeSteps,
                wholeSteps ? 100.0 * (wholeSteps - stoppedSteps) / wholeSteps : 0.0);
    std::printf("CPU per honest verification (%d falls a mix; goal: the likely order 0.4x the fixed; %d verdicts"
                " differ):\n",
                honest, verdictsDiffer);
    for (const std::string& line : honestLines)
        std::printf("  %s\n", line.c_str());

    // The queue kept full: everything submitted at once, timed to the last verdict.
    char folder[] = "/tmp/vk-verify-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("verify_bench: mkdtemp");
        return 1;
    }
    ServiceOptions options;
    options.port = 0;
    options.database = std::string(folder) + "/scores.db";
    options.dataArchive = archivePath;
    options.verifyQueue = static_cast<unsigned>(submissions);
    options.verifyQueuePerClient = static_cast<unsigned>(submissions);  // one client sends them all
    options.submissionsPerMinute = 1000000;
    options.log = false;
    int failures = 0;
    double elapsed = 0;
    int wrong = -1;
    {
        ScoreService service(options);
        std::string error;
        if (!service.open(error) || !service.verifying()) {
            std::fprintf(stderr, "verify_bench: the service cannot verify: %s\n", error.c_str());
            return 1;
        }
        std::thread server([&] { service.run(); });
        httplib::Client client("127.0.0.1", service.port());
        auto start = Clock::now();
        // A fall that does no harm scores 0, which the service refuses.
        std::vector<Case> scoring;
        for (const Case& c : cases)
            if (c.score > 0)
                scoring.push_back(c);
        for (int i = 0; i < submissions && !scoring.empty(); ++i) {
            const Case& c = scoring[(i / 2) % scoring.size()];
            bool real = i % 2 == 0;
            std::string name = (real ? "real " : "altered ") + std::to_string(i);
            std::string form = scoreFormHex(encodeScoreForm(name, real ? c.score : c.score + 1, c.push));
            auto result = client.Get(("/scores?op=submit&value=" + form).c_str());
            failures += !result || result->status != 200;
        }
        while (pendingCount(options.database) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        elapsed = seconds(Clock::now() - start);
        wrong = wrongVerdicts(options.database);
        service.stop();
        server.join();
    }
    std::system((std::string("rm -rf '") + folder + "'").c_str());
    std::printf("queue saturated:           %d submissions in %.2f s = %.0f verified per minute"
                " (%d refused, %d wrong verdicts)\n",
                submissions, elapsed, submissions / elapsed * 60, failures, wrong);
    return failures || wrong != 0 || wrongHits || wrongMisses || verdictsDiffer ? 1 : 0;
}
