// What the archive adds to reading a compressed entry: getFile of a 2 MB zlib
// entry (open the file, read the chunk, inflate, check) against zlib's own
// uncompress of the very same stored stream, in one run. Prints the ratio;
// the goal is at most 1.15.
//
//   bench_archive [--benchmark_repetitions=N ...]
#include "archive/Archive.h"
#include "archive/Filters.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kEntrySize = 2u << 20;

// Content-like data: half text, half 16-bit audio with some noise.
std::vector<unsigned char> makeContent() {
    std::mt19937 random(42);
    static const char* const kWords[] = {"<Body ", "name=", "\"head\" ", "mass=",   "0.25 ", "<Joint ", "axis=",
                                         "1 0 0 ", "/>\n",  "step ",     "figure ", "the ",  "stairs ", "damage "};
    std::vector<unsigned char> data;
    while (data.size() < kEntrySize / 2) {
        const std::string word = kWords[random() % (sizeof kWords / sizeof kWords[0])];
        data.insert(data.end(), word.begin(), word.end());
    }
    data.resize(kEntrySize / 2);
    for (size_t i = 0; data.size() < kEntrySize; ++i) {
        const int sample = int(8000 * std::sin(double(i) * 0.031)) + int(random() % 64) - 32;
        data.push_back(uint8_t(sample));
        data.push_back(uint8_t(sample >> 8));
    }
    data.resize(kEntrySize);
    return data;
}

struct Fixture {
    std::string path;
    CFLArchive* archive = nullptr;
    std::vector<unsigned char> stream;  // the stored zlib stream, as inflated by both
    size_t storedSize = 0;

    Fixture() {
        char name[] = "/tmp/bench_archiveXXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            std::abort();
        close(fd);
        path = name;
        const std::vector<unsigned char> content = makeContent();
        CFLArchiveWriter* writer = CFLArchiveWriter::create(path.c_str());
        if (!writer)
            std::abort();
        writer->addFile("some/other", "x", 1, kFilterZlib);
        storedSize = writer->addFile("big", content.data(), uint32_t(content.size()), kFilterZlib);
        if (!storedSize || !writer->finish(kFilterZlib))
            std::abort();
        archive = CFLArchive::open(path.c_str());
        if (!archive)
            std::abort();
        // The chunk's bytes after its 4-byte size field: zlib's stream minus
        // its trailer, exactly what getFile inflates.
        FILE* file = archive->openFileStream("big");
        std::vector<unsigned char> chunk(storedSize);
        if (fread(chunk.data(), 1, storedSize, file) != storedSize)
            std::abort();
        archive->closeFileStream(file);
        stream.assign(chunk.begin() + 4, chunk.end());
    }
    ~Fixture() {
        delete archive;
        std::remove(path.c_str());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_GetFile(benchmark::State& state) {
    CFLArchive& archive = *fixture().archive;
    for (auto _ : state) {
        int32_t size = 0;
        unsigned char* data = archive.getFile("big", size);
        if (!data || size_t(size) != kEntrySize)
            state.SkipWithError("getFile failed");
        benchmark::DoNotOptimize(data);
        delete[] data;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntrySize));
}

void BM_Uncompress(benchmark::State& state) {
    const std::vector<unsigned char>& stream = fixture().stream;
    for (auto _ : state) {
        unsigned char* data = new unsigned char[kEntrySize];
        uLongf size = kEntrySize;
        const int status = uncompress(data, &size, stream.data(), uLong(stream.size()));
        // Without its trailer the stream ends in Z_BUF_ERROR once complete.
        if ((status != Z_OK && status != Z_BUF_ERROR) || size != kEntrySize)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(data);
        delete[] data;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntrySize));
}

BENCHMARK(BM_Uncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFile)->Unit(benchmark::kMillisecond);

// Remembers each run's time per iteration to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions, compare the medians; otherwise the single run.
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median")
                continue;
            if (!aggregate && run.repetitions > 1)
                continue;
            mRealTimes[run.run_name.function_name] = run.GetAdjustedRealTime();
            mCpuTimes[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
    }
    // Real time, or CPU time (steadier on a busy machine; both functions are
    // single-threaded and the file reads are system time of this process).
    double time(const std::string& name, bool cpu) const {
        const auto& times = cpu ? mCpuTimes : mRealTimes;
        auto found = times.find(name);
        return found == times.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> mRealTimes, mCpuTimes;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::printf("entry: %zu bytes, stored as %zu bytes (zlib)\n", kEntrySize, fixture().storedSize);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (bool cpu : {false, true}) {
        const double inflate = reporter.time("BM_Uncompress", cpu);
        const double getFile = reporter.time("BM_GetFile", cpu);
        if (inflate > 0 && getFile > 0)
            std::printf("getFile / uncompress, %s time = %.3f (goal: at most 1.15)\n", cpu ? "CPU" : "real",
                        getFile / inflate);
    }
    benchmark::Shutdown();
    return 0;
}
