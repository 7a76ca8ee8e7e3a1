// The score service's web pages and their JSON API, beside the game's own
// requests:
//
//   /                        the world list (both sections, paged; ?q= searches
//                            names, ?v= and ?u= pick the page of each section)
//   /fall/CODE               one fall drawn in 3D in the browser
//   /api/scores              the list as JSON (?section=verified|unverified,
//                            &offset=, &limit= up to 100, &q=)
//   /api/fall/CODE           one fall as JSON: its results, impacts and, for a
//                            verified world entry, its rank and name
//   /api/fall/CODE/data      the fall data the page plays (FallData.h)
//   /web/...                 the pages' scripts, style and the 3D library
//
// Pages are made on the request's event loop from the list the service keeps
// in memory; only fall data needs a fall run, which FallMaker does off the
// loops. Every page sends a Content-Security-Policy that allows scripts,
// styles and requests from this service only, and every text from the
// database is escaped.
#pragma once

#include "FallMaker.h"
#include "HttpFront.h"
#include "ScoreStore.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct WebOptions {
    std::string folder;  // the web files; empty or missing: no scripts, so no fall pages
    FallMakerOptions maker;
    bool haveFigure = false;  // fall codes can be read and run
    uint32_t figure = 0;
};

// The list as the pages see it: one read of the database, with the fall code
// of each verified entry that has one (empty for none).
struct WebList {
    ScoreList scores;
    std::vector<std::string> verifiedCodes;              // parallel to scores.verifiedScores
    std::unordered_map<std::string, size_t> rankOfCode;  // code -> index in verifiedScores
};

class WebPages {
public:
    using Note = std::function<void(const std::string&)>;
    explicit WebPages(const WebOptions& options, Note note);
    ~WebPages();

    // True when the request's path is one of the web's.
    static bool handles(const std::string& path);
    // What the request counts as: "page", "api", "falldata" or "asset".
    static const char* kindOf(const std::string& path);
    // Answers it; list is null while no list has been read (the database is
    // away since start-up). Fall data may be answered later (HttpReply::later).
    HttpReply answer(const HttpRequest& request, const std::shared_ptr<const WebList>& list);

    FallMaker* maker() { return mMaker.get(); }

private:
    // A body in its plain and compressed forms (gzip null: sent plain).
    struct Asset {
        std::string type;
        std::shared_ptr<const std::string> plain, gzip;
        std::string etag;
    };
    HttpReply listPage(const HttpRequest& request, const std::shared_ptr<const WebList>& list);
    HttpReply fallPage(const HttpRequest& request, const std::string& code, const WebList* list);
    HttpReply scoresJson(const HttpRequest& request, const WebList* list);
    HttpReply fallJson(const HttpRequest& request, const std::string& code, const WebList* list, bool data);
    HttpReply asset(const HttpRequest& request, const std::string& name);
    void loadAssets();
    void loadSounds();  // the game's impact samples from the data archive

    WebOptions mOptions;
    Note mNote;
    std::unique_ptr<FallMaker> mMaker;
    std::unordered_map<std::string, Asset> mAssets;
    bool mHaveScripts = false;

    // The first page of the list without a search, made once per read of the
    // list: it is what most visitors ask for.
    std::mutex mFrontMutex;
    std::shared_ptr<const WebList> mFrontOf;
    std::shared_ptr<const Asset> mFront;
};

// Text from the database for HTML: its bytes read as Latin-1 (as the game
// writes names), '<', '>', '&', '"' and '\'' as character references,
// control characters as their visible pictures (U+2400...), and bytes
// 0x80-0x9F as U+FFFD.
std::string htmlText(const std::string& bytes);
// The same text as a JSON string, quoted.
std::string jsonText(const std::string& bytes);
