// The service's web side without a browser: fall data answers for good and
// bad codes, its cache and tags, the bounds on fall runs, and the list page
// and JSON with hostile names. The real service runs in-process on loopback,
// its fall runs in the real program (--fall-maker), its figure from the
// built archive.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FallData.h"
#include "FallMaker.h"
#include "FallVerifier.h"
#include "ServiceFixtures.h"
#include "WebPages.h"
#include "base/Bytes.h"
#include "fall/FallRound.h"
#include "fall/FallCode.h"
#include "fall/FallSim.h"
#include "model/Model.h"

namespace {

// The test process owns the physics (the services here verify nothing), so
// it can run the very falls the service sends.
class Figure {
public:
    // Reads the figure from the built archive and throws with the reader's message if it cannot. A
    // test that touches figure() therefore fails at once instead of running without a figure. The
    // archive hash and the figure's print are kept beside the model, for verdict fingerprints and
    // fall codes.
    Figure() {
        std::string hash, error;
        std::unique_ptr<Model> model = readFigure(VK_DATA_ARCHIVE, hash, error);
        if (!model)
            throw std::runtime_error(error);
        archiveHash = hash;
        print = figurePrint(*model);
        figure = std::move(model);
    }
    std::unique_ptr<const Model> figure;
    std::string archiveHash;
    uint32_t print = 0;
};

// A function-local static, so the archive is read only on the first call and every test shares
// that figure. Tests that use none of its fields still call figure() first, so that a bad archive
// shows up there.
Figure& figure() {
    static Figure shared;
    return shared;
}

// Applies normalizeAim before the push is returned, as the service does to the pushes it stores,
// so codes made here match the service's own. The default pitch 0.1 and power 0.2 equal those the
// list-page test seeds, so push(4, 0.1 * 59) names entry 59.
Push push(int part, double heading, double pitch = 0.1, double power = 0.2) {
    Push code;
    code.part = part;
    code.heading = heading;
    code.pitch = pitch;
    code.power = power;
    normalizeAim(code.heading, code.pitch, code.power);
    return code;
}

// Made with the shared figure's print; the bad-code cases show that a code made with another print
// is refused as another figure.
std::string codeOf(const Push& code) {
    return makeFallCode(code, figure().print);
}

ServiceOptions webOptions() {
    ServiceOptions options;
    options.role = ServiceRole::Web;
    options.dataArchive = VK_DATA_ARCHIVE;
    options.webFolder = VK_WEB_FOLDER;
    options.fallProgram = VK_SCORED_PROGRAM;
    options.log = false;
    return options;
}

struct Reply {
    int status = -1;
    std::string body;
    httplib::Headers headers;
    // Gives an empty string when the header is absent, so tests can compare the result or test
    // empty() directly.
    std::string header(const char* name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Opens a fresh client to the service's port on the given host for each call. When the request
// fails there is no result, so the default Reply with status -1 comes back and the status checks
// fail instead of crashing. The 30-second read timeout leaves room for fall runs.
Reply fetch(const RealService& service, const std::string& target, httplib::Headers headers = {},
            const std::string& client = "127.0.0.1") {
    httplib::Client http(client, service.port());
    http.set_read_timeout(30, 0);
    http.set_decompress(false);  // the bytes as sent
    auto result = http.Get(target.c_str(), headers);
    if (!result)
        return Reply();
    return Reply{result->status, result->body, result->headers};
}

// Asks for gzip; with decompression off, the gzip body and its Content-Encoding can be checked
// exactly as sent.
const httplib::Headers kGzip = {{"Accept-Encoding", "gzip"}};

// One channel of the fall data, read by the format's description alone.
struct Decoded {
    // The JSON header text, taken by the length that precedes it.
    std::string header;
    uint32_t frames = 0;
    uint16_t bodies = 0;
    // One vector per channel, bodies × 8 channels in all, each holding one value per frame.
    std::vector<std::vector<int64_t>> channels;
};

// The layout read here: 8 bytes of magic and version, a little-endian 32-bit header length at
// offset 8, the header from offset 12, then a 32-bit frame count, a 16-bit body count, and the
// channels one after another.
Decoded decode(const std::string& data) {
    Decoded d;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
    uint32_t headerSize = readLe32(bytes + 8);
    d.header = data.substr(12, headerSize);
    size_t at = 12 + headerSize;
    d.frames = readLe32(bytes + at);
    d.bodies = readLe16(bytes + at + 4);
    at += 6;
    // Each body has eight channels, and the first three are its position: body 2's x is channel
    // 16.
    for (int c = 0; c < d.bodies * 8; ++c) {
        std::vector<int64_t> values;
        for (uint32_t f = 0; f < d.frames; ++f) {
            uint64_t raw = 0;
            // Reads seven bits per byte, low group first, continuing while the high bit is set.
            // For example, 0x96 0x01 gives 0x16 + (1 << 7) = 150. The loop also stops at the end
            // of the data.
            for (int shift = 0; at < data.size(); shift += 7) {
                uint8_t b = bytes[at++];
                raw |= uint64_t(b & 0x7F) << shift;
                if (b < 0x80)
                    break;
            }
            // Zigzag decoding: an even raw value is half of itself, and an odd one is negative.
            // For example, raw 4 gives 2, raw 3 gives -2, and raw 1 gives -1.
            int64_t delta = raw & 1 ? -int64_t((raw + 1) / 2) : int64_t(raw / 2);
            // Frame 0 is predicted as 0 and frame 1 repeats frame 0; later frames extend the last
            // two linearly. For example, after 10 and 14 the prediction is 18, and a delta of -1
            // gives 17.
            int64_t predicted = f == 0 ? 0 : f == 1 ? values[0] : 2 * values[f - 1] - values[f - 2];
            values.push_back(predicted + delta);
        }
        d.channels.push_back(values);
    }
    // Every byte must belong to some channel, so a wrong body or frame count shows up here as
    // bytes left over or missing.
    EXPECT_EQ(at, data.size()) << "nothing after the last channel";
    return d;
}

}  // namespace

TEST(WebPagesTest, FallDataAnswersGoodAndBadCodes) {
    Figure& fig = figure();
    RealService service(webOptions(), "");
    const Push good = push(4, 0.25);
    const std::string code = codeOf(good);

    Reply answer = fetch(service, "/api/fall/" + code + "/data", kGzip);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Content-Encoding"), "gzip");
    EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_FALSE(answer.header("ETag").empty());
    std::string data = gunzipBytes(answer.body, 64u << 20);
    // 18 bytes is the least a decode needs: 8 of magic and version, 4 of header length, 4 of
    // frames and 2 of bodies.
    ASSERT_GE(data.size(), 18u);
    EXPECT_EQ(data.substr(0, 8), std::string("VKFD\x01\x00\x00\x00", 8)) << "magic, version 1, reserved";

    // What the page plays is the fall core's own run of that push.
    Push simulated;
    // Copied from good, whose aim push() has already normalised, so the simulator runs exactly the
    // push the code carries.
    simulated.part = good.part;
    simulated.heading = good.heading;
    simulated.pitch = good.pitch;
    simulated.power = good.power;
    FallRound round(*figure().figure);
    FallResult result = simulateFall(round, simulated);
    Decoded d = decode(data);
    // One frame for the start plus one for each simulation step.
    EXPECT_EQ(d.frames, static_cast<uint32_t>(result.steps) + 1);
    EXPECT_EQ(d.bodies, round.world().bodies().size());
    EXPECT_NE(d.header.find("\"score\":" + std::to_string(result.score) + ","), std::string::npos) << d.header;
    EXPECT_NE(d.header.find("\"code\":\"" + code + "\""), std::string::npos);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(d.header.rfind("{\"format\":1,\"positionUnit\":2048,\"rotationUnit\":2048,", 0), 0u) << d.header;
    // The decoded final position, scaled back by 2048, must lie within half a unit of the
    // simulator's value, which allows for rounding to the nearest unit. The header carries the
    // same position at %.17g, which is enough digits to give the double back exactly.
    for (size_t b = 0; b < round.world().bodies().size(); ++b) {
        const dReal* p = dBodyGetPosition(round.world().bodies()[b].body);
        for (int i = 0; i < 3; ++i)
            EXPECT_LE(std::fabs(d.channels[b * 8 + i].back() / 2048.0 - p[i]), 0.5 / 2048) << b << " " << i;
        char exact[80];
        std::snprintf(exact, sizeof exact, "[%.17g,%.17g,%.17g]", p[0], p[1], p[2]);
        EXPECT_NE(d.header.find(exact), std::string::npos) << "final position " << b << " exact";
    }

    // The same fall as JSON.
    Reply json = fetch(service, "/api/fall/" + code);
    // The JSON answer opens with the code and the path of its page.
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.body.rfind("{\"code\":\"" + code + "\",\"page\":\"/fall/" + code + "\"", 0), 0u) << json.body;

