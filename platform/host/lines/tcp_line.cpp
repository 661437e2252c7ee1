#include "platform/host/lines/tcp_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/host/lines/line_wait.h"

namespace vpc {

namespace {

// The socket is read no further while this many bytes and changes wait for
// the UART, so a peer that floods us meets TCP's flow control, not our memory.
constexpr size_t inbox_limit = 64 * 1024;
// can_transmit turns false while more than this waits to go out: a few KB
// is a fraction of a second at the fastest UART speed.
constexpr size_t backlog_limit = 4 * 1024;
// A UART that sends on regardless loses what goes beyond this.
constexpr size_t backlog_cap = 64 * 1024;
constexpr int connect_timeout_ms = 10'000;
// After connecting in dosbox framing: how long to wait for the far end's
// first line state, so that a carrier test right after open sees the truth.
constexpr int first_line_state_wait_ms = 500;
// close() gives queued bytes this long to leave.
constexpr int close_flush_ms = 1'000;

using SteadyClock = std::chrono::steady_clock;

std::string endpoint_text(const std::string& host, uint16_t port) {
    const bool bare_ipv6 = host.find(':') != std::string::npos;
    return (bare_ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int milliseconds_until(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for a non-blocking connect to finish; on failure says why.
bool finish_connect(int fd, std::string& why) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(connect_timeout_ms);
    for (;;) {
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = poll_unless_cancelled(&waiting, 1, milliseconds_until(deadline));
        if (ready == -2) {
            why = line_wait_cancelled_text;
            return false;
        }
        if (ready < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (ready == 0) {
            why = "timed out after " + std::to_string(connect_timeout_ms / 1000) + " s";
            return false;
        }
        int status = 0;
        socklen_t length = sizeof status;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) < 0) {
            status = errno;
        }
        if (status != 0) {
            why = std::strerror(status);
            return false;
        }
        return true;
    }
}

struct AddressList {
    addrinfo* first = nullptr;
    ~AddressList() {
        if (first != nullptr) {
            freeaddrinfo(first);
        }
    }
};

bool resolve(const std::string& host, uint16_t port, bool passive, AddressList& list,
             std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    const std::string service = std::to_string(port);
    const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &list.first);
    if (status != 0) {
        error = "cannot find host " + host + ": " + gai_strerror(status);
        return false;
    }
    return true;
}

}  // namespace

TcpLine::TcpLine(Role role, std::string host, uint16_t port, TcpFraming framing)
    : role_(role), host_(std::move(host)), port_(port), framing_(framing) {}

TcpLine::~TcpLine() {
    close();
}

bool TcpLine::open(std::string& error) {
    close();
    if (!(role_ == Role::connect ? connect_to_peer(error) : accept_peer(error))) {
        return false;
    }
    // The protocol's small frames must not wait for Nagle's algorithm.
    const int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    far_state_heard_ = false;
    decoder_.reset();
    backlog_.clear();
    inbox_.reset(inputs_now());
    looks_.reset();
    if (framing_ == TcpFraming::dosbox) {
        dosbox_append_state(backlog_, outputs_);
        outputs_sent_ = outputs_;
        flush_output();
        await_first_line_state();
    }
    return true;
}

bool TcpLine::connect_to_peer(std::string& error) {
    AddressList addresses;
    if (!resolve(host_, port_, false, addresses, error)) {
        return false;
    }
    std::string why = "no usable address";
    for (addrinfo* address = addresses.first; address != nullptr; address = address->ai_next) {
        const int fd =
            socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                   address->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            socket_ = fd;
            return true;
        }
        if (errno != EINPROGRESS) {
            why = std::strerror(errno);
        } else if (finish_connect(fd, why)) {
            socket_ = fd;
            return true;
        }
        ::close(fd);
    }
    error = "cannot connect to " + endpoint_text(host_, port_) + ": " + why;
    return false;
}

bool TcpLine::accept_peer(std::string& error) {
    AddressList addresses;
    if (!resolve(host_, port_, true, addresses, error)) {
        return false;
    }
    std::string why = "no usable address";
    int listener = -1;
    for (addrinfo* address = addresses.first; address != nullptr; address = address->ai_next) {
        const int fd =
            socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        // A port left in TIME_WAIT by the previous run must be usable at once.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, address->ai_addr, address->ai_addrlen) == 0 && listen(fd, 1) == 0) {
            listener = fd;
            break;
        }
        why = std::strerror(errno);
        ::close(fd);
    }
    if (listener < 0) {
        error = "cannot listen on " + endpoint_text(host_, port_) + ": " + why;
        return false;
    }
    // The user starts the other end; wait for it as long as the user lets us.
    int peer = -1;
    for (;;) {
        pollfd waiting{listener, POLLIN, 0};
        const int ready = poll_unless_cancelled(&waiting, 1, -1);
        if (ready == -2) {
            error = "no peer on " + endpoint_text(host_, port_) + ": " + line_wait_cancelled_text;
            break;
        }
        if (ready > 0) {
            peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (peer >= 0) {
                break;
            }
            if (errno == ECONNABORTED || errno == EAGAIN || errno == EINTR) {
                continue;
            }
        }
        error =
            "cannot accept a peer on " + endpoint_text(host_, port_) + ": " + std::strerror(errno);
        break;
    }
    // One peer only: nobody else may connect to this line.
    ::close(listener);
    socket_ = peer;
    return peer >= 0;
}

