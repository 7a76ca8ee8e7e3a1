// bench_scores_seed DB COUNT [ARCHIVE]: fills a score service database with
// COUNT accepted scores through the service's own submission path, for the
// load benchmarks in run-service-bench. With ARCHIVE every score is then
// marked verified, with a part and a verdict under that archive, as if the
// service had checked it there: what the fall codes answer serves.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "FallVerifier.h"
#include "ScoreService.h"
#include "ScoreStore.h"
#include "model/Model.h"
#include "scoreform/ScoreForm.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: bench_scores_seed DB COUNT [ARCHIVE]\n");
        return 2;
    }
    ServiceOptions options;
    options.port = 0;
    options.database = argv[1];
    options.log = false;
    options.submissionsPerMinute = 1000000;
    // One client makes every connection here, as fast as it can.
    options.connectionsPerSecond = 1000000;
    // Seeding must not wait on fall checks: these scores are made up, so
    // they are stored unchecked.
    options.dataArchive.clear();
    ScoreService service(options);
    std::string error;
    if (!service.open(error)) {
        std::fprintf(stderr, "bench_scores_seed: %s\n", error.c_str());
        return 1;
    }
    std::thread server([&] { service.run(); });

    httplib::Client client("127.0.0.1", service.port());
    int count = std::atoi(argv[2]);
    int stored = 0;
    for (int i = 0; i < count; ++i) {
        std::string name = "Player " + std::to_string(i);
        Push push;
        push.heading = 0.1 * (i % 60);
        push.pitch = 0.01 * (i % 100);
        push.power = (i % 11) / 10.0;
        std::string form = scoreFormHex(encodeScoreForm(name, static_cast<uint32_t>(1000 + (i * 7919) % 90000), push));
        auto result = client.Get(("/scores?op=submit&value=" + form).c_str());
        stored += result && result->status == 200;
    }
    service.stop();
    server.join();
    std::printf("bench_scores_seed: %d of %d scores stored in %s\n", stored, count, argv[1]);
    if (stored != count)
        return 1;
    if (argc == 4) {
        std::string archiveHash;
        if (!readFigure(argv[3], archiveHash, error)) {
            std::fprintf(stderr, "bench_scores_seed: %s\n", error.c_str());
            return 1;
        }
        auto store = makeScoreStore(argv[1], nullptr);
        PendingScore pending;
        bool failed = false;
        int verified = 0;
        if (!store->open(error)) {
            std::fprintf(stderr, "bench_scores_seed: %s\n", error.c_str());
            return 1;
        }
        while (store->claimPending("seed", 60, pending, failed))
            verified += store->recordVerdict(pending.id, kBodyPartTable[pending.id % kBodyPartCount].name,
                                             archiveHash + "-0000000000000000", error);
        std::printf("bench_scores_seed: %d marked verified under %s\n", verified, argv[3]);
        if (verified != count)
            return 1;
    }
    return 0;
}
