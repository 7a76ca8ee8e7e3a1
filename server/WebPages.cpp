/*
 * Serves the score service's browser side: the world list page, a page per fall, a small JSON API
 * and the script, style and sound files. At construction the files are read once from the web
 * folder, and sounds from the game archive, into an in-memory map. Each request then goes through
 * answer, which dispatches on the path. Every reply passes through sendBody, which adds the
 * security and caching headers, picks the gzip or plain form and answers 304 when the client
 * already holds the tagged bytes. Fall data comes from a FallMaker: it is sent at once when
 * cached, or later through a deferred send callback.
 */
#include "WebPages.h"

#include "FallData.h"
#include "archive/Archive.h"
#include "base/Bytes.h"
#include "fall/FallCode.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

constexpr size_t kPageSize = 50;      // entries per page of each section
constexpr size_t kMaxApiLimit = 100;  // entries per JSON answer
constexpr size_t kMaxSearch = 64;     // characters of a search
// 8 MiB; larger files in the web folder are skipped when loading.
constexpr size_t kMaxAsset = 8u << 20;
// Whatever a code is, a path this long is none.
constexpr size_t kMaxCodeText = 200;

// The game's impact samples by sound group (head, trunk, limbs), as its sound
// table groups them; the page plays one of the impact's group.
const char* const kImpactSamples[3][24] = {
    {"BCH_BALL", "SIMPLE", "SKOOL", "thead1", "phead1", "phead2", "FacePunch1", "FacePunch2", "FacePunch3",
     "FacePunch4", "HeadCrunch", "HeadCrunch2", "HeadCrunch3", "HeadCrunch4", "HeadCrunch5", "HeadCrunch6"},
    {"au1",    "au2",    "au3",    "au4",       "au5",       "CRUNCH",    "tbody1",   "tbody2",
     "tbody3", "pbody1", "pbody2", "pbody3",    "pbody4",    "cau1",      "cau2",     "cau3",
     "cau5",   "cau6",   "cau7",   "BodyBlow1", "BodyBlow2", "BodyBlow3", "BodyBlow4"},
    {"klop1", "klop2", "klop3", "klop4", "LITE", "plimb1", "BoneCrunch2", "BoneCrunch4", "BoneCrunch5"},
};

const char* const kHtmlType = "text/html; charset=utf-8";
const char* const kJsonType = "application/json";

// Content-Security-Policy: scripts, styles, media, fonts and fetches only from this origin, images
// also as data: URIs, no base or framing, forms only back to this origin.
const char* const kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self'; "
    "connect-src 'self'; font-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Answers that a code names forever: a year, and never revalidated.
const char* const kForever = "public, max-age=31536000, immutable";
// Scripts and style change with the service's version.
const char* const kAssetCache = "public, max-age=3600";
// The list moves every second.
const char* const kListCache = "public, max-age=5";

// compare clamps its count to the text's length, so a text shorter than the prefix compares
// unequal instead of throwing.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Any mention of gzip in Accept-Encoding counts as acceptance.
bool acceptsGzip(const HttpRequest& request) {
    return request.acceptEncoding.find("gzip") != std::string::npos;
}

// Every reply built by sendBody carries these four headers.
void addSecurity(HttpReply& reply) {
    reply.headers.emplace_back("Content-Security-Policy", kPolicy);
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply.headers.emplace_back("Referrer-Policy", "no-referrer");
    reply.headers.emplace_back("X-Frame-Options", "DENY");
}

// Implements If-None-Match: "*" matches anything, otherwise each comma-separated tag is trimmed
// and compared with the tag and with its weak form "W/" + tag.
bool etagMatches(const std::string& header, const std::string& etag) {
    if (header.empty())
        return false;
    if (header == "*")
        return true;
    // A list of tags; weak ones compare by their opaque part.
    std::string weak = "W/" + etag;
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(',', start);
        if (end == std::string::npos)
            end = header.size();
        std::string tag = header.substr(start, end - start);
        // When the piece is all blanks, find_first_not_of gives npos and the whole piece is
        // erased; the next line then erases nothing.
        tag.erase(0, tag.find_first_not_of(" \t"));
        tag.erase(tag.find_last_not_of(" \t") + 1);
        if (tag == etag || tag == weak)
            return true;
        // Skips the comma; after the last piece end is header.size(), so start passes the end and
        // the loop stops.
        start = end + 1;
    }
    return false;
}

// A body in its two forms with its tag: sends the compressed one when the
// client takes it, 304 when the client has it.
using Bytes = std::shared_ptr<const std::string>;

