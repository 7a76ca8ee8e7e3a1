// vortenhalsko-scored [--bind ADDRESS] [--port PORT] [--db DATABASE] [--public-url URL]
//                     [--list-size N] [--submissions-per-minute N]
//                     [--data FILE] [--verify-queue N] [--max-connections N]
//                     [--connections-per-client N] [--request-timeout SECONDS] [--quiet]
// The online score service for Vortenhalsko; see ScoreService.h. Stops
// cleanly on SIGINT or SIGTERM.
#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "ScoreService.h"
#include "ScoreStore.h"
#include "WorkerPool.h"
#include "FallMaker.h"
#include "app/Launch.h"
#include "Version.h"

namespace {

void printUsage(FILE* out) {
    std::fprintf(out, "Usage: vortenhalsko-scored [options]\n"
                      "  --bind ADDRESS              address to listen on (default 127.0.0.1)\n"
                      "  --port PORT                 port to listen on (default 8257; 0 picks one)\n"
                      "  --db DATABASE               an SQLite file (default scores.db), or a\n"
                      "                              PostgreSQL database: postgresql://... or a libpq\n"
                      "                              connection string such as \"host=/run/pg dbname=x\"\n"
                      "  --public-url URL            base URL handed to clients, such as\n"
                      "                              http://scores.example.org:8257 (default: the\n"
                      "                              host the client asked for)\n"
                      "  --list-size N               entries per section of the list (default 499)\n"
                      "  --submissions-per-minute N  per client: IPv4 address or IPv6 /64 (default 20)\n"
                      "  --data FILE                 the game's data archive, whose figure verifies\n"
                      "                              submitted falls (default vortenhalsko.dat in\n"
                      "                              the working folder, else the installed one)\n"
                      "  --role web|verify|all       web: answer requests, leaving falls to verifiers;\n"
                      "                              verify: verify what front ends took, answer\n"
                      "                              nobody; all: both (default). Any number of each\n"
                      "                              may share one PostgreSQL database\n"
                      "  --verify-queue N            submissions waiting for verification before\n"
                      "                              new ones are refused (default 60)\n"
                      "  --verify-workers N          verifier processes, one fall at a time each\n"
                      "                              (default: the number of cores); 0 verifies on\n"
                      "                              a thread of the service itself\n"
                      "  --claim-lease SECONDS       how long a verifier's claim on a fall holds\n"
                      "                              before another takes it over (default 30)\n"
                      "  --max-connections N         connections open at once (default 1024)\n"
                      "  --connections-per-client N  connections open at once per client (default 128)\n"
                      "  --request-timeout SECONDS   to send a request and take its answer (default 5)\n"
                      "  --copy-db FROM TO           copy every score, verdict and fingerprint from\n"
                      "                              one database to another (SQLite file or\n"
                      "                              PostgreSQL, either way) and exit; what is there\n"
                      "                              already is not copied twice\n"
                      "  --web DIR                   the web pages' files (default web/ in the working\n"
                      "                              folder, else the installed ones)\n"
                      "  --fall-cache-mb N           fall data kept in memory for the web pages, in\n"
                      "                              MB (default 64)\n"
                      "  --fall-runs-per-minute N    new falls one client may have run for the web\n"
                      "                              pages (default 30)\n"
                      "  --fall-queue N              falls waiting to be run before more are refused\n"
                      "                              (default 16)\n"
                      "  --quiet                     no line per request on standard error\n"
                      "  --help                      display this help and exit\n"
                      "  --version                   output version information and exit\n");
}

bool parseNumber(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *text && !*end && value >= low && value <= high;
}

int copyDatabase(const std::string& from, const std::string& to) {
    auto note = [](const std::string& line) { std::fprintf(stderr, "vortenhalsko-scored: %s\n", line.c_str()); };
    std::unique_ptr<ScoreStore> source = makeScoreStore(from, note);
    std::unique_ptr<ScoreStore> target = makeScoreStore(to, note);
    std::string error;
    if (!source->open(error) || !target->open(error)) {
        std::fprintf(stderr, "vortenhalsko-scored: %s\n", error.c_str());
        return 1;
    }
    CopyCounts counts;
    bool copied = copyScores(*source, *target, counts, error);
    std::fprintf(stderr,
                 "vortenhalsko-scored: %s %s to %s: %lld scores read, %lld copied, %lld already there, "
                 "%lld of those given their verdict\n",
                 copied ? "copied" : "stopped copying", source->description().c_str(), target->description().c_str(),
                 static_cast<long long>(counts.read), static_cast<long long>(counts.added),
                 static_cast<long long>(counts.read - counts.added), static_cast<long long>(counts.judged));
    if (!copied)
        std::fprintf(stderr, "vortenhalsko-scored: %s\n", error.c_str());
    return copied ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // glibc gives each thread that allocates a memory pool of its own and
    // keeps what it frees there, so with a few busy loop threads the
    // service's memory grows with the table it has read; two pools hold it.
    mallopt(M_ARENA_MAX, 2);
    ServiceOptions options;
    bool dataGiven = false, webGiven = false;
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        long number = 0;
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        } else if (arg == "--version") {
            printVersion("vortenhalsko-scored");
            return 0;
        } else if (arg == "--copy-db" && i + 2 < argc) {
            return copyDatabase(argv[i + 1], argv[i + 2]);
        } else if (arg == "--fall-maker") {
            // The web pages' fall runner (FallMaker.h), started by the service.
            std::string archive = i + 2 < argc && std::string(argv[i + 1]) == "--data" ? argv[i + 2] : "";
            return runFallMakerProcess(archive);
        } else if (arg == "--web" && hasValue) {
            options.webFolder = argv[++i];
            webGiven = true;
        } else if (arg == "--fall-cache-mb" && hasValue && parseNumber(argv[i + 1], 1, 65536, number)) {
            options.fallCacheBytes = static_cast<size_t>(number) << 20;
            ++i;
        } else if (arg == "--fall-runs-per-minute" && hasValue && parseNumber(argv[i + 1], 1, 100000, number)) {
            options.fallRunsPerMinute = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--fall-queue" && hasValue && parseNumber(argv[i + 1], 1, 10000, number)) {
            options.fallQueue = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--quiet") {
            options.log = false;
        } else if (arg == "--bind" && hasValue) {
            options.bind = argv[++i];
        } else if (arg == "--data" && hasValue) {
            options.dataArchive = argv[++i];
            dataGiven = true;
        } else if (arg == "--verify-queue" && hasValue && parseNumber(argv[i + 1], 1, 100000, number)) {
            options.verifyQueue = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--role" && hasValue) {
            std::string role = argv[++i];
            if (role == "all") {
                options.role = ServiceRole::All;
            } else if (role == "web") {
                options.role = ServiceRole::Web;
            } else if (role == "verify") {
                options.role = ServiceRole::Verify;
            } else {
                std::fprintf(stderr, "vortenhalsko-scored: --role takes web, verify or all, not %s\n", role.c_str());
                return 2;
            }
        } else if (arg == "--verify-workers" && hasValue && parseNumber(argv[i + 1], 0, 256, number)) {
            workers = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--worker-of" && hasValue && parseNumber(argv[i + 1], 1, 1L << 30, number)) {
            // A worker of the pool: it ends with the service that started it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != static_cast<pid_t>(number))
                return 1;
            ++i;
        } else if (arg == "--claim-lease" && hasValue && parseNumber(argv[i + 1], 5, 86400, number)) {
            options.claimLeaseSeconds = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--db" && hasValue) {
            options.database = argv[++i];
        } else if (arg == "--public-url" && hasValue) {
            options.publicUrl = argv[++i];
            while (!options.publicUrl.empty() && options.publicUrl.back() == '/')
                options.publicUrl.pop_back();
        } else if (arg == "--port" && hasValue && parseNumber(argv[i + 1], 0, 65535, number)) {
            options.port = static_cast<int>(number);
            ++i;
        } else if (arg == "--list-size" && hasValue && parseNumber(argv[i + 1], 1, 100000, number)) {
            options.listSize = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--max-connections" && hasValue && parseNumber(argv[i + 1], 1, 100000, number)) {
            options.maxConnections = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--connections-per-client" && hasValue && parseNumber(argv[i + 1], 1, 100000, number)) {
            options.connectionsPerClient = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--request-timeout" && hasValue && parseNumber(argv[i + 1], 1, 3600, number)) {
            options.requestSeconds = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--submissions-per-minute" && hasValue && parseNumber(argv[i + 1], 1, 1000000, number)) {
            options.submissionsPerMinute = static_cast<unsigned>(number);
            ++i;
        } else {
            std::fprintf(stderr, "vortenhalsko-scored: bad option or value: %s\n", arg.c_str());
            printUsage(stderr);
            return 2;
        }
    }

    // Like the game: the archive in the working folder, else the installed one.
    if (!dataGiven) {
        std::vector<std::string> searched;
        std::string found = findArchive(currentLaunchEnvironment(), searched);
        if (!found.empty())
            options.dataArchive = found;
    }

    // The web files like the archive: the working folder's, else the
    // installed ones beside the program.
    char self[4096] = "";
    ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string program = selfLength > 0 ? std::string(self, static_cast<size_t>(selfLength)) : std::string(argv[0]);
    options.fallProgram = program;
    if (!webGiven) {
        std::string installed = program.substr(0, program.rfind('/') + 1) + "../share/vortenhalsko/web";
        if (access("web/fall.js", R_OK) == 0)
            options.webFolder = "web";
        else if (access((installed + "/fall.js").c_str(), R_OK) == 0)
            options.webFolder = installed;
    }

    // The signals go to one waiting thread, which stops the server from
    // outside any signal handler; every other thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Every connection is a descriptor; the usual soft limit of 1024 would
    // stop accepting before the service's own limit is reached.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Falls are verified in worker processes when there is an archive to
    // verify with; without one the service itself says why it cannot.
    bool useWorkers = options.role != ServiceRole::Web && workers > 0 && !options.dataArchive.empty() &&
                      access(options.dataArchive.c_str(), R_OK) == 0;
    if (useWorkers)
        options.verifyHere = false;

    ScoreService service(options);
    std::string error;
    if (!service.open(error)) {
        std::fprintf(stderr, "vortenhalsko-scored: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<WorkerPool> pool;
    if (useWorkers) {
        std::vector<std::string> arguments(argv, argv + argc);
        pool.reset(new WorkerPool(arguments, workers, [&service](pid_t gone) { service.releaseClaimsOf(gone); }));
        std::fprintf(stderr, "vortenhalsko-scored: %u verifier worker processes\n", workers);
    }
    if (options.role == ServiceRole::Verify)
        std::fprintf(stderr, "vortenhalsko-scored: verifying, database %s\n", service.databaseDescription().c_str());
    else
        std::fprintf(stderr, "vortenhalsko-scored: listening on %s:%d, database %s\n", options.bind.c_str(),
                     service.port(), service.databaseDescription().c_str());

    std::atomic<bool> finished{false};
    std::thread signalWaiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        if (finished)
            return;  // woken by main after run() ended on its own
        std::fprintf(stderr, "vortenhalsko-scored: %s, stopping\n", strsignal(received));
        // A signal that lands before run() has started must still end it.
        while (!finished) {
            service.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    bool served = service.run();
    finished = true;
    pool.reset();
    pthread_kill(signalWaiter.native_handle(), SIGTERM);  // harmless if it already left sigwait
    signalWaiter.join();
    // Releasing the service waits for a fall being verified, which can take
    // seconds. Its entry stays pending in the database and is checked on the
    // next run, so a stop does not wait long for it; SQLite keeps the
    // database whole either way.
    std::thread([served] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::fprintf(stderr, "vortenhalsko-scored: not waiting for the fall being verified\n");
        std::_Exit(served ? 0 : 1);
    }).detach();
    return served ? 0 : 1;
}
