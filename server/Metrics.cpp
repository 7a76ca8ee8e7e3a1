/*
 * Keeps a process-wide registry of counter, gauge and histogram families. Each family holds
 * labeled series behind its own mutex, and the registry's maps sit behind a second mutex that is
 * always taken first. Figures can be rendered in the Prometheus text exposition format, or written
 * as a tab-separated snapshot that another registry absorbs under a source name. render merges
 * this process's families with every absorbed source, plus the totals of retired sources, wherever
 * kind, labels and bounds match. The serviceMetrics accessors register each family once on first
 * use.
 */
#include "Metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

// Upper bounds in seconds, from half a millisecond to ten seconds; anything slower lands in the
// implicit +Inf bucket.
const std::vector<double> kSecondsBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};

namespace {

enum class Kind { Counter, Gauge, Histogram };

// The same text appears on the TYPE line and in snapshot F records; kindFromName reads it back.
const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Counter:
        return "counter";
    case Kind::Gauge:
        return "gauge";
    case Kind::Histogram:
        return "histogram";
    }
    return "untyped";
}

// On unknown text, returns false and leaves kind unchanged.
bool kindFromName(const std::string& text, Kind& kind) {
    for (Kind candidate : {Kind::Counter, Kind::Gauge, Kind::Histogram})
        if (text == kindName(candidate)) {
            kind = candidate;
            return true;
        }
    return false;
}

// One labeled series. A histogram series has one bucket per bound plus one for +Inf.
struct Series {
    double value = 0;  // counters and gauges
    double sum = 0;    // histograms
    uint64_t count = 0;
    std::vector<uint64_t> buckets;  // per bound, not cumulative; the last is +Inf
};

// A family's description and figures, as rendered or absorbed.
struct FamilyData {
    Kind kind = Kind::Counter;
    std::string help;
    std::vector<std::string> labelNames;
    std::vector<double> bounds;
    std::map<MetricLabels, Series> series;

    // Sources are merged only when kind, label names and bounds are all equal; help text may
    // differ, and the first family's help is kept.
    bool sameShape(const FamilyData& other) const {
        return kind == other.kind && labelNames == other.labelNames && bounds == other.bounds;
    }
    // Adds each series into the series with the same labels, creating it if missing. Buckets grow
    // to the longer length before adding. Gauges are summed too, so a merged gauge is the total
    // over its sources.
    void addIn(const FamilyData& other) {
        for (const auto& entry : other.series) {
            Series& into = series[entry.first];
            into.value += entry.second.value;
            into.sum += entry.second.sum;
            into.count += entry.second.count;
            into.buckets.resize(std::max(into.buckets.size(), entry.second.buckets.size()), 0);
            for (size_t i = 0; i < entry.second.buckets.size(); ++i)
                into.buckets[i] += entry.second.buckets[i];
        }
    }
};

using FamilyMap = std::map<std::string, FamilyData>;

std::string formatNumber(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[40];
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else {
        // The shortest text that reads back as the same number.
        std::snprintf(text, sizeof text, "%.15g", value);
        if (std::strtod(text, nullptr) != value)
            std::snprintf(text, sizeof text, "%.17g", value);
    }
    return text;
}

