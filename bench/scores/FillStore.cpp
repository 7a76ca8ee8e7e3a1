// bench_scores_fill DATABASE COUNT [PENDING]: fills a score database (an
// SQLite file or a PostgreSQL connection string) with COUNT made-up scores
// straight through the store, fast enough for a million: a third verified,
// the rest unverified, and PENDING more left waiting for their check (falls
// no part reproduces, so each costs a verifier all 13 parts).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ScoreStore.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: bench_scores_fill DATABASE COUNT [PENDING]\n");
        return 2;
    }
    auto store = makeScoreStore(argv[1], [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    std::string error;
    if (!store->open(error)) {
        std::fprintf(stderr, "bench_scores_fill: %s\n", error.c_str());
        return 1;
    }
    long count = std::atol(argv[2]);
    long pending = argc == 4 ? std::atol(argv[3]) : 0;
    long done = 0;
    std::vector<StoredScore> batch;
    int64_t added = 0, judged = 0;
    while (done < count + pending) {
        batch.clear();
        for (int i = 0; i < 2000 && done < count + pending; ++i, ++done) {
            StoredScore stored;
            NewScore& score = stored.score;
            score.name = "Player " + std::to_string(done);
            score.score = static_cast<uint32_t>(1000 + (done * 7919) % 500000);
            score.push.heading = 0.001 * static_cast<double>(done % 6000);
            score.push.pitch = 0.3;
            score.push.power = 0.2 + 0.0001 * static_cast<double>(done % 7000);
            score.form = "fill" + std::to_string(done);
            score.address = "192.0.2.1";
            score.submittedAt = 1700000000 + done;
            stored.status = done >= count ? "pending" : done % 3 == 0 ? "verified" : "unverified";
            stored.part = stored.status == "verified" ? "head" : "";
            stored.fingerprint = done >= count ? "" : "bench";
            batch.push_back(stored);
        }
        if (!store->copyScores(batch, added, judged)) {
            std::fprintf(stderr, "bench_scores_fill: cannot store the scores before %ld\n", done);
            return 1;
        }
    }
    std::printf("stored %ld scores and %ld waiting in %s\n", count, pending, store->description().c_str());
    return 0;
}
