// The cable's event loop.
//
// Each direction holds a small fifo of bytes read from its sending end. The
// pacer releases them at the line speed into the receiving end's output
// queue, through the byte faults, and the queue is written out at once. The
// loop sleeps in ppoll until the next batch of characters is due, an end
// has something to say, or a scheduled fault starts or ends; it reads an end
// only while that direction's fifo has room, which is what slows a fast
// writer to the line speed.
#include "tools/vcable_cable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "tools/vcable_faults.h"
#include "tools/vcable_framing.h"
#include "tools/vcable_pacer.h"

namespace vcable {

namespace {

constexpr Nanos never = std::numeric_limits<Nanos>::max();
// How often a pty is looked at while nobody holds its slave open: a master
// reports POLLHUP for as long as that lasts, so it cannot be waited on.
constexpr Nanos pty_recheck = 20 * one_ms;
// A program that closes and reopens the slave (to set it up, say) within
// this time has not gone.
constexpr Nanos pty_grace = 200 * one_ms;
// With --exit-when-one-closes, how long delivery toward the other end may take.
constexpr Nanos exit_drain_limit = 2 * one_second;
// A longer gap before an answer is a wait, not a turnaround.
constexpr Nanos turnaround_limit = 100 * one_ms;
// After reading an end, the loop leaves it this long before reading it
// again. A peer that paces its own output (a virtual PC's UART) writes one
// byte a character time; reading each one alone would cost a wake-up per
// byte. The first byte after a quiet spell is still read at once, and the
// gap this adds inside a message is far below any character timeout.
constexpr Nanos input_coalescing = 5 * one_ms;
constexpr uint64_t byte_fault_log_limit = 1000;
constexpr size_t read_chunk = 64 * 1024;

Nanos monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * one_second + ts.tv_nsec;
}

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // One write per line so that lines from the cable never interleave.
    std::fprintf(stderr, "vcable: %s\n", line);
}

// A fixed-size ring of bytes waiting for their time on the line.
class Fifo {
public:
    explicit Fifo(size_t capacity) : bytes_(capacity) {}
    size_t size() const { return count_; }
    size_t room() const { return bytes_.size() - count_; }
    bool empty() const { return count_ == 0; }
    void push(uint8_t byte) {
        bytes_[(head_ + count_) % bytes_.size()] = byte;
        ++count_;
    }
    uint8_t pop() {
        uint8_t byte = bytes_[head_];
        head_ = (head_ + 1) % bytes_.size();
        --count_;
        return byte;
    }
    void clear() { head_ = count_ = 0; }

private:
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
    size_t count_ = 0;
};

// Bytes (already framed) waiting to be written to an end.
class OutQueue {
public:
    bool empty() const { return head_ == bytes_.size(); }
    const uint8_t* data() const { return bytes_.data() + head_; }
    size_t size() const { return bytes_.size() - head_; }
    std::vector<uint8_t>& tail() { return bytes_; }
    void consume(size_t count) {
        head_ += count;
        if (empty()) {
            clear();
        }
    }
    void clear() {
        bytes_.clear();
        head_ = 0;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
};

std::string describe_lines(uint8_t state) {
    return std::string("CTS=") + ((state & line_rts) ? "1" : "0") +
           " DSR/DCD=" + ((state & line_dtr) ? "1" : "0") +
           " break=" + ((state & line_break) ? "1" : "0");
}

const char* framing_name(Framing framing) {
    return framing == Framing::raw ? "raw" : "dosbox";
}

}  // namespace

struct Cable::State {
    struct End {
        int index = 0;
        EndSpec spec;
        enum class Phase { waiting, connected, gone } phase = Phase::waiting;
        int listen_fd = -1;
        int fd = -1;  // the accepted socket or the pty master
        std::string slave_path;
        bool link_made = false;
        bool hung_up = false;  // pty: no program holds the slave open just now
        Nanos hung_up_since = 0;
        DosboxDecoder decoder;
        OutQueue out;
        // The end's own RTS, DTR and break. A raw or pty end cannot say, and a
        // dosbox peer has not said yet: a connected end counts as up.
        uint8_t own_lines = line_rts | line_dtr;
        int sent_state = -1;   // the last line state sent to a dosbox end
        int carrier_down = 0;  // carrier-drop faults in force toward this end
        int cts_held = 0;      // hold-CTS faults in force toward this end
        bool break_logged = false;
        Nanos gone_at = never;
        Nanos read_after = 0;  // see input_coalescing

