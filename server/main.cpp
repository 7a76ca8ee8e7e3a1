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
#include <sys/stat.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-daemon.h>

#include <fstream>

#include "Metrics.h"
#include "ScoreService.h"
#include "ScoreStore.h"
#include "WorkerPool.h"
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
                      "                              (default: $VORTENHALSKO_DB when it is set)\n"
                      "  --db-file FILE              read DATABASE from the first line of FILE, so\n"
                      "                              that a password stays off the command line\n"
                      "  --public-url URL            base URL handed to clients, such as\n"
                      "                              http://scores.example.org:8257 (default: the\n"
                      "                              --bind address, loopback when it is all)\n"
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
                      "  --connections-per-second N  new connections per client and second (default\n"
                      "                              50, in bursts of twice that)\n"
                      "  --request-timeout SECONDS   to send a request and take its answer (default 5)\n"
                      "  --trusted-proxy ADDR[/PREFIX]  a load balancer whose PROXY header or\n"
                      "                              X-Forwarded-For names the client (repeatable)\n"
                      "  --drain-seconds N           on SIGTERM, how long requests under way may take\n"
                      "                              to finish (default 10)\n"
                      "  --metrics-port PORT         serve /healthz, /readyz and /metrics on a port\n"
                      "                              of their own too (the way to watch --role verify)\n"
                      "  --copy-db FROM TO           copy every score, verdict and fingerprint from\n"
                      "                              one database to another (SQLite file or\n"
                      "                              PostgreSQL, either way) and exit; what is there\n"
                      "                              already is not copied twice\n"
                      "  --metrics-allow ADDR[/PREFIX]  who may read /metrics (repeatable; default:\n"
                      "                              loopback addresses only)\n"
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
    bool dataGiven = false, databaseGiven = false;
    bool isWorker = false;
    int metricsFd = -1;  // a worker's channel for its figures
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
            isWorker = true;
            ++i;
        } else if (arg == "--claim-lease" && hasValue && parseNumber(argv[i + 1], 5, 86400, number)) {
            options.claimLeaseSeconds = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--db" && hasValue) {
            options.database = argv[++i];
            databaseGiven = true;
        } else if (arg == "--db-file" && hasValue) {
            std::ifstream file(argv[++i]);
            std::string line;
            if (!file || !std::getline(file, line) || line.empty()) {
                std::fprintf(stderr, "vortenhalsko-scored: cannot read a database from %s\n", argv[i]);
                return 2;
            }
            options.database = line;
            databaseGiven = true;
        } else if (arg == "--trusted-proxy" && hasValue) {
            if (!options.trustedProxies.add(argv[++i])) {
                std::fprintf(stderr, "vortenhalsko-scored: --trusted-proxy takes ADDRESS[/PREFIX], not %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--connections-per-second" && hasValue && parseNumber(argv[i + 1], 1, 1000000, number)) {
            options.connectionsPerSecond = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--drain-seconds" && hasValue && parseNumber(argv[i + 1], 0, 3600, number)) {
            options.drainSeconds = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--metrics-port" && hasValue && parseNumber(argv[i + 1], 0, 65535, number)) {
            options.metricsPort = static_cast<int>(number);
            ++i;
        } else if (arg == "--metrics-fd" && hasValue && parseNumber(argv[i + 1], 3, 1024, number)) {
            metricsFd = static_cast<int>(number);
            ++i;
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
        } else if (arg == "--metrics-allow" && hasValue) {
            if (!options.metricsAllowed.add(argv[++i])) {
                std::fprintf(stderr, "vortenhalsko-scored: --metrics-allow takes ADDRESS[/PREFIX], not %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--submissions-per-minute" && hasValue && parseNumber(argv[i + 1], 1, 1000000, number)) {
            options.submissionsPerMinute = static_cast<unsigned>(number);
            ++i;
        } else {
            std::fprintf(stderr, "vortenhalsko-scored: bad option or value: %s\n", arg.c_str());
            printUsage(stderr);
            return 2;
        }
    }

    // The database's address may hold a password: it can come from the
    // environment (an environment file only root reads) instead.
    const char* fromEnvironment = std::getenv("VORTENHALSKO_DB");
    if (!databaseGiven && fromEnvironment && *fromEnvironment)
        options.database = fromEnvironment;
    // A worker is watched through the service that started it; its channel
    // must be the pipe the service gave it, not whatever holds the number.
    if (isWorker)
        options.metricsPort = -1;
    struct stat channel {};
    if (metricsFd >= 0 && (!isWorker || fstat(metricsFd, &channel) != 0 || !S_ISFIFO(channel.st_mode)))
        metricsFd = -1;
    if (metricsFd >= 0)
        fcntl(metricsFd, F_SETFD, FD_CLOEXEC);

    // Like the game: the archive in the working folder, else the installed one.
    if (!dataGiven) {
        std::vector<std::string> searched;
        std::string found = findArchive(currentLaunchEnvironment(), searched);
        if (!found.empty())
            options.dataArchive = found;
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
        // Readiness goes first, so a balancer stops sending; then the
        // requests under way finish. A second signal stops at once.
        std::fprintf(stderr, "vortenhalsko-scored: %s, stopping: finishing the requests under way (%u s at most)\n",
                     strsignal(received), options.drainSeconds);
        if (!isWorker)
            sd_notify(0, "STOPPING=1\nSTATUS=Draining");
        service.drain();
        const timespec pause{0, 20 * 1000 * 1000};
        while (!finished) {
            if (sigtimedwait(&stopSignals, nullptr, &pause) > 0 && !finished) {
                std::fprintf(stderr, "vortenhalsko-scored: stopping at once\n");
                // A signal that lands before run() has started must still end it.
                while (!finished) {
                    service.stop();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
    });
    // systemd: ready once the first list is rendered, and the watchdog fed
    // while the request loop turns. A worker's figures go to its service.
    std::thread watcher([&] {
        uint64_t watchdogMicros = 0;
        bool watchdog = !isWorker && sd_watchdog_enabled(0, &watchdogMicros) > 0 && watchdogMicros > 0;
        bool announced = isWorker;
        auto lastPing = std::chrono::steady_clock::now();
        auto lastSnapshot = lastPing - std::chrono::seconds(1);
        while (!finished) {
            auto now = std::chrono::steady_clock::now();
            if (!announced && service.ready()) {
                announced = true;
                sd_notify(0, "READY=1\nSTATUS=Serving");
                std::fprintf(stderr, "vortenhalsko-scored: ready\n");
            }
            if (watchdog && now - lastPing >= std::chrono::microseconds(watchdogMicros / 2) && service.alive()) {
                sd_notify(0, "WATCHDOG=1");
                lastPing = now;
            }
            if (metricsFd >= 0 && now - lastSnapshot >= std::chrono::seconds(1)) {
                service.ready();  // brings the gauge up to date
                std::string snapshot = metrics().snapshot();
                snapshot.push_back('\0');
                if (write(metricsFd, snapshot.data(), snapshot.size()) < 0)
                    metricsFd = -1;  // the service has gone
                lastSnapshot = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    bool served = service.run();
    finished = true;
    pool.reset();
    pthread_kill(signalWaiter.native_handle(), SIGTERM);  // harmless if it already left sigwait
    signalWaiter.join();
    watcher.join();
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
