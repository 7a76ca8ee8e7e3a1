// bench_scores_hostile SCORED DATABASE [SILENT] [DRIPPERS] [REQUESTS]
//
// The score service under hostile clients, started here on DATABASE (seed it
// with bench_scores_seed first; run-hostile-bench does both):
//   1. SILENT sockets that never send a byte and DRIPPERS clients that send
//      one header line every second keep connecting (each reconnects when
//      cut) while an honest client fetches the list REQUESTS times, 10 ms
//      apart, one fresh connection each, as the game does: its latency (p50, p99, max)
//      and failures. Once with each hostile socket from an address of its
//      own (127.0.0.2 and on), once with all from the honest client's.
//      Goal: p99 under 100 ms.
//   2. One request of 100 MB of header lines sent as fast as the service
//      takes them: the service's resident memory after it (VmRSS) and at its
//      peak (VmHWM). Goal: under 64 MB.
//   3. SIGTERM with the drip running: the time until the process has ended.
//      Goal: under 2 s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// source: the last byte of a 127.0.0.x address to connect from, or 0 for any.
int connectTo(int port, bool blocking, int source = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(source));
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

long memoryKb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Silent sockets and drippers, each reconnecting whenever the service cuts
// it, on one thread until stopped.
class Pressure {
public:
    // spread: each socket from its own loopback address (127.0.0.2 on), so
    // that each is a client of its own; else all from one address.
    Pressure(int port, int silent, int drippers, bool spread) : mPort(port) {
        for (int i = 0; i < silent + drippers; ++i)
            mPeers.push_back({-1, i >= silent, Clock::now(), 0, spread ? 2 + i % 250 : 0});
        mThread = std::thread([this] { work(); });
    }
    ~Pressure() {
        mStop = true;
        mThread.join();
        for (Peer& peer : mPeers)
            if (peer.fd >= 0)
                close(peer.fd);
    }
    long cuts() const { return mCuts; }

private:
    struct Peer {
        int fd;
        bool drips;
        Clock::time_point nextLine;
        int lines;
        int source;
    };

