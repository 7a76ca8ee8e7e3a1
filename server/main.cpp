// vortenhalsko-scored [OPTION]... (see --help, made from makeParser's table)
// The online score service for Vortenhalsko; see ScoreService.h. On SIGINT
// or SIGTERM it finishes the requests under way and stops; a second signal
// stops it at once.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <fstream>

#include "Log.h"
#include "Metrics.h"
#include "ScoreService.h"
#include "ScoreStore.h"
#include "WorkerPool.h"
#include "FallMaker.h"
#include "launch/Launch.h"
#include "launch/Options.h"
#include "Version.h"

namespace {

// Every option of the service: --help is made from this table, and the
// manual page is checked against it.
OptionParser makeParser() {
    return OptionParser(
        "vortenhalsko-scored", "[OPTION]...",
        "The online score service of Vortenhalsko: keeps the world list, checks each fall.",
        {
            {"bind", 0, "ADDRESS", "address to listen on (default 127.0.0.1)"},
            {"port", 0, "PORT", "port to listen on, 0 to 65535 (default 8257; 0 picks one)"},
            {"db", 0, "DATABASE",
             "an SQLite file (default scores.db), or a\nPostgreSQL database: postgresql://... or a libpq\n"
             "connection string such as \"host=/run/pg dbname=x\"\n(default: $VORTENHALSKO_DB when it is set)"},
            {"db-file", 0, "FILE",
             "read DATABASE from the first line of FILE, so\nthat a password stays off the command line"},
            {"public-url", 0, "URL",
             "base URL handed to clients, such as\nhttp://scores.example.org:8257 (default: the\n--bind address "
             "and port, loopback when it is all)"},
            {"list-size", 0, "N", "entries per section of the list, 1 to 100000\n(default 499)"},
            {"submissions-per-minute", 0, "N", "per client: IPv4 address or IPv6 /64,\n1 to 1000000 (default 20)"},
            {"data", 0, "FILE",
             "the game's data archive, whose figure verifies\nsubmitted falls (default vortenhalsko.dat in\n"
             "the working folder, else the installed one)"},
            {"role", 0, "ROLE",
             "web: answer requests, leaving falls to verifiers;\nverify: verify what front ends took, answer\n"
             "nobody; all: both (default). Any number of each\nmay share one PostgreSQL database"},
            {"verify-queue", 0, "N",
             "submissions waiting for verification before\nnew ones are refused, 1 to 100000 (default 60)"},
            {"verify-workers", 0, "N",
             "verifier processes, one fall at a time each,\n0 to 256 (default: the number of cores); 0\n"
             "verifies on a thread of the service itself"},
            {"claim-lease", 0, "SECONDS",
             "how long a verifier's claim on a fall holds\nbefore another takes it over, 5 to 86400\n(default 30)"},
            {"max-connections", 0, "N", "connections open at once, 1 to 100000\n(default 1024)"},
            {"connections-per-client", 0, "N", "connections open at once per client,\n1 to 100000 (default 128)"},
            {"connections-per-second", 0, "N",
             "new connections per client and second,\n1 to 1000000 (default 50, in bursts of twice that)"},
            {"request-timeout", 0, "SECONDS", "to send a request and take its answer,\n1 to 3600 (default 5)"},
            {"verify-queue-per-client", 0, "N",
             "of the verification queue, what one client may\nhold, 1 to 100000 (default an eighth of it)"},
            {"adopt-fingerprint", 0, nullptr,
             "make this verifier's fingerprint the fleet's\ntarget when it starts (the default in the all\nrole)"},
            {"follow-fingerprint", 0, nullptr,
             "verify only while the fleet's target is this\nverifier's fingerprint (the default in the\nverify role)"},
            {"set-fingerprint", 0, "FINGERPRINT", "with --db: make it the fleet's target and exit"},
            {"db-connections", 0, "N",
             "database connections for submissions, 1 to 256\n(default 4; one for an SQLite file)"},
            {"db-timeout", 0, "MILLISECONDS", "longest wait for one database call, 100 to\n600000 (default 3000)"},
            {"trusted-proxy", 0, "ADDR[/PREFIX]",
             "a load balancer whose PROXY header or\nX-Forwarded-For names the client (repeatable)"},
            {"drain-seconds", 0, "N",
             "on SIGTERM, how long the requests under way may\ntake to finish, 0 to 3600 (default 10)"},
            {"metrics-port", 0, "PORT",
             "serve /healthz, /readyz and /metrics on a port\nof their own too (how --role verify is watched)"},
            {"copy-db", 0, "FROM TO",
             "copy every score, verdict and fingerprint from\none database to another (SQLite file or\n"
             "PostgreSQL, either way) in batches and exit;\nwhat is there already is not copied twice, so a\n"
             "stopped copy is finished by running it again"},
            {"metrics-allow", 0, "ADDR[/PREFIX]",
             "who may read /metrics, an address or network\n(repeatable; default: loopback addresses only)"},
            {"web", 0, "DIR", "the web pages' files (default web/ in the working\nfolder, else the installed ones)"},
            {"fall-cache-mb", 0, "N", "fall data kept in memory for the web pages, in\nMB, 1 to 65536 (default 64)"},
            {"fall-runs-per-minute", 0, "N",
             "new falls one client may have run for the web\npages, 1 to 100000 (default 30)"},
            {"fall-queue", 0, "N",
             "falls waiting to be run for the web pages before\nmore are refused, 1 to 10000 (default 16)"},
            {"quiet", 0, nullptr, "no line per request on standard error"},
            {"help", 'h', nullptr, "display this help and exit"},
            {"version", 0, nullptr, "output version information and exit"},
            // A verifier process of the pool, started by the service itself.
            {"worker-of", 0, "PID", "", true},
            // Its channel for its figures (Metrics.h), given by the service.
            {"metrics-fd", 0, "FD", "", true},
            // The web pages' fall runner (FallMaker.h), started by the service.
            {"fall-maker", 0, nullptr, "", true},
        });
}

// Serves --copy-db: opens both stores and hands them to copyScores, then logs the counts, which
// are logged whether the copy finished or stopped. Returns the exit status, 0 or 1.
int copyDatabase(const std::string& from, const std::string& to) {
    auto note = [](const std::string& line) { logLine(LogLevel::Info, line); };
    std::unique_ptr<ScoreStore> source = makeScoreStore(from, note);
    std::unique_ptr<ScoreStore> target = makeScoreStore(to, note);
    std::string error;
    // The second open is tried only when the first succeeds, so the one error string always holds
    // the failure that stopped it.
    if (!source->open(error) || !target->open(error)) {
        logFormat(LogLevel::Error, "%s", error.c_str());
        return 1;
    }
    CopyCounts counts;
    bool copied = copyScores(*source, *target, counts, error);
    // "already there" is read minus added. For example, 1000 read and 400 added logs 600 already
    // there. The same line is logged at Error level when the copy stopped part way.
    logFormat(copied ? LogLevel::Info : LogLevel::Error,
              "%s %s to %s: %lld scores read, %lld copied, %lld already there, "
              "%lld of those given their verdict",
              copied ? "copied" : "stopped copying", source->description().c_str(), target->description().c_str(),
              static_cast<long long>(counts.read), static_cast<long long>(counts.added),
              static_cast<long long>(counts.read - counts.added), static_cast<long long>(counts.judged));
    if (!copied)
        logFormat(LogLevel::Error, "%s", error.c_str());
    return copied ? 0 : 1;
}

// Serves --set-fingerprint: writes the fleet's target to the settings of the store and reports the
// old value. Its messages go straight to standard error with the program's name, not through the
// service log.
int setFingerprint(const std::string& database, const std::string& fingerprint) {
    auto note = [](const std::string& line) { std::fprintf(stderr, "vortenhalsko-scored: %s\n", line.c_str()); };
    std::unique_ptr<ScoreStore> store = makeScoreStore(database, note);
    std::string error;
    if (!store->open(error)) {
        std::fprintf(stderr, "vortenhalsko-scored: %s\n", error.c_str());
        return 1;
    }
    // Read before the write, only so the report can show what it replaced; an empty value is shown
    // as "unset".
    std::string before = store->setting(kTargetFingerprint);
    if (!store->setSetting(kTargetFingerprint, fingerprint)) {
        std::fprintf(stderr, "vortenhalsko-scored: cannot write the target fingerprint to %s\n",
                     store->description().c_str());
        return 1;
    }
    std::fprintf(stderr, "vortenhalsko-scored: the fleet's target fingerprint on %s is now %s (it was %s)\n",
                 store->description().c_str(), fingerprint.c_str(), before.empty() ? "unset" : before.c_str());
    return 0;
}

}  // namespace