        char name() const { return end_name(index); }
        bool dosbox() const {
            return spec.kind == EndSpec::Kind::listen && spec.framing == Framing::dosbox;
        }
        bool pty() const { return spec.kind == EndSpec::Kind::pty; }
        bool connected() const { return phase == Phase::connected; }
        bool gone() const { return phase == Phase::gone; }
    };

    struct Direction {
        int index = 0;
        Fifo fifo;
        Pacer pacer;
        ByteFaults faults;
        uint64_t offset = 0;                // bytes taken off the line so far
        bool line_blocked = false;          // the far end could not take bytes
        int stalled = 0;                    // stall faults in force
        std::vector<size_t> byte_triggers;  // line faults by ascending bytes=
        size_t next_trigger = 0;
        FrameTriggers frame_triggers;  // line faults at frame places
        uint64_t flipped = 0, dropped = 0, inserted = 0, discarded = 0;
        uint64_t carrier_drops = 0, stalls = 0, cts_holds = 0;
        uint64_t faults_logged = 0;
        Nanos line_started = -1;  // when the first byte was ready
        Nanos last_delivery = -1;
        // Turnarounds: from the last delivery in the other direction to the
        // first byte of the answer, when this direction starts a burst with
        // both directions quiet (stop-and-wait pays one at every block).
        Nanos burst_started = -1;
        std::vector<Nanos> turnarounds;

        Direction(int d, const CableConfig& config)
            : index(d), fifo(config.fifo), pacer(config.baud), faults(config.seed, d) {}
        const char* name() const { return direction_name(index); }
    };

    struct Timer {
        Nanos at;
        std::function<void(Nanos)> action;
    };

    CableConfig config;
    End ends[2];
    Direction directions[2];
    std::vector<Timer> timers;
    bool carrying = false;
    Nanos started = 0;  // program start; becomes the carrying start
    std::vector<uint8_t> scratch, decoded, states;
    std::vector<size_t> due_faults;

    explicit State(const CableConfig& c)
        : config(c), directions{Direction(a_to_b, c), Direction(b_to_a, c)} {
        for (int e = 0; e < 2; ++e) {
            ends[e].index = e;
            ends[e].spec = c.ends[e];
        }
        for (const ByteFaultSpec& spec : c.byte_faults) {
            directions[spec.direction].faults.add(spec);
        }
        for (size_t i = 0; i < c.line_faults.size(); ++i) {
            if (c.line_faults[i].trigger.kind == Trigger::Kind::bytes) {
                directions[c.line_faults[i].direction].byte_triggers.push_back(i);
            } else if (c.line_faults[i].trigger.kind == Trigger::Kind::frame) {
                directions[c.line_faults[i].direction].frame_triggers.add(
                    i, c.line_faults[i].trigger.place);
            }
        }
        for (Direction& dir : directions) {
            std::stable_sort(
                dir.byte_triggers.begin(), dir.byte_triggers.end(), [&](size_t x, size_t y) {
                    return c.line_faults[x].trigger.value < c.line_faults[y].trigger.value;
                });
        }
        scratch.resize(read_chunk);
        started = monotonic_now();
    }

    ~State() {
        for (End& end : ends) {
            release(end);
        }
    }

    End& far_of(const End& end) { return ends[1 - end.index]; }
    // The direction an end sends in, and the one that brings bytes to it.
    Direction& from(const End& end) { return directions[end.index]; }
    Direction& toward(const End& end) { return directions[1 - end.index]; }
    double seconds(Nanos now) const { return static_cast<double>(now - started) / one_second; }

    // ---- setting up and closing ends ----

    bool set_up_listen(End& end, std::string& error) {
        addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* found = nullptr;
        std::string port = std::to_string(end.spec.port);
        int status = getaddrinfo(end.spec.host.c_str(), port.c_str(), &hints, &found);
        if (status != 0) {
            error = std::string("end ") + end.name() + ": cannot resolve '" + end.spec.host +
                    "': " + gai_strerror(status);
            return false;
        }
        int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int yes = 1;
        bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                  bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, 1) == 0;
        freeaddrinfo(found);
        if (!ok) {
            error = std::string("end ") + end.name() + ": cannot listen on " + end.spec.host + ":" +
                    port + ": " + std::strerror(errno);
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
        end.listen_fd = fd;
        sockaddr_storage bound = {};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        end.spec.port =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        return true;
    }

