/*
 * Works out a connection's client address from a proxy's PROXY header or X-Forwarded-For, and
 * checks addresses against configured networks. parseProxyHeader looks at the first bytes to
 * choose the version 1 text parser or the version 2 binary parser. forwardedClient splits header
 * values into entries and walks them from the nearest proxy outward. AddressSet stores each
 * network as raw bytes from addressBytes, the same form contains compares against. Every function
 * works only on its arguments; nothing is kept between calls.
 */
#include "ClientAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

const uint8_t kProxyV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
const char kProxyV1Prefix[] = "PROXY ";
constexpr size_t kProxyV1Longest = 107;  // "PROXY TCP6 " and two full IPv6 addresses and ports, CRLF included

void fillIpv4(sockaddr_storage& storage, const void* bytes, uint16_t port) {
    // Zeroing the whole storage first leaves every field not set below at zero, and the port is
    // stored in network byte order.
    std::memset(&storage, 0, sizeof storage);
    sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    std::memcpy(&address->sin_addr, bytes, 4);
    address->sin_port = htons(port);
}

void fillIpv6(sockaddr_storage& storage, const void* bytes, uint16_t port) {
    std::memset(&storage, 0, sizeof storage);
    sockaddr_in6* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    std::memcpy(&address->sin6_addr, bytes, 16);
    address->sin6_port = htons(port);
}

// The address's bytes as IPv4 (an IPv4-mapped IPv6 address counts) or IPv6.
bool addressBytes(const sockaddr* address, bool& v6, uint8_t bytes[16]) {
    if (!address)
        return false;
    if (address->sa_family == AF_INET) {
        v6 = false;
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        return true;
    }
    if (address->sa_family != AF_INET6)
        return false;
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
        v6 = false;
        std::memcpy(bytes, ip.s6_addr + 12, 4);
    } else {
        v6 = true;
        std::memcpy(bytes, ip.s6_addr, 16);
    }
    return true;
}

