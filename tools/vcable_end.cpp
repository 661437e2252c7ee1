#include "tools/vcable_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vcable {

namespace {

const char* framing_name(Framing framing) {
    return framing == Framing::raw ? "raw" : "dosbox";
}

}  // namespace

bool End::set_up(std::string& error) {
    return pty() ? set_up_pty(error) : set_up_listen(error);
}

std::string End::ready_text() const {
    if (pty()) {
        return "pty " + spec.link + " -> " + slave_path;
    }
    return spec.host + ":" + std::to_string(spec.port) + " (" + framing_name(spec.framing) + ")";
}

bool End::set_up_listen(std::string& error) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string port = std::to_string(spec.port);
    int status = getaddrinfo(spec.host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) {
        error = std::string("end ") + name() + ": cannot resolve '" + spec.host +
                "': " + gai_strerror(status);
        return false;
    }
    int listener = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int yes = 1;
    bool ok = listener >= 0 &&
              setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
              bind(listener, found->ai_addr, found->ai_addrlen) == 0 && listen(listener, 1) == 0;
    freeaddrinfo(found);
    if (!ok) {
        error = std::string("end ") + name() + ": cannot listen on " + spec.host + ":" + port +
                ": " + std::strerror(errno);
        if (listener >= 0) {
            close(listener);
        }
        return false;
    }
    listen_fd = listener;
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    spec.port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
}

bool End::set_up_pty(std::string& error) {
    auto failed = [&](const std::string& what) {
        error = std::string("end ") + name() + ": " + what + ": " + std::strerror(errno);
        return false;
    };
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) {
        return failed("cannot open a pseudo-terminal");
    }
    fd = master;
    char slave[256];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave, sizeof slave) != 0) {
        return failed("cannot set up the pseudo-terminal");
    }
    slave_path = slave;
    // Raw mode, set through the master, so that the slave is 8-bit clean
    // without the program on it having to set anything.
    termios modes;
    if (tcgetattr(master, &modes) == 0) {
        cfmakeraw(&modes);
        tcsetattr(master, TCSANOW, &modes);
    }
    // A master whose slave has never been opened does not report POLLHUP;
    // one whose slave was opened and closed does, until it is opened
    // again. Opening and closing it once here makes "connected" visible.
    int probe = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
    }
    struct stat existing;
    if (lstat(spec.link.c_str(), &existing) == 0) {
        // A symlink left by an earlier run is replaced; anything else is not ours.
        if (!S_ISLNK(existing.st_mode)) {
            errno = EEXIST;
            return failed("'" + spec.link + "' exists and is not a symlink");
        }
        unlink(spec.link.c_str());
    }
    if (symlink(slave, spec.link.c_str()) != 0) {
        return failed("cannot make the link '" + spec.link + "'");
    }
    link_made = true;
    return true;
}

void End::remove_link() {
    if (!link_made) {
        return;
    }
    link_made = false;
    // Only our own link: another run may have taken the name since.
    char target[256];
    ssize_t length = readlink(spec.link.c_str(), target, sizeof target - 1);
    if (length >= 0) {
        target[length] = '\0';
        if (slave_path == target) {
            unlink(spec.link.c_str());
        }
    }
}

void End::release() {
    if (listen_fd >= 0) {
        close(listen_fd);
        listen_fd = -1;
    }
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    remove_link();
    out.clear();
}

bool End::accept(std::string& peer) {
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    int accepted = accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
        return false;  // the peer gave up already; keep listening
    }
    int yes = 1;
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // One peer per end: the port is not held any longer than needed.
    close(listen_fd);
    listen_fd = -1;
    fd = accepted;
    char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
    getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    peer = std::string(host) + ":" + service;
    return true;
}

size_t End::read(uint8_t* buffer, size_t want, Nanos now, std::string& gone_reason) {
    ssize_t count = ::read(fd, buffer, want);
    if (count == 0) {
        gone_reason = "closed by peer";
        return 0;
    }
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return 0;
        }
        if (pty() && errno == EIO) {
            // No program holds the slave open; the cable decides when that means gone.
            hang_up(now);
            return 0;
        }
        gone_reason = std::strerror(errno);
        return 0;
    }
    return static_cast<size_t>(count);
}

void End::flush(Nanos now, std::string& gone_reason) {
    if (!connected() || hung_up || out.empty()) {
        return;
    }
    // Everything queued goes in one write, so a framed FF pair is never
    // split by us; only a full socket buffer can split one.
    ssize_t count = write(fd, out.data(), out.size());
    if (count >= 0) {
        out.consume(static_cast<size_t>(count));
    } else if (errno == EIO && pty()) {
        hang_up(now);
    } else if (errno != EAGAIN && errno != EINTR) {
        gone_reason = std::strerror(errno);
    }
}

void End::hang_up(Nanos now) {
    if (!hung_up) {
        hung_up = true;
        hung_up_since = now;
    }
}

bool End::slave_closed() const {
    pollfd look = {fd, 0, 0};
    poll(&look, 1, 0);
    return (look.revents & POLLHUP) != 0;
}

}  // namespace vcable