    bool set_up_pty(End& end, std::string& error) {
        auto failed = [&](const std::string& what) {
            error = std::string("end ") + end.name() + ": " + what + ": " + std::strerror(errno);
            return false;
        };
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master < 0) {
            return failed("cannot open a pseudo-terminal");
        }
        end.fd = master;
        char slave[256];
        if (grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, slave, sizeof slave) != 0) {
            return failed("cannot set up the pseudo-terminal");
        }
        end.slave_path = slave;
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
        if (lstat(end.spec.link.c_str(), &existing) == 0) {
            // A symlink left by an earlier run is replaced; anything else is not ours.
            if (!S_ISLNK(existing.st_mode)) {
                errno = EEXIST;
                return failed("'" + end.spec.link + "' exists and is not a symlink");
            }
            unlink(end.spec.link.c_str());
        }
        if (symlink(slave, end.spec.link.c_str()) != 0) {
            return failed("cannot make the link '" + end.spec.link + "'");
        }
        end.link_made = true;
        return true;
    }

    void remove_link(End& end) {
        if (!end.link_made) {
            return;
        }
        end.link_made = false;
        // Only our own link: another run may have taken the name since.
        char target[256];
        ssize_t length = readlink(end.spec.link.c_str(), target, sizeof target - 1);
        if (length >= 0) {
            target[length] = '\0';
            if (end.slave_path == target) {
                unlink(end.spec.link.c_str());
            }
        }
    }

    void release(End& end) {
        if (end.listen_fd >= 0) {
            close(end.listen_fd);
            end.listen_fd = -1;
        }
        if (end.fd >= 0) {
            close(end.fd);
            end.fd = -1;
        }
        remove_link(end);
        end.out.clear();
    }

    void connected(End& end, Nanos now, const std::string& peer) {
        end.phase = End::Phase::connected;
        log_line("%c connected%s%s", end.name(), peer.empty() ? "" : " from ", peer.c_str());
        if (ends[0].connected() && ends[1].connected() && !carrying) {
            start_carrying(now);
        }
    }

    void end_gone(End& end, Nanos now, const std::string& reason) {
        if (end.gone()) {
            return;
        }
        log_line("%c gone (%s) t=%.3fs", end.name(), reason.c_str(), seconds(now));
        release(end);
        end.phase = End::Phase::gone;
        end.gone_at = now;
        Direction& in = toward(end);
        in.discarded += in.fifo.size();
        in.fifo.clear();
    }

    void accept_peer(End& end, Nanos now) {
        sockaddr_storage peer = {};
        socklen_t length = sizeof peer;
        int fd = accept4(end.listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // the peer gave up already; keep listening
        }
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // One peer per end: the port is not held any longer than needed.
        close(end.listen_fd);
        end.listen_fd = -1;
        end.fd = fd;
        char host[NI_MAXHOST] = "", service[NI_MAXSERV] = "";
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
        connected(end, now, std::string(host) + ":" + service);
    }

    // A pty master cannot be waited on while its slave is closed: look at it.
    void check_pty(End& end, Nanos now) {
        pollfd look = {end.fd, 0, 0};
        poll(&look, 1, 0);
        bool hangup = (look.revents & POLLHUP) != 0;
        if (end.phase == End::Phase::waiting) {
            if (!hangup) {
                connected(end, now, "");
            }
            return;
        }
        if (!end.connected()) {
            return;
        }
        if (!hangup) {
            if (end.hung_up) {
                end.hung_up = false;
                log_line("%c reopened t=%.3fs", end.name(), seconds(now));
            }
            return;
        }
        if (!end.hung_up) {
            end.hung_up = true;
            end.hung_up_since = now;
        }
        // What the program wrote before it closed the slave is still there.
        bool drained = read_end(end, now);
        if (drained && now - end.hung_up_since >= pty_grace) {
            end_gone(end, now, "slave closed");
        }
    }

    // ---- carrying ----

    void start_carrying(Nanos now) {
        carrying = true;
        started = now;
        log_line("both ends connected; carrying %s",
                 config.baud == 0 ? "unpaced" : (std::to_string(config.baud) + " baud").c_str());
        for (size_t i = 0; i < config.line_faults.size(); ++i) {
            const LineFaultSpec& fault = config.line_faults[i];
            if (fault.trigger.kind == Trigger::Kind::time) {
                timers.push_back({now + static_cast<Nanos>(fault.trigger.value),
                                  [this, i](Nanos at) { start_line_fault(i, at); }});
            }
        }
        // A dosbox peer announced its lines on connecting: take that in
        // before telling the other end about them.
        for (End& end : ends) {
            if (end.dosbox()) {
                read_end(end, now);
            }
        }
    }

    // Reads what an end has sent, as far as its direction's fifo has room.
    // Returns true when nothing more is waiting to be read.
    bool read_end(End& end, Nanos now) {
        if (!end.connected()) {
            return true;
        }
        Direction& dir = from(end);
        bool discard = far_of(end).gone();
        size_t want = discard ? scratch.size() : std::min(dir.fifo.room(), scratch.size());
        if (want == 0) {
            return false;
        }
        ssize_t count = read(end.fd, scratch.data(), want);
        if (count == 0) {
            end_gone(end, now, "closed by peer");
            return true;
        }
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return true;
            }
            if (end.pty() && errno == EIO) {
                // No program holds the slave open; check_pty decides when that means gone.
                if (!end.hung_up) {
                    end.hung_up = true;
                    end.hung_up_since = now;
                }
                return true;
            }
            end_gone(end, now, std::strerror(errno));
            return true;
        }
        end.read_after = now + input_coalescing;
        decoded.clear();
        states.clear();
        if (end.dosbox()) {
            end.decoder.feed(scratch.data(), static_cast<size_t>(count), decoded, states);
        } else {
            decoded.assign(scratch.begin(), scratch.begin() + count);
        }
        for (uint8_t reported : states) {
            if (reported != end.own_lines) {
                log_line("%c reports RTS=%d DTR=%d break=%d t=%.3fs", end.name(),
                         (reported & line_rts) ? 1 : 0, (reported & line_dtr) ? 1 : 0,
                         (reported & line_break) ? 1 : 0, seconds(now));
            }
            end.own_lines = reported;
        }
        if (discard) {
            dir.discarded += decoded.size();
            return static_cast<size_t>(count) < want;
        }
        if (!decoded.empty() && dir.fifo.empty()) {
            dir.pacer.ready(now);
            if (dir.line_started < 0) {
                dir.line_started = now;
            }
            const Direction& other = directions[1 - dir.index];
            if (other.fifo.empty() && other.last_delivery > dir.burst_started &&
                now - other.last_delivery < turnaround_limit) {
                dir.turnarounds.push_back(now - other.last_delivery);
            }
            dir.burst_started = now;
        }
        for (uint8_t byte : decoded) {
            dir.fifo.push(byte);
        }
        return static_cast<size_t>(count) < want;
    }

    // Writes what is queued for an end, as far as it will take it.
    void flush(End& end, Nanos now) {
        if (!end.connected() || end.hung_up || end.out.empty()) {
            return;
        }
        // Everything queued goes in one write, so a framed FF pair is never
        // split by us; only a full socket buffer can split one.
        ssize_t count = write(end.fd, end.out.data(), end.out.size());
        if (count >= 0) {
            end.out.consume(static_cast<size_t>(count));
        } else if (errno == EIO && end.pty()) {
            if (!end.hung_up) {
                end.hung_up = true;
                end.hung_up_since = now;
            }
        } else if (errno != EAGAIN && errno != EINTR) {
            end_gone(end, now, std::strerror(errno));
        }
    }

    void log_byte_fault(Direction& dir, Nanos now, const char* what) {
        if (dir.faults_logged < byte_fault_log_limit) {
            log_line("fault %s t=%.3fs offset=%llu: %s", dir.name(), seconds(now),
                     static_cast<unsigned long long>(dir.offset), what);
        } else if (dir.faults_logged == byte_fault_log_limit) {
            log_line("fault %s: further byte faults are counted but not logged", dir.name());
        }
        ++dir.faults_logged;
    }

    // Takes up to `count` characters off the line and queues them for the
    // far end; stops early after a byte that starts a frame-placed line
    // fault. Returns how many it took.
    uint64_t deliver(Direction& dir, uint64_t count, Nanos now) {
        End& to = ends[1 - dir.index];
        decoded.clear();
        due_faults.clear();
        char note[64];
        uint64_t taken = 0;
        while (taken < count && due_faults.empty()) {
            ++taken;
            uint8_t byte = dir.fifo.pop();
            if (dir.frame_triggers.any()) {
                dir.frame_triggers.carried(dir.offset, byte, due_faults);
            }
            ByteFate fate = dir.faults.decide(dir.offset, byte);
            if (fate.inserted) {
                ++dir.inserted;
                std::snprintf(note, sizeof note, "inserted %02Xh before %02Xh", fate.inserted_value,
                              byte);
                log_byte_fault(dir, now, note);
                decoded.push_back(fate.inserted_value);
            }
            if (fate.dropped) {
                ++dir.dropped;
                std::snprintf(note, sizeof note, "dropped %02Xh", byte);
                log_byte_fault(dir, now, note);
            } else {
                if (fate.flipped) {
                    ++dir.flipped;
                    std::snprintf(note, sizeof note, "flipped %02Xh to %02Xh", byte, fate.value);
                    log_byte_fault(dir, now, note);
                }
                decoded.push_back(fate.value);
            }
            ++dir.offset;
        }
        dir.pacer.take(taken);
        dir.last_delivery = now;
        if (to.dosbox()) {
            dosbox_encode_data(decoded.data(), decoded.size(), to.out.tail());
        } else {
            to.out.tail().insert(to.out.tail().end(), decoded.begin(), decoded.end());
        }
        // The faults take hold between the byte that set them off and the next.
        std::vector<size_t> starting;
        starting.swap(due_faults);
        for (size_t fault : starting) {
            start_line_fault(fault, now);
        }
        return taken;
    }

    void fire_byte_triggers(Direction& dir, Nanos now) {
        while (dir.next_trigger < dir.byte_triggers.size()) {
            size_t fault = dir.byte_triggers[dir.next_trigger];
            if (config.line_faults[fault].trigger.value > dir.offset) {
                return;
            }
            ++dir.next_trigger;
            start_line_fault(fault, now);
        }
    }

    uint64_t bytes_to_next_trigger(const Direction& dir) const {
        if (dir.next_trigger >= dir.byte_triggers.size()) {
            return std::numeric_limits<uint64_t>::max();
        }
        return config.line_faults[dir.byte_triggers[dir.next_trigger]].trigger.value - dir.offset;
    }

    // Delivers whatever the line has finished clocking by `now`.
    void pump(Direction& dir, Nanos now) {
        if (!carrying) {
            return;
        }
        End& to = ends[1 - dir.index];
        fire_byte_triggers(dir, now);
        if (dir.fifo.empty()) {
            return;
        }
        if (to.connected() && (to.hung_up || !to.out.empty())) {
            // The far end has not taken the last delivery: the line waits
            // for it and starts clocking afresh when it has.
            dir.line_blocked = true;
            return;
        }
        if (dir.line_blocked) {
            dir.line_blocked = false;
            dir.pacer.restart(now);
        }
        while (!dir.fifo.empty()) {
            if (to.gone()) {
                dir.discarded += dir.fifo.size();
                dir.fifo.clear();
                return;
            }
            if (dir.stalled > 0) {
                return;
            }
            uint64_t count = std::min<uint64_t>(dir.fifo.size(), dir.pacer.due(now));
            count = std::min(count, bytes_to_next_trigger(dir));
            if (count == 0) {
                return;
            }
            deliver(dir, count, now);
            fire_byte_triggers(dir, now);
        }
    }

    // Whether to read the sending end. A busy direction is refilled only once
    // half its fifo has gone out, so a fast writer costs one read every few
    // deliveries rather than one each; the line never runs dry while the
    // fifo holds at least two batches.
    bool wants_input(const Direction& dir) const {
        return dir.fifo.room() > 0 &&
               (dir.fifo.size() <= config.batch || dir.fifo.room() >= dir.fifo.size());
    }

    // When the loop must next look at a direction's line.
    Nanos next_delivery(const Direction& dir) const {
        const End& to = ends[1 - dir.index];
        if (!carrying || dir.fifo.empty() || dir.stalled > 0 || to.gone() || to.hung_up ||
            !to.out.empty()) {
            return never;  // a fault timer, POLLOUT or a recheck wakes it
        }
        // Characters go in batches while the line is busy; the last one
        // queued always goes at its own time.
        uint64_t batch = std::min<uint64_t>(dir.fifo.size(), config.batch);
        batch = std::max<uint64_t>(1, std::min(batch, bytes_to_next_trigger(dir)));
        return dir.pacer.paced() ? dir.pacer.completion_of(batch) : 0;
    }

    // The null-modem wiring: what one end's CTS, DSR/DCD and break inputs
    // show, from the far end's own lines and the faults in force.
    uint8_t seen_lines(End& end) {
        End& far = far_of(end);
        // The far end is there while it is connected and until what it sent
        // has been delivered.
        bool far_present = carrying && (far.connected() || !from(far).fifo.empty());
        if (!far_present) {
            return 0;
        }
        uint8_t state = far.own_lines;
        if (end.cts_held > 0) {
            state &= static_cast<uint8_t>(~line_rts);
        }
        if (end.carrier_down > 0) {
            state &= static_cast<uint8_t>(~line_dtr);
        }
        return state;
    }

    void update_line_states(Nanos now) {
        for (End& end : ends) {
            if (!end.connected()) {
                continue;
            }
            // A dosbox end alone on the cable hears nothing yet: its peer
            // then takes the lines as up, as over a cable whose far PC is
            // still starting, and learns the real state once the far end is in.
            if (far_of(end).phase == End::Phase::waiting) {
                continue;
            }
            uint8_t state = seen_lines(end);
            if (end.dosbox()) {
                if (state != end.sent_state) {
                    end.sent_state = state;
                    dosbox_encode_state(state, end.out.tail());
                    log_line("%c sees %s t=%.3fs", end.name(), describe_lines(state).c_str(),
                             seconds(now));
                }
            } else if ((state & line_break) && !end.break_logged) {
                log_line("%c: break from %c is not representable toward a %s end t=%.3fs",
                         end.name(), far_of(end).name(), end.pty() ? "pty" : "raw", seconds(now));
                end.break_logged = true;
            } else if (!(state & line_break)) {
                end.break_logged = false;
            }
        }
    }

    // ---- line faults ----

    // Starts a line fault. A line state it changes goes into the out queue
    // at once, so a dosbox end sees it exactly between the bytes it fell on.
    void start_line_fault(size_t index, Nanos now) {
        begin_line_fault(index, now);
        update_line_states(now);
    }

    void begin_line_fault(size_t index, Nanos now) {
        const LineFaultSpec& fault = config.line_faults[index];
        Direction& dir = directions[fault.direction];
        End& target = ends[fault.target_end];
        std::string span =
            fault.span ? " for " + std::to_string(*fault.span / one_ms) + "ms" : " until exit";
        auto log_fault = [&](const std::string& what) {
            log_line("fault %s t=%.3fs offset=%llu: %s", dir.name(), seconds(now),
                     static_cast<unsigned long long>(dir.offset), what.c_str());
        };
        auto later = [&](std::function<void(Nanos)> action) {
            if (fault.span) {
                timers.push_back({now + *fault.span, std::move(action)});
            }
        };
        switch (fault.kind) {
            case LineFaultKind::stall:
                ++dir.stalls;
                ++dir.stalled;
                log_fault("stall" + span);
                later([this, &dir](Nanos at) {
                    if (--dir.stalled == 0) {
                        dir.pacer.restart(at);
                        log_line("fault %s t=%.3fs offset=%llu: stall ends", dir.name(),
                                 seconds(at), static_cast<unsigned long long>(dir.offset));
                    }
                });
                break;
            case LineFaultKind::drop_carrier:
                if (!target.connected()) {
                    log_fault(std::string("carrier drop toward ") + target.name() +
                              " skipped: the end has gone");
                    break;
                }
                ++dir.carrier_drops;
                if (!target.dosbox()) {
                    log_fault(std::string("carrier drop toward ") + target.name() +
                              ": closing the " + (target.pty() ? "pty" : "raw") +
                              " end (it cannot be raised again)");
                    flush(target, now);  // what went before the drop was on the wire
                    end_gone(target, now, "carrier dropped");
                    break;
                }
                ++target.carrier_down;
                log_fault(std::string("carrier drop toward ") + target.name() + span);
                later([this, &dir, &target](Nanos at) {
                    --target.carrier_down;
                    log_line("fault %s t=%.3fs offset=%llu: carrier back toward %c", dir.name(),
                             seconds(at), static_cast<unsigned long long>(dir.offset),
                             target.name());
                });
                break;
            case LineFaultKind::hold_cts:
                if (!target.dosbox()) {
                    log_fault(std::string("hold CTS toward ") + target.name() +
                              " is not representable toward a " + (target.pty() ? "pty" : "raw") +
                              " end; ignored");
                    break;
                }
                ++dir.cts_holds;
                ++target.cts_held;
                log_fault(std::string("hold CTS low toward ") + target.name() + span);
                later([this, &dir, &target](Nanos at) {
                    --target.cts_held;
                    log_line("fault %s t=%.3fs offset=%llu: CTS released toward %c", dir.name(),
                             seconds(at), static_cast<unsigned long long>(dir.offset),
                             target.name());
                });
                break;
        }
    }

    void run_timers(Nanos now) {
        // Actions may add timers, so take the due ones out first.
        std::vector<Timer> due;
        for (size_t i = 0; i < timers.size();) {
            if (timers[i].at <= now) {
                due.push_back(std::move(timers[i]));
                timers.erase(timers.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        std::stable_sort(due.begin(), due.end(),
                         [](const Timer& x, const Timer& y) { return x.at < y.at; });
        for (Timer& timer : due) {
            timer.action(timer.at);
        }
    }

    // ---- the loop ----

    bool finished(Nanos now) const {
        if (ends[0].gone() && ends[1].gone()) {
            return true;
        }
        if (!config.exit_when_one_closes) {
            return false;
        }
        for (const End& end : ends) {
            if (!end.gone()) {
                continue;
            }
            const End& other = ends[1 - end.index];
            const Direction& in_flight = directions[end.index];
            bool delivered = in_flight.fifo.empty() && other.out.empty();
            return delivered || now - end.gone_at >= exit_drain_limit;
        }
        return false;
    }

    // The p-th percentile of `samples` in milliseconds; 0 for none.
    static double percentile_ms(std::vector<Nanos> samples, int p) {
        if (samples.empty()) {
            return 0;
        }
        std::sort(samples.begin(), samples.end());
        const size_t at = (samples.size() - 1) * static_cast<size_t>(p) / 100;
        return static_cast<double>(samples[at]) / one_ms;
    }

    void print_summary(Nanos now) {
        double elapsed = carrying ? seconds(now) : 0;
        for (const Direction& dir : directions) {
            double active =
                dir.line_started >= 0 && dir.last_delivery > dir.line_started
                    ? static_cast<double>(dir.last_delivery - dir.line_started) / one_second
                    : 0;
            double rate = active > 0 ? static_cast<double>(dir.offset) / active : 0;
            log_line(
                "%s carried=%llu flipped=%llu dropped=%llu inserted=%llu discarded=%llu "
                "carrier_drops=%llu stalls=%llu cts_holds=%llu queued=%zu elapsed=%.3fs "
                "rate=%.1f chars/s first=%.6fs last=%.6fs turnarounds=%zu "
                "turnaround_ms=%.3f/%.3f/%.3f",
                dir.name(), static_cast<unsigned long long>(dir.offset),
                static_cast<unsigned long long>(dir.flipped),
                static_cast<unsigned long long>(dir.dropped),
                static_cast<unsigned long long>(dir.inserted),
                static_cast<unsigned long long>(dir.discarded),
                static_cast<unsigned long long>(dir.carrier_drops),
                static_cast<unsigned long long>(dir.stalls),
                static_cast<unsigned long long>(dir.cts_holds),
                dir.fifo.size() + ends[1 - dir.index].out.size(), elapsed, rate,
                dir.line_started >= 0 ? seconds(dir.line_started) : 0.0,
                dir.last_delivery >= 0 ? seconds(dir.last_delivery) : 0.0, dir.turnarounds.size(),
                percentile_ms(dir.turnarounds, 50), percentile_ms(dir.turnarounds, 90),
                percentile_ms(dir.turnarounds, 100));
        }
        rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        log_line("cpu=%.6fs", cpu);
    }

    void run(SignalFlags& flags, const sigset_t& wait_mask) {
        std::vector<pollfd> fds;
        std::vector<End*> owners;
        for (;;) {
            Nanos now = monotonic_now();
            run_timers(now);
            for (Direction& dir : directions) {
                pump(dir, now);
            }
            update_line_states(now);
            for (End& end : ends) {
                flush(end, now);
            }
            if (flags.report) {
                flags.report = 0;
                print_summary(now);
            }
            if (flags.stop) {
                log_line("stopped by signal");
                break;
            }
            if (finished(now)) {
                break;
            }

            Nanos wake = never;
            fds.clear();
            owners.clear();
            for (End& end : ends) {
                short events = 0;
                int fd = -1;
                if (end.phase == End::Phase::waiting && !end.pty()) {
                    fd = end.listen_fd;
                    events = POLLIN;
                } else if ((end.phase == End::Phase::waiting && end.pty()) || end.hung_up) {
                    wake = std::min(wake, now + pty_recheck);
                } else if (end.connected() && carrying) {
                    fd = end.fd;
                    if (far_of(end).gone() || wants_input(from(end))) {
                        if (now >= end.read_after) {
                            events |= POLLIN;
                        } else {
                            wake = std::min(wake, end.read_after);
                        }
                    }
                    if (!end.out.empty()) {
                        events |= POLLOUT;
                    }
                } else if (end.connected() && !end.out.empty()) {
                    fd = end.fd;
                    events = POLLOUT;
                }
                if (fd >= 0) {
                    fds.push_back({fd, events, 0});
                    owners.push_back(&end);
                }
                if (end.gone() && config.exit_when_one_closes) {
                    wake = std::min(wake, end.gone_at + exit_drain_limit);
                }
            }
            for (const Direction& dir : directions) {
                wake = std::min(wake, next_delivery(dir));
            }
            for (const Timer& timer : timers) {
                wake = std::min(wake, timer.at);
            }
            timespec timeout;
            timespec* timeout_pointer = nullptr;
            if (wake != never) {
                Nanos wait = std::max<Nanos>(0, wake - now);
                timeout.tv_sec = wait / one_second;
                timeout.tv_nsec = wait % one_second;
                timeout_pointer = &timeout;
            }
            int ready = ppoll(fds.data(), fds.size(), timeout_pointer, &wait_mask);
            if (ready < 0) {
                continue;  // EINTR: a stop signal; seen at the top
            }
            now = monotonic_now();
            for (size_t i = 0; i < fds.size(); ++i) {
                End& end = *owners[i];
                short revents = fds[i].revents;
                if (revents == 0) {
                    continue;
                }
                if (end.phase == End::Phase::waiting) {
                    accept_peer(end, now);
                    continue;
                }
                if (revents & POLLOUT) {
                    flush(end, now);
                }
                if (revents & POLLIN) {
                    read_end(end, now);
                }
                if (end.connected() && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) {
                    if (end.pty()) {
                        if (!end.hung_up) {
                            end.hung_up = true;
                            end.hung_up_since = now;
                        }
                    } else {
                        end_gone(end, now, "connection lost");
                    }
                } else if (end.pty() && end.connected() && (revents & POLLHUP)) {
                    if (!end.hung_up) {
                        end.hung_up = true;
                        end.hung_up_since = now;
                    }
                }
            }
            for (End& end : ends) {
                if (end.pty() && (end.phase == End::Phase::waiting || end.hung_up)) {
                    check_pty(end, now);
                }
            }
        }
        print_summary(monotonic_now());
    }
};

Cable::Cable(const CableConfig& config) : state_(std::make_unique<State>(config)) {}

Cable::~Cable() = default;

bool Cable::set_up(std::string& error) {
    for (State::End& end : state_->ends) {
        bool ok = end.pty() ? state_->set_up_pty(end, error) : state_->set_up_listen(end, error);
        if (!ok) {
            return false;
        }
    }
    for (State::End& end : state_->ends) {
        if (end.pty()) {
            log_line("%c ready on pty %s -> %s", end.name(), end.spec.link.c_str(),
                     end.slave_path.c_str());
        } else {
            log_line("%c ready on %s:%u (%s)", end.name(), end.spec.host.c_str(),
                     static_cast<unsigned>(end.spec.port), framing_name(end.spec.framing));
        }
    }
    return true;
}

void Cable::run(SignalFlags& flags, const sigset_t& wait_mask) {
    state_->run(flags, wait_mask);
}

}  // namespace vcable