    // A code any way the game reads it names the same fall.
    std::string lower = code;
    // The lowercased code gets the same ETag, so the service takes both spellings for one fall.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(fetch(service, "/api/fall/" + lower + "/data", kGzip).header("ETag"), answer.header("ETag"));

    // Packed directly under the current version and the right print, so that only the push itself
    // (a NaN heading, or part 13) is at fault.
    Push nan = good;
    nan.heading = std::numeric_limits<double>::quiet_NaN();
    Push outOfRange = good;
    outOfRange.part = 13;
    // Swapping characters 3 and 4 keeps the length and the alphabet, yet the service must still
    // call the result mangled.
    std::string swapped = code;
    std::swap(swapped[3], swapped[4]);
    struct Case {
        const char* what;
        std::string code;
        const char* why;
    };
    // The mangled case replaces character 20 with A, or with B when it already is A, so the code
    // always changes.
    const Case cases[] = {
        {"mangled", code.substr(0, 20) + (code[20] == 'A' ? "B" : "A") + code.substr(21), "mangled"},
        {"two neighbours swapped", swapped, "mangled"},
        {"cut short", code.substr(0, 30), "mangled"},
        {"far too long", std::string(5000, 'A'), "mangled"},
        {"other figure", makeFallCode(good, fig.print ^ 1), "another figure"},
        {"other version", packFallCode(2, good, fig.print), "version 2"},
        {"not a number", packFallCode(kFallCodeVersion, nan, fig.print), "not a number"},
        {"no such part", packFallCode(kFallCodeVersion, outOfRange, fig.print), "cannot make"},
        {"escapes", "%3Cscript%3E", "mangled"},
    };
    // Each bad code must be refused on both the data path and the page path, with its reason. The
    // page shows the reason in the why element, carries no script taken from the path, and sends a
    // Content-Security-Policy.
    for (const Case& c : cases) {
        Reply data404 = fetch(service, "/api/fall/" + c.code + "/data");
        EXPECT_EQ(data404.status, 404) << c.what;
        EXPECT_NE(data404.body.find(c.why), std::string::npos) << c.what << ": " << data404.body;
        Reply page = fetch(service, "/fall/" + c.code);
        EXPECT_EQ(page.status, 404) << c.what;
        EXPECT_NE(page.body.find("class=\"why\">"), std::string::npos) << c.what;
        EXPECT_NE(page.body.find(c.why), std::string::npos) << c.what;
        EXPECT_EQ(page.body.find("<script"), std::string::npos) << c.what << ": nothing of the path runs";
        EXPECT_FALSE(page.header("Content-Security-Policy").empty()) << c.what;
    }
    // The game's own answers are untouched by all this.
    EXPECT_EQ(get(service, "/scores?op=getscores").body.rfind("vortenhalskoscores\n257\ninfo\n", 0), 0u);
}

TEST(WebPagesTest, FallDataIsCachedAndTagged) {
    figure();
    RealService service(webOptions(), "");
    const std::string code = codeOf(push(0, 1.0));
    const std::string target = "/api/fall/" + code + "/data";
    Reply first = fetch(service, target, kGzip);
    ASSERT_EQ(first.status, 200);
    Reply again = fetch(service, target, kGzip);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("ETag"), first.header("ETag"));