// Wraps a body so that cached assets and the front page can be handed to many replies without
// copying.
Bytes bytesOf(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// Plain or gzip may be null; a null gzip means the plain form is always sent, and a null plain
// becomes an empty body.
HttpReply sendBody(const HttpRequest& request, int status, const std::string& type, const Bytes& plain,
                   const Bytes& gzip, const std::string& etag, const char* cacheControl) {
    HttpReply reply;
    reply.status = status;
    reply.contentType = type;
    addSecurity(reply);
    reply.headers.emplace_back("Vary", "Accept-Encoding");
    if (cacheControl)
        reply.headers.emplace_back("Cache-Control", cacheControl);
    // Compression is chosen per request, so the same asset goes out in either form depending on
    // the client.
    const bool compressed = acceptsGzip(request) && gzip;
    // The plain form's tag is the stored tag with its closing quote replaced by -p", e.g. "a1f"
    // becomes "a1f-p"; the stored tag itself names the gzip form.
    if (!etag.empty()) {
        // The two forms are different bytes, so different tags.
        std::string tag = compressed ? etag : etag.substr(0, etag.size() - 1) + "-p\"";
        reply.headers.emplace_back("ETag", tag);
        // Only a 200 can turn into a 304; error answers are always sent in full.
        if (status == 200 && etagMatches(request.ifNoneMatch, tag)) {
            reply.status = 304;
            return reply;
        }
    }
    if (compressed) {
        reply.headers.emplace_back("Content-Encoding", "gzip");
        reply.sharedBody = gzip;
    } else {
        // An empty body still gets a shared string so sharedBody is never null.
        reply.sharedBody = plain ? plain : bytesOf(std::string());
    }
    return reply;
}

HttpReply sendText(const HttpRequest& request, int status, const std::string& type, const std::string& text,
                   const char* cacheControl = "no-cache") {
    // Small answers go as they are; compressing them costs more than it saves.
    Bytes gzip = text.size() > 1024 && acceptsGzip(request) ? bytesOf(gzipBytes(text, 4)) : nullptr;
    // No ETag for generated text, so these answers never become 304.
    return sendBody(request, status, type, bytesOf(text), gzip, std::string(), cacheControl);
}

// Writes one code point of at most 16 bits as UTF-8; e.g. 0xE9 becomes C3 A9 and 0x2400 becomes E2
// 90 80.
void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Case-folded Latin-1 for the search.
std::string folded(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        // Lowers A–Z and the Latin-1 capitals 0xC0–0xDE except 0xD7, the multiplication sign;
        // adding 32 maps each to its small letter, e.g. 0xC9 to 0xE9.
        if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7))
            c = static_cast<char>(u + 32);
    }
    return out;
}

// A search as typed in a browser arrives as UTF-8; names are Latin-1.
std::string latin1FromUtf8(const std::string& text) {
    // Only two-byte sequences led by C2 or C3 (U+0080–U+00FF) convert; each byte of any other
    // non-ASCII sequence becomes one '?'.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            // Low two bits of the lead byte give the top two bits: C3 A9 gives (3<<6)|0x29 = 0xE9,
            // C2 A0 gives (2<<6)|0x20 = 0xA0.
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
        } else {
            out += '?';  // outside Latin-1: matches no name
        }
    }
    return out;
}

// Thousands separators for scores and counts: 1234567 becomes "1,234,567", -4200 becomes "-4,200".
std::string grouped(int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that starts a group of three counted from the right.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

// Two forms of one UTC time: ISO 8601 for a datetime attribute or JSON, and a short readable form.
std::string whenText(int64_t unixTime, bool iso) {
    // Zero or negative means no time was recorded: empty for ISO, "unknown" for people.
    if (unixTime <= 0)
        return iso ? "" : "unknown";
    std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm parts;
    gmtime_r(&t, &parts);
    char text[40];
    std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// At most nine digits, so stoul cannot overflow; the result is capped at high, and empty or
// non-digit text gives the fallback.
size_t parseCount(const std::string& text, size_t fallback, size_t high) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    return std::min(static_cast<size_t>(std::stoul(text)), high);
}

// Title, description and url go in unescaped, so callers pass them already HTML-escaped or free of
// markup.
std::string pageHead(const std::string& title, const std::string& description, const std::string& url) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
           title + "</title>\n<meta name=\"description\" content=\"" + description +
           "\">\n<meta property=\"og:type\" content=\"website\">\n<meta property=\"og:site_name\" "
           "content=\"Vortenhalsko\">\n<meta property=\"og:title\" content=\"" +
           title + "\">\n<meta property=\"og:description\" content=\"" + description + "\">\n" +
           (url.empty() ? std::string() : "<meta property=\"og:url\" content=\"" + url + "\">\n") +
           "<meta name=\"twitter:card\" content=\"summary\">\n"
           "<link rel=\"stylesheet\" href=\"/web/style.css\">\n</head>\n";
}

// The address of this service as the client reached it, for link previews;
// empty when the Host header is nothing a host name holds.
std::string siteOf(const HttpRequest& request) {
    // Only host-name characters, port colons and IPv6 brackets are allowed, so the result can go
    // into an attribute unescaped.
    const std::string& host = request.host;
    if (host.empty() || host.size() > 255)
        return std::string();
    for (unsigned char c : host)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            return std::string();
    return "http://" + host;
}

// The heading and reason are escaped here, so callers pass plain text.
std::string notFoundPage(const std::string& heading, const std::string& why) {
    return pageHead("Not found - Vortenhalsko", htmlText(why), std::string()) +
           "<body class=\"notfound\">\n<main>\n<h1>" + htmlText(heading) + "</h1>\n<p class=\"why\">" + htmlText(why) +
           "</p>\n<p><a href=\"/\">The world list</a></p>\n</main>\n</body>\n</html>\n";
}

