// The metrics registry: the Prometheus text it serves, its sums across
// processes, and counting from many threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Metrics.h"

TEST(MetricsTest, RendersThePrometheusTextFormat) {
    Metrics registry;
    // The help text holds a newline and a backslash. The expected render shows them escaped as \n
    // and \\.
    Counter& requests = registry.counter("t_requests_total", "Requests.\nSecond line \\ here", {"kind", "status"});
    requests.inc({"getscores", "200"});
    // Calls with the same label values add up in one series: 1 + 2 = 3.
    requests.inc({"getscores", "200"}, 2);
    // This label value holds a quote, a backslash and a newline, and each is escaped in the
    // rendered line.
    requests.inc({"odd\"kind\\\n", "503"});
    requests.inc({"x", "1"}, -5);  // ignored: counters never go back
    // Asking for t_open again returns the same gauge, so set(7) followed by add(-2.5) gives 4.5.
    registry.gauge("t_open", "Open now.").set(7);
    registry.gauge("t_open", "Open now.").add(-2.5);
    // The bounds are passed out of order but render sorted, with le="0.1" before le="0.5".
    Histogram& latency = registry.histogram("t_seconds", "Latency.", {0.5, 0.1});
    // Buckets are cumulative. 0.05 and 0.1 count in le="0.1", so le="0.5" also shows 2 and +Inf
    // shows all 3. The sum is 0.05 + 0.1 + 3 = 3.15.
    latency.observe(0.05);
    latency.observe(0.1);  // a bound holds values up to and including it
    latency.observe(3);
    // Asking again for a name with another kind gives a family that is never served.
    registry.gauge("t_requests_total", "Not this.").set(99);

    // Families render sorted by name, each with its HELP and TYPE lines. The refused -5 leaves no
    // series behind, not even an empty one.
    EXPECT_EQ(registry.render(), "# HELP t_open Open now.\n"
                                 "# TYPE t_open gauge\n"
                                 "t_open 4.5\n"
                                 "# HELP t_requests_total Requests.\\nSecond line \\\\ here\n"
                                 "# TYPE t_requests_total counter\n"
                                 "t_requests_total{kind=\"getscores\",status=\"200\"} 3\n"
                                 "t_requests_total{kind=\"odd\\\"kind\\\\\\n\",status=\"503\"} 1\n"
                                 "# HELP t_seconds Latency.\n"
                                 "# TYPE t_seconds histogram\n"
                                 "t_seconds_bucket{le=\"0.1\"} 2\n"
                                 "t_seconds_bucket{le=\"0.5\"} 2\n"
                                 "t_seconds_bucket{le=\"+Inf\"} 3\n"
                                 "t_seconds_sum 3.15\n"
                                 "t_seconds_count 3\n");
    // value reads a series back by its label values, giving the same 3 as the render.
    EXPECT_EQ(requests.value({"getscores", "200"}), 3);
    EXPECT_EQ(latency.count(), 3u);
}

TEST(MetricsTest, SumsWhatOtherProcessesCountAndKeepsWhatGoneOnesCounted) {
    // snapshot gives this registry as text, and absorb takes such text in under a source name.
    Metrics worker;
    worker.counter("t_verdicts_total", "Verdicts.", {"outcome"}).inc({"verified"}, 4);
    worker.gauge("t_ready", "Ready.").set(1);
    worker.histogram("t_verify_seconds", "Verify.", {1}).observe(0.5);
    Metrics service;
    service.counter("t_verdicts_total", "Verdicts.", {"outcome"}).inc({"verified"});

    // The same snapshot comes from two sources, on top of the service's own count. Verified is 4 +
    // 4 + 1 = 9, the gauge is 1 + 1 = 2, and there are two observations.
    ASSERT_TRUE(service.absorb("worker1", worker.snapshot()));
    ASSERT_TRUE(service.absorb("worker2", worker.snapshot()));
    std::string both = service.render();
    EXPECT_NE(both.find("t_verdicts_total{outcome=\"verified\"} 9\n"), std::string::npos) << both;
    EXPECT_NE(both.find("t_ready 2\n"), std::string::npos) << both;
    EXPECT_NE(both.find("t_verify_seconds_count 2\n"), std::string::npos) << both;

    // A newer snapshot of a source replaces its older one.
    worker.counter("t_verdicts_total", "Verdicts.", {"outcome"}).inc({"unverified"});
    // worker1's newer snapshot replaces its old one. Its new unverified series appears, and
    // verified stays at 9 because the old copy is not counted twice.
    ASSERT_TRUE(service.absorb("worker1", worker.snapshot()));
    EXPECT_NE(service.render().find("t_verdicts_total{outcome=\"unverified\"} 1\n"), std::string::npos);

    // A gone worker's counts stay, its gauges go.
    service.retire("worker1");
    // Once both sources are retired, counters keep the sums they reached, while the gauge line
    // disappears entirely.
    service.retire("worker2");
    std::string after = service.render();
    EXPECT_NE(after.find("t_verdicts_total{outcome=\"verified\"} 9\n"), std::string::npos) << after;
    EXPECT_NE(after.find("t_verdicts_total{outcome=\"unverified\"} 1\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("t_ready "), std::string::npos) << after;
}

TEST(MetricsTest, RefusesWhatIsNotASnapshot) {
    Metrics service;
    // In these texts, tab-separated F records declare a family and S records a series. Each text
    // is refused as a whole.
    const char* hostile[] = {
        "garbage",
        "S\tt_x\t0\t3\t1\t0\t0\n",                                     // a series of no family
        "F\tcounter\tt_x\thelp\t1\tkind\t0\nS\tt_x\t0\t3\t1\t0\t0\n",  // too few label values
        "F\tcounter\tt_x\thelp\t99999\t0\n",                           // a count beyond the fields
        "F\tweird\tt_x\thelp\t0\t0\n",
        "F\tcounter\tt_x\thelp\t0\t0\nS\tt_x\t0\t3\tnot\t0\t0\n",
        "F\tcounter\tt_x\thelp\t0\t0\nS\tt_x\t0\t3\t1\t0\t-4\n",
    };
    for (const char* text : hostile)
        EXPECT_FALSE(service.absorb("w", text)) << text;
    // The render stays empty, so a refused text leaves no family or series behind.
    EXPECT_EQ(service.render(), "");
}

TEST(MetricsTest, CountsFromManyThreadsAtOnce) {
    Metrics registry;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&registry, t] {
            for (int i = 0; i < 10000; ++i) {
                // The families are looked up by name inside the loop, so finding and creating them
                // runs concurrently along with the counting. Odd i goes to "a", even i to "b".
                registry.counter("t_total", "Total.", {"kind"}).inc({i % 2 ? "a" : "b"});
                registry.histogram("t_seconds", "Seconds.", kSecondsBuckets).observe(0.001 * t);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Four threads each count 5000 of each label, giving 20000 for each.
    EXPECT_EQ(registry.counter("t_total", "Total.", {"kind"}).value({"a"}), 20000);
    EXPECT_EQ(registry.counter("t_total", "Total.", {"kind"}).value({"b"}), 20000);
    // Four threads times 10000 observations each.
    EXPECT_EQ(registry.histogram("t_seconds", "Seconds.", kSecondsBuckets).count(), 40000u);
}