    // A client that holds it gets 304 and no body.
    httplib::Headers holding = kGzip;
    // A client that already holds the tag sends it back in If-None-Match.
    holding.emplace("If-None-Match", first.header("ETag"));
    Reply notModified = fetch(service, target, holding);
    EXPECT_EQ(notModified.status, 304);
    EXPECT_TRUE(notModified.body.empty());
    holding = kGzip;
    // A list of tags, with the matching one in weak W/ form, still counts as a match.
    holding.emplace("If-None-Match", "\"other\", W/" + first.header("ETag"));
    EXPECT_EQ(fetch(service, target, holding).status, 304) << "a list, weak form";

    // Without gzip: the same data unpacked, under its own tag.
    Reply plain = fetch(service, target);
    // The plain answer is the gzip body unpacked. It gets its own tag and Vary: Accept-Encoding,
    // so caches keep the two forms apart.
    EXPECT_EQ(plain.status, 200);
    EXPECT_TRUE(plain.header("Content-Encoding").empty());
    EXPECT_EQ(plain.body, gunzipBytes(first.body, 64u << 20));
    EXPECT_NE(plain.header("ETag"), first.header("ETag"));
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
}

TEST(WebPagesTest, MakerRunsEachFallOnceWithinItsBounds) {
    figure();
    FallMakerOptions options;
    options.program = VK_SCORED_PROGRAM;
    options.archive = VK_DATA_ARCHIVE;
    options.runsPerMinute = 3;
    options.queue = 2;
    // Blocks until the maker calls back, so each ask is finished before the next begins.
    auto ask = [](FallMaker& maker, const Push& code, const std::string& client) {
        std::promise<FallAnswer> promise;
        maker.request(code, client, [&promise](const FallAnswer& answer) { promise.set_value(answer); });
        return promise.get_future().get();
    };

    {
        FallMaker maker(options, figure().print);
        FallAnswer a = ask(maker, push(4, 0.1), "a");
        ASSERT_EQ(a.status, 200) << a.message;
        // The cache is counted in bytes of fall data; after one fall it holds exactly that fall.
        const size_t oneFall = maker.cacheSize();
        EXPECT_EQ(oneFall, a.data->size());
        // A cached answer hands back the very same data pointer, and no second run is counted.
        EXPECT_EQ(ask(maker, push(4, 0.1), "a").data, a.data) << "cached";
        EXPECT_EQ(maker.runs(), 1u);
        EXPECT_EQ(ask(maker, push(4, 0.2), "a").status, 200);
        EXPECT_EQ(ask(maker, push(4, 0.3), "a").status, 200);
        // The client's fourth new fall this minute is refused; cached ones,
        // and other clients, are served.
        FallAnswer limited = ask(maker, push(4, 0.4), "a");
        // Client a has used all three of its runs this minute (0.1, 0.2, 0.3), so a fourth new
        // push is refused with 429.
        EXPECT_EQ(limited.status, 429);
        EXPECT_NE(limited.message.find("wait a minute"), std::string::npos);
        // The cached push is still served to a, and b's run of push 0.4 makes the fourth run. The
        // refused push never ran.
        EXPECT_EQ(ask(maker, push(4, 0.1), "a").status, 200);
        EXPECT_EQ(ask(maker, push(4, 0.4), "b").status, 200);
        EXPECT_EQ(maker.runs(), 4u);

        // A flood of new codes from many clients: two wait, one runs, the rest
        // are refused at once.
        std::vector<std::future<FallAnswer>> answers;
        // Each callback holds its own promise through a shared pointer, whichever thread calls it.
        std::vector<std::shared_ptr<std::promise<FallAnswer>>> promises;
        for (int i = 0; i < 8; ++i) {
            auto promise = std::make_shared<std::promise<FallAnswer>>();
            answers.push_back(promise->get_future());
            promises.push_back(promise);
            maker.request(push(5, 2.0 + i * 0.1), "flood" + std::to_string(i),
                          [promise](const FallAnswer& answer) { promise->set_value(answer); });
        }
        int refused = 0, served = 0;
        for (auto& answer : answers) {
            FallAnswer got = answer.get();
            refused += got.status == 503;
            served += got.status == 200;
        }
        // Every client is new, so no per-client limit applies. With one run and a queue of two, at
        // most three are served and the other five or more get 503.
        EXPECT_GE(refused, 5);
        EXPECT_EQ(refused + served, 8);
    }
    {
        // Room for one fall only: the next pushes the first out.
        options.runsPerMinute = 100;
        FallMaker probe(options, figure().print);
        const size_t one = ask(probe, push(4, 0.1), "a").data->size();
        // Room for one and a half falls: if one fall is 1000 bytes, the cap is 1500, so a second
        // fall pushes the first out.
        options.cacheBytes = one + one / 2;
        FallMaker maker(options, figure().print);
        EXPECT_EQ(ask(maker, push(4, 0.1), "a").status, 200);
        EXPECT_EQ(ask(maker, push(4, 0.2), "a").status, 200);
        EXPECT_LE(maker.cacheSize(), options.cacheBytes);
        FallAnswer cached;
        EXPECT_FALSE(maker.cached(codeOf(push(4, 0.1)), cached));
        EXPECT_TRUE(maker.cached(codeOf(push(4, 0.2)), cached));
        EXPECT_EQ(ask(maker, push(4, 0.1), "a").status, 200);
        // The probe's run is its own maker's, so this maker has run three times: 0.1, then 0.2,
        // then 0.1 again after eviction.
        EXPECT_EQ(maker.runs(), 3u);
    }
}

