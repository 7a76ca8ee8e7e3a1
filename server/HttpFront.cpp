#include "HttpFront.h"

#include "Metrics.h"
#include "base/Bytes.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How often overdue connections are looked for; a deadline is kept to
// within this.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
// Event loops, each with its own epoll set, serving the connections run()
// hands them.
constexpr unsigned kLoopThreads = 4;
// How long 429 and 503 answers ask a client to wait when the handler does
// not say.
constexpr const char* kRetryAfterLimited = "60";
constexpr const char* kRetryAfterBusy = "5";
// While draining, how long a connection may still take to send its request.
constexpr auto kDrainGrace = std::chrono::seconds(1);

// Percent-decoding; a '%' without two hex digits stays as it is.
std::string decodeUrl(const std::string& text, bool plusIsBlank) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigit(text[i + 1]) << 4 | hexDigit(text[i + 2]));
            i += 2;
        } else if (plusIsBlank && text[i] == '+') {
            decoded += ' ';
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

bool isMappedIpv4(const in6_addr& address) {
    return IN6_IS_ADDR_V4MAPPED(&address);
}

std::string ipv4Text(const void* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, bytes, text, sizeof text);
    return text;
}

}  // namespace

std::string HttpRequest::param(const std::string& key) const {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(start, end - start);
        size_t equals = pair.find('=');
        if (decodeUrl(pair.substr(0, equals), true) == key && !key.empty())
            return equals == std::string::npos ? std::string() : decodeUrl(pair.substr(equals + 1), true);
        start = end + 1;
    }
    return std::string();
}