// Options are parsed in one pass. --help, --version and --copy-db end the program as soon as they
// are met. --set-fingerprint and --fall-maker end it only after the whole line is read. Otherwise
// the service opens, the verifier pool starts, and run() blocks until the service stops.
int main(int argc, char** argv) {
    // glibc gives each thread that allocates a memory pool of its own and
    // keeps what it frees there, so with a few busy loop threads the
    // service's memory grows with the table it has read; two pools hold it.
    mallopt(M_ARENA_MAX, 2);
    ServiceOptions options;
    // These record whether an option was given at all, so the defaults found later (archive,
    // database from the environment, web folder) replace only what the command line left unset.
    bool dataGiven = false, databaseGiven = false, webGiven = false, fallMaker = false;
    bool isWorker = false;
    int metricsFd = -1;  // a worker's channel for its figures
    std::string newTarget;
    // hardware_concurrency may return 0, which becomes 1 here; --verify-workers 0 can still set
    // workers to 0 later.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    OptionParser parser = makeParser();
    for (int option; (option = parser.next(argc, argv)) != OptionParser::kDone;) {
        long long number = 0;
        // A negative value means the parser has already reported a bad option.
        if (option < 0)
            return kUsageStatus;
        if (parser.is("help")) {
            parser.printHelp(stdout, "On SIGINT or SIGTERM finishes the requests under way (--drain-seconds) and "
                                     "stops;\na second signal stops it at once. See vortenhalsko-scored(8).\n");
            return 0;
        } else if (parser.is("version")) {
            printVersion("vortenhalsko-scored");
            return 0;
        } else if (parser.is("copy-db")) {
            const char* from = parser.value();
            const char* to = parser.extraValue(argc, argv, "a second database (FROM TO)");
            if (!to)
                return kUsageStatus;
            // Whatever options follow --copy-db on the line are not read; the copy uses only its
            // two databases.
            return copyDatabase(from, to);
        } else if (parser.is("fall-maker")) {
            fallMaker = true;
        } else if (parser.is("web")) {
            options.webFolder = parser.value();
            webGiven = true;
        } else if (parser.is("fall-cache-mb")) {
            if (!parser.wholeNumber(1, 65536, number))
                return kUsageStatus;
            // MB to bytes: 64 << 20 is 67108864. At the top of the range, 65536 << 20 still fits
            // once it is widened to size_t.
            options.fallCacheBytes = static_cast<size_t>(number) << 20;
        } else if (parser.is("fall-runs-per-minute")) {
            if (!parser.wholeNumber(1, 100000, number))
                return kUsageStatus;
            options.fallRunsPerMinute = static_cast<unsigned>(number);
        } else if (parser.is("fall-queue")) {
            if (!parser.wholeNumber(1, 10000, number))
                return kUsageStatus;
            options.fallQueue = static_cast<unsigned>(number);
        } else if (parser.is("quiet")) {
            options.log = false;
        } else if (parser.is("bind")) {
            options.bind = parser.value();
        } else if (parser.is("data")) {
            options.dataArchive = parser.value();
            dataGiven = true;
        } else if (parser.is("verify-queue")) {
            if (!parser.wholeNumber(1, 100000, number))
                return kUsageStatus;
            options.verifyQueue = static_cast<unsigned>(number);
        } else if (parser.is("role")) {
            int role = 0;
            if (!parser.choice({"web", "verify", "all"}, role))
                return kUsageStatus;
            // The index follows the order of the choice list: 0 web, 1 verify, 2 all.
            options.role = role == 0 ? ServiceRole::Web : role == 1 ? ServiceRole::Verify : ServiceRole::All;
        } else if (parser.is("verify-workers")) {
            if (!parser.wholeNumber(0, 256, number))
                return kUsageStatus;
            // 0 is allowed here: useWorkers is then false, and the service verifies on its own
            // thread.
            workers = static_cast<unsigned>(number);
        } else if (parser.is("worker-of")) {
            if (!parser.wholeNumber(1, 1LL << 30, number))
                return kUsageStatus;
            // A worker of the pool: it ends with the service that started it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The parent is compared after prctl. If the service ended before the call, the worker
            // already has another parent and would never get the death signal, so it leaves here
            // at once.
            if (getppid() != static_cast<pid_t>(number))
                return 1;
            isWorker = true;
        } else if (parser.is("verify-queue-per-client")) {
            if (!parser.wholeNumber(1, 100000, number))
                return kUsageStatus;
            options.verifyQueuePerClient = static_cast<unsigned>(number);
        } else if (parser.is("adopt-fingerprint")) {
            options.fingerprintTarget = ServiceOptions::Fingerprint::Adopt;
        } else if (parser.is("follow-fingerprint")) {
            options.fingerprintTarget = ServiceOptions::Fingerprint::Follow;
        } else if (parser.is("set-fingerprint")) {
            newTarget = parser.value();
            // An empty value would otherwise be taken as "no --set-fingerprint" by the check after
            // the loop.
            if (newTarget.empty())
                return parser.usageError("--set-fingerprint takes a fingerprint");
        } else if (parser.is("db-connections")) {
            if (!parser.wholeNumber(1, 256, number))
                return kUsageStatus;
            options.databaseConnections = static_cast<unsigned>(number);
        } else if (parser.is("db-timeout")) {
            if (!parser.wholeNumber(100, 600000, number))
                return kUsageStatus;
            options.databaseMilliseconds = static_cast<unsigned>(number);
        } else if (parser.is("claim-lease")) {
            if (!parser.wholeNumber(5, 86400, number))
                return kUsageStatus;
            options.claimLeaseSeconds = static_cast<unsigned>(number);
        } else if (parser.is("db")) {
            options.database = parser.value();
            databaseGiven = true;
        } else if (parser.is("db-file")) {
            std::ifstream file(parser.value());
            std::string line;
            // Only the first line counts; an empty first line is refused rather than taken as a
            // database. Whichever of --db and --db-file comes last on the line wins.
            if (!file || !std::getline(file, line) || line.empty())
                return parser.usageError("cannot read a database from '%.200s'", parser.value());
            options.database = line;
            databaseGiven = true;
        } else if (parser.is("trusted-proxy")) {
            // Each use adds one more address or network to the list, so the option can be
            // repeated.
            if (!options.trustedProxies.add(parser.value()))
                return parser.usageError("--trusted-proxy takes ADDRESS[/PREFIX], not '%.60s'", parser.value());
        } else if (parser.is("connections-per-second")) {
            if (!parser.wholeNumber(1, 1000000, number))
                return kUsageStatus;
            options.connectionsPerSecond = static_cast<unsigned>(number);
        } else if (parser.is("drain-seconds")) {
            if (!parser.wholeNumber(0, 3600, number))
                return kUsageStatus;
            options.drainSeconds = static_cast<unsigned>(number);
        } else if (parser.is("metrics-port")) {
            if (!parser.wholeNumber(0, 65535, number))
                return kUsageStatus;
            options.metricsPort = static_cast<int>(number);
        } else if (parser.is("metrics-fd")) {
            // From 3 up, so a worker's figures can never be written onto standard input, output or
            // error.
            if (!parser.wholeNumber(3, 1024, number))
                return kUsageStatus;
            metricsFd = static_cast<int>(number);
        } else if (parser.is("public-url")) {
            options.publicUrl = parser.value();
            while (!options.publicUrl.empty() && options.publicUrl.back() == '/')
                options.publicUrl.pop_back();
        } else if (parser.is("port")) {
            if (!parser.wholeNumber(0, 65535, number))
                return kUsageStatus;
            options.port = static_cast<int>(number);
        } else if (parser.is("list-size")) {
            if (!parser.wholeNumber(1, 100000, number))
                return kUsageStatus;
            options.listSize = static_cast<unsigned>(number);
        } else if (parser.is("max-connections")) {
            if (!parser.wholeNumber(1, 100000, number))
                return kUsageStatus;
            options.maxConnections = static_cast<unsigned>(number);
        } else if (parser.is("connections-per-client")) {
            if (!parser.wholeNumber(1, 100000, number))
                return kUsageStatus;
            options.connectionsPerClient = static_cast<unsigned>(number);
        } else if (parser.is("request-timeout")) {
            if (!parser.wholeNumber(1, 3600, number))
                return kUsageStatus;
            options.requestSeconds = static_cast<unsigned>(number);
        } else if (parser.is("metrics-allow")) {
            if (!options.metricsAllowed.add(parser.value()))
                return parser.usageError("--metrics-allow takes ADDRESS[/PREFIX], not '%.60s'", parser.value());
        } else if (parser.is("submissions-per-minute")) {
            if (!parser.wholeNumber(1, 1000000, number))
                return kUsageStatus;
            options.submissionsPerMinute = static_cast<unsigned>(number);
        }
    }
    // Anything left that is not an option is refused, and only the first such word is named.
    if (!parser.operands().empty())
        return parser.usageError("unexpected argument '%s'", parser.operands().front().c_str());

    // The database's address may hold a password: it can come from the
    // environment (an environment file only root reads) instead.
    const char* fromEnvironment = std::getenv("VORTENHALSKO_DB");
    // An empty VORTENHALSKO_DB counts as unset, and the environment never overrides --db or
    // --db-file.
    if (!databaseGiven && fromEnvironment && *fromEnvironment)
        options.database = fromEnvironment;
    // A worker is watched through the service that started it; its channel
    // must be the pipe the service gave it, not whatever holds the number.
    if (isWorker)
        options.metricsPort = -1;
    struct stat channel {};
    // The descriptor is kept only in a worker and only when it is a pipe. In any other process, or
    // when the number names a file or socket, it is dropped and no figures are written.
    if (metricsFd >= 0 && (!isWorker || fstat(metricsFd, &channel) != 0 || !S_ISFIFO(channel.st_mode)))
        metricsFd = -1;
    if (metricsFd >= 0)
        fcntl(metricsFd, F_SETFD, FD_CLOEXEC);
    // Handled after the loop and the environment lookup, so --db, --db-file and VORTENHALSKO_DB
    // all apply whatever their order on the line.
    if (!newTarget.empty())
        return setFingerprint(options.database, newTarget);

    // Like the game: the archive in the working folder, else the installed one.
    if (!dataGiven) {
        std::vector<std::string> searched;
        std::string found = findArchive(currentLaunchEnvironment(), searched);
        if (!found.empty())
            options.dataArchive = found;
    }
    // The fall runner needs only the archive, so it returns before the web folder, signals, limits
    // and service are set up.
    if (fallMaker)
        return runFallMakerProcess(options.dataArchive);

    // The web files like the archive: the working folder's, else the
    // installed ones beside the program.
    char self[4096] = "";
    ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not end the name with a NUL, so its length is used. When /proc/self/exe cannot
    // be read, argv[0] stands in.
    std::string program = selfLength > 0 ? std::string(self, static_cast<size_t>(selfLength)) : std::string(argv[0]);
    options.fallProgram = program;
    if (!webGiven) {
        // For example, /usr/bin/vortenhalsko-scored gives /usr/bin/../share/vortenhalsko/web. A
        // program name with no slash gives rfind npos, and npos + 1 is 0, which leaves the
        // relative path ../share/vortenhalsko/web.
        std::string installed = program.substr(0, program.rfind('/') + 1) + "../share/vortenhalsko/web";
        // A folder counts only if its fall.js can be read. When neither folder has it, webFolder
        // keeps the service's default.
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
    // With SIGPIPE ignored, a write to a closed socket or pipe fails with an error instead of
    // ending the process. The metrics write below relies on that to notice a service that has
    // gone.
    std::signal(SIGPIPE, SIG_IGN);

    // Every connection is a descriptor; the usual soft limit of 1024 would
    // stop accepting before the service's own limit is reached.
    rlimit files{};
    // Only the soft limit is raised, up to the hard one; a failure is ignored and the old limit
    // stays.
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

    // Opened before the pool starts, so no worker is started for a service that fails to open.
    ScoreService service(options);
    std::string error;
    if (!service.open(error)) {
        logFormat(LogLevel::Error, "%s", error.c_str());
        return 1;
    }
    std::unique_ptr<WorkerPool> pool;
    if (useWorkers) {
        // The pool gets the whole command line, argv[0] first, so each worker gets the same
        // database, archive and limits as this service.
        std::vector<std::string> arguments(argv, argv + argc);
        // Workers verify in the verify role; the fleet's target is this
        // service's to choose, as if it verified itself.
        if (options.fingerprintTarget == ServiceOptions::Fingerprint::ByRole && options.role == ServiceRole::All)
            arguments.push_back("--adopt-fingerprint");
        // The callback holds service by reference, so the pool must be gone before service is
        // destroyed; the reset after run() makes sure of that.
        pool.reset(new WorkerPool(arguments, workers, [&service](pid_t gone) { service.releaseClaimsOf(gone); }));
        logFormat(LogLevel::Info, "%u verifier worker processes", workers);
    }
    if (options.role == ServiceRole::Verify)
        logFormat(LogLevel::Info, "verifying, database %s", service.databaseDescription().c_str());
    else
        logFormat(LogLevel::Info, "listening on %s:%d, database %s", options.bind.c_str(), service.port(),
                  service.databaseDescription().c_str());

    // Set once run() returns. Both helper threads poll it, and the signal waiter uses it to tell
    // main's wake-up signal from a real one.
    std::atomic<bool> finished{false};
    std::thread signalWaiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        if (finished)
            return;  // woken by main after run() ended on its own
        // Readiness goes first, so a balancer stops sending; then the
        // requests under way finish. A second signal stops at once.
        logFormat(LogLevel::Info, "%s, stopping: finishing the requests under way (%u s at most)", strsignal(received),
                  options.drainSeconds);
        // Only the process systemd started reports stopping; a worker's parent is the service.
        if (!isWorker)
            sd_notify(0, "STOPPING=1\nSTATUS=Draining");
        service.drain();
        const timespec pause{0, 20 * 1000 * 1000};
        while (!finished) {
            // sigtimedwait returns the signal number, which is above 0, for a second signal, and
            // -1 when the 20 ms pass. So finished is checked about fifty times a second while
            // draining.
            if (sigtimedwait(&stopSignals, nullptr, &pause) > 0 && !finished) {
                logFormat(LogLevel::Warning, "stopping at once");
                // A signal that lands before run() has started must still end it.
                while (!finished) {
                    // stop is repeated until run() has returned. A single call could land before
                    // the loop starts and be lost.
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
        // The watchdog is fed only when systemd enabled it for this process and gave it a non-zero
        // interval; workers never feed it.
        bool watchdog = !isWorker && sd_watchdog_enabled(0, &watchdogMicros) > 0 && watchdogMicros > 0;
        // Starting a worker as already announced keeps it from ever sending READY.
        bool announced = isWorker;
        auto lastPing = std::chrono::steady_clock::now();
        // Set one second back, so the first snapshot goes out on the first turn rather than a
        // second later.
        auto lastSnapshot = lastPing - std::chrono::seconds(1);
        while (!finished) {
            auto now = std::chrono::steady_clock::now();
            if (!announced && service.ready()) {
                announced = true;
                sd_notify(0, "READY=1\nSTATUS=Serving");
                logFormat(LogLevel::Info, "ready");
            }
            // Pings come at half the interval and only while service.alive() holds; a hung request
            // loop lets the watchdog run out. For example, 30000000 µs means a ping every 15 s.
            if (watchdog && now - lastPing >= std::chrono::microseconds(watchdogMicros / 2) && service.alive()) {
                sd_notify(0, "WATCHDOG=1");
                lastPing = now;
            }
            if (metricsFd >= 0 && now - lastSnapshot >= std::chrono::seconds(1)) {
                service.ready();  // brings the gauge up to date
                std::string snapshot = metrics().snapshot();
                // The NUL ends each snapshot, so the reader of the pipe can split snapshots that
                // arrive back to back.
                snapshot.push_back('\0');
                if (write(metricsFd, snapshot.data(), snapshot.size()) < 0)
                    metricsFd = -1;  // the service has gone
                lastSnapshot = now;
            }
            // Readiness, pings and snapshots can therefore each come up to 50 ms late.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Blocks until the service stops, on its own or through drain or stop from the signal waiter.
    bool served = service.run();
    // Set before the wake-up signal below, so the waiter sees it and returns instead of starting a
    // drain.
    finished = true;
    // The workers are stopped and reaped here, while service is still there for the pool's release
    // callback.
    pool.reset();
    // SIGTERM is blocked in every thread, so the signal stays pending for the waiter and ends its
    // sigwait or its next sigtimedwait.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);  // harmless if it already left sigwait
    signalWaiter.join();
    // The watcher needs no wake-up: it sees finished within one 50 ms sleep.
    watcher.join();
    flushRepeats(true);
    // Releasing the service waits for a fall being verified, which can take
    // seconds. Its entry stays pending in the database and is checked on the
    // next run, so a stop does not wait long for it; SQLite keeps the
    // database whole either way.
    std::thread([served] {
        // If destroying service at the return below takes longer than 1.5 s, the process ends here
        // with the same status and skips the rest of the teardown.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        logFormat(LogLevel::Warning, "not waiting for the fall being verified");
        std::_Exit(served ? 0 : 1);
    }).detach();
    // service is destroyed on this return, which may wait for the fall being verified; the
    // detached thread above caps that wait.
    return served ? 0 : 1;
}
