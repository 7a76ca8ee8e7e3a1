// bench_scores_seed DB COUNT: fills a score service database with COUNT
// accepted scores through the service's own submission path, for the load
// benchmark in run-service-bench.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ScoreService.h"
#include "scores/TopScores.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_scores_seed DB COUNT\n");
        return 2;
    }
    ServiceOptions options;
    options.port = 0;
    options.database = argv[1];
    options.log = false;
    options.submissionsPerMinute = 1000000;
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
        Score entry(name.c_str(), static_cast<uint32_t>(1000 + (i * 7919) % 90000), 0.1 * (i % 60), 0.01 * (i % 100),
                    (i % 11) / 10.0);
        char* form = entry.serializeForWeb();
        auto result = client.Get((std::string("/scores?op=submit&value=") + form).c_str());
        delete[] form;
        stored += result && result->status == 200;
    }
    service.stop();
    server.join();
    std::printf("bench_scores_seed: %d of %d scores stored in %s\n", stored, count, argv[1]);
    return stored == count ? 0 : 1;
}