TEST(WebPagesTest, ListAnswersWhileFallsRunAndRatesHold) {
    figure();
    ServiceOptions options = webOptions();
    // Four runs per minute and a queue of three, with all six requests from one loopback client.
    options.fallRunsPerMinute = 4;
    options.fallQueue = 3;
    RealService service(options, "");
    // New falls from one client: they run off the event loops, so the list
    // is answered meanwhile, every time.
    std::vector<std::future<Reply>> falls;
    for (int i = 0; i < 6; ++i)
        falls.push_back(std::async(std::launch::async, [&service, i] {
            return fetch(service, "/api/fall/" + codeOf(push(3, 0.5 + 0.1 * i)) + "/data", kGzip);
        }));
    // Gives the fall requests time to reach the service before the list is asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int listed = 0;
    for (int i = 0; i < 20; ++i)
        listed += get(service, "/scores?op=getscores").status == 200;
    int pending = 0;
    for (auto& fall : falls)
        pending += fall.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    EXPECT_EQ(listed, 20);
    EXPECT_GT(pending, 0) << "the list was answered while falls were still running";
    int ok = 0, limited = 0, busy = 0;
    for (auto& fall : falls) {
        Reply r = fall.get();
        ok += r.status == 200;
        limited += r.status == 429;
        busy += r.status == 503;
        if (r.status == 429) {
            EXPECT_EQ(r.header("Retry-After"), "60");
        }
    }
    // The rate allows at most four runs, so at least two of the six are refused, either by rate
    // (429) or by a full queue (503).
    EXPECT_LE(ok, 4);
    EXPECT_GE(limited + busy, 2);
    EXPECT_EQ(ok + limited + busy, 6);
}

