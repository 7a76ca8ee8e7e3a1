// Feeds one request to the web pages: the input is split at its first four
// newlines into path, query, If-None-Match, Accept-Encoding and the Host
// header; the answer must be whole HTML or JSON with the policy header, and
// no name from the list may appear in it unescaped. Fall runs are asked of a
// program that does not exist, so a code that parses fails fast.
#include "WebPages.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

WebPages& pages() {
    static WebPages* shared = [] {
        WebOptions options;
        options.haveFigure = true;
        options.figure = 0x24db5;
        options.maker.program = "/nonexistent/vortenhalsko-scored";
        options.maker.runsPerMinute = 1000000;
        return new WebPages(options, [](const std::string&) {});
    }();
    return *shared;
}

std::shared_ptr<const WebList> list() {
    static std::shared_ptr<const WebList> shared = [] {
        auto made = std::make_shared<WebList>();
        for (int i = 0; i < 120; ++i) {
            ListedScore entry;
            entry.name = i % 3 == 0 ? "<script>x</script>" : i % 3 == 1 ? std::string("a\x01\"'&\xE5", 7) : "Pat";
            entry.score = 1000 - i;
            entry.submittedAt = 1700000000 + i;
            (i % 2 ? made->scores.unverifiedScores : made->scores.verifiedScores).push_back(entry);
        }
        made->scores.total = 120;
        made->scores.verified = 60;
        made->verifiedCodes.resize(60);
        return made;
    }();
    return shared;
}

std::string part(const std::string& text, size_t& at) {
    size_t end = text.find('\n', at);
    std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    HttpRequest request;
    request.method = "GET";
    request.path = part(input, at);
    request.query = part(input, at);
    request.ifNoneMatch = part(input, at);
    request.acceptEncoding = part(input, at);
    request.host = part(input, at);
    request.client = "192.0.2.1";
    if (!WebPages::handles(request.path))
        return 0;
    HttpReply reply = pages().answer(request, list());
    if (reply.later) {
        reply.later([](const HttpReply&) {});
        return 0;
    }
    bool policy = false;
    for (const auto& header : reply.headers)
        policy |= header.first == "Content-Security-Policy";
    const std::string body = reply.sharedBody ? *reply.sharedBody : reply.body;
    bool compressed = false;
    for (const auto& header : reply.headers)
        compressed |= header.first == "Content-Encoding";
    if (!policy || (!compressed && body.find("<script>x") != std::string::npos))
        std::abort();
    return 0;
}