// A decimal port, 0 to 65535, without sign or leading zeros.
bool parsePort(const std::string& text, uint16_t& port) {
    // At most five digits keeps value below 100000, so the loop cannot overflow before the range
    // check: "99999" gets through the loop and fails at 65535. "0" alone is allowed, "080" is not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

ProxyHeader parseVersion1(const uint8_t* data, size_t size, size_t& consumed, sockaddr_storage& client,
                          bool& hasClient) {
    const char* text = reinterpret_cast<const char*>(data);
    size_t end = 0;
    // The scan for CRLF stops near kProxyV1Longest. A line with no CRLF by then is Bad once that
    // many bytes have arrived, and NeedMore while fewer have.
    while (end + 1 < size && end + 2 <= kProxyV1Longest && !(text[end] == '\r' && text[end + 1] == '\n'))
        ++end;
    if (end + 1 >= size || !(text[end] == '\r' && text[end + 1] == '\n'))
        return size >= kProxyV1Longest ? ProxyHeader::Bad : ProxyHeader::NeedMore;
    // The caller has already matched the "PROXY " prefix. Any control or non-ASCII byte in the
    // rest of the line makes it Bad.
    std::string line(text + std::strlen(kProxyV1Prefix), text + end);
    for (unsigned char c : line)
        if (c < 0x20 || c > 0x7E)
            return ProxyHeader::Bad;
    // consumed counts the CRLF, so the caller's data resumes after the header.
    consumed = end + 2;
    // Words separated by single blanks, as the protocol writes them.
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t blank = line.find(' ', start);
        words.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    // UNKNOWN is taken whatever follows it on the line, and it names no client.
    if (words[0] == "UNKNOWN") {
        hasClient = false;
        return ProxyHeader::Parsed;
    }
    if (words.size() != 5 || (words[0] != "TCP4" && words[0] != "TCP6"))
        return ProxyHeader::Bad;
    bool v6 = words[0] == "TCP6";
    uint8_t source[16], destination[16];
    uint16_t sourcePort = 0, destinationPort = 0;
    int family = v6 ? AF_INET6 : AF_INET;
    // The destination and its port must also parse, even though only the source is kept.
    if (inet_pton(family, words[1].c_str(), source) != 1 || inet_pton(family, words[2].c_str(), destination) != 1 ||
        !parsePort(words[3], sourcePort) || !parsePort(words[4], destinationPort))
        return ProxyHeader::Bad;
    if (v6)
        fillIpv6(client, source, sourcePort);
    else
        fillIpv4(client, source, sourcePort);
    hasClient = true;
    return ProxyHeader::Parsed;
}

ProxyHeader parseVersion2(const uint8_t* data, size_t size, size_t& consumed, sockaddr_storage& client,
                          bool& hasClient) {
    if (size < 16)
        return ProxyHeader::NeedMore;
    uint8_t versionCommand = data[12];
    uint8_t familyProtocol = data[13];
    // The address block's length is big-endian in bytes 14 and 15, after the signature and the two
    // flag bytes.
    size_t length = static_cast<size_t>(data[14]) << 8 | data[15];
    // Version 2 is required, with command 0 (LOCAL) or 1. Capping the total length at
    // kMaxProxyHeader returns Bad instead of waiting forever: length 1009 gives 1025 and is Bad.
    if (versionCommand >> 4 != 2 || (versionCommand & 0x0F) > 1 || 16 + length > kMaxProxyHeader)
        return ProxyHeader::Bad;
    if (size < 16 + length)
        return ProxyHeader::NeedMore;
    consumed = 16 + length;
    hasClient = false;
    if ((versionCommand & 0x0F) == 0)
        return ProxyHeader::Parsed;  // LOCAL: the balancer speaks for itself
    const uint8_t* body = data + 16;
    switch (familyProtocol) {
    case 0x11:  // TCP over IPv4
    case 0x12:  // UDP over IPv4
        if (length < 12)
            return ProxyHeader::Bad;
        // An IPv4 block is source, destination, source port and destination port (4+4+2+2 = 12),
        // so the source port is at bytes 8 and 9. Any bytes beyond it are consumed but not read.
        fillIpv4(client, body, static_cast<uint16_t>(body[8] << 8 | body[9]));
        hasClient = true;
        return ProxyHeader::Parsed;
    case 0x21:  // TCP over IPv6
    case 0x22:  // UDP over IPv6
        if (length < 36)
            return ProxyHeader::Bad;
        // An IPv6 block is 16+16+2+2 = 36 bytes, with the source port at bytes 32 and 33.
        fillIpv6(client, body, static_cast<uint16_t>(body[32] << 8 | body[33]));
        hasClient = true;
        return ProxyHeader::Parsed;
    case 0x00:  // unspecified
    case 0x31:  // Unix sockets: no address that a limit could count
    case 0x32:
        return ProxyHeader::Parsed;
    default:
        return ProxyHeader::Bad;
    }
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// One X-Forwarded-For entry: an address, an IPv4 address with a port, or a
// bracketed IPv6 address with or without a port.
bool parseForwardedEntry(const std::string& entry, sockaddr_storage& address) {
    // inet_pton reads a C string, so an embedded NUL would cut the text short.
    if (entry.find('\0') != std::string::npos)
        return false;
    // Bare addresses are tried first, so "::1" never reaches the bracket or colon forms below.
    if (parseIpAddress(entry, address))
        return true;
    uint16_t port = 0;
    if (!entry.empty() && entry[0] == '[') {
        size_t close = entry.find(']');
        if (close == std::string::npos)
            return false;
        std::string rest = entry.substr(close + 1);
        // After ']' there is either nothing or ":port": "[::1]:8080" is taken, "[::1]x" is not.
        if (!rest.empty() && (rest[0] != ':' || !parsePort(rest.substr(1), port)))
            return false;
        uint8_t bytes[16];
        if (inet_pton(AF_INET6, entry.substr(1, close - 1).c_str(), bytes) != 1)
            return false;
        fillIpv6(address, bytes, port);
        return true;
    }
    size_t colon = entry.find(':');
    if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos)
        return false;
    uint8_t bytes[4];
    if (inet_pton(AF_INET, entry.substr(0, colon).c_str(), bytes) != 1 || !parsePort(entry.substr(colon + 1), port))
        return false;
    fillIpv4(address, bytes, port);
    return true;
}

}  // namespace