HttpReply notFound(const HttpRequest& request, const std::string& heading, const std::string& why) {
    return sendText(request, 404, kHtmlType, notFoundPage(heading, why));
}

// Reads a fall code from a path's last part; empty with why filled when it is
// none this service can show.
std::string readCode(const std::string& text, const WebOptions& options, Push& code, std::string& why) {
    // Without a figure no code can be read, which also means the FallMaker was never made.
    if (!options.haveFigure) {
        why = "This score service has no figure to run falls with.";
        return std::string();
    }
    // Checked before parsing so oversized input never reaches the reader.
    if (text.size() > kMaxCodeText) {
        why = "The fall code is mangled: it is far too long.";
        return std::string();
    }
    std::string detail;
    // Parses the text into the push; detail is filled by the reader with the specific problem when
    // it has one.
    FallCodeError error = readFallCode(text, options.figure, code, &detail);
    if (error != FallCodeError::None) {
        // The detail names the problem and says more; the message alone when
        // there is none.
        why = detail.empty() ? fallCodeMessage(error) : detail;
        // Capitalises the first letter and ends with a period, so the reason reads as a sentence
        // on the not-found page.
        if (!why.empty())
            why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
        if (!why.empty() && why.back() != '.')
            why += '.';
        return std::string();
    }
    // The returned code is remade from the parsed push, so pages, cache lookups and rank lookups
    // use this form rather than the text as typed.
    return makeFallCode(code, options.figure);
}

}  // namespace

// Treats the input as Latin-1 bytes and returns UTF-8 HTML text with the five markup characters as
// entities.
std::string htmlText(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() + 16);
    for (unsigned char c : bytes) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // C0 control bytes are shown as their Unicode control pictures (U+2400 + byte), DEL as
            // U+2421, and the C1 range 0x80–0x9F as U+FFFD; all other bytes are Latin-1
            // characters.
            if (c < 0x20)
                appendUtf8(out, 0x2400 + c);
            else if (c == 0x7F)
                appendUtf8(out, 0x2421);
            else if (c >= 0x80 && c < 0xA0)
                appendUtf8(out, 0xFFFD);
            else
                appendUtf8(out, c);
        }
    }
    return out;
}

// Quotes a Latin-1 string as a JSON string literal in UTF-8.
std::string jsonText(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == '<' || c == '>' || c == '&') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            appendUtf8(out, c);
        }
    }
    return out + "\"";
}

WebPages::WebPages(const WebOptions& options, Note note) : mOptions(options), mNote(std::move(note)) {
    loadAssets();
    // mMaker exists exactly when haveFigure is set; the fall handlers rely on readCode failing in
    // the other case.
    if (mOptions.haveFigure)
        mMaker.reset(new FallMaker(mOptions.maker, mOptions.figure));
}

WebPages::~WebPages() = default;

void WebPages::loadAssets() {
    // The service still runs without a folder: the pages are served but carry no scripts or style.
    if (mOptions.folder.empty()) {
        mNote("no web folder: the pages come without their scripts and style, so falls cannot be watched");
        return;
    }
    // The folder's files and one level of folders below it (the 3D library).
    std::vector<std::string> names;
    // Names of folders are added with a trailing '/', and files as sub + name, so keys are
    // relative paths like "three/three.module.min.js".
    auto scan = [&](const std::string& sub) {
        DIR* dir = opendir((mOptions.folder + "/" + sub).c_str());
        if (!dir)
            return;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // Skips ".", ".." and hidden files.
            if (name.empty() || name[0] == '.')
                continue;
            struct stat info;
            std::string path = mOptions.folder + "/" + sub + name;
            if (stat(path.c_str(), &info) != 0)
                continue;
            // Folders are only collected at the top level, so the scan never goes deeper than one
            // level.
            if (S_ISDIR(info.st_mode) && sub.empty())
                names.push_back(name + "/");
            else if (S_ISREG(info.st_mode) && info.st_size <= static_cast<off_t>(kMaxAsset))
                names.push_back(sub + name);
        }
        closedir(dir);
    };
    scan("");
    // n is fixed before the loop, so names added by scanning subfolders are not visited again as
    // folders.
    for (size_t i = 0, n = names.size(); i < n; ++i)
        if (names[i].back() == '/')
            scan(names[i]);
    // Only these extensions are served; folder entries and other files fall to the continue and
    // never enter the map.
    for (const std::string& name : names) {
        std::string type;
        if (endsWith(name, ".js"))
            type = "text/javascript; charset=utf-8";
        else if (endsWith(name, ".css"))
            type = "text/css; charset=utf-8";
        else if (endsWith(name, ".mp3"))
            type = "audio/mpeg";
        else if (endsWith(name, ".png"))
            type = "image/png";
        else if (endsWith(name, ".svg"))
            type = "image/svg+xml";
        else if (name == "three/LICENSE" || endsWith(name, ".txt"))
            type = "text/plain; charset=utf-8";
        else
            continue;
        std::ifstream in(mOptions.folder + "/" + name, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        Asset asset;
        asset.type = type;
        asset.plain = bytesOf(bytes.str());
        // MP3 and PNG are already compressed, so they keep only their plain form.
        if (!endsWith(name, ".mp3") && !endsWith(name, ".png"))
            asset.gzip = bytesOf(gzipBytes(*asset.plain, 9));
        // The tag is a hash of the plain bytes, so it changes exactly when the file's content
        // changes.
        asset.etag = "\"a" + hex64(fnv1a(asset.plain->data(), asset.plain->size())) + "\"";
        mAssets[name] = std::move(asset);
    }
    // Runs after the folder files, so an archive sound replaces a folder file of the same
    // "sounds/" name.
    loadSounds();
    // Fall pages are refused while either script is missing, since they cannot play without them.
    mHaveScripts = mAssets.count("fall.js") && mAssets.count("three/three.module.min.js");
    if (!mHaveScripts)
        mNote("the web folder " + mOptions.folder +
              " lacks fall.js or the 3D library (three/): falls cannot be watched in a browser");
}

