// Servers for the online score tests: the real service started in-process on
// a free loopback port, and a fake service whose answers a test chooses.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScoreService.h"
#include "ScoreStore.h"
#include "scores/TopScores.h"

// The real service on a free loopback port with its database in a temporary
// folder. By default it verifies nothing (no data archive), so the list and
// protocol tests need no content; a test that wants verification passes
// options with dataArchive set. Port, database (unless options name a
// PostgreSQL one) and (unless asked) logging are the fixture's.
class RealService {
public:
    explicit RealService(unsigned listSize = 499) {
        ServiceOptions options;
        options.listSize = listSize;
        options.dataArchive.clear();
        options.log = false;
        start(options, "");
    }
    // folder: an existing folder whose scores.db is used and kept (a restart);
    // empty for a fresh one that is removed afterwards.
    RealService(ServiceOptions options, const std::string& folder) { start(options, folder); }
    ~RealService() {
        mService->stop();
        join();
        mService.reset();
        if (mOwnsFolder)
            std::system(("rm -rf '" + mDir + "'").c_str());
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(mService->port()) + path;
    }
    std::string folder() const { return mDir; }
    // Waits for run() to end (after a drain, say).
    void join() {
        if (mThread.joinable())
            mThread.join();
    }
    std::string database() const { return mDir + "/scores.db"; }
    int port() const { return mService->port(); }
    ScoreService& service() { return *mService; }

private:
    void start(ServiceOptions options, const std::string& folder) {
        if (folder.empty()) {
            char pattern[] = "/tmp/vk-scored-XXXXXX";
            if (!mkdtemp(pattern))
                std::abort();
            mDir = pattern;
            mOwnsFolder = true;
        } else {
            mDir = folder;
        }
        options.port = 0;  // on the address options.bind, loopback unless a test asks
        if (!isPostgresDatabase(options.database))
            options.database = mDir + "/scores.db";
        mService.reset(new ScoreService(options));
        std::string error;
        if (!mService->open(error))
            throw std::runtime_error(error);
        mThread = std::thread([this] { mService->run(); });
    }

    std::string mDir;
    bool mOwnsFolder = false;
    std::unique_ptr<ScoreService> mService;
    std::thread mThread;
};

// One GET to the real service: its status and body; status -1 when no
// answer came.
struct Answer {
    int status = -1;
    std::string body;
};

inline Answer get(const RealService& service, const std::string& target) {
    httplib::Client client("127.0.0.1", service.port());
    auto result = client.Get(target.c_str());
    return result ? Answer{result->status, result->body} : Answer{};
}

// A score as a front end stores it, for tests that fill a store directly.
inline NewScore fall(const std::string& name, uint32_t points, double heading, double pitch, double power,
                     const std::string& form) {
    NewScore score;
    score.name = name;
    score.score = points;
    score.push.heading = heading;
    score.push.pitch = pitch;
    score.push.power = power;
    score.form = form;
    score.address = "192.0.2.7";
    score.submittedAt = 1700000000;
    return score;
}

// The form the game sends for an entry.
inline std::string webForm(const Score& entry) {
    char* form = entry.serializeForWeb();
    std::string text(form);
    delete[] form;
    return text;
}

// A service that answers the location file with a pointer to its own "/svc"
// and "/svc" with whatever the test sets; handlers can be replaced.
class FakeService {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeService() {
        mServer.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Handler handler;
            {
                std::lock_guard<std::mutex> guard(mMutex);
                mTargets.push_back(request.target);
                auto found = mHandlers.find(request.path);
                if (found != mHandlers.end())
                    handler = found->second;
            }
            if (handler)
                handler(request, response);
            else
                response.status = 404;
        });
        mPort = mServer.bind_to_any_port("127.0.0.1");
        mThread = std::thread([this] { mServer.listen_after_bind(); });
        setBody("/score0101.txt", "vortenhalskoservice\n" + url("/svc") + "\n");
    }
    ~FakeService() {
        mServer.stop();
        mThread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    void setHandler(const std::string& path, Handler handler) {
        std::lock_guard<std::mutex> guard(mMutex);
        mHandlers[path] = std::move(handler);
    }
    void setBody(const std::string& path, const std::string& body) {
        setHandler(path, [body](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "text/plain");
        });
    }
    std::vector<std::string> targets() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mTargets;
    }

private:
    httplib::Server mServer;
    int mPort = 0;
    std::thread mThread;
    std::mutex mMutex;
    std::map<std::string, Handler> mHandlers;
    std::vector<std::string> mTargets;
};
