#include "HttpFront.h"

#include "Metrics.h"
#include "base/Bytes.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How often overdue connections are looked for; a deadline is kept to
// within this.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
// Event loops, each with its own epoll set, taking connections from the one
// listening socket.
constexpr unsigned kLoopThreads = 4;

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
        bool cut = false;        // shut down, waiting for the library to close it
        bool answering = false;  // a whole request came in; its answer is under way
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
    void cut(Peer* peer, const char* reason);
    void cutOldest(const std::string* client, const char* reason);
    void sweep();
    static MHD_Result queueReply(MHD_Connection* connection, const HttpReply& reply);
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

    Handler handler;
    HttpLimits limits;
    int listenFd = -1;
    int boundPort = -1;
    MHD_Daemon* daemon = nullptr;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    bool ran = false;

    // The loops call back on their own threads; the table is shared. The
    // library reports a connection closed before it closes the descriptor,
    // so a descriptor found here under the lock is still the connection's.
    std::mutex peersMutex;
    std::unordered_set<Peer*> peers;
    std::unordered_map<std::string, unsigned> livePerClient;  // peers not cut
    unsigned live = 0;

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

void HttpFront::Impl::started(MHD_Connection* connection, void** socketContext) {
    const MHD_ConnectionInfo* fdInfo = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* addressInfo = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    Peer* peer = new Peer;
    peer->fd = fdInfo ? fdInfo->connect_fd : -1;
    peer->client = clientKeyOf(addressInfo ? addressInfo->client_addr : nullptr);
    peer->deadline = Clock::now() + std::chrono::seconds(limits.requestSeconds);
    *socketContext = peer;
    std::lock_guard<std::mutex> guard(peersMutex);
    // Make room first, so the newcomer is never the one displaced: whoever has
    // waited longest has had the most time to finish.
    if (livePerClient[peer->client] >= limits.connectionsPerClient)
        cutOldest(&peer->client, "client_limit");
    if (live >= limits.maxConnections)
        cutOldest(nullptr, "displaced");
    serviceMetrics::connectionsAccepted().inc();
    serviceMetrics::connections().add(1);
    peers.insert(peer);
    ++livePerClient[peer->client];
    ++live;
}

void HttpFront::Impl::closed(void** socketContext) {
    Peer* peer = static_cast<Peer*>(*socketContext);
    if (!peer)
        return;
    *socketContext = nullptr;
    std::lock_guard<std::mutex> guard(peersMutex);
    if (!peer->cut) {
        if (--livePerClient[peer->client] == 0)
            livePerClient.erase(peer->client);
        --live;
    }
    peers.erase(peer);
    delete peer;
    serviceMetrics::connections().add(-1);
}

void HttpFront::Impl::cut(Peer* peer, const char* reason) {
    if (peer->cut)
        return;
    serviceMetrics::connectionsCut().inc({reason});
    peer->cut = true;
    if (--livePerClient[peer->client] == 0)
        livePerClient.erase(peer->client);
    --live;
    // The library sees the end of the stream at its next turn and closes the
    // connection itself; the descriptor stays its own until then.
    if (peer->fd >= 0)
        shutdown(peer->fd, SHUT_RDWR);
}

void HttpFront::Impl::cutOldest(const std::string* client, const char* reason) {
    // A connection still waiting for its request goes first: one being
    // answered has shown it is a real client, and a flood that reconnects
    // fast must not push it out.
    Peer* oldest = nullptr;
    for (Peer* peer : peers) {
        if (peer->cut || (client && peer->client != *client))
            continue;
        if (!oldest || (oldest->answering && !peer->answering) ||
            (oldest->answering == peer->answering && peer->deadline < oldest->deadline))
            oldest = peer;
    }
    if (oldest)
        cut(oldest, reason);
}

void HttpFront::Impl::sweep() {
    std::lock_guard<std::mutex> guard(peersMutex);
    Clock::time_point now = Clock::now();
    for (Peer* peer : peers)
        if (!peer->cut && peer->deadline <= now)
            cut(peer, "deadline");
}

