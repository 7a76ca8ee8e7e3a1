// Fall data for the web pages, made on demand and kept in memory.
//
// A fall is run by a process of its own (the service's program started again
// with --fall-maker, at a low priority), one fall at a time, so the physics
// never shares a process with the verifier and a flood of fall requests
// takes at most one core, below the service's own threads. Requests wait in
// a bounded queue, each client may start a bounded number of runs a minute,
// and equal codes asked for at once share one run. Finished answers are kept,
// compressed, in a cache bounded in bytes (least recently used goes first):
// a code names one fall forever for one figure.
#pragma once

#include "fall/FallCode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct FallMakerOptions {
    std::string program;            // the service's program (run with --fall-maker)
    std::string archive;            // the data archive with the figure
    size_t cacheBytes = 64u << 20;  // compressed fall data kept
    unsigned queue = 16;            // runs waiting, the one under way not counted
    unsigned runsPerMinute = 30;    // runs a client may start (cached answers are free)
    unsigned runSeconds = 10;       // a run taking longer is given up and its process restarted
};

struct FallAnswer {
    int status = 200;                         // 200, 429 (rate), 503 (queue full, stopping), 500 (the run failed)
    std::shared_ptr<const std::string> data;  // gzip-compressed fall data (200 only)
    std::string etag;                         // quoted, for the compressed form
    std::string message;                      // why not, for a page
};

class FallMaker {
public:
    using Done = std::function<void(const FallAnswer& answer)>;

    FallMaker(const FallMakerOptions& options, uint32_t figure);
    // Stops the run under way (its process is ended) and answers every
    // waiting request with 503.
    ~FallMaker();
    FallMaker(const FallMaker&) = delete;
    FallMaker& operator=(const FallMaker&) = delete;

    // A cached answer for the code (as makeFallCode writes it): true and
    // answer filled, else false.
    bool cached(const std::string& code, FallAnswer& answer);
    // Gets the fall data of code for client: done is called once, on the
    // maker's thread or (refused, or cached meanwhile) at once.
    void request(const Push& code, const std::string& client, Done done);

    // Counts, for tests and the operator.
    size_t cacheSize() const;  // bytes held
    unsigned runs() const;     // falls run so far

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// The --fall-maker process: reads the figure from archive, then answers
// requests on standard input with fall data on standard output until its
// input ends. Returns the exit status.
int runFallMakerProcess(const std::string& archive);
