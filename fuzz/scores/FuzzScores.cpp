// libFuzzer target for the score file's "SCORES" data: any bytes must load
// cleanly into a table that keeps its order and capacity, and the table must
// survive a save/load round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "scores/TopScores.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TopScores table(20, "fuzz-scores-unused.dat");
    table.deserialize(data, static_cast<uint32_t>(size));
    if (table.mScores.size() > table.mCapacity)
        std::abort();
    // Text lines (score 0) go to the top when inserted, and a later score is
    // placed before them, so order and round trip are pinned only without them.
    bool hasTextLines = false;
    const Score* previous = nullptr;
    for (const Score& entry : table.mScores) {
        if (!entry.isValid() || std::memchr(entry.name, 0, sizeof entry.name) == nullptr)
            std::abort();
        hasTextLines |= entry.score == 0;
        if (!hasTextLines && previous && previous->score < entry.score)
            std::abort();
        previous = &entry;
    }

    uint32_t stored = 0;
    uint8_t* bytes = table.serialize(stored);
    TopScores again(20, "fuzz-scores-unused.dat");
    again.deserialize(bytes, stored);
    uint32_t storedAgain = 0;
    uint8_t* bytesAgain = again.serialize(storedAgain);
    if (!hasTextLines && (stored != storedAgain || std::memcmp(bytes, bytesAgain, stored) != 0))
        std::abort();
    delete[] bytes;
    delete[] bytesAgain;
    return 0;
}
