// vcable_probe: measures what a cable delivers. It connects to both raw ends
// of a running vcable, writes a counting pattern into one (or both, with
// --duplex) as fast as the cable takes it, and times what arrives at the
// other. The benchmark script runs it; it needs nothing but the build.
//
// The rate is taken between the first and the last arrival, counting the
// bytes after the first arrival: the cable delivers a batch when its last
// character's stop bit ends, so this measures the line, not the batching.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "vcable_probe: cannot connect to port %d: %s\n", port,
                     std::strerror(errno));
        std::exit(1);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Stream {
    int fd = -1;
    bool sending = false;
    uint8_t next_out = 0;      // the counting pattern written
    uint8_t next_in = 0;       // the pattern expected on arrival
    uint64_t written = 0;      // bytes written so far (paced writing)
    uint64_t received = 0;     // bytes counted after the first arrival
    uint64_t first_chunk = 0;  // bytes in the first arrival
    uint64_t mismatches = 0;
    double first = -1, last = -1;
};

void usage() {
    std::fputs(
        "usage: vcable_probe [--duplex] [--seconds S] [--pace CPS] [--cable-pid PID]\n"
        "                    SEND_PORT RECEIVE_PORT\n"
        "  writes to 127.0.0.1:SEND_PORT as fast as it is taken and times the arrivals\n"
        "  at RECEIVE_PORT for S seconds (default 10) after the first one; --duplex\n"
        "  also writes the other way; --pace writes one byte at a time, CPS a second,\n"
        "  as a peer pacing its own UART does. Prints one line per direction:\n"
        "  'DIR received=N seconds=T rate=R mismatches=M'. With --cable-pid it sends\n"
        "  the cable SIGUSR1 at the first arrival and at the end, so that the cable's\n"
        "  CPU time over the measured span can be read from its log.\n",
        stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    bool duplex = false;
    double seconds = 10;
    double pace = 0;
    pid_t cable = 0;
    std::vector<int> ports;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--duplex") {
            duplex = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--pace" && i + 1 < argc) {
            pace = std::atof(argv[++i]);
        } else if (arg == "--cable-pid" && i + 1 < argc) {
            cable = static_cast<pid_t>(std::atoi(argv[++i]));
        } else if (!arg.empty() && arg[0] != '-') {
            ports.push_back(std::atoi(arg.c_str()));
        } else {
            usage();
        }
    }
    if (ports.size() != 2 || seconds <= 0) {
        usage();
    }

    // streams[0] writes into the first port; what it wrote arrives at streams[1].
    Stream streams[2];
    streams[0].fd = connect_to(ports[0]);
    streams[1].fd = connect_to(ports[1]);
    streams[0].sending = true;
    streams[1].sending = duplex;
    std::vector<uint8_t> buffer(64 * 1024);
    double deadline = -1;
    const double start = now_seconds();
    for (;;) {
        double now = now_seconds();
        const Stream& watched = streams[1];
        if (watched.first >= 0 && deadline < 0) {
            deadline = watched.first + seconds;
            if (cable > 0) {
                kill(cable, SIGUSR1);
            }
        }
        if (deadline >= 0 && now >= deadline) {
            if (cable > 0) {
                kill(cable, SIGUSR1);
            }
            break;
        }
        double wait = deadline >= 0 ? deadline - now : 1.0;
        if (pace > 0) {
            for (Stream& s : streams) {
                if (!s.sending) {
                    continue;
                }
                auto due = static_cast<uint64_t>((now - start) * pace);
                while (s.written < due) {
                    // One byte a write, as a UART-paced peer sends them.
                    if (write(s.fd, &s.next_out, 1) != 1) {
                        break;
                    }
                    ++s.next_out;
                    ++s.written;
                }
                wait = std::min(wait, (static_cast<double>(s.written) + 1) / pace - (now - start));
            }
        }
        pollfd fds[2];
        for (int i = 0; i < 2; ++i) {
            bool flood = streams[i].sending && pace <= 0;
            fds[i] = {streams[i].fd, static_cast<short>(POLLIN | (flood ? POLLOUT : 0)), 0};
        }
        wait = std::max(wait, 0.0);
        timespec timeout;
        timeout.tv_sec = static_cast<time_t>(wait);
        timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
        if (ppoll(fds, 2, &timeout, nullptr) < 0) {
            continue;
        }
        now = now_seconds();
        for (int i = 0; i < 2; ++i) {
            Stream& s = streams[i];
            if (fds[i].revents & POLLOUT) {
                for (auto& byte : buffer) {
                    byte = s.next_out++;
                }
                ssize_t count = write(s.fd, buffer.data(), buffer.size());
                // What the socket did not take is written again next time.
                if (count > 0) {
                    s.next_out = static_cast<uint8_t>(s.next_out - (buffer.size() - count));
                } else {
                    s.next_out = static_cast<uint8_t>(s.next_out - buffer.size());
                }
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t count = read(s.fd, buffer.data(), buffer.size());
                if (count <= 0) {
                    std::fprintf(stderr, "vcable_probe: the cable closed port %d\n", ports[i]);
                    return 1;
                }
                for (ssize_t k = 0; k < count; ++k) {
                    s.mismatches += buffer[k] != s.next_in;
                    s.next_in = static_cast<uint8_t>(buffer[k] + 1);
                }
                if (s.first < 0) {
                    s.first = now;
                    s.first_chunk = static_cast<uint64_t>(count);
                } else {
                    s.received += static_cast<uint64_t>(count);
                    s.last = now;
                }
            }
        }
    }
    const char* names[2] = {"B2A", "A2B"};  // streams[i] receives what the other end sent
    for (int i = 1; i >= 0; --i) {
        const Stream& s = streams[i];
        if (i == 0 && !duplex) {
            continue;
        }
        double span = s.last > s.first ? s.last - s.first : 0;
        std::printf("%s received=%llu seconds=%.3f rate=%.2f mismatches=%llu\n", names[i],
                    static_cast<unsigned long long>(s.received + s.first_chunk), span,
                    span > 0 ? static_cast<double>(s.received) / span : 0.0,
                    static_cast<unsigned long long>(s.mismatches));
    }
    // The writing end first: the cable then sees it go before it could start
    // reading and throwing away what the socket still holds.
    close(streams[0].fd);
    usleep(100 * 1000);
    close(streams[1].fd);
    return 0;
}