std::string clientKeyOf(const sockaddr* address) {
    if (!address)
        return "?";
    if (address->sa_family == AF_INET)
        return ipv4Text(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (address->sa_family != AF_INET6)
        return "?";
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (isMappedIpv4(ip))
        return ipv4Text(ip.s6_addr + 12);
    // One host commonly holds a whole /64 and picks addresses from it at will.
    in6_addr network = ip;
    std::memset(network.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &network, text, sizeof text);
    return std::string(text) + "/64";
}

std::string addressTextOf(const sockaddr* address) {
    if (!address)
        return "?";
    if (address->sa_family == AF_INET)
        return ipv4Text(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (address->sa_family != AF_INET6)
        return "?";
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (isMappedIpv4(ip))
        return ipv4Text(ip.s6_addr + 12);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &ip, text, sizeof text);
    return text;
}

struct HttpFront::Impl {
    // One open connection, known from its start to its close.
    struct Peer {
        int fd = -1;
        std::string client;
        Clock::time_point deadline;
        bool cut = false;         // shut down, waiting for the library to close it
        bool answering = false;   // a whole request came in; its answer is under way
        bool forwarding = false;  // a trusted proxy's connection without a PROXY header
        unsigned requests = 0;    // answered on this connection so far
    };

    // One client's connections that are not cut, oldest first.
    struct Client {
        std::vector<Peer*> peers;
    };

    // A trusted proxy's new connection, until its first bytes tell whether a
    // PROXY header starts it.
    struct Handshake {
        sockaddr_storage peer{};
        socklen_t peerSize = 0;
        Clock::time_point deadline;
    };

    // How a connection handed to the library is to be counted; picked up
    // when the library starts it on its loop.
    struct Admission {
        bool forwarding = false;
    };

    // New connections of one client: a bucket refilled at the allowed rate.
    struct Bucket {
        double tokens = 0;
        Clock::time_point at;
    };

    // A request answered later: its connection is suspended until the reply
    // comes (or the front stops).
    struct Deferred {
        std::mutex mutex;
        MHD_Connection* connection = nullptr;
        Impl* front = nullptr;
        bool ready = false;  // reply is set and the connection resumed
        HttpReply reply;
    };

    // One request, from its first line to its end.
    struct RequestState {
        std::string target;
        bool seen = false;      // the library has called once
        bool answered = false;  // the reply is queued
        std::shared_ptr<Deferred> deferred;
    };

    Impl(Handler newHandler, const HttpLimits& newLimits) : handler(std::move(newHandler)), limits(newLimits) {}

    static void notifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                                 MHD_ConnectionNotificationCode code);
    static void* logUri(void* cls, const char* uri, MHD_Connection* connection);
    static MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* uploadData, size_t* uploadDataSize,
                             void** requestContext);
    static void completed(void* cls, MHD_Connection* connection, void** requestContext,
                          MHD_RequestTerminationCode code);

    void started(MHD_Connection* connection, void** socketContext);
    void closed(void** socketContext);
    // With peersMutex held.
    void attach(Peer* peer);
    void detach(Peer* peer);
    void cut(Peer* peer, const char* reason);
    void cutOldestOf(const std::string& client, const Peer* spare, const char* reason);
    void makeRoom(const std::string& newcomer);
    void rekey(Peer* peer, const std::string& client);
    void sweep();
    MHD_Result queueReply(MHD_Connection* connection, const HttpReply& reply);
    // Sends deferred's reply (once) and lets its connection go on.
    static void resume(const std::shared_ptr<Deferred>& deferred, const HttpReply& reply);
    // Replies still owed are sent as busy before the loops stop: the library
    // closes no suspended connection itself.
    void sendOwed() {
        std::vector<std::shared_ptr<Deferred>> owed;
        {
            std::lock_guard<std::mutex> guard(deferredMutex);
            owed.assign(deferredReplies.begin(), deferredReplies.end());
        }
        HttpReply busy;
        busy.status = 503;
        for (const auto& deferred : owed)
            resume(deferred, busy);
    }

    // On run()'s thread.
    void acceptAll();
    void readHandshake(int fd);
    void admit(int fd, const sockaddr* address, socklen_t size, bool forwarding);
    // Gives the connection to the library; false (nothing done) while it
    // holds as many as it may.
    bool handOver(int fd, const sockaddr* address, socklen_t size, bool forwarding);
    void admitWaiting();
    // An untrusted peer's connection that starts with a PROXY signature.
    bool beginsWithProxyHeader(int fd);
    // Takes one of the client's new connections from its bucket; false when
    // it is empty. tokensLeft: what the bucket held (a full one: 2 x rate).
    bool allowConnection(const std::string& client, double& tokensLeft);
    void closeHandshake(int fd);
    void beginDrain();

    Handler handler;
    HttpLimits limits;
    int listenFd = -1;
    int boundPort = -1;
    MHD_Daemon* daemon = nullptr;
    int wakeFd = -1;
    int pollFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> drainSeconds{-1};  // set by drain()
    std::atomic<bool> draining{false};
    Clock::time_point drainDeadline;
    std::atomic<int64_t> lastTurn{0};  // steady-clock milliseconds of run()'s last turn
    bool ran = false;

    // A quiet client's connection that came while the library was full.
    struct Waiting {
        int fd = -1;
        sockaddr_storage address{};
        socklen_t size = 0;
        bool forwarding = false;
        Clock::time_point deadline;
        std::string client;
    };

    // Only run()'s thread touches these.
    std::map<int, Handshake> handshakes;
    std::deque<Waiting> waiting;
    // Taken by run()'s thread, read when room is made (after peersMutex).
    std::mutex bucketsMutex;
    std::unordered_map<std::string, Bucket> buckets;
    unsigned long forwardingSerial = 0;

    // The loops call back on their own threads; the tables are shared. The
    // library reports a connection closed before it closes the descriptor,
    // so a descriptor found here under the lock is still the connection's.
    std::mutex peersMutex;
    std::unordered_set<Peer*> peers;
    std::unordered_map<std::string, Client> clients;   // peers not cut, by client
    std::set<std::pair<size_t, std::string>> byCount;  // clients by how many they hold
    std::unordered_map<int, Admission> admissions;     // handed over, not yet started
    unsigned live = 0;
    size_t hardCap = 0;  // connections the library may hold, cut ones included

    std::mutex deferredMutex;
    std::unordered_set<std::shared_ptr<Deferred>> deferredReplies;  // suspended, reply owed
};

void HttpFront::Impl::notifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                                       MHD_ConnectionNotificationCode code) {
    Impl* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        self->started(connection, socketContext);
    else
        self->closed(socketContext);
}

void HttpFront::Impl::attach(Peer* peer) {
    Client& client = clients[peer->client];
    if (!client.peers.empty())
        byCount.erase({client.peers.size(), peer->client});
    client.peers.push_back(peer);
    byCount.insert({client.peers.size(), peer->client});
    ++live;
}

