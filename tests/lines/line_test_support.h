// Small helpers shared by the line tests: a clock for the `now` argument,
// waiting with a deadline, and a loopback socket peer written by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/host/line.h"

namespace line_test {

inline vpc::Nanos now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls `done` until it holds or `ms` pass.
inline bool wait_until(const std::function<bool()>& done, int ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        sleep_ms(1);
    }
    return true;
}

// Takes `count` bytes from the line, sleeping on its descriptor in between.
inline std::vector<uint8_t> receive_bytes(vpc::Line& line, size_t count, int ms = 3000) {
    std::vector<uint8_t> got;
    wait_until(
        [&] {
            uint8_t byte = 0;
            while (got.size() < count && line.receive(byte, now())) {
                got.push_back(byte);
            }
            if (got.size() < count && line.wait_fd() >= 0) {
                pollfd waiting{line.wait_fd(), POLLIN, 0};
                poll(&waiting, 1, 5);
            }
            return got.size() >= count;
        },
        ms);
    return got;
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on a free loopback port.
inline int listen_socket(uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A loopback port with nobody on it (free a moment ago).
inline uint16_t closed_port() {
    uint16_t port = 0;
    ::close(listen_socket(port));
    return port;
}

// Connects to a loopback port, retrying while nobody listens yet.
inline int connect_socket(uint16_t port, int ms = 3000) {
    int fd = -1;
    wait_until(
        [&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopback(port);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                return true;
            }
            ::close(fd);
            fd = -1;
            return false;
        },
        ms);
    return fd;
}

inline void send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t put = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) {
            return;
        }
        sent += static_cast<size_t>(put);
    }
}

// Reads exactly `count` bytes from a socket, or what came before `ms` passed.
inline std::vector<uint8_t> read_socket(int fd, size_t count, int ms = 3000) {
    std::vector<uint8_t> got;
    wait_until(
        [&] {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, 5) > 0) {
                uint8_t chunk[4096];
                const size_t want = std::min(sizeof chunk, count - got.size());
                const ssize_t n = recv(fd, chunk, want, MSG_DONTWAIT);
                if (n > 0) {
                    got.insert(got.end(), chunk, chunk + n);
                }
            }
            return got.size() >= count;
        },
        ms);
    return got;
}

}  // namespace line_test