void WebPages::loadSounds() {
    // With no archive configured the pointer stays null and every sound is skipped.
    std::unique_ptr<CFLArchive> archive(
        mOptions.maker.archive.empty() ? nullptr : CFLArchive::open(mOptions.maker.archive.c_str()));
    std::string groups;
    // Groups keep kImpactSamples' order; unused slots of each 24-entry row are null and skipped.
    for (const auto& group : kImpactSamples) {
        std::string urls;
        for (const char* name : group) {
            if (!name || !archive)
                continue;
            int32_t size = 0;
            // The unique_ptr takes ownership of the buffer getFile returns; a missing file gives
            // null or a size of zero and is skipped.
            std::unique_ptr<unsigned char[]> bytes(
                archive->getFile(("data/" + std::string(name) + ".mp3").c_str(), size));
            if (!bytes || size <= 0)
                continue;
            Asset asset;
            asset.type = "audio/mpeg";
            asset.plain = bytesOf(std::string(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(size)));
            asset.etag = "\"a" + hex64(fnv1a(asset.plain->data(), asset.plain->size())) + "\"";
            mAssets["sounds/" + std::string(name) + ".mp3"] = std::move(asset);
            // Builds a JSON array of the group's URLs, e.g. "/web/sounds/au1.mp3",
            // comma-separated.
            urls += std::string(urls.empty() ? "" : ",") + "\"/web/sounds/" + name + ".mp3\"";
        }
        // An empty group still produces "[]", so sounds.json always has one array per row of
        // kImpactSamples.
        groups += std::string(groups.empty() ? "" : ",") + "[" + urls + "]";
    }
    Asset list;
    list.type = kJsonType;
    // Written even when no sound was found, giving {"groups":[[],[],[]]}.
    list.plain = bytesOf("{\"groups\":[" + groups + "]}\n");
    list.etag = "\"a" + hex64(fnv1a(list.plain->data(), list.plain->size())) + "\"";
    mAssets["sounds.json"] = std::move(list);
}

// The paths this object answers; answer's dispatch covers the same prefixes.
bool WebPages::handles(const std::string& path) {
    return path == "/" || startsWith(path, "/fall/") || startsWith(path, "/api/") || startsWith(path, "/web/") ||
           path == "/favicon.ico" || path == "/robots.txt";
}

const char* WebPages::kindOf(const std::string& path) {
    // Checked before the general "/api/" case, since fall data paths also start with "/api/".
    if (startsWith(path, "/api/fall/") && endsWith(path, "/data"))
        return "falldata";
    if (startsWith(path, "/api/"))
        return "api";
    if (path == "/" || startsWith(path, "/fall/"))
        return "page";
    return "asset";
}

HttpReply WebPages::answer(const HttpRequest& request, const std::shared_ptr<const WebList>& list) {
    const std::string& path = request.path;
    // Every other method gets 405 with the Allow header the HTTP standard asks for.
    if (request.method != "GET" && request.method != "HEAD") {
        HttpReply reply = sendText(request, 405, "text/plain; charset=utf-8", "Only GET and HEAD are answered here.\n");
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return reply;
    }
    if (path == "/")
        return listPage(request, list);
    if (path == "/robots.txt")
        return sendText(request, 200, "text/plain; charset=utf-8", "User-agent: *\nDisallow: /api/\n", kAssetCache);
    // Strips "/web/", so "/web/style.css" looks up "style.css"; only names loaded at start are
    // found and any other gives 404.
    if (startsWith(path, "/web/"))
        return asset(request, path.substr(5));
    if (startsWith(path, "/fall/"))
        return fallPage(request, path.substr(6), list.get());
    if (path == "/api/scores")
        return scoresJson(request, list.get());
    // "/api/fall/<code>/data" asks for the binary fall data, "/api/fall/<code>" for its JSON
    // summary.
    if (startsWith(path, "/api/fall/")) {
        std::string rest = path.substr(10);
        bool data = endsWith(rest, "/data");
        if (data)
            rest.resize(rest.size() - 5);
        return fallJson(request, rest, list.get(), data);
    }
    // Any other path, including "/favicon.ico", ends here as a 404 page.
    return notFound(request, "Not found", "There is no page at this address.");
}