void HttpFront::Impl::detach(Peer* peer) {
    auto found = clients.find(peer->client);
    if (found == clients.end())
        return;
    std::vector<Peer*>& held = found->second.peers;
    auto at = std::find(held.begin(), held.end(), peer);
    if (at == held.end())
        return;
    byCount.erase({held.size(), peer->client});
    held.erase(at);
    if (held.empty())
        clients.erase(found);
    else
        byCount.insert({held.size(), peer->client});
    --live;
}

void HttpFront::Impl::started(MHD_Connection* connection, void** socketContext) {
    const MHD_ConnectionInfo* fdInfo = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* addressInfo = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    Peer* peer = new Peer;
    peer->fd = fdInfo ? fdInfo->connect_fd : -1;
    peer->client = clientKeyOf(addressInfo ? addressInfo->client_addr : nullptr);
    peer->deadline = Clock::now() + std::chrono::seconds(limits.requestSeconds);
    *socketContext = peer;
    serviceMetrics::connectionsAccepted().inc();
    serviceMetrics::connections().add(1);
    std::lock_guard<std::mutex> guard(peersMutex);
    auto admission = admissions.find(peer->fd);
    if (admission != admissions.end()) {
        peer->forwarding = admission->second.forwarding;
        admissions.erase(admission);
    }
    if (peer->forwarding) {
        // A proxy speaks for many clients: until its request names one, the
        // connection counts as a client of its own, so the proxy is never
        // the client holding the most.
        peer->client = "via " + peer->client + " #" + std::to_string(++forwardingSerial);
    }
    // Make room first, so the newcomer is never the one displaced: whoever has
    // waited longest has had the most time to finish.
    auto own = clients.find(peer->client);
    if (own != clients.end() && own->second.peers.size() >= limits.connectionsPerClient)
        cutOldestOf(peer->client, nullptr, "client_limit");
    if (live >= limits.maxConnections)
        makeRoom(peer->client);
    peers.insert(peer);
    attach(peer);
}

void HttpFront::Impl::closed(void** socketContext) {
    Peer* peer = static_cast<Peer*>(*socketContext);
    if (!peer)
        return;
    *socketContext = nullptr;
    {
        std::lock_guard<std::mutex> guard(peersMutex);
        if (!peer->cut)
            detach(peer);
        peers.erase(peer);
    }
    delete peer;
    serviceMetrics::connections().add(-1);
}

void HttpFront::Impl::cut(Peer* peer, const char* reason) {
    if (peer->cut)
        return;
    detach(peer);
    peer->cut = true;
    serviceMetrics::connectionsCut().inc({reason});
    // The library sees the end of the stream at its next turn and closes the
    // connection itself; the descriptor stays its own until then.
    if (peer->fd >= 0)
        shutdown(peer->fd, SHUT_RDWR);
}

void HttpFront::Impl::cutOldestOf(const std::string& client, const Peer* spare, const char* reason) {
    auto found = clients.find(client);
    if (found == clients.end())
        return;
    // A connection still waiting for its request goes first: one being
    // answered has shown it is a real client, and a flood that reconnects
    // fast must not push it out.
    Peer* oldest = nullptr;
    for (Peer* peer : found->second.peers) {
        if (peer == spare)
            continue;
        if (!oldest || (oldest->answering && !peer->answering) ||
            (oldest->answering == peer->answering && peer->deadline < oldest->deadline))
            oldest = peer;
    }
    if (oldest)
        cut(oldest, reason);
}

void HttpFront::Impl::makeRoom(const std::string& newcomer) {
    // The client holding the most gives one up, the newcomer's own client
    // counted with it: a churn of one client's connections displaces its
    // own, never a client that holds a few.
    // Among clients holding as many, the one that has connected the most
    // lately: many clients with one connection each are a churn beside a
    // slow honest one, not the other way round.
    if (byCount.empty())
        return;
    auto own = clients.find(newcomer);
    size_t ownCount = own == clients.end() ? 0 : own->second.peers.size();
    if (ownCount > 0 && ownCount + 1 > byCount.rbegin()->first) {
        cutOldestOf(newcomer, nullptr, "displaced");
        return;
    }
    const size_t most = byCount.rbegin()->first;
    std::string chosen;
    double fewestTokens = 0;
    std::lock_guard<std::mutex> guard(bucketsMutex);
    for (auto it = byCount.rbegin(); it != byCount.rend() && it->first == most; ++it) {
        auto bucket = buckets.find(it->second);
        double tokens = bucket == buckets.end() ? 1e18 : bucket->second.tokens;
        if (chosen.empty() || tokens < fewestTokens) {
            chosen = it->second;
            fewestTokens = tokens;
        }
    }
    cutOldestOf(chosen, nullptr, "displaced");
}