void* HttpFront::Impl::logUri(void*, const char* uri, MHD_Connection*) {
    // The raw target, for routing and the log as the client sent it.
    RequestState* state = new RequestState;
    state->target = uri ? uri : "";
    return state;
}

MHD_Result HttpFront::Impl::answer(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                                   const char*, size_t* uploadSize, void** requestContext) {
    Impl* self = static_cast<Impl*>(cls);
    RequestState* state = static_cast<RequestState*>(*requestContext);
    if (!state)
        return MHD_NO;
    HttpRequest request;
    request.method = method ? method : "";
    // No request here has a body. One without is answered at the library's
    // second call, which keeps the connection open for the next request; one
    // with a body (or another method) is answered at once, and the library
    // then closes the connection rather than read the body.
    bool plainGet = (request.method == "GET" || request.method == "HEAD") &&
                    !MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) &&
                    !MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    if (!state->seen) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info && info->socket_context) {
            std::lock_guard<std::mutex> guard(self->peersMutex);
            static_cast<Peer*>(info->socket_context)->answering = true;
        }
    }
    if (!state->seen && plainGet) {
        state->seen = true;
        return MHD_YES;
    }
    state->seen = true;
    if (state->deferred) {
        std::lock_guard<std::mutex> guard(state->deferred->mutex);
        if (state->deferred->ready) {
            std::shared_ptr<Deferred> deferred = std::move(state->deferred);
            return queueReply(connection, deferred->reply);
        }
        return MHD_YES;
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
    request.address = addressTextOf(addressInfo ? addressInfo->client_addr : nullptr);
    request.client = clientKeyOf(addressInfo ? addressInfo->client_addr : nullptr);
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
    return queueReply(connection, reply);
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
    for (const auto& header : reply.headers)
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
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
    }
}

HttpFront::HttpFront(Handler handler, const HttpLimits& limits) : mImpl(new Impl(std::move(handler), limits)) {}

HttpFront::~HttpFront() {
    mImpl->sendOwed();
    if (mImpl->daemon)
        MHD_stop_daemon(mImpl->daemon);  // closes the listening socket too
    else if (mImpl->listenFd >= 0)
        close(mImpl->listenFd);
    if (mImpl->wakeFd >= 0)
        close(mImpl->wakeFd);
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
    if (impl.wakeFd < 0) {
        error = std::string("cannot make the wake-up channel: ") + std::strerror(errno);
        return false;
    }
    // Connections that were displaced or ran out of time are closed a moment
    // later; the library's own cap leaves room for them.
    unsigned hardCap = impl.limits.maxConnections + impl.limits.maxConnections / 4 + 16;
    impl.daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_SUPPRESS_DATE_NO_CLOCK |
            MHD_ALLOW_SUSPEND_RESUME,
        0, nullptr,
        nullptr, &Impl::answer, &impl, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(impl.listenFd),
        MHD_OPTION_THREAD_POOL_SIZE, kLoopThreads, MHD_OPTION_CONNECTION_LIMIT, hardCap,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, impl.limits.connectionMemory,
        // Idle time-out as a second line behind the request deadline.
        MHD_OPTION_CONNECTION_TIMEOUT, impl.limits.requestSeconds + 1, MHD_OPTION_NOTIFY_CONNECTION,
        &Impl::notifyConnection, &impl, MHD_OPTION_URI_LOG_CALLBACK, &Impl::logUri, &impl, MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::completed, &impl, MHD_OPTION_END);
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
    // The loops serve on their own threads; this one keeps the deadlines.
    pollfd wake{impl.wakeFd, POLLIN, 0};
    while (!impl.stopping) {
        if (poll(&wake, 1, static_cast<int>(kSweepInterval.count())) > 0) {
            uint64_t drained = 0;
            if (read(impl.wakeFd, &drained, sizeof drained) < 0) {
                // nothing to drain; the flag decides
            }
        }
        impl.sweep();
    }
    impl.sendOwed();
    // Closes every connection at once, whatever state it is in.
    MHD_stop_daemon(impl.daemon);
    impl.daemon = nullptr;
    impl.listenFd = -1;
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