// Seeds 60 entries with score 1000 + i and heading 0.1 × i. Odd entries are verified on part 4 and
// even ones are left unverified. Entry 7 carries the hostile name and is verified.
TEST(WebPagesTest, ListPageAndJsonEscapeEveryName) {
    Figure& fig = figure();
    char pattern[] = "/tmp/vk-web-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string hostile = "<script>alert(\"x\")</script>\x01'\xE5";
    {
        auto store = makeScoreStore(folder + "/scores.db", nullptr);
        std::string error;
        ASSERT_TRUE(store->open(error)) << error;
        int64_t id = 0;
        for (int i = 0; i < 60; ++i) {
            NewScore score = fall(i == 7 ? hostile : "Player " + std::to_string(i), 1000 + i, 0.1 * i, 0.1, 0.2,
                                  "form" + std::to_string(i));
            ASSERT_EQ(store->addPending(score, id), ScoreStore::Stored::Added);
            ASSERT_TRUE(store->recordVerdict(id, i % 2 ? kBodyPartTable[4].name : "", fig.archiveHash + "-00", error));
        }
    }
    RealService service(webOptions(), folder);
    Reply page = fetch(service, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;\xE2\x90\x81&#39;\xC3\xA5"),
              std::string::npos)
        << "escaped, the control character as its picture, Latin-1 as UTF-8";
    // 30 verified entries fit one page; the 30 unverified too; the verified
    // ones are linked to their falls.
    EXPECT_NE(page.body.find("/fall/" + codeOf(push(4, 0.1 * 59))), std::string::npos);
    EXPECT_EQ(fetch(service, "/", kGzip).header("Content-Encoding"), "gzip");

    // The search ignores case and matches within the name: player 5 finds Player 5 and Player 50
    // to 59, but not Player 4.
    Reply found = fetch(service, "/?q=player%205");
    EXPECT_NE(found.body.find(">Player 5<"), std::string::npos);
    EXPECT_NE(found.body.find(">Player 59<"), std::string::npos);
    EXPECT_EQ(found.body.find(">Player 4<"), std::string::npos);

    // The unverified entries are the 30 even ones, by score descending: 58, 56, 54 and so on.
    // Offset 2 skips 58 and 56, so rank 3 is Player 54, and a limit of 3 ends at rank 5.
    Reply json = fetch(service, "/api/scores?section=unverified&offset=2&limit=3");
    ASSERT_EQ(json.status, 200);
    EXPECT_NE(json.body.find("\"matching\":30,"), std::string::npos) << json.body;
    EXPECT_NE(
        json.body.find("{\"rank\":3,\"name\":\"Player 54\",\"score\":1054,\"submitted\":\"2023-11-14T22:13:20Z\"}"),
        std::string::npos)
        << json.body;
    EXPECT_EQ(json.body.find("\"rank\":6,"), std::string::npos) << "three entries";
    Reply verified = fetch(service, "/api/scores?q=%3Cscript");
    EXPECT_NE(
        verified.body.find("\"name\":\"\\u003cscript\\u003ealert(\\\"x\\\")\\u003c/script\\u003e\\u0001'\xC3\xA5\""),
        std::string::npos)
        << verified.body;
    EXPECT_EQ(fetch(service, "/api/scores?section=both").status, 400);

    // The fall page of the hostile entry names it, escaped.
    Reply fallPage = fetch(service, "/fall/" + codeOf(push(4, 0.1 * 7)));
    // Entry 7 is verified with heading 0.7, so its page exists. Its title shows the name escaped,
    // and the only script is the page's module.
    EXPECT_EQ(fallPage.status, 200);
    EXPECT_NE(fallPage.body.find("<title>&lt;script&gt;"), std::string::npos);
    EXPECT_NE(fallPage.body.find("rank <span class=\"rank\">"), std::string::npos);
    EXPECT_EQ(fallPage.body.find("<script>"), std::string::npos);
    EXPECT_NE(fallPage.body.find("<script type=\"module\" src=\"/web/fall.js\"></script>"), std::string::npos);

    // The pages' own files, and nothing else of the folder's.
    EXPECT_EQ(fetch(service, "/web/fall.js").status, 200);
    // Files under /web are served, but a path that climbs out, written plainly or percent-encoded,
    // gets 404.
    EXPECT_EQ(fetch(service, "/web/three/three.module.min.js").status, 200);
    EXPECT_EQ(fetch(service, "/web/three/LICENSE").status, 200);
    EXPECT_EQ(fetch(service, "/web/../scores.db").status, 404);
    EXPECT_EQ(fetch(service, "/web/%2e%2e/%2e%2e/etc/passwd").status, 404);
}