HttpReply WebPages::asset(const HttpRequest& request, const std::string& name) {
    auto found = mAssets.find(name);
    // The 404 page is generated text, not an asset.
    if (found == mAssets.end())
        return notFound(request, "Not found", "There is no such file.");
    const Asset& a = found->second;
    return sendBody(request, 200, a.type, a.plain, a.gzip, a.etag, kAssetCache);
}

namespace {

// One of the list page's two tables, verified or unverified; key names the query parameter holding
// its page number.
struct Section {
    const char* title;
    const char* key;  // its page parameter
    bool verified;
};

}  // namespace

HttpReply WebPages::listPage(const HttpRequest& request, const std::shared_ptr<const WebList>& list) {
    // Takes at most 128 bytes of UTF-8, room for 64 two-byte characters, then trims the Latin-1
    // result to 64.
    std::string search = latin1FromUtf8(request.param("q").substr(0, kMaxSearch * 2));
    if (search.size() > kMaxSearch)
        search.resize(kMaxSearch);
    // Each section pages on its own: "v" for the verified table, "u" for the unverified one, 1
    // when absent.
    const size_t verifiedPage = parseCount(request.param("v"), 1, 1000000);
    const size_t unverifiedPage = parseCount(request.param("u"), 1, 1000000);
    // Only the unsearched first page is cached, as it is the one most asked for.
    const bool front = search.empty() && verifiedPage <= 1 && unverifiedPage <= 1;
    if (front && list) {
        std::lock_guard<std::mutex> guard(mFrontMutex);
        // The cache is valid only for the same list object; a new WebList pointer means new scores
        // and a rebuild.
        if (mFrontOf == list && mFront)
            return sendBody(request, 200, mFront->type, mFront->plain, mFront->gzip, std::string(), kListCache);
    }

    std::string html = pageHead("Vortenhalsko world list",
                                "The world list of Vortenhalsko, a ragdoll falling down twelve steps: every verified "
                                "fall can be watched in the browser.",
                                siteOf(request).empty() ? std::string() : siteOf(request) + "/");
    html += "<body class=\"list\">\n<header>\n<h1>Vortenhalsko world list</h1>\n";
    // With no list yet the page is a 503 with a short reason instead of empty tables.
    if (!list) {
        html += "<p class=\"why\">The world list cannot be read just now; please try again in a moment.</p>\n"
                "</header>\n</body>\n</html>\n";
        return sendText(request, 503, kHtmlType, html);
    }
    const ScoreList& scores = list->scores;
    html += "<p>" + grouped(scores.total) + " scores, " + grouped(scores.verified) + " verified.";
    if (!mOptions.haveFigure)
        html += " This service has no figure, so falls cannot be watched here.";
    html += "</p>\n<form class=\"search\" method=\"get\" action=\"/\" role=\"search\">\n"
            "<label for=\"q\">Name</label> <input id=\"q\" name=\"q\" type=\"search\" maxlength=\"64\" value=\"" +
            htmlText(search) + "\">\n<button type=\"submit\">Search</button>\n";
    if (!search.empty())
        html += "<a href=\"/\">Show all</a>\n";
    html += "</form>\n</header>\n<main>\n";

    // Both the search and each name are folded, so matching ignores letter case, e.g. "ANNA" finds
    // "anna".
    const std::string needle = folded(search);
    for (const Section& section : {Section{"Verified falls", "v", true}, Section{"Unverified", "u", false}}) {
        const std::vector<ListedScore>& entries = section.verified ? scores.verifiedScores : scores.unverifiedScores;
        // The rank shown is i + 1, the entry's place in the whole section, so a search still shows
        // real ranks.
        std::vector<size_t> shown;  // indices into entries: rank - 1
        for (size_t i = 0; i < entries.size(); ++i)
            if (needle.empty() || folded(entries[i].name).find(needle) != std::string::npos)
                shown.push_back(i);
        // Ceiling division with a minimum of one page: 120 matches give 3 pages, 0 matches give 1.
        const size_t pages = std::max<size_t>(1, (shown.size() + kPageSize - 1) / kPageSize);
        // A page past the end shows the last page; with 120 matches and v=7 it shows page 3, rows
        // 100 to 119.
        const size_t page = std::min(section.verified ? verifiedPage : unverifiedPage, pages);
        html += std::string("<section class=\"") + (section.verified ? "verified" : "unverified") + "\">\n<h2>" +
                section.title + "</h2>\n";
        if (shown.empty()) {
            html += search.empty() ? "<p>None yet.</p>\n" : "<p>No name matches.</p>\n";
        } else {
            html += "<table>\n<thead><tr><th scope=\"col\">Rank</th><th scope=\"col\">Name</th>"
                    "<th scope=\"col\" class=\"num\">Score</th><th scope=\"col\">Submitted</th>";
            if (section.verified)
                html += "<th scope=\"col\">Fall</th>";
            html += "</tr></thead>\n<tbody>\n";
            for (size_t k = (page - 1) * kPageSize; k < shown.size() && k < page * kPageSize; ++k) {
                const size_t i = shown[k];
                const ListedScore& entry = entries[i];
                html += "<tr><td>" + std::to_string(i + 1) + "</td><td class=\"name\">" + htmlText(entry.name) +
                        "</td><td class=\"num\">" + grouped(entry.score) + "</td><td><time datetime=\"" +
                        whenText(entry.submittedAt, true) + "\">" + whenText(entry.submittedAt, false) + "</time></td>";
                if (section.verified) {
                    // verifiedCodes runs parallel to verifiedScores; an entry without a code gets
                    // an empty cell instead of a link.
                    const std::string& code = i < list->verifiedCodes.size() ? list->verifiedCodes[i] : std::string();
                    if (!code.empty())
                        html += "<td><a class=\"watch\" href=\"/fall/" + code + "\">Watch</a></td>";
                    else
                        html += "<td></td>";
                }
                html += "</tr>\n";
            }
            html += "</tbody>\n</table>\n";
        }
        if (pages > 1) {
            // Links keep the other section's page and the search.
            auto link = [&](size_t to) {
                // Links are relative to "/" and use &amp; because they go inside an HTML
                // attribute.
                std::string query = "?";
                if (!search.empty()) {
                    std::string encoded;
                    // Encodes the raw parameter, not the converted search, so the next page
                    // rebuilds the same search; each non-alphanumeric byte becomes %XX, e.g. "Anna
                    // B" gives "Anna%20B".
                    for (unsigned char c : request.param("q").substr(0, kMaxSearch * 2)) {
                        char hex[4];
                        std::snprintf(hex, sizeof hex, "%%%02X", c);
                        encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
                    }
                    query += "q=" + encoded + "&amp;";
                }
                // Carries the other section's current page so paging one table leaves the other
                // where it was.
                query += std::string(section.verified ? "v=" : "u=") + std::to_string(to) + "&amp;" +
                         (section.verified ? "u=" : "v=") +
                         std::to_string(section.verified ? unverifiedPage : verifiedPage);
                return "/" + query;
            };
            html += "<nav class=\"pages\">";
            if (page > 1)
                html += "<a rel=\"prev\" href=\"" + link(page - 1) + "\">&larr; Previous</a> ";
            html += "<span>Page " + std::to_string(page) + " of " + std::to_string(pages) + "</span>";
            if (page < pages)
                html += " <a rel=\"next\" href=\"" + link(page + 1) + "\">Next &rarr;</a>";
            html += "</nav>\n";
        }
        html += "</section>\n";
    }
    html += "</main>\n<footer><p>Scores are checked by running each fall again with the game's own physics. "
            "The list as JSON: <a href=\"/api/scores\">/api/scores</a>.</p></footer>\n</body>\n</html>\n";

    if (front) {
        auto page = std::make_shared<Asset>();
        page->type = kHtmlType;
        // Compressed before html is moved into plain on the next line; reversing the two would
        // compress an empty string.
        page->gzip = bytesOf(gzipBytes(html, 6));
        page->plain = bytesOf(std::move(html));
        std::lock_guard<std::mutex> guard(mFrontMutex);
        // Stored under the lock, so a concurrent reader sees either the old pair or the new pair,
        // never a page with the wrong list.
        mFrontOf = list;
        mFront = page;
        return sendBody(request, 200, page->type, page->plain, page->gzip, std::string(), kListCache);
    }
    return sendText(request, 200, kHtmlType, html, kListCache);
}

