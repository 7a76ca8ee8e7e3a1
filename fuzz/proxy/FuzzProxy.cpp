// Feeds arbitrary bytes to the score service's readers of proxy headers:
// the PROXY header (in every split a slow peer could send it), the
// X-Forwarded-For list and the address-set syntax. Any crash, hang or
// sanitizer report is a bug; so is a header said to be longer than its
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ClientAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t consumed = 0;
    sockaddr_storage client{};
    bool hasClient = false;
    ProxyHeader whole = parseProxyHeader(data, size, consumed, client, hasClient);
    if (whole == ProxyHeader::Parsed && (consumed == 0 || consumed > size || consumed > kMaxProxyHeader))
        std::abort();
    // A prefix of a header is never a different verdict than more bytes
    // would give: it asks for more, or was already decided.
    for (size_t cut = 0; cut < size && cut < 64; ++cut) {
        size_t partConsumed = 0;
        ProxyHeader part = parseProxyHeader(data, cut, partConsumed, client, hasClient);
        if (part == ProxyHeader::Parsed && whole != ProxyHeader::Parsed)
            std::abort();
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    AddressSet trusted;
    trusted.add("10.0.0.0/8");
    trusted.add("2001:db8::/32");
    trusted.add(text.substr(0, text.find('\n')));
    std::vector<std::string> values;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        values.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    forwardedClient(values, trusted, client);
    trusted.contains(reinterpret_cast<const sockaddr*>(&client));
    return 0;
}