void HttpFront::Impl::rekey(Peer* peer, const std::string& client) {
    if (peer->cut || peer->client == client)
        return;
    detach(peer);
    peer->client = client;
    auto own = clients.find(client);
    if (own != clients.end() && own->second.peers.size() >= limits.connectionsPerClient)
        cutOldestOf(client, peer, "client_limit");
    attach(peer);
}

void HttpFront::Impl::sweep() {
    std::lock_guard<std::mutex> guard(peersMutex);
    Clock::time_point now = Clock::now();
    for (Peer* peer : peers) {
        if (peer->cut)
            continue;
        if (peer->deadline <= now)
            cut(peer, "deadline");
        // Draining: a kept-alive connection between requests has nothing to
        // finish.
        else if (draining && peer->requests > 0 && !peer->answering)
            cut(peer, "draining");
    }
}

bool HttpFront::Impl::allowConnection(const std::string& client, double& tokensLeft) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> guard(bucketsMutex);
    const double rate = limits.connectionsPerSecond, burst = 2.0 * limits.connectionsPerSecond;
    if (buckets.size() > 20000) {
        // Forget clients whose bucket has filled up again.
        for (auto it = buckets.begin(); it != buckets.end();) {
            if (it->second.tokens + std::chrono::duration<double>(now - it->second.at).count() * rate >= burst)
                it = buckets.erase(it);
            else
                ++it;
        }
    }
    auto inserted = buckets.emplace(client, Bucket{burst, now});
    Bucket& bucket = inserted.first->second;
    bucket.tokens = std::min(burst, bucket.tokens + std::chrono::duration<double>(now - bucket.at).count() * rate);
    bucket.at = now;
    tokensLeft = bucket.tokens;
    if (bucket.tokens < 1)
        return false;
    bucket.tokens -= 1;
    return true;
}

void HttpFront::Impl::admit(int fd, const sockaddr* address, socklen_t size, bool forwarding) {
    // A proxy's own connections are not limited here: it speaks for many.
    double tokensLeft = 0;
    if (!forwarding && !allowConnection(clientKeyOf(address), tokensLeft)) {
        serviceMetrics::rateLimited().inc({"connection"});
        close(fd);
        return;
    }
    if (handOver(fd, address, size, forwarding))
        return;
    // Connections displaced or out of time are closed a moment later, so
    // while a churn goes on the library is full of them. A client that has
    // hardly connected lately waits its turn; the churn is refused.
    bool quiet = forwarding || tokensLeft >= limits.connectionsPerSecond;
    std::string client = clientKeyOf(address);
    for (const Waiting& entry : waiting)
        quiet = quiet && (forwarding || entry.client != client);  // one waits per client
    if (!quiet || waiting.size() >= limits.maxConnections / 4 + 4) {
        serviceMetrics::connectionsCut().inc({"overflow"});
        close(fd);
        return;
    }
    Waiting entry;
    std::memcpy(&entry.address, address, std::min<size_t>(size, sizeof entry.address));
    entry.size = size;
    entry.forwarding = forwarding;
    entry.deadline = Clock::now() + std::chrono::seconds(limits.requestSeconds);
    entry.fd = fd;
    entry.client = client;
    waiting.push_back(entry);
}

bool HttpFront::Impl::handOver(int fd, const sockaddr* address, socklen_t size, bool forwarding) {
    {
        std::lock_guard<std::mutex> guard(peersMutex);
        // Never near the library's own cap: its refusal of a connection
        // handed over can hang it.
        if (peers.size() + admissions.size() >= hardCap)
            return false;
        admissions[fd].forwarding = forwarding;
    }
    // The library closes the descriptor itself when it cannot take it.
    if (MHD_add_connection(daemon, fd, address, size) != MHD_YES) {
        std::lock_guard<std::mutex> guard(peersMutex);
        admissions.erase(fd);
    }
    return true;
}