bool parseIpAddress(const std::string& text, sockaddr_storage& address) {
    uint8_t bytes[16];
    if (text.find('\0') != std::string::npos)
        return false;  // the library would read only what comes before it
    // A colon decides the family: text without one can only be IPv4.
    if (text.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, text.c_str(), bytes) != 1)
            return false;
        fillIpv4(address, bytes, 0);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return false;
    fillIpv6(address, bytes, 0);
    return true;
}

bool AddressSet::add(const std::string& text) {
    size_t slash = text.find('/');
    sockaddr_storage address{};
    if (!parseIpAddress(text.substr(0, slash), address))
        return false;
    Network network;
    if (!addressBytes(reinterpret_cast<const sockaddr*>(&address), network.v6, network.bytes))
        return false;
    unsigned longest = network.v6 ? 128 : 32;
    // Without "/PREFIX" the network is a single address (prefix 32 or 128).
    network.prefix = longest;
    if (slash != std::string::npos) {
        std::string digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        network.prefix = static_cast<unsigned>(std::stoul(digits));
        if (network.prefix > longest)
            return false;
    }
    mNetworks.push_back(network);
    return true;
}

bool AddressSet::contains(const sockaddr* address) const {
    bool v6 = false;
    uint8_t bytes[16] = {};
    if (!addressBytes(address, v6, bytes))
        return false;
    for (const Network& network : mNetworks) {
        if (network.v6 != v6)
            continue;
        // Whole bytes are compared first, then the top rest bits of the next byte. For prefix 20:
        // whole 2, rest 4, and the mask becomes 0xF0. rest == 0 is tested first, so prefix 128
        // never reads bytes[16].
        unsigned whole = network.prefix / 8, rest = network.prefix % 8;
        if (std::memcmp(bytes, network.bytes, whole) != 0)
            continue;
        uint8_t mask = static_cast<uint8_t>(0xFF00 >> rest);
        if (rest == 0 || (bytes[whole] & mask) == (network.bytes[whole] & mask))
            return true;
    }
    return false;
}

ProxyHeader parseProxyHeader(const uint8_t* data, size_t size, size_t& consumed, sockaddr_storage& client,
                             bool& hasClient) {
    // The outputs are reset so that None, NeedMore and Bad leave nothing stale in consumed or
    // hasClient.
    consumed = 0;
    hasClient = false;
    size_t v1Prefix = std::strlen(kProxyV1Prefix);
    size_t v1Seen = std::min(size, v1Prefix);
    size_t v2Seen = std::min(size, sizeof kProxyV2Signature);
    // Only the bytes present are compared. A short input that still matches a signature may yet
    // become a header, so it gets NeedMore rather than None.
    bool maybeV1 = std::memcmp(data, kProxyV1Prefix, v1Seen) == 0;
    bool maybeV2 = std::memcmp(data, kProxyV2Signature, v2Seen) == 0;
    if (size == 0 || (maybeV1 && v1Seen < v1Prefix) || (maybeV2 && v2Seen < sizeof kProxyV2Signature))
        return ProxyHeader::NeedMore;
    if (maybeV1)
        return parseVersion1(data, size, consumed, client, hasClient);
    if (maybeV2)
        return parseVersion2(data, size, consumed, client, hasClient);
    return ProxyHeader::None;
}

bool forwardedClient(const std::vector<std::string>& values, const AddressSet& trusted, sockaddr_storage& client) {
    std::vector<std::string> entries;
    for (const std::string& value : values) {
        size_t start = 0;
        for (;;) {
            size_t comma = value.find(',', start);
            // Entries from all values are joined in the order received, so the nearest proxy's
            // entry comes last. An empty entry, as from a trailing comma, later fails to parse and
            // gives false.
            entries.push_back(
                trimmed(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    bool found = false;
    for (size_t i = entries.size(); i-- > 0;) {
        sockaddr_storage address{};
        if (!parseForwardedEntry(entries[i], address))
            return false;
        client = address;
        found = true;
        if (!trusted.contains(reinterpret_cast<const sockaddr*>(&address)))
            break;
    }
    return found;
}
