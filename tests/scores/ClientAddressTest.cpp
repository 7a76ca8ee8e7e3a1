// Who the client is behind a proxy: address sets, PROXY headers and
// X-Forwarded-For, with the hostile inputs a peer could send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "ClientAddress.h"
#include "HttpFront.h"

namespace {

// Parses through the code under test; a failure is reported as a test failure, but the zeroed
// storage is still returned and the test goes on.
sockaddr_storage addressOf(const std::string& text) {
    sockaddr_storage address{};
    EXPECT_TRUE(parseIpAddress(text, address)) << text;
    return address;
}

// The generic sockaddr view that AddressSet::contains and addressTextOf take.
const sockaddr* raw(const sockaddr_storage& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

// The address and port as "address port".
std::string describe(const sockaddr_storage& address) {
    // The port sits at different offsets in sockaddr_in6 and sockaddr_in, so the family picks the
    // struct; ntohs turns network order into the number the cases write.
    uint16_t port = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
                                                  : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return addressTextOf(raw(address)) + " " + std::to_string(port);
}

// Copies exactly the string's bytes with no terminator added, so a NUL inside a string built with
// its length is kept.
std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A version 2 header: signature, version and command, family, the address
// block as given (its length written from it).
std::vector<uint8_t> version2(uint8_t versionCommand, uint8_t family, const std::vector<uint8_t>& block) {
    // The fixed 12-byte version 2 signature; after the version-and-command and family bytes, the
    // block length goes in as two big-endian bytes taken from block.size().
    std::vector<uint8_t> header = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    header.push_back(versionCommand);
    header.push_back(family);
    header.push_back(static_cast<uint8_t>(block.size() >> 8));
    header.push_back(static_cast<uint8_t>(block.size()));
    header.insert(header.end(), block.begin(), block.end());
    return header;
}

// Twelve bytes in the version 2 IPv4 layout: source address, destination address, then source and
// destination ports; the tests expect the source as the client.
const std::vector<uint8_t> kIpv4Block = {203, 0, 113, 9, 10, 0, 0, 1, 0x30, 0x39, 0x1F, 0x90};  // ports 12345, 8080

}  // namespace

// Networks of both families share one set; IPv4-mapped IPv6 addresses are matched against the IPv4
// entries, and the /25 case shows the mask splitting the last octet at 128, with 200 inside and
// 127 outside.
TEST(ClientAddressTest, AddressSetsMatchNetworksOfEitherFamily) {
    AddressSet narrow;
    ASSERT_TRUE(narrow.add("10.1.0.0/16"));
    ASSERT_TRUE(narrow.add("192.0.2.7/32"));
    ASSERT_TRUE(narrow.add("2001:db8:aa::/48"));
    ASSERT_TRUE(narrow.add("10.255.255.128/25"));
    struct Case {
        const char* address;
        bool inside;
    } cases[] = {
        {"10.1.200.3", true},
        {"10.2.0.1", false},
        {"192.0.2.7", true},
        {"192.0.2.8", false},
        {"2001:db8:aa:1::5", true},
        {"2001:db8:ab::5", false},
        {"::ffff:10.1.2.3", true},
        {"::ffff:10.9.2.3", false},
        {"10.255.255.200", true},
        {"10.255.255.127", false},
        {"::1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(narrow.contains(raw(addressOf(c.address))), c.inside) << c.address;
    // A null address is simply outside every set.
    EXPECT_FALSE(narrow.contains(nullptr));

    AddressSet everyIpv4;
    // /0 covers every IPv4 address, mapped ones included, but no native IPv6 address.
    ASSERT_TRUE(everyIpv4.add("0.0.0.0/0"));
    EXPECT_TRUE(everyIpv4.contains(raw(addressOf("198.51.100.1"))));
    EXPECT_TRUE(everyIpv4.contains(raw(addressOf("::ffff:198.51.100.1"))));
    EXPECT_FALSE(everyIpv4.contains(raw(addressOf("2001:db8::1"))));

    AddressSet refused;
    // Texts that must be refused: prefix lengths missing, signed, padded or too large for the
    // family, trailing blanks or junk, host names and brackets; the set must still be empty
    // afterwards, so a refused add leaves nothing behind.
    for (const char* text : {"", "1.2.3", "1.2.3.4/33", "::1/129", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/ 8",
                             "1.2.3.4/08x", "host.example.org", "1.2.3.4/1000", "[::1]", "1.2.3.4 ", "::1/64/2"})
        EXPECT_FALSE(refused.add(text)) << text;
    EXPECT_TRUE(refused.empty());
}

// Each case gives the bytes received so far, the expected outcome, how many bytes the header takes
// and the client it names; NeedMore is a prefix of a header or signature, None is input that is no
// PROXY header at all, lower-case "proxy" included.
TEST(ClientAddressTest, ProxyHeadersGiveTheClientOrARefusal) {
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        ProxyHeader result;
        size_t consumed;
        std::string client;  // "address port", empty for none
    };
    // The version 2 IPv6 block is two 16-byte addresses and two ports, 36 bytes, so with the
    // 16-byte fixed part the header takes 52.
    std::vector<uint8_t> v2Ipv6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0x07, 0x20, 0x01,
                                   0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01, 0xBB, 0x1F, 0x90};
    std::vector<uint8_t> withTlv = kIpv4Block;
    // One extension after the IPv4 block, type 5 with a two-byte value; it counts in the length
    // (12 + 5 = 17 bytes, so 33 consumed) and does not change the client.
    withTlv.insert(withTlv.end(), {0x05, 0x00, 0x02, 'i', 'd'});
    const std::vector<uint8_t> whole = version2(0x21, 0x11, kIpv4Block);
    // An address block of kMaxProxyHeader zero bytes, which with the 16-byte fixed part runs over
    // the limit.
    std::vector<uint8_t> tooLong = version2(0x21, 0x11, std::vector<uint8_t>(kMaxProxyHeader, 0));
    // Bytes after the header are left for HTTP: the v1 TCP4 case consumes only its 44-byte line,
    // CRLF included.
    const std::string request = "GET /scores HTTP/1.1\r\n\r\n";
    std::vector<Case> cases = {
        {"v1 TCP4", bytes("PROXY TCP4 203.0.113.9 10.0.0.1 12345 8080\r\n" + request), ProxyHeader::Parsed, 44,
         "203.0.113.9 12345"},
        {"v1 TCP6", bytes("PROXY TCP6 2001:db8::7 2001:db8::1 443 8080\r\n"), ProxyHeader::Parsed, 45,
         "2001:db8::7 443"},
        {"v1 UNKNOWN", bytes("PROXY UNKNOWN whatever follows\r\n"), ProxyHeader::Parsed, 32, ""},
        {"v1 UNKNOWN bare", bytes("PROXY UNKNOWN\r\n"), ProxyHeader::Parsed, 15, ""},
        {"v1 in pieces", bytes("PROXY TCP4 203.0.113.9 10.0"), ProxyHeader::NeedMore, 0, ""},
        {"a prefix of the signature", bytes("PROX"), ProxyHeader::NeedMore, 0, ""},
        {"nothing yet", {}, ProxyHeader::NeedMore, 0, ""},
        {"plain HTTP", bytes(request), ProxyHeader::None, 0, ""},
        {"lower case", bytes("proxy TCP4 203.0.113.9 10.0.0.1 1 2\r\n"), ProxyHeader::None, 0, ""},
        {"v1 IPv6 as TCP4", bytes("PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 IPv4 as TCP6", bytes("PROXY TCP6 203.0.113.9 10.0.0.1 1 2\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 port too big", bytes("PROXY TCP4 203.0.113.9 10.0.0.1 65536 2\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 port with zero", bytes("PROXY TCP4 203.0.113.9 10.0.0.1 01 2\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 signed port", bytes("PROXY TCP4 203.0.113.9 10.0.0.1 +1 2\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 short address", bytes("PROXY TCP4 203.0.113 10.0.0.1 1 2\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 two blanks", bytes("PROXY TCP4  203.0.113.9 10.0.0.1 1 2\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 missing port", bytes("PROXY TCP4 203.0.113.9 10.0.0.1 1\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 extra field", bytes("PROXY TCP4 203.0.113.9 10.0.0.1 1 2 3\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 other protocol", bytes("PROXY UDP4 203.0.113.9 10.0.0.1 1 2\r\n"), ProxyHeader::Bad, 0, ""},
        {"v1 line feed only", bytes("PROXY TCP4 203.0.113.9 10.0.0.1 1 2\nGET"), ProxyHeader::NeedMore, 0, ""},
        {"v1 NUL in the address", bytes(std::string("PROXY TCP4 203.0.113.9\0x 10.0.0.1 1 2\r\n", 40)),
         ProxyHeader::Bad, 0, ""},
        {"v1 never ends", bytes("PROXY TCP4 " + std::string(200, '1')), ProxyHeader::Bad, 0, ""},
        {"v1 empty", bytes("PROXY \r\n"), ProxyHeader::Bad, 0, ""},
        {"v2 TCP4", version2(0x21, 0x11, kIpv4Block), ProxyHeader::Parsed, 28, "203.0.113.9 12345"},
        {"v2 TCP6", version2(0x21, 0x21, v2Ipv6), ProxyHeader::Parsed, 52, "2001:db8::7 443"},
        {"v2 with extensions", version2(0x21, 0x11, withTlv), ProxyHeader::Parsed, 33, "203.0.113.9 12345"},
        {"v2 LOCAL", version2(0x20, 0x00, {}), ProxyHeader::Parsed, 16, ""},
        {"v2 LOCAL with an address", version2(0x20, 0x11, kIpv4Block), ProxyHeader::Parsed, 28, ""},
        {"v2 unspecified", version2(0x21, 0x00, {}), ProxyHeader::Parsed, 16, ""},
        {"v2 Unix socket", version2(0x21, 0x31, std::vector<uint8_t>(216, 0)), ProxyHeader::Parsed, 232, ""},
        {"v2 in pieces", std::vector<uint8_t>(whole.begin(), whole.begin() + 20), ProxyHeader::NeedMore, 0, ""},
        {"v2 signature only", std::vector<uint8_t>(whole.begin(), whole.begin() + 12), ProxyHeader::NeedMore, 0, ""},
        {"v2 version 1", version2(0x11, 0x11, kIpv4Block), ProxyHeader::Bad, 0, ""},
        {"v2 command 2", version2(0x22, 0x11, kIpv4Block), ProxyHeader::Bad, 0, ""},
        {"v2 address block too short", version2(0x21, 0x11, {1, 2, 3, 4}), ProxyHeader::Bad, 0, ""},
        {"v2 IPv6 block too short", version2(0x21, 0x21, kIpv4Block), ProxyHeader::Bad, 0, ""},
        {"v2 unknown family", version2(0x21, 0x41, kIpv4Block), ProxyHeader::Bad, 0, ""},
        {"v2 too long", tooLong, ProxyHeader::Bad, 0, ""},
        {"v2 longest length field",
         {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0xFF, 0xFF},
         ProxyHeader::Bad,
         0,
         ""},
    };
    // consumed and hasClient start at values no correct result leaves, so a parse that forgot to
    // set them shows; they are checked only when the result is Parsed.
    for (const Case& c : cases) {
        size_t consumed = 99;
        sockaddr_storage client{};
        bool hasClient = true;
        ProxyHeader result = parseProxyHeader(c.input.data(), c.input.size(), consumed, client, hasClient);
        EXPECT_EQ(static_cast<int>(result), static_cast<int>(c.result)) << c.what;
        if (result != ProxyHeader::Parsed)
            continue;
        EXPECT_EQ(consumed, c.consumed) << c.what;
        EXPECT_EQ(hasClient, !c.client.empty()) << c.what;
        if (hasClient) {
            EXPECT_EQ(describe(client), c.client) << c.what;
        }
    }
}

// The list is read from its end, passing over trusted hops: the first untrusted address is the
// client, and if every entry is trusted the farthest one is; an unreadable entry met before the
// client refuses the header, so the peer stands, while entries beyond the client are never read.
TEST(ClientAddressTest, ForwardedForNamesTheNearestUntrustedAddress) {
    AddressSet trusted;
    ASSERT_TRUE(trusted.add("10.0.0.0/8"));
    ASSERT_TRUE(trusted.add("2001:db8:ff::/48"));
    struct Case {
        std::vector<std::string> values;
        const char* client;  // null: the peer stands
    } cases[] = {
        {{"203.0.113.5"}, "203.0.113.5"},
        {{"198.51.100.1, 203.0.113.5"}, "203.0.113.5"},              // the nearest, not what the client wrote first
        {{"198.51.100.1, 203.0.113.5, 10.0.0.3"}, "203.0.113.5"},    // trusted hops are passed over
        {{"198.51.100.1", "203.0.113.5, 10.1.1.1"}, "203.0.113.5"},  // several headers read as one list
        {{"10.0.0.9, 10.0.0.3"}, "10.0.0.9"},                        // all trusted: the farthest
        {{"203.0.113.5:4711"}, "203.0.113.5"},
        {{"[2001:db8::5]:443"}, "2001:db8::5"},
        {{"[2001:db8::5]"}, "2001:db8::5"},
        {{"2001:db8::5, 2001:db8:ff::1"}, "2001:db8::5"},
        {{"  203.0.113.5\t"}, "203.0.113.5"},
        {{"garbage, 203.0.113.5"}, "203.0.113.5"},  // what lies beyond the client is never read
        {{"203.0.113.5, garbage"}, nullptr},
        {{"203.0.113.5, "}, nullptr},
        {{""}, nullptr},
        {{}, nullptr},
        {{"unknown"}, nullptr},
        {{"203.0.113.5:99999"}, nullptr},
        {{"203.0.113.5:"}, nullptr},
        {{"[2001:db8::5"}, nullptr},
        {{"[2001:db8::5]x"}, nullptr},
        {{"[203.0.113.5]"}, nullptr},
        {{"2001:db8::5:443:1:2:3:4:5"}, nullptr},
        {{"203.0.113.5 198.51.100.1"}, nullptr},
        {{std::string("203.0.113.5\0", 12)}, nullptr},
        {{std::string(5000, ',')}, nullptr},
    };
    // The label is cut to 40 characters so the 5000-comma case doesn't flood the failure message.
    for (const Case& c : cases) {
        sockaddr_storage client{};
        bool found = forwardedClient(c.values, trusted, client);
        std::string label = c.values.empty() ? "(none)" : c.values[0].substr(0, 40);
        EXPECT_EQ(found, c.client != nullptr) << label;
        // A found client with no expected one has already failed above; the address is compared
        // only when both agree one exists.
        if (found && c.client) {
            EXPECT_EQ(addressTextOf(raw(client)), c.client) << label;
        }
    }
}