HttpReply WebPages::fallPage(const HttpRequest& request, const std::string& text, const WebList* list) {
    Push push;
    std::string why;
    // The code comes back canonical and empty when unreadable, with why set; the reason becomes
    // the 404 text.
    const std::string code = readCode(text, mOptions, push, why);
    if (code.empty())
        return notFound(request, "No such fall", why);
    // Checked after the code so a bad code still gets its own reason.
    if (!mHaveScripts)
        return notFound(request, "Falls cannot be watched here",
                        "This score service was started without its web files.");

    std::string heading = "A fall", description;
    std::string entryLine;
    if (list) {
        // rankOfCode maps a canonical code to its index in verifiedScores; only listed verified
        // falls get the rank line.
        auto found = list->rankOfCode.find(code);
        if (found != list->rankOfCode.end()) {
            const ListedScore& entry = list->scores.verifiedScores[found->second];
            // The name is escaped here because pageHead and the heading insert it as it stands.
            heading = htmlText(entry.name) + "&#8217;s fall";
            description = "Rank " + std::to_string(found->second + 1) +
                          " of the Vortenhalsko world list: " + htmlText(entry.name) + ", " + grouped(entry.score) +
                          " points, verified. Watch the fall in 3D.";
            entryLine = "<p class=\"entry\">Verified world entry: rank <span class=\"rank\">" +
                        std::to_string(found->second + 1) + "</span>, <span class=\"name\">" + htmlText(entry.name) +
                        "</span>, " + grouped(entry.score) + " points.</p>\n";
        }
    }
    // A fall not on the list still gets a page, described by its code alone.
    if (description.empty())
        description = "A fall down twelve steps in Vortenhalsko, drawn in 3D from its fall code " + code + ".";
    std::string site = siteOf(request);
    std::string html = pageHead(heading + " - Vortenhalsko", description, site.empty() ? "" : site + "/fall/" + code);
    html += "<body class=\"fall\" data-code=\"" + code +
            "\">\n<header>\n<a class=\"back\" href=\"/\">World list</a>\n<h1>" + heading + "</h1>\n" + entryLine +
            "</header>\n<main>\n";
    html += "<div class=\"stage\"><canvas id=\"view\" aria-label=\"The fall in 3D\"></canvas>"
            "<p id=\"status\" class=\"status\">Loading the fall&hellip;</p></div>\n";
    html += "<div class=\"controls\">\n<button id=\"play\" type=\"button\" disabled>Pause</button>\n"
            "<span class=\"speeds\" role=\"group\" aria-label=\"Speed\">"
            "<button type=\"button\" data-speed=\"1\" aria-pressed=\"true\">1&times;</button>"
            "<button type=\"button\" data-speed=\"0.5\" aria-pressed=\"false\">1/2</button>"
            "<button type=\"button\" data-speed=\"0.25\" aria-pressed=\"false\">1/4</button>"
            "<button type=\"button\" data-speed=\"0.125\" aria-pressed=\"false\">1/8</button></span>\n"
            "<button id=\"follow\" type=\"button\" aria-pressed=\"true\">Follow camera</button>\n"
            "<button id=\"sound\" type=\"button\" aria-pressed=\"false\">Sound: off</button>\n"
            "<span id=\"time\" class=\"time\">0.00 / 0.00 s</span>\n</div>\n";
    html += "<div id=\"timeline\" class=\"timeline\" role=\"slider\" tabindex=\"0\" aria-label=\"Timeline\" "
            "aria-valuemin=\"0\" aria-valuemax=\"0\" aria-valuenow=\"0\"><div id=\"played\" class=\"played\"></div>"
            "<div id=\"marks\" class=\"marks\"></div><div id=\"cursor\" class=\"cursor\"></div>"
            "<div id=\"tip\" class=\"tip\" hidden></div></div>\n";
    html +=
        "<aside class=\"card\">\n<h2>The fall</h2>\n<dl>\n<dt>Score</dt><dd id=\"score\">&hellip;</dd>\n"
        "<dt>Biggest hit</dt><dd id=\"biggest\">&hellip;</dd>\n<dt>Lowest step</dt><dd id=\"lowest\">&hellip;</dd>\n"
        "<dt>Time in the air</dt><dd id=\"air\">&hellip;</dd>\n</dl>\n"
        "<p>Fall code: <code id=\"code\">" +
        code +
        "</code> <button id=\"copy\" type=\"button\">Copy</button></p>\n"
        "<p>Watch it in the game: <code>vortenhalsko --fall " +
        code + "</code></p>\n</aside>\n</main>\n";
    html += "<script type=\"module\" src=\"/web/fall.js\"></script>\n</body>\n</html>\n";
    // Short caching, since the rank line changes when the list does.
    return sendText(request, 200, kHtmlType, html, kListCache);
}

