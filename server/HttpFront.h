// The score service's HTTP front: libmicrohttpd with a few epoll event loops
// on threads of its own, made for hostile networks. The thread that calls
// run() takes the connections and keeps the deadlines.
//
// No client can hold the service: every connection gets one deadline for each
// request, idle wait and answer included (a client that sends a header line
// every few seconds is cut when it runs out, as is a keep-alive connection
// that sends nothing more); each connection's memory is bounded; a client (an
// IPv4 address or an IPv6 /64) may open only so many connections a second
// and hold only so many at once. A client over its bound displaces its own
// connection that has waited longest; once the service as a whole is full, a
// connection of the client holding the most is given up, so neither a flood
// of silent sockets nor a churn of short ones can lock out a client that
// holds few.
//
// Behind a load balancer the client is who the balancer says, and only when
// the peer is a trusted proxy: from the PROXY protocol header (versions 1 and
// 2) that starts its connection, else from X-Forwarded-For (ClientAddress.h).
// Every limit counts that client. A PROXY header from any other peer closes
// its connection.
//
// drain() stops taking connections, closes idle ones and lets the requests
// under way finish, each answered with "Connection: close", within a bound.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ClientAddress.h"

struct HttpRequest {
    std::string method;          // "GET", "HEAD" (answered without its body), ...
    std::string target;          // path and query as received
    std::string path;            // decoded, without the query
    std::string query;           // after the first '?', as received
    std::string host;            // the Host header, or empty
    std::string address;         // the client's address as text (behind a trusted proxy: the one it names)
    std::string client;          // clientKeyOf the address: what per-client limits count
    std::string peer;            // the address the connection came from, as text
    std::string ifNoneMatch;     // the If-None-Match header, or empty
    std::string acceptEncoding;  // the Accept-Encoding header, or empty

    // The first value of a query parameter, decoded ("+" is a blank); empty
    // when absent.
    std::string param(const std::string& key) const;
};

struct HttpReply;
// Sends the reply of a request answered later; any thread, once (later calls
// do nothing).
using HttpSend = std::function<void(const HttpReply&)>;

struct HttpReply {
    int status = 200;
    std::string body;
    // Sent instead of body when set, without a copy: for large answers kept
    // in memory.
    std::shared_ptr<const std::string> sharedBody;
    std::string contentType;  // empty: no Content-Type header
    // More headers, as given. A 429 or 503 answer without Retry-After gets one.
    std::vector<std::pair<std::string, std::string>> headers;
    // Set to answer later, off the event loop: the front puts the connection
    // aside (its loop serves the others meanwhile) and calls this with the
    // function that sends the reply. A reply still owed when the front stops
    // is sent as 503.
    std::function<void(HttpSend send)> later;
};

struct HttpLimits {
    unsigned maxConnections = 1024;
    unsigned connectionsPerClient = 128;
    unsigned requestSeconds = 5;          // per request, idle wait included
    size_t connectionMemory = 16 * 1024;  // bytes for a request's line and headers
    unsigned connectionsPerSecond = 50;   // new connections per client, in bursts of twice that
    AddressSet trustedProxies;            // peers whose word on the client is taken
};

// What per-client limits count: an IPv4 address (also when it arrives mapped
// into IPv6) or the /64 network of an IPv6 address, as text.
std::string clientKeyOf(const sockaddr* address);
// The address as text; an IPv4-mapped IPv6 address reads as plain IPv4.
std::string addressTextOf(const sockaddr* address);

class HttpFront {
public:
    // Called on one of the loop threads for each complete request, so on
    // several at once; it must not wait for long, since the other
    // connections of its loop wait with it.
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    HttpFront(Handler handler, const HttpLimits& limits);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Binds and listens on bind (a host name or an address; IPv6 ones also
    // take IPv4 clients) and port (0 picks one). False with a message on
    // failure.
    bool open(const std::string& bind, int port, std::string& error);
    // The port actually bound (after open), else -1.
    int port() const;
    // Serves (from open() on) until stop(), then closes every connection;
    // once only. False if the front was not open.
    bool run();
    // Ends run() at its next turn, closing every connection; any thread,
    // also before run().
    void stop();
    // Stops taking connections, closes idle ones and ends run() once the
    // requests under way are answered (with "Connection: close"), or after
    // seconds at most; any thread.
    void drain(unsigned seconds);
    // True while run() takes connections and keeps deadlines (it turned in
    // the last few seconds): what a watchdog asks.
    bool turning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
