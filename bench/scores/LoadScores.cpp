// bench_scores_load PORT SECONDS SUBMITTERS RATE LISTERS
//
// Load on a running score service over loopback, as players make it:
//   SUBMITTERS threads submit distinct made-up falls (each one new), as fast
//   as they are answered when RATE is 0, else RATE submissions a second in
//   all; each is a player of its own, named in X-Forwarded-For (a front end
//   told to trust 127.0.0.1 as its proxy takes it for the client, as behind
//   a balancer; others ignore it);
//   LISTERS threads fetch "?op=getscores" back to back.
// Each thread keeps its connection open. At the end it prints, per kind,
// the answers by status, the rate and the latency percentiles:
//   submit  accepted 4123 (412.3/s), busy 0, other 0; p50 ... p99 ... max ...
//   list    200 95231 (9523.1/s), other 0; p50 ... p99 ... max ...
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scoreform/ScoreForm.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    std::mutex mutex;
    std::vector<double> seconds;
    long ok = 0, busy = 0, other = 0;

    void add(double taken, int status, bool accepted) {
        std::lock_guard<std::mutex> guard(mutex);
        seconds.push_back(taken);
        if (accepted)
            ++ok;
        else if (status == 503)
            ++busy;
        else
            ++other;
    }
    void print(const char* kind, const char* okName, double duration) {
        std::sort(seconds.begin(), seconds.end());
        auto at = [&](double q) {
            return seconds.empty() ? 0.0
                                   : seconds[std::min(seconds.size() - 1, static_cast<size_t>(q * seconds.size()))];
        };
        std::printf("%-7s %s %ld (%.1f/s), busy %ld, other %ld; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", kind, okName,
                    ok, ok / duration, busy, other, at(0.5) * 1e3, at(0.99) * 1e3,
                    seconds.empty() ? 0.0 : seconds.back() * 1e3);
    }
};

std::string formOf(const std::string& name, uint32_t points, double heading) {
    Push push;
    push.heading = heading;
    push.pitch = 0.3;
    push.power = 0.4;
    return scoreFormHex(encodeScoreForm(name, points, push));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_scores_load PORT SECONDS SUBMITTERS RATE LISTERS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const double duration = std::atof(argv[2]);
    const int submitters = std::atoi(argv[3]);
    const double rate = std::atof(argv[4]);
    const int listers = std::atoi(argv[5]);
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    // Names differ from run to run, so a second run on one database submits
    // new falls too.
    const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 100000000);

    Tally submits, lists;
    std::atomic<long> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t) {
        threads.emplace_back([&, t] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(30, 0);
            const httplib::Headers player{
                {"X-Forwarded-For", "198.51." + std::to_string(100 + t / 250) + "." + std::to_string(1 + t % 250)}};
            const auto start = Clock::now();
            for (long i = 0; Clock::now() < end; ++i) {
                if (rate > 0) {
                    // This thread's share of the rate, evenly spaced.
                    auto due = start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(i * submitters / rate));
                    if (due >= end)
                        break;
                    std::this_thread::sleep_until(due);
                }
                long n = next++;
                std::string target =
                    "/scores?op=submit&value=" + formOf("L" + run + "-" + std::to_string(n),
                                                        static_cast<uint32_t>(1000 + n % 90000),
                                                        0.0001 * static_cast<double>(n % 60000) + 0.01 * t);
                auto sent = Clock::now();
                auto result = client.Get(target.c_str(), player);
                double taken = std::chrono::duration<double>(Clock::now() - sent).count();
                bool accepted =
                    result && result->status == 200 && result->body.find("Score received") != std::string::npos;
                submits.add(taken, result ? result->status : -1, accepted);
            }
        });
    }
    for (int t = 0; t < listers; ++t) {
        threads.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(30, 0);
            while (Clock::now() < end) {
                auto sent = Clock::now();
                auto result = client.Get("/scores?op=getscores");
                double taken = std::chrono::duration<double>(Clock::now() - sent).count();
                lists.add(taken, result ? result->status : -1, result && result->status == 200);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    if (submitters > 0)
        submits.print("submit", "accepted", duration);
    if (listers > 0)
        lists.print("list", "200", duration);
    return 0;
}