void HttpFront::Impl::admitWaiting() {
    const Clock::time_point now = Clock::now();
    while (!waiting.empty()) {
        Waiting& entry = waiting.front();
        if (entry.deadline <= now || draining) {
            close(entry.fd);
            serviceMetrics::connectionsCut().inc({"overflow"});
        } else if (!handOver(entry.fd, reinterpret_cast<const sockaddr*>(&entry.address), entry.size,
                             entry.forwarding)) {
            return;
        }
        waiting.pop_front();
    }
}

void HttpFront::Impl::acceptAll() {
    for (;;) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;  // none left, or out of descriptors until some close
        const sockaddr* peer = reinterpret_cast<const sockaddr*>(&address);
        if (limits.trustedProxies.contains(peer)) {
            Handshake handshake;
            handshake.peer = address;
            handshake.peerSize = size;
            handshake.deadline = Clock::now() + std::chrono::seconds(limits.requestSeconds);
            handshakes[fd] = handshake;
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = fd;
            if (epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event) != 0)
                closeHandshake(fd);
            else
                readHandshake(fd);  // its first bytes may be here already
        } else if (!beginsWithProxyHeader(fd)) {
            admit(fd, peer, size, false);
        } else {
            serviceMetrics::connectionsCut().inc({"proxy_header"});
            close(fd);
        }
    }
}

bool HttpFront::Impl::beginsWithProxyHeader(int fd) {
    // Only what has come already: waiting would hold the loop up. A header
    // that comes later is refused by the HTTP parser instead.
    uint8_t buffer[16];
    ssize_t got = recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0)
        return false;
    size_t consumed = 0;
    sockaddr_storage client{};
    bool hasClient = false;
    ProxyHeader header = parseProxyHeader(buffer, static_cast<size_t>(got), consumed, client, hasClient);
    return header != ProxyHeader::None && static_cast<size_t>(got) >= 12;
}

void HttpFront::Impl::closeHandshake(int fd) {
    epoll_ctl(pollFd, EPOLL_CTL_DEL, fd, nullptr);
    handshakes.erase(fd);
    close(fd);
}

void HttpFront::Impl::readHandshake(int fd) {
    auto found = handshakes.find(fd);
    if (found == handshakes.end())
        return;
    uint8_t buffer[kMaxProxyHeader];
    ssize_t got = recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        closeHandshake(fd);
        return;
    }
    size_t consumed = 0;
    sockaddr_storage client{};
    bool hasClient = false;
    ProxyHeader header = parseProxyHeader(buffer, static_cast<size_t>(got), consumed, client, hasClient);
    if (header == ProxyHeader::NeedMore) {
        if (static_cast<size_t>(got) < sizeof buffer)
            return;
        header = ProxyHeader::Bad;
    }
    if (header == ProxyHeader::Bad) {
        serviceMetrics::connectionsCut().inc({"proxy_header"});
        closeHandshake(fd);
        return;
    }
    Handshake handshake = found->second;
    handshakes.erase(found);
    epoll_ctl(pollFd, EPOLL_CTL_DEL, fd, nullptr);
    if (header == ProxyHeader::None) {
        admit(fd, reinterpret_cast<const sockaddr*>(&handshake.peer), handshake.peerSize, true);
        return;
    }
    // The header's bytes are read off; the request follows them.
    if (recv(fd, buffer, consumed, 0) != static_cast<ssize_t>(consumed)) {
        close(fd);
        return;
    }
    if (hasClient)
        admit(fd, reinterpret_cast<const sockaddr*>(&client),
              client.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), false);
    else  // the balancer's own check: the proxy is the client
        admit(fd, reinterpret_cast<const sockaddr*>(&handshake.peer), handshake.peerSize, false);
}

void HttpFront::Impl::beginDrain() {
    draining = true;
    drainDeadline = Clock::now() + std::chrono::seconds(std::max(0, drainSeconds.load()));
    if (listenFd >= 0) {
        epoll_ctl(pollFd, EPOLL_CTL_DEL, listenFd, nullptr);
        close(listenFd);
        listenFd = -1;
    }
    while (!handshakes.empty())
        closeHandshake(handshakes.begin()->first);
    // A connection whose request has not come whole gets a moment to send
    // it; a kept-alive one between requests is closed by the next sweep.
    std::lock_guard<std::mutex> guard(peersMutex);
    const Clock::time_point grace = Clock::now() + kDrainGrace;
    for (Peer* peer : peers)
        if (!peer->answering && peer->deadline > grace)
            peer->deadline = grace;
}

