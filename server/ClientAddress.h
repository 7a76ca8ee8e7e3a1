// Who a connection's client is when it comes through a proxy or a load
// balancer: sets of addresses (the trusted proxies, who may read metrics),
// the PROXY protocol header (versions 1 and 2) and X-Forwarded-For.
//
// Only a peer in the trusted set is believed: from it the client is the
// address its PROXY header names, or the nearest address of its
// X-Forwarded-For that is not itself a trusted proxy. Everything here is a
// pure function of its input, safe on any thread; none of it trusts a byte.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// IPv4 and IPv6 networks, each an address and a prefix length.
class AddressSet {
public:
    // "ADDR" or "ADDR/PREFIX" (IPv4 or IPv6). False, and nothing added, when
    // the text is not one.
    bool add(const std::string& text);
    // An IPv4 address also matches when it arrives mapped into IPv6.
    bool contains(const sockaddr* address) const;
    bool empty() const { return mNetworks.empty(); }

private:
    struct Network {
        bool v6 = false;
        uint8_t bytes[16] = {};
        unsigned prefix = 0;
    };
    std::vector<Network> mNetworks;
};

// A plain IPv4 or IPv6 address as text, with port 0. False when it is not one.
bool parseIpAddress(const std::string& text, sockaddr_storage& address);

enum class ProxyHeader {
    NeedMore,  // the bytes so far may still become a header: read more
    None,      // the connection does not begin with one
    Parsed,    // a whole header: see consumed and client
    Bad,       // a header that is damaged, too long or names no sound address
};

// The longest PROXY header taken (version 2 with the extensions a load
// balancer adds; version 1 is at most 107 bytes).
constexpr size_t kMaxProxyHeader = 1024;

// Reads a PROXY header at the start of data. Parsed: consumed is its length
// and hasClient tells whether it names a client (a LOCAL or UNKNOWN header,
// a health check of the balancer's own, names none: the peer stands).
ProxyHeader parseProxyHeader(const uint8_t* data, size_t size, size_t& consumed, sockaddr_storage& client,
                             bool& hasClient);

// The client X-Forwarded-For names: values are the header's values in the
// order received (each may be a comma-separated list, the nearest proxy's
// entry last); the result is the nearest entry that is not a trusted proxy,
// or the farthest when all are. False (the peer stands) when there is no
// entry or an entry on the way is not an address.
bool forwardedClient(const std::vector<std::string>& values, const AddressSet& trusted, sockaddr_storage& client);
