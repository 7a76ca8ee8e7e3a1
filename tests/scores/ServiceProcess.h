// Helpers of the tests that start the service as a program: a free
// loopback port, the folder the test programs were built into, and raw
// exchanges with the service from a loopback address of the test's choosing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// A loopback port free at the moment of asking.
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// The folder of the running test program, where the service was built too.
inline std::string programDir() {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return ".";
    std::string path = self;
    return path.substr(0, path.rfind('/'));
}

// A connection from a loopback address of the test's choosing (all of
// 127.0.0.0/8 is this machine's), or -1. Reads give up after a guard.
inline int connectFrom(const std::string& source, int port, int guardMillis = 10000) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    timeval guard{guardMillis / 1000, (guardMillis % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return fd;
}

inline void sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t wrote = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return;  // the service may close early on what it refuses
        sent += static_cast<size_t>(wrote);
    }
}

// Everything that comes back until the service closes the connection.
inline std::string readAll(int fd) {
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    return answer;
}

// Sends bytes on a connection of their own and returns the raw answer.
inline std::string exchangeFrom(const std::string& source, int port, const std::string& bytes,
                                int guardMillis = 10000) {
    int fd = connectFrom(source, port, guardMillis);
    if (fd < 0)
        return "<no connection>";
    sendAll(fd, bytes);
    std::string answer = readAll(fd);
    close(fd);
    return answer;
}