HttpReply WebPages::scoresJson(const HttpRequest& request, const WebList* list) {
    if (!list)
        return sendText(request, 503, kJsonType, "{\"error\":\"The world list cannot be read just now.\"}\n");
    // The section defaults to "verified"; any other value besides "unverified" is a 400.
    const std::string sectionName = request.param("section").empty() ? "verified" : request.param("section");
    if (sectionName != "verified" && sectionName != "unverified")
        return sendText(request, 400, kJsonType, "{\"error\":\"section is verified or unverified\"}\n");
    const bool verified = sectionName == "verified";
    // offset counts matches, not ranks, defaulting to 0 and capped at 100,000,000.
    const size_t offset = parseCount(request.param("offset"), 0, 100000000);
    // The limit defaults to 50, is capped at kMaxApiLimit, and a 0 becomes 1.
    const size_t limit = std::max<size_t>(1, parseCount(request.param("limit"), 50, kMaxApiLimit));
    // Same search as the list page: UTF-8 converted to Latin-1 and folded.
    std::string needle = folded(latin1FromUtf8(request.param("q").substr(0, kMaxSearch * 2)));
    const std::vector<ListedScore>& entries = verified ? list->scores.verifiedScores : list->scores.unverifiedScores;
    std::string items;
    size_t matching = 0, listed = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!needle.empty() && folded(entries[i].name).find(needle) == std::string::npos)
            continue;
        // matching counts every match, even past the limit, so the client learns the total; with
        // offset 50 and limit 50, matches 0–49 are skipped, 50–99 are listed and the rest only
        // counted.
        if (matching++ < offset || listed >= limit)
            continue;
        ++listed;
        const ListedScore& entry = entries[i];
        items += std::string(items.empty() ? "" : ",\n") + "{\"rank\":" + std::to_string(i + 1) +
                 ",\"name\":" + jsonText(entry.name) + ",\"score\":" + std::to_string(entry.score) +
                 ",\"submitted\":\"" + whenText(entry.submittedAt, true) + "\"";
        if (verified) {
            const std::string& code = i < list->verifiedCodes.size() ? list->verifiedCodes[i] : std::string();
            if (!code.empty())
                items += ",\"code\":\"" + code + "\",\"page\":\"/fall/" + code + "\",\"data\":\"/api/fall/" + code +
                         "/data\"";
        }
        items += "}";
    }
    // total and verified describe the whole list; matching and entries describe this search and
    // section only.
    std::string json = "{\"total\":" + std::to_string(list->scores.total) +
                       ",\"verified\":" + std::to_string(list->scores.verified) + ",\"section\":\"" + sectionName +
                       "\",\"offset\":" + std::to_string(offset) + ",\"limit\":" + std::to_string(limit) +
                       ",\"matching\":" + std::to_string(matching) + ",\"entries\":[\n" + items + "]}\n";
    return sendText(request, 200, kJsonType, json, kListCache);
}