void* HttpFront::Impl::logUri(void*, const char* uri, MHD_Connection*) {
    // The raw target, for routing and the log as the client sent it.
    RequestState* state = new RequestState;
    state->target = uri ? uri : "";
    return state;
}

namespace {

MHD_Result collectForwarded(void* cls, MHD_ValueKind, const char* key, const char* value) {
    if (key && value && strcasecmp(key, "X-Forwarded-For") == 0)
        static_cast<std::vector<std::string>*>(cls)->push_back(value);
    return MHD_YES;
}

}  // namespace

MHD_Result HttpFront::Impl::answer(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                                   const char*, size_t* uploadSize, void** requestContext) {
    Impl* self = static_cast<Impl*>(cls);
    RequestState* state = static_cast<RequestState*>(*requestContext);
    if (!state)
        return MHD_NO;
    HttpRequest request;
    request.method = method ? method : "";
    const MHD_ConnectionInfo* context = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    Peer* peer = context ? static_cast<Peer*>(context->socket_context) : nullptr;
    // A PROXY header where none is taken: from a peer that is not a trusted
    // proxy, or a second one. The connection is closed without a word.
    if (request.method == "PROXY") {
        if (peer) {
            std::lock_guard<std::mutex> guard(self->peersMutex);
            self->cut(peer, "proxy_header");
        }
        return MHD_NO;
    }
    // No request here has a body. One without is answered at the library's
    // second call, which keeps the connection open for the next request; one
    // with a body (or another method) is answered at once, and the library
    // then closes the connection rather than read the body.
    bool plainGet = (request.method == "GET" || request.method == "HEAD") &&
                    !MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) &&
                    !MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    if (!state->seen && peer) {
        std::lock_guard<std::mutex> guard(self->peersMutex);
        peer->answering = true;
    }
    if (!state->seen && plainGet) {
        state->seen = true;
        return MHD_YES;
    }
    state->seen = true;
    if (state->deferred) {
        // Held before the guard so that the mutex outlives it: dropping the
        // request's share may free the deferred answer.
        std::shared_ptr<Deferred> deferred = state->deferred;
        std::lock_guard<std::mutex> guard(deferred->mutex);
        if (!deferred->ready)
            return MHD_YES;
        state->deferred.reset();
        return self->queueReply(connection, deferred->reply);
    }
    if (state->answered) {
        *uploadSize = 0;
        return MHD_YES;
    }
    state->answered = true;
    request.target = state->target;
    size_t question = request.target.find('?');
    request.path = decodeUrl(request.target.substr(0, question), false);
    if (question != std::string::npos)
        request.query = request.target.substr(question + 1);
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    request.host = host ? host : "";
    const MHD_ConnectionInfo* addressInfo = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* address = addressInfo ? addressInfo->client_addr : nullptr;
    request.peer = request.address = addressTextOf(address);
    request.client = clientKeyOf(address);
    if (peer && peer->forwarding) {
        std::vector<std::string> forwarded;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectForwarded, &forwarded);
        sockaddr_storage client{};
        if (forwardedClient(forwarded, self->limits.trustedProxies, client)) {
            request.address = addressTextOf(reinterpret_cast<const sockaddr*>(&client));
            request.client = clientKeyOf(reinterpret_cast<const sockaddr*>(&client));
        }
        std::lock_guard<std::mutex> guard(self->peersMutex);
        self->rekey(peer, request.client);
    }
    const char* match = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "If-None-Match");
    request.ifNoneMatch = match ? match : "";
    const char* encodings = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Accept-Encoding");
    request.acceptEncoding = encodings ? encodings : "";

    HttpReply reply = self->handler(request);
    if (reply.later) {
        auto deferred = std::make_shared<Deferred>();
        deferred->connection = connection;
        deferred->front = self;
        state->deferred = deferred;
        {
            std::lock_guard<std::mutex> guard(self->deferredMutex);
            self->deferredReplies.insert(deferred);
        }
        MHD_suspend_connection(connection);
        reply.later([deferred](const HttpReply& late) { resume(deferred, late); });
        return MHD_YES;
    }
    return self->queueReply(connection, reply);
}