// HELP text escapes only backslashes and newlines; quotes stay as they are.
std::string escapeHelp(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// Label values sit inside quotes, so quotes are escaped as well.
std::string escapeLabel(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// {a="x",b="y"} with an extra pair (le) when given; empty without labels.
std::string labelText(const std::vector<std::string>& names, const MetricLabels& values, const std::string& extraName,
                      const std::string& extraValue) {
    std::string text;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        text += (text.empty() ? "" : ",") + names[i] + "=\"" + escapeLabel(values[i]) + "\"";
    if (!extraName.empty())
        text += (text.empty() ? "" : ",") + extraName + "=\"" + extraValue + "\"";
    return text.empty() ? text : "{" + text + "}";
}

// Histogram buckets are stored per bound and summed here into the cumulative counts the format
// requires. The loop runs once more than there are bounds, the last pass for +Inf, and treats
// missing buckets as zero. Example: bounds {1,2} and buckets {3,0,1} give le="1" 3, le="2" 3,
// le="+Inf" 4.
void renderFamily(std::string& out, const std::string& name, const FamilyData& family) {
    out += "# HELP " + name + " " + escapeHelp(family.help) + "\n";
    out += "# TYPE " + name + " " + kindName(family.kind) + "\n";
    for (const auto& entry : family.series) {
        const Series& series = entry.second;
        if (family.kind != Kind::Histogram) {
            out += name + labelText(family.labelNames, entry.first, "", "") + " " + formatNumber(series.value) + "\n";
            continue;
        }
        uint64_t cumulative = 0;
        for (size_t i = 0; i <= family.bounds.size(); ++i) {
            cumulative += i < series.buckets.size() ? series.buckets[i] : 0;
            std::string bound = i < family.bounds.size() ? formatNumber(family.bounds[i]) : "+Inf";
            out += name + "_bucket" + labelText(family.labelNames, entry.first, "le", bound) + " " +
                   formatNumber(static_cast<double>(cumulative)) + "\n";
        }
        std::string labels = labelText(family.labelNames, entry.first, "", "");
        out += name + "_sum" + labels + " " + formatNumber(series.sum) + "\n";
        out += name + "_count" + labels + " " + formatNumber(static_cast<double>(series.count)) + "\n";
    }
}

// Snapshot fields are separated by tabs, records by newlines; both are
// escaped inside a field.
std::string escapeField(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\t')
            escaped += "\\t";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// A backslash followed by t or n gives a tab or newline; followed by anything else, it gives that
// character. A lone backslash at the end is kept.
std::string unescapeField(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            plain += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Always returns at least one field; an empty line gives one empty field.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(unescapeField(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Reads fields[at] on as a count and that many following fields.
bool readList(const std::vector<std::string>& fields, size_t& at, std::vector<std::string>& list) {
    if (at >= fields.size())
        return false;
    char* end = nullptr;
    unsigned long count = std::strtoul(fields[at].c_str(), &end, 10);
    if (fields[at].empty() || *end || count > 64 || at + 1 + count > fields.size())
        return false;
    list.assign(fields.begin() + static_cast<long>(at) + 1, fields.begin() + static_cast<long>(at + 1 + count));
    at += 1 + count;
    return true;
}

// Succeeds only when the whole text is one number.
bool readNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && !*end;
}

// F records hold kind, name, help, a counted list of label names and a counted list of bounds. S
// records hold a family name, a counted list of label values and a counted list of numbers: value,
// sum, count, then buckets. An S record must come after its family's F record. Any malformed line
// makes the whole parse fail.
bool parseSnapshot(const std::string& text, FamilyMap& families) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        std::vector<std::string> fields = splitFields(line);
        // In an S record, the label count is in the third field.
        size_t at = 2;
        if (fields[0] == "F" && fields.size() >= 4) {
            FamilyData family;
            std::vector<std::string> boundTexts;
            if (!kindFromName(fields[1], family.kind) || fields.size() < 5)
                return false;
            family.help = fields[3];
            at = 4;
            if (!readList(fields, at, family.labelNames) || !readList(fields, at, boundTexts) || at != fields.size())
                return false;
            for (const std::string& bound : boundTexts) {
                double value = 0;
                if (!readNumber(bound, value))
                    return false;
                family.bounds.push_back(value);
            }
            // A repeated F record for the same name replaces the family, including any series read
            // for it before.
            families[fields[2]] = family;
        } else if (fields[0] == "S" && fields.size() >= 2) {
            auto found = families.find(fields[1]);
            MetricLabels labels;
            std::vector<std::string> numbers;
            if (found == families.end() || !readList(fields, at, labels) ||
                labels.size() != found->second.labelNames.size() || !readList(fields, at, numbers) ||
                at != fields.size() || numbers.size() < 3)
                return false;
            Series series;
            double count = 0;
            if (!readNumber(numbers[0], series.value) || !readNumber(numbers[1], series.sum) ||
                !readNumber(numbers[2], count) || count < 0)
                return false;
            // Counts arrive as decimal text; a fractional count is truncated.
            series.count = static_cast<uint64_t>(count);
            for (size_t i = 3; i < numbers.size(); ++i) {
                double bucket = 0;
                if (!readNumber(numbers[i], bucket) || bucket < 0)
                    return false;
                series.buckets.push_back(static_cast<uint64_t>(bucket));
            }
            found->second.series[labels] = series;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Owns one family's data plus counter, gauge and histogram handles that all refer back to it;
// Metrics hands out only the handle that matches the family's kind. Each handle method locks this
// family's mutex.
class MetricFamily {
public:
    MetricFamily(Kind kind, const std::string& help, const std::vector<std::string>& labelNames,
                 const std::vector<double>& bounds)
        : counter(*this), gauge(*this), histogram(*this) {
        data.kind = kind;
        data.help = help;
        data.labelNames = labelNames;
        data.bounds = bounds;
    }

    // The series for these labels, made on first use; labels beyond the
    // family's are dropped and missing ones are empty. Call with the lock held.
    Series& at(const MetricLabels& labels) {
        MetricLabels key = labels;
        key.resize(data.labelNames.size());
        Series& series = data.series[key];
        // A new histogram series gets one zero bucket per bound plus +Inf, so observe can index it
        // without checks.
        if (data.kind == Kind::Histogram && series.buckets.empty())
            series.buckets.assign(data.bounds.size() + 1, 0);
        return series;
    }
    // Uses the same label normalising as at but creates nothing, so reading a value never adds a
    // series to the output.
    const Series* find(const MetricLabels& labels) const {
        MetricLabels key = labels;
        key.resize(data.labelNames.size());
        auto found = data.series.find(key);
        return found == data.series.end() ? nullptr : &found->second;
    }

    mutable std::mutex mutex;
    FamilyData data;
    Counter counter;
    Gauge gauge;
    Histogram histogram;
};

void Counter::inc(const MetricLabels& labels, double amount) {
    // The negated test also rejects NaN.
    if (!(amount >= 0))
        return;  // a counter never goes back
    std::lock_guard<std::mutex> guard(mFamily.mutex);
    mFamily.at(labels).value += amount;
}

double Counter::value(const MetricLabels& labels) const {
    std::lock_guard<std::mutex> guard(mFamily.mutex);
    const Series* series = mFamily.find(labels);
    return series ? series->value : 0;
}

void Gauge::set(const MetricLabels& labels, double value) {
    std::lock_guard<std::mutex> guard(mFamily.mutex);
    mFamily.at(labels).value = value;
}

void Gauge::add(const MetricLabels& labels, double delta) {
    std::lock_guard<std::mutex> guard(mFamily.mutex);
    mFamily.at(labels).value += delta;
}

double Gauge::value(const MetricLabels& labels) const {
    std::lock_guard<std::mutex> guard(mFamily.mutex);
    const Series* series = mFamily.find(labels);
    return series ? series->value : 0;
}

void Histogram::observe(const MetricLabels& labels, double value) {
    if (std::isnan(value))
        return;
    std::lock_guard<std::mutex> guard(mFamily.mutex);
    Series& series = mFamily.at(labels);
    const std::vector<double>& bounds = mFamily.data.bounds;
    // lower_bound finds the first bound not below the value, so a value equal to a bound counts in
    // that bound's bucket, and values above every bound get the last index (+Inf). Example: 0.003
    // with kSecondsBuckets gives index 3, the 0.005 bucket.
    size_t bucket = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
    ++series.buckets[bucket];
    series.sum += value;
    ++series.count;
}

uint64_t Histogram::count(const MetricLabels& labels) const {
    std::lock_guard<std::mutex> guard(mFamily.mutex);
    const Series* series = mFamily.find(labels);
    return series ? series->count : 0;
}

// Lock order is this mutex, then a family's mutex (as in local); family methods take only their
// own.
struct Metrics::Impl {
    mutable std::mutex mutex;  // the tables below; each family has its own lock for its figures
    std::map<std::string, std::unique_ptr<MetricFamily>> families;
    // A stray is handed to its caller and stays alive with Impl, but local reads only families, so
    // strays never appear in render, snapshot or sum.
    std::vector<std::unique_ptr<MetricFamily>> strays;  // asked for under a name taken by another kind
    std::map<std::string, FamilyMap> absorbed;          // by source
    FamilyMap retired;                                  // what gone sources counted

    // The first registration of a name fixes its help, label names and bounds; a later call with
    // the same name and kind gets that family as is. Families are held by pointer and never
    // removed, so returned references stay valid.
    MetricFamily& family(Kind kind, const std::string& name, const std::string& help,
                         const std::vector<std::string>& labelNames, const std::vector<double>& bounds) {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = families.find(name);
        if (found == families.end())
            found = families.emplace(name, std::make_unique<MetricFamily>(kind, help, labelNames, bounds)).first;
        if (found->second->data.kind == kind)
            return *found->second;
        strays.push_back(std::make_unique<MetricFamily>(kind, help, labelNames, bounds));
        return *strays.back();
    }

    // A copy of this process's families.
    FamilyMap local() const {
        FamilyMap copy;
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& entry : families) {
            std::lock_guard<std::mutex> familyGuard(entry.second->mutex);
            copy[entry.first] = entry.second->data;
        }
        return copy;
    }
};

Metrics::Metrics() : mImpl(new Impl) {}

Metrics::~Metrics() = default;

Counter& Metrics::counter(const std::string& name, const std::string& help,
                          const std::vector<std::string>& labelNames) {
    return mImpl->family(Kind::Counter, name, help, labelNames, {}).counter;
}

Gauge& Metrics::gauge(const std::string& name, const std::string& help, const std::vector<std::string>& labelNames) {
    return mImpl->family(Kind::Gauge, name, help, labelNames, {}).gauge;
}

// Sorting and removing duplicates keeps lower_bound in observe correct: {1, 0.5, 1} becomes {0.5,
// 1}.
Histogram& Metrics::histogram(const std::string& name, const std::string& help, const std::vector<double>& bounds,
                              const std::vector<std::string>& labelNames) {
    std::vector<double> sorted = bounds;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return mImpl->family(Kind::Histogram, name, help, labelNames, sorted).histogram;
}

// Adds the value of every series with this name from the local families, the retired totals and
// every absorbed source, without the shape check render uses. Histogram series keep value at 0, so
// they add nothing.
double Metrics::sum(const std::string& name) const {
    double total = 0;
    auto add = [&](const FamilyMap& families) {
        auto found = families.find(name);
        if (found != families.end())
            for (const auto& series : found->second.series)
                total += series.second.value;
    };
    // local takes and releases the registry lock itself, so it must run before the guard below.
    add(mImpl->local());
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    add(mImpl->retired);
    for (const auto& source : mImpl->absorbed)
        add(source.second);
    return total;
}

// Families from other sources whose shape differs from one already merged are left out. The output
// is ordered by name because the map is ordered.
std::string Metrics::render() const {
    FamilyMap merged = mImpl->local();
    {
        std::lock_guard<std::mutex> guard(mImpl->mutex);
        std::vector<const FamilyMap*> others{&mImpl->retired};
        for (const auto& source : mImpl->absorbed)
            others.push_back(&source.second);
        for (const FamilyMap* other : others)
            for (const auto& entry : *other) {
                auto found = merged.find(entry.first);
                if (found == merged.end())
                    merged.emplace(entry.first, entry.second);
                else if (found->second.sameShape(entry.second))
                    found->second.addIn(entry.second);
            }
    }
    std::string out;
    for (const auto& entry : merged)
        renderFamily(out, entry.first, entry.second);
    return out;
}

// Covers only this process's own families; absorbed and retired figures are never passed on. The
// number list is 3 plus the bucket count: value, sum, count, then buckets, as parseSnapshot
// expects.
std::string Metrics::snapshot() const {
    std::string out;
    for (const auto& entry : mImpl->local()) {
        const FamilyData& family = entry.second;
        out += std::string("F\t") + kindName(family.kind) + "\t" + escapeField(entry.first) + "\t" +
               escapeField(family.help) + "\t" + std::to_string(family.labelNames.size());
        for (const std::string& label : family.labelNames)
            out += "\t" + escapeField(label);
        out += "\t" + std::to_string(family.bounds.size());
        for (double bound : family.bounds)
            out += "\t" + formatNumber(bound);
        out += "\n";
        for (const auto& series : family.series) {
            out += "S\t" + escapeField(entry.first) + "\t" + std::to_string(series.first.size());
            for (const std::string& value : series.first)
                out += "\t" + escapeField(value);
            out += "\t" + std::to_string(3 + series.second.buckets.size()) + "\t" + formatNumber(series.second.value) +
                   "\t" + formatNumber(series.second.sum) + "\t" +
                   formatNumber(static_cast<double>(series.second.count));
            for (uint64_t bucket : series.second.buckets)
                out += "\t" + formatNumber(static_cast<double>(bucket));
            out += "\n";
        }
    }
    return out;
}

// Replaces everything held for this source. If the snapshot doesn't parse, it returns false and
// the source's previous figures stay.
bool Metrics::absorb(const std::string& source, const std::string& snapshot) {
    FamilyMap families;
    if (!parseSnapshot(snapshot, families))
        return false;
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    mImpl->absorbed[source] = std::move(families);
    return true;
}

// Folds a source's counters and histograms into the retired totals, so rendered totals keep them
// after the source is gone; its gauges are dropped. A family whose shape differs from the retired
// one of the same name is discarded. Unknown sources are ignored.
void Metrics::retire(const std::string& source) {
    std::lock_guard<std::mutex> guard(mImpl->mutex);
    auto found = mImpl->absorbed.find(source);
    if (found == mImpl->absorbed.end())
        return;
    for (const auto& entry : found->second) {
        if (entry.second.kind == Kind::Gauge)
            continue;
        auto kept = mImpl->retired.find(entry.first);
        if (kept == mImpl->retired.end())
            mImpl->retired.emplace(entry.first, entry.second);
        else if (kept->second.sameShape(entry.second))
            kept->second.addIn(entry.second);
    }
    mImpl->absorbed.erase(found);
}

Metrics& metrics() {
    // Never destroyed: threads that outlive main's objects may still count.
    static Metrics* registry = new Metrics;
    return *registry;
}

namespace serviceMetrics {

// Each accessor registers its family once, through a function-local static that is initialised on
// first call, and returns the same reference afterwards.
Counter& requests() {
    static Counter& family = metrics().counter("vortenhalsko_requests_total",
                                               "HTTP requests answered, by kind and status.", {"kind", "status"});
    return family;
}

Histogram& requestSeconds() {
    static Histogram& family =
        metrics().histogram("vortenhalsko_request_seconds", "Seconds from a whole request to its answer, by kind.",
                            kSecondsBuckets, {"kind"});
    return family;
}

Gauge& connections() {
    static Gauge& family = metrics().gauge("vortenhalsko_connections", "HTTP connections open now.");
    return family;
}

Counter& connectionsAccepted() {
    static Counter& family = metrics().counter("vortenhalsko_connections_accepted_total", "HTTP connections taken.");
    return family;
}

Counter& connectionsCut() {
    static Counter& family = metrics().counter("vortenhalsko_connections_cut_total",
                                               "HTTP connections closed by the service, by reason.", {"reason"});
    return family;
}

Counter& rateLimited() {
    static Counter& family = metrics().counter("vortenhalsko_rate_limited_total",
                                               "Refusals by a rate limit, by what was limited.", {"what"});
    return family;
}

Counter& webFalls() {
    static Counter& family = metrics().counter("vortenhalsko_web_falls_total",
                                               "Fall data the web pages asked for, by outcome.", {"outcome"});
    return family;
}

Gauge& webFallCacheBytes() {
    static Gauge& family = metrics().gauge("vortenhalsko_web_fall_cache_bytes",
                                           "Bytes of compressed fall data kept in memory for the web pages.");
    return family;
}

Gauge& pendingFalls() {
    static Gauge& family =
        metrics().gauge("vortenhalsko_pending_falls", "Falls stored and waiting for their verdict, as last counted.");
    return family;
}

Counter& verdicts() {
    static Counter& family =
        metrics().counter("vortenhalsko_verdicts_total", "Verdicts given, by outcome.", {"outcome"});
    return family;
}

Histogram& verificationSeconds() {
    static Histogram& family =
        metrics().histogram("vortenhalsko_verification_seconds", "Seconds spent verifying one fall.",
                            {0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1, 1.5, 2, 3, 5, 10});
    return family;
}

Counter& databaseErrors() {
    static Counter& family = metrics().counter("vortenhalsko_database_errors_total",
                                               "Database calls that failed, by operation.", {"operation"});
    return family;
}

Histogram& listRenderSeconds() {
    static Histogram& family = metrics().histogram("vortenhalsko_list_render_seconds",
                                                   "Seconds to read and render the world list.", kSecondsBuckets);
    return family;
}

Gauge& ready() {
    static Gauge& family = metrics().gauge("vortenhalsko_ready", "1 while the service is ready to serve, else 0.");
    return family;
}

}  // namespace serviceMetrics