namespace {

// The fall data's header (its JSON object), or empty.
std::string fallHeader(const std::string& gzip) {
    // Unpacks at most 16 MiB; the data starts with "VKFD", holds a little-endian length at byte 8
    // and the JSON header from byte 12.
    std::string data = gunzipBytes(gzip, 16u << 20);
    if (data.size() < 12 || data.compare(0, 4, "VKFD") != 0)
        return std::string();
    uint32_t size = readLe32(reinterpret_cast<const uint8_t*>(data.data()) + 8);
    // A length that runs past the data gives an empty header instead of a partial one.
    return size <= data.size() - 12 ? data.substr(12, size) : std::string();
}

}  // namespace

HttpReply WebPages::fallJson(const HttpRequest& request, const std::string& text, const WebList* list, bool data) {
    Push push;
    std::string why;
    // A non-empty code also means a figure is present, so mMaker is set when it is used below.
    const std::string code = readCode(text, mOptions, push, why);
    if (code.empty())
        return sendText(request, 404, kJsonType, "{\"error\":" + jsonText(why) + "}\n");
    // "null" in the JSON when the fall is not a listed verified entry.
    std::string entry = "null";
    if (list) {
        auto found = list->rankOfCode.find(code);
        if (found != list->rankOfCode.end())
            entry = "{\"rank\":" + std::to_string(found->second + 1) +
                    ",\"name\":" + jsonText(list->scores.verifiedScores[found->second].name) +
                    ",\"score\":" + std::to_string(list->scores.verifiedScores[found->second].score) + "}";
    }
    // What to send once the fall data is there, at once or from the maker.
    auto respond = [code, entry, data](const HttpRequest& request, const FallAnswer& answer) {
        // Errors from the maker keep their status; 429 asks the client to wait 60 seconds and 503
        // only 2.
        if (answer.status != 200) {
            HttpReply reply =
                sendText(request, answer.status, kJsonType, "{\"error\":" + jsonText(answer.message) + "}\n");
            if (answer.status == 429 || answer.status == 503)
                reply.headers.emplace_back("Retry-After", answer.status == 429 ? "60" : "2");
            return reply;
        }
        if (data) {
            // The compressed form is what is kept; the rare client that takes
            // no gzip gets it unpacked.
            Bytes plain = acceptsGzip(request) ? nullptr : bytesOf(gunzipBytes(*answer.data, 64u << 20));
            // The bytes are fixed by the code, so they are cached for a year as immutable and
            // tagged with the maker's tag.
            return sendBody(request, 200, "application/octet-stream", plain, answer.data, answer.etag, kForever);
        }
        // The summary embeds fallHeader's JSON object as "fall", next to the links and the list
        // entry.
        std::string json = "{\"code\":\"" + code + "\",\"page\":\"/fall/" + code + "\",\"data\":\"/api/fall/" + code +
                           "/data\",\"entry\":" + entry + ",\"fall\":" + fallHeader(*answer.data) + "}\n";
        // A minute of caching, since the entry part follows the list.
        return sendText(request, 200, kJsonType, json, "public, max-age=60");
    };
    FallAnswer answer;
    // A cached fall is answered within this call; otherwise the reply carries only a deferred
    // action.
    if (mMaker->cached(code, answer))
        return respond(request, answer);
    HttpReply reply;
    // respond captures code, entry and data by value, since it may run after this call has
    // returned.
    FallMaker* maker = mMaker.get();
    // The server calls later with a send callback; the maker answers through it once the fall is
    // made or refused, and respond turns that answer into the reply.
    reply.later = [maker, push, request, respond](HttpSend send) {
        // The client's address goes to the maker with the push, which can refuse with the 429 or
        // 503 handled in respond.
        maker->request(push, request.client,
                       [send, request, respond](const FallAnswer& done) { send(respond(request, done)); });
    };
    return reply;
}