void HttpFront::Impl::resume(const std::shared_ptr<Deferred>& deferred, const HttpReply& reply) {
    // Once ready, a deferred reply never touches the front again, so a late
    // send after the front has stopped (every owed reply is sent then) is
    // harmless.
    std::lock_guard<std::mutex> guard(deferred->mutex);
    if (deferred->ready)
        return;
    {
        std::lock_guard<std::mutex> owedGuard(deferred->front->deferredMutex);
        deferred->front->deferredReplies.erase(deferred);
    }
    deferred->reply = reply;
    deferred->ready = true;
    MHD_resume_connection(deferred->connection);
}

MHD_Result HttpFront::Impl::queueReply(MHD_Connection* connection, const HttpReply& reply) {
    MHD_Response* response = nullptr;
    if (reply.sharedBody) {
        // The response holds the body until it is sent.
        auto* held = new std::shared_ptr<const std::string>(reply.sharedBody);
        response = MHD_create_response_from_buffer_with_free_callback_cls(
            (*held)->size(), const_cast<char*>((*held)->data()),
            [](void* body) { delete static_cast<std::shared_ptr<const std::string>*>(body); }, held);
        if (!response)
            delete held;
    } else {
        response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                   MHD_RESPMEM_MUST_COPY);
    }
    if (!response)
        return MHD_NO;
    if (!reply.contentType.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    bool retryAfter = false;
    for (const auto& header : reply.headers) {
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
        retryAfter = retryAfter || strcasecmp(header.first.c_str(), "Retry-After") == 0;
    }
    if (!retryAfter && (reply.status == 429 || reply.status == 503))
        MHD_add_response_header(response, "Retry-After", reply.status == 429 ? kRetryAfterLimited : kRetryAfterBusy);
    if (draining)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
}

void HttpFront::Impl::completed(void* cls, MHD_Connection* connection, void** requestContext,
                                MHD_RequestTerminationCode) {
    Impl* self = static_cast<Impl*>(cls);
    delete static_cast<RequestState*>(*requestContext);
    *requestContext = nullptr;
    // The next request on a kept-alive connection gets a deadline of its own,
    // idle wait included.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info && info->socket_context) {
        Peer* peer = static_cast<Peer*>(info->socket_context);
        std::lock_guard<std::mutex> guard(self->peersMutex);
        peer->deadline = Clock::now() + std::chrono::seconds(self->limits.requestSeconds);
        peer->answering = false;
        ++peer->requests;
    }
}

HttpFront::HttpFront(Handler handler, const HttpLimits& limits) : mImpl(new Impl(std::move(handler), limits)) {}

HttpFront::~HttpFront() {
    mImpl->sendOwed();
    if (mImpl->daemon)
        MHD_stop_daemon(mImpl->daemon);
    if (mImpl->listenFd >= 0)
        close(mImpl->listenFd);
    for (auto& handshake : mImpl->handshakes)
        close(handshake.first);
    for (auto& entry : mImpl->waiting)
        close(entry.fd);
    if (mImpl->wakeFd >= 0)
        close(mImpl->wakeFd);
    if (mImpl->pollFd >= 0)
        close(mImpl->pollFd);
}