void TcpLine::await_first_line_state() {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(first_line_state_wait_ms);
    while (connected() && !far_state_heard_) {
        const int left = milliseconds_until(deadline);
        if (left == 0) {
            break;
        }
        pollfd waiting{socket_, POLLIN, 0};
        poll(&waiting, 1, left);
        read_socket();
    }
}

void TcpLine::close() {
    if (!connected()) {
        return;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(close_flush_ms);
    flush_output();
    while (connected() && !backlog_.empty() && milliseconds_until(deadline) > 0) {
        pollfd waiting{socket_, POLLOUT, 0};
        poll(&waiting, 1, milliseconds_until(deadline));
        flush_output();
    }
    if (connected()) {
        shutdown(socket_, SHUT_WR);
        // Closing with unread input would reset the connection, and a reset
        // can cost the peer the last bytes we sent it.
        uint8_t discard[4096];
        for (int rounds = 0; rounds < 256; ++rounds) {
            if (recv(socket_, discard, sizeof discard, MSG_DONTWAIT) <= 0) {
                break;
            }
        }
        ::close(socket_);
        socket_ = -1;
    }
    backlog_.clear();
    inbox_.reset({});
}

ModemInputs TcpLine::inputs_now() const {
    if (!connected()) {
        return {};
    }
    if (framing_ == TcpFraming::dosbox && far_state_heard_) {
        return ModemInputs{far_rts_, far_dtr_, far_dtr_, false};
    }
    return ModemInputs{true, true, true, false};
}

void TcpLine::set_outputs(ModemOutputs outputs, Nanos /*now*/) {
    outputs_ = outputs;
    if (framing_ != TcpFraming::dosbox || !connected() || outputs == outputs_sent_) {
        return;
    }
    dosbox_append_state(backlog_, outputs);
    outputs_sent_ = outputs;
    flush_output();
}

bool TcpLine::can_transmit(Nanos /*now*/) {
    if (batching_.on() ? backlog_.size() >= backlog_limit : !backlog_.empty()) {
        flush_output();
    }
    // A line that is gone swallows bytes, as an unplugged cable would.
    return !connected() || backlog_.size() < backlog_limit;
}

void TcpLine::transmit(uint8_t byte, Nanos now) {
    if (!connected() || backlog_.size() >= backlog_cap) {
        return;
    }
    if (framing_ == TcpFraming::dosbox) {
        dosbox_append_byte(backlog_, byte);
    } else {
        backlog_.push_back(byte);
    }
    if (batching_.byte_held(backlog_.size(), transmit_batch, now)) {
        flush_output();
    }
}

void TcpLine::flush(Nanos /*now*/) {
    if (!backlog_.empty()) {
        flush_output();
    }
}

void TcpLine::descriptor_ready() {
    looks_.descriptor_ready();
    if (looks_.due(inbox_)) {
        read_socket();
    }
}

bool TcpLine::receive(uint8_t& byte, Nanos /*now*/) {
    if (looks_.due(inbox_)) {
        read_socket();
    }
    return inbox_.take_byte(byte);
}

ModemInputs TcpLine::inputs(Nanos /*now*/) {
    if (looks_.due(inbox_)) {
        read_socket();
    }
    return inbox_.inputs();
}

void TcpLine::read_socket() {
    uint8_t chunk[4096];
    while (connected() && inbox_.events_waiting() < inbox_limit) {
        const ssize_t got = recv(socket_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            take_in(chunk, static_cast<size_t>(got));
            // A short read emptied the socket: another would only say
            // EAGAIN, a system call on every wake. Whatever comes next (an
            // end of stream right behind the data among it) makes the
            // socket readable again and is read at the next look.
            if (static_cast<size_t>(got) < sizeof chunk) {
                return;
            }
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // End of stream or a reset: the far end is gone.
            lose_carrier();
        }
    }
}

void TcpLine::take_in(const uint8_t* data, size_t size) {
    if (framing_ == TcpFraming::raw) {
        for (size_t i = 0; i < size; ++i) {
            inbox_.push_byte(data[i]);
        }
        return;
    }
    decoded_.clear();
    decoder_.feed(data, size, decoded_);
    for (const DosboxItem& item : decoded_) {
        if (!item.is_state) {
            inbox_.push_byte(item.value);
            continue;
        }
        // The far break has no way into the UART here and is not used.
        far_state_heard_ = true;
        far_rts_ = (item.value & dosbox_state_rts) != 0;
        far_dtr_ = (item.value & dosbox_state_dtr) != 0;
        inbox_.push_inputs(inputs_now());
    }
}

// Everything queued goes in one send call, so an FF pair queued whole leaves
// whole; only a full socket buffer can cut one, and the rest follows at the
// next flush.
void TcpLine::flush_output() {
    batching_.flushed();
    size_t sent = 0;
    while (connected() && sent < backlog_.size()) {
        const ssize_t put = send(socket_, backlog_.data() + sent, backlog_.size() - sent,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) {
            sent += static_cast<size_t>(put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // Keep what the peer sent before it went away, then drop carrier.
            read_socket();
            lose_carrier();
            return;
        }
    }
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<ptrdiff_t>(sent));
}

void TcpLine::lose_carrier() {
    if (!connected()) {
        return;
    }
    ::close(socket_);
    socket_ = -1;
    backlog_.clear();
    decoder_.reset();
    inbox_.push_inputs({});
}

}  // namespace vpc