    void work() {
        while (!mStop) {
            Clock::time_point now = Clock::now();
            std::vector<pollfd> polled;
            std::vector<Peer*> owners;
            for (Peer& peer : mPeers) {
                if (peer.fd < 0) {
                    peer.fd = connectTo(mPort, false, peer.source);
                    peer.lines = 0;
                    peer.nextLine = now;
                }
                if (peer.fd < 0)
                    continue;
                if (peer.drips && now >= peer.nextLine) {
                    std::string line = peer.lines == 0 ? "GET /scores?op=getscores HTTP/1.1\r\n"
                                                       : "X-Drip-" + std::to_string(peer.lines) + ": 1\r\n";
                    if (send(peer.fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
                        ++peer.lines;
                        peer.nextLine = now + std::chrono::seconds(1);
                    }
                }
                polled.push_back({peer.fd, POLLIN, 0});
                owners.push_back(&peer);
            }
            poll(polled.data(), polled.size(), 50);
            for (size_t i = 0; i < polled.size(); ++i) {
                if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buffer[4096];
                ssize_t got = recv(polled[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0 || polled[i].revents & (POLLHUP | POLLERR)) {
                    close(owners[i]->fd);
                    owners[i]->fd = -1;
                    ++mCuts;
                }
            }
        }
    }

    int mPort;
    std::vector<Peer> mPeers;
    std::atomic<bool> mStop{false};
    std::atomic<long> mCuts{0};
    std::thread mThread;
};

// One list fetch on a fresh connection; false unless a whole 200 answer
// with the list came back.
size_t lastAnswerBytes = 0;
// Why honest fetches failed: no connection, or an answer cut short or none.
int failedConnects = 0, failedAnswers = 0;

bool fetchList(int port) {
    int fd = connectTo(port, true);
    if (fd < 0) {
        ++failedConnects;
        return false;
    }
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const char request[] = "GET /scores?op=getscores HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    bool sent = send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1);
    std::string answer;
    char buffer[65536];
    ssize_t got;
    while (sent && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    close(fd);
    lastAnswerBytes = answer.size();
    bool whole =
        answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("\r\n\r\nvortenhalskoscores\n257\n") != std::string::npos;
    failedAnswers += whole ? 0 : 1;
    return whole;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_scores_hostile SCORED DATABASE [SILENT] [DRIPPERS] [REQUESTS]\n");
        return 2;
    }
    int silent = argc > 3 ? std::atoi(argv[3]) : 200;
    int drippers = argc > 4 ? std::atoi(argv[4]) : 16;
    int requests = argc > 5 ? std::atoi(argv[5]) : 1000;
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known

    std::string log = std::string(argv[2]) + ".log";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        execl(argv[1], "vortenhalsko-scored", "--port", "0", "--db", argv[2], "--list-size", "998", "--quiet",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int port = 0;
    for (int i = 0; i < 500 && !port; ++i) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        size_t at = text.find("listening on ");
        size_t colon = at == std::string::npos ? at : text.find(':', at);
        if (colon != std::string::npos)
            port = std::atoi(text.c_str() + colon + 1);
        else
            usleep(10000);
    }
    if (!port) {
        std::fprintf(stderr, "the service did not start; see %s\n", log.c_str());
        kill(pid, SIGKILL);
        return 1;
    }
    std::printf("service pid %d on port %d; resident %ld kB at start\n", pid, port, memoryKb(pid, "VmRSS:"));

    // 1. The honest client under pressure, from hostile clients that each
    // have an address of their own, then from hostile sockets that share the
    // honest client's address.
    for (bool spread : {true, false}) {
        Pressure pressure(port, silent, drippers, spread);
        std::this_thread::sleep_for(std::chrono::seconds(2));  // let the sockets pile up
        std::vector<double> latencies;
        int failures = 0;
        failedConnects = failedAnswers = 0;
        for (int i = 0; i < requests; ++i) {
            Clock::time_point start = Clock::now();
            bool ok = fetchList(port);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            latencies.push_back(ms);
            failures += ok ? 0 : 1;
            // Paced, so the run outlasts the service's request deadline and
            // the hostile sockets are cut and come back meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::printf("honest getscores with %d silent sockets and %d drippers (%s): %d requests, %d failed ("
                    "%d without a connection, %d without a whole answer); p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
                    "%zu bytes per answer; hostile connections cut meanwhile: %ld\n",
                    silent, drippers, spread ? "each from its own address" : "all from the honest client's address",
                    requests, failures, failedConnects, failedAnswers, percentile(latencies, 0.5),
                    percentile(latencies, 0.99), percentile(latencies, 1.0), lastAnswerBytes, pressure.cuts());
    }

    // 2. A 100 MB header flood.
    {
        int fd = connectTo(port, true);
        std::string head = "GET /scores?op=getscores HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
        std::string block;
        while (block.size() < (1 << 20))
            block += line;
        size_t sent = 0, target = 100u << 20;
        while (sent < target) {
            ssize_t wrote = send(fd, block.data(), std::min(block.size(), target - sent), MSG_NOSIGNAL);
            if (wrote <= 0)
                break;
            sent += static_cast<size_t>(wrote);
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("header flood: %zu of %zu bytes taken before the service closed it; resident %ld kB, "
                    "peak %ld kB; list still served: %s\n",
                    sent, target, memoryKb(pid, "VmRSS:"), memoryKb(pid, "VmHWM:"), fetchList(port) ? "yes" : "no");
    }

    // 3. SIGTERM while the drip runs.
    {
        Pressure pressure(port, silent, drippers, true);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        Clock::time_point start = Clock::now();
        kill(pid, SIGTERM);
        int status = 0;
        bool ended = false;
        while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && Clock::now() - start < std::chrono::seconds(60))
            usleep(1000);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("SIGTERM during the drip: %s after %.0f ms, exit status %d\n", ended ? "ended" : "still running",
                    ms, ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    return 0;
}
