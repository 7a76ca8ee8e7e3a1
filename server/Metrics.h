// The score service's metrics: counters, gauges and histograms with labels,
// in one registry per process, served as Prometheus text (version 0.0.4) on
// /metrics.
//
//   Counter& refused = metrics().counter("vortenhalsko_rate_limited_total",
//                                        "Requests and connections refused by a rate limit.", {"what"});
//   refused.inc({"submission"});
//   metrics().histogram("vortenhalsko_list_render_seconds", "Time to render the world list.",
//                       kSecondsBuckets).observe(0.012);
//
// Asking for a name again returns the same family, so code may ask where it
// counts (a function-level static keeps the lookup out of hot paths). Label
// values come in the order of the family's label names; they name kinds of
// things (a request kind, a status, an outcome), never a player, an address
// or anything a client sent.
//
// Every call is thread-safe. Verifier worker processes send their figures to
// the service that started them (snapshot/absorb), which serves the sum.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using MetricLabels = std::vector<std::string>;

// Bucket bounds in seconds for request latencies and other short waits.
extern const std::vector<double> kSecondsBuckets;

class MetricFamily;

class Counter {
public:
    explicit Counter(MetricFamily& family) : mFamily(family) {}
    void inc(const MetricLabels& labels = {}, double amount = 1);
    double value(const MetricLabels& labels = {}) const;

private:
    MetricFamily& mFamily;
};

class Gauge {
public:
    explicit Gauge(MetricFamily& family) : mFamily(family) {}
    void set(double value) { set({}, value); }
    void set(const MetricLabels& labels, double value);
    void add(double delta) { add({}, delta); }
    void add(const MetricLabels& labels, double delta);
    double value(const MetricLabels& labels = {}) const;

private:
    MetricFamily& mFamily;
};

class Histogram {
public:
    explicit Histogram(MetricFamily& family) : mFamily(family) {}
    void observe(double value) { observe({}, value); }
    void observe(const MetricLabels& labels, double value);
    // Observations so far, for tests and summaries.
    uint64_t count(const MetricLabels& labels = {}) const;

private:
    MetricFamily& mFamily;
};

class Metrics {
public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The family of that name, made on first use. Asking for a name with
    // another kind gives a family of its own that is never served, so a
    // slip costs a figure, not the process.
    Counter& counter(const std::string& name, const std::string& help, const std::vector<std::string>& labelNames = {});
    Gauge& gauge(const std::string& name, const std::string& help, const std::vector<std::string>& labelNames = {});
    // bounds: the upper bounds of the buckets, increasing; +Inf is added.
    Histogram& histogram(const std::string& name, const std::string& help, const std::vector<double>& bounds,
                         const std::vector<std::string>& labelNames = {});

    // Every series of the family added up, absorbed figures included; 0 for
    // a name not known.
    double sum(const std::string& name) const;

    // Every family in the Prometheus text format, sorted by name, with the
    // figures absorbed from other processes added in.
    std::string render() const;

    // This process's figures as text for another process to absorb.
    std::string snapshot() const;
    // Takes another process's latest snapshot; source names it (a worker
    // slot). False if the text is not a snapshot; nothing is taken then.
    bool absorb(const std::string& source, const std::string& snapshot);
    // The source has gone: its counters and histograms stay in the sums (so
    // they never go back), its gauges leave them.
    void retire(const std::string& source);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// The process's registry.
Metrics& metrics();

// The service's own families, named in one place so that every part of the
// service counts into the same ones.
namespace serviceMetrics {
// Requests answered, by kind ("location", "getscores", "getfalls", "submit",
// "health", "metrics", the web's "page", "api", "falldata" and "asset",
// "other") and HTTP status; fall data answered later counts when asked.
Counter& requests();
// Seconds from a whole request to its answer, by kind.
Histogram& requestSeconds();
// Connections open now.
Gauge& connections();
// Connections taken, and those closed by the service, by reason ("deadline",
// "displaced", "client_limit", "proxy_header", "draining", "overflow").
Counter& connectionsAccepted();
Counter& connectionsCut();
// Refusals by a rate limit, by what was limited ("submission", "connection",
// "fall": new falls for the web pages).
Counter& rateLimited();
// Falls stored and waiting for their verdict, as last counted.
Gauge& pendingFalls();
// Verdicts given, by outcome ("verified", "unverified", "other_archive":
// left for a verifier whose archive matches).
Counter& verdicts();
// Seconds spent verifying one fall, every part tried included.
Histogram& verificationSeconds();
// Database calls that failed, by operation (a short fixed word).
Counter& databaseErrors();
// Seconds to read and render the world list.
Histogram& listRenderSeconds();
// 1 while the service is ready to serve, else 0.
Gauge& ready();
// Fall data the web pages asked for, by outcome ("cached", "run", "joined" a
// run under way, "busy": the queue was full, "failed").
Counter& webFalls();
// Bytes of compressed fall data kept in memory for the web pages.
Gauge& webFallCacheBytes();
}  // namespace serviceMetrics