bool HttpFront::open(const std::string& bind, int port, std::string& error) {
    Impl& impl = *mImpl;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int lookup = getaddrinfo(bind.empty() ? nullptr : bind.c_str(), service.c_str(), &hints, &found);
    if (lookup != 0) {
        error = "cannot listen on " + bind + ":" + service + ": " + gai_strerror(lookup);
        return false;
    }
    std::string reason = "no usable address";
    for (addrinfo* at = found; at && impl.listenFd < 0; at = at->ai_next) {
        int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
        if (fd < 0)
            continue;
        int on = 1, off = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (at->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && listen(fd, 1024) == 0) {
            impl.listenFd = fd;
        } else {
            reason = std::strerror(errno);
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (impl.listenFd < 0) {
        error = "cannot listen on " + bind + ":" + service + ": " + reason;
        return false;
    }
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&local), &localSize);
    impl.boundPort = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&local)->sin_port);

    impl.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl.pollFd = epoll_create1(EPOLL_CLOEXEC);
    if (impl.wakeFd < 0 || impl.pollFd < 0) {
        error = std::string("cannot make the connection loop: ") + std::strerror(errno);
        return false;
    }
    for (int fd : {impl.listenFd, impl.wakeFd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(impl.pollFd, EPOLL_CTL_ADD, fd, &event);
    }
    // Connections that were displaced or ran out of time are closed a moment
    // later; the cap leaves room for them. admit() keeps to it, and the
    // library's own is far above it, spread as it is over the loops.
    impl.hardCap = impl.limits.maxConnections + impl.limits.maxConnections / 4 + 16;
    // run() takes the connections and hands them over, so that it can read
    // a proxy's header first and refuse a client over its rate cheaply.
    impl.daemon =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET |
                             MHD_USE_SUPPRESS_DATE_NO_CLOCK | MHD_ALLOW_SUSPEND_RESUME,
                         0, nullptr, nullptr, &Impl::answer, &impl, MHD_OPTION_THREAD_POOL_SIZE, kLoopThreads,
                         MHD_OPTION_CONNECTION_LIMIT, 8 * impl.hardCap + 64, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                         impl.limits.connectionMemory,
                         // Idle time-out as a second line behind the request deadline.
                         MHD_OPTION_CONNECTION_TIMEOUT, impl.limits.requestSeconds + 1, MHD_OPTION_NOTIFY_CONNECTION,
                         &Impl::notifyConnection, &impl, MHD_OPTION_URI_LOG_CALLBACK, &Impl::logUri, &impl,
                         MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, &impl, MHD_OPTION_END);
    if (!impl.daemon) {
        error = "cannot start the HTTP server on " + bind + ":" + service;
        close(impl.listenFd);
        impl.listenFd = -1;
        return false;
    }
    return true;
}

int HttpFront::port() const {
    return mImpl->boundPort;
}

bool HttpFront::run() {
    Impl& impl = *mImpl;
    if (!impl.daemon || impl.ran)
        return false;
    impl.ran = true;
    // The loops serve on their own threads; this one takes the connections
    // and keeps the deadlines.
    epoll_event events[64];
    while (!impl.stopping) {
        int ready = epoll_wait(impl.pollFd, events, 64, static_cast<int>(kSweepInterval.count()));
        for (int i = 0; i < ready; ++i) {
            int fd = events[i].data.fd;
            if (fd == impl.wakeFd) {
                uint64_t drained = 0;
                if (read(impl.wakeFd, &drained, sizeof drained) < 0) {
                    // nothing to drain; the flags decide
                }
            } else if (fd == impl.listenFd) {
                impl.acceptAll();
            } else {
                impl.readHandshake(fd);
            }
        }
        impl.admitWaiting();
        if (impl.drainSeconds >= 0 && !impl.draining)
            impl.beginDrain();
        const Clock::time_point now = Clock::now();
        for (auto it = impl.handshakes.begin(); it != impl.handshakes.end();) {
            int fd = (it++)->first;
            if (impl.handshakes[fd].deadline <= now)
                impl.closeHandshake(fd);
        }
        impl.sweep();
        impl.lastTurn = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        if (impl.draining) {
            std::lock_guard<std::mutex> guard(impl.peersMutex);
            if ((impl.peers.empty() && impl.admissions.empty()) || now >= impl.drainDeadline)
                break;
        }
    }
    impl.sendOwed();
    // Closes every connection left, whatever state it is in.
    MHD_stop_daemon(impl.daemon);
    impl.daemon = nullptr;
    if (impl.listenFd >= 0) {
        close(impl.listenFd);
        impl.listenFd = -1;
    }
    return true;
}

void HttpFront::stop() {
    mImpl->stopping = true;
    if (mImpl->wakeFd >= 0) {
        uint64_t one = 1;
        if (write(mImpl->wakeFd, &one, sizeof one) < 0) {
            // the counter is full, so a wake-up is pending anyway
        }
    }
}

bool HttpFront::turning() const {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    return now - mImpl->lastTurn < 5000;
}

void HttpFront::drain(unsigned seconds) {
    int expected = -1;
    mImpl->drainSeconds.compare_exchange_strong(expected, static_cast<int>(std::min(seconds, 86400u)));
    if (mImpl->wakeFd >= 0) {
        uint64_t one = 1;
        if (write(mImpl->wakeFd, &one, sizeof one) < 0) {
            // the counter is full, so a wake-up is pending anyway
        }
    }
}
