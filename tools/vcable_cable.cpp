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

#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "tools/vcable_end.h"
#include "tools/vcable_faults.h"
#include "tools/vcable_framing.h"
#include "tools/vcable_line_faults.h"
#include "tools/vcable_pacer.h"

namespace vcable {

namespace {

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
// byte. The first byte after a quiet spell is still read at once, and so is
// what follows it (a program that answers with one byte at once and the
// rest a moment later must not see its line run dry for this long), and
// the gap this adds inside a message is far below any character timeout.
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

std::string describe_lines(uint8_t state) {
    return std::string("CTS=") + ((state & line_rts) ? "1" : "0") +
           " DSR/DCD=" + ((state & line_dtr) ? "1" : "0") +
           " break=" + ((state & line_break) ? "1" : "0");
}

}  // namespace

struct Cable::State {
    struct Direction {
        int index = 0;
        Fifo fifo;
        Pacer pacer;
        ByteFaults faults;
        uint64_t offset = 0;            // bytes taken off the line so far
        bool line_blocked = false;      // the far end could not take bytes
        int stalled = 0;                // stall faults in force
        LineFaultSchedule line_faults;  // placed by bytes= or frame=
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
        // Gaps: the line running dry inside a burst (this direction's last
        // delivery less than turnaround_limit ago, nothing from the other
        // end since): the sending program was late with its next byte.
        uint64_t gaps = 0;
        Nanos gap_time = 0;

        Direction(int d, const CableConfig& config)
            : index(d),
              fifo(config.fifo),
              pacer(config.baud),
              faults(config.seed, d),
              line_faults(config, d) {}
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
        : config(c),
          ends{End(end_a, c.ends[0]), End(end_b, c.ends[1])},
          directions{Direction(a_to_b, c), Direction(b_to_a, c)} {
        for (const ByteFaultSpec& spec : c.byte_faults) {
            directions[spec.direction].faults.add(spec);
        }
        scratch.resize(read_chunk);
        started = monotonic_now();
    }

    End& far_of(const End& end) { return ends[1 - end.index]; }
    // The direction an end sends in, and the one that brings bytes to it.
    Direction& from(const End& end) { return directions[end.index]; }
    Direction& toward(const End& end) { return directions[1 - end.index]; }
    double seconds(Nanos now) const { return static_cast<double>(now - started) / one_second; }

    // ---- ends arriving and going ----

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
        end.release();
        end.phase = End::Phase::gone;
        end.gone_at = now;
        Direction& in = toward(end);
        in.discarded += in.fifo.size();
        in.fifo.clear();
    }

    void accept_peer(End& end, Nanos now) {
        std::string peer;
        if (end.accept(peer)) {
            connected(end, now, peer);
        }
    }

    // A pty master cannot be waited on while its slave is closed: look at it.
    void check_pty(End& end, Nanos now) {
        bool hangup = end.slave_closed();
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
        end.hang_up(now);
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
        std::string gone_reason;
        size_t count = end.read(scratch.data(), want, now, gone_reason);
        if (!gone_reason.empty()) {
            end_gone(end, now, gone_reason);
            return true;
        }
        if (count == 0) {
            return true;
        }
        const bool after_quiet = now - end.last_read >= input_coalescing;
        end.last_read = now;
        end.read_after = after_quiet ? now : now + input_coalescing;
        decoded.clear();
        states.clear();
        if (end.dosbox()) {
            end.decoder.feed(scratch.data(), count, decoded, states);
        } else {
            decoded.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count));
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
            return count < want;
        }
        if (!decoded.empty() && dir.fifo.empty()) {
            // How long this direction stood idle since its last character.
            const Nanos idle = dir.line_started >= 0 ? now - dir.pacer.completion_of(0) : 0;
            dir.pacer.ready(now);
            if (dir.line_started < 0) {
                dir.line_started = now;
                // A script can start the other end once this one is up.
                log_line("%s first byte t=%.3fs", dir.name(), seconds(now));
            }
            const Direction& other = directions[1 - dir.index];
            if (other.fifo.empty() && other.last_delivery > dir.burst_started &&
                now - other.last_delivery < turnaround_limit) {
                dir.turnarounds.push_back(now - other.last_delivery);
            } else if (idle > 0 && other.last_delivery < dir.last_delivery &&
                       idle < turnaround_limit) {
                ++dir.gaps;
                dir.gap_time += idle;
            }
            dir.burst_started = now;
        }
        for (uint8_t byte : decoded) {
            dir.fifo.push(byte);
        }
        return count < want;
    }

    // Writes what is queued for an end, as far as it will take it.
    void flush(End& end, Nanos now) {
        std::string gone_reason;
        end.flush(now, gone_reason);
        if (!gone_reason.empty()) {
            end_gone(end, now, gone_reason);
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
            dir.line_faults.carried(dir.offset, byte, due_faults);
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
        std::vector<size_t> due;
        dir.line_faults.due_at(dir.offset, due);
        for (size_t fault : due) {
            start_line_fault(fault, now);
        }
    }

    uint64_t bytes_to_next_trigger(const Direction& dir) const {
        return dir.line_faults.bytes_to_next(dir.offset);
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
                "turnaround_ms=%.3f/%.3f/%.3f gaps=%llu gap_ms=%.1f",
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
                percentile_ms(dir.turnarounds, 100), static_cast<unsigned long long>(dir.gaps),
                static_cast<double>(dir.gap_time) / one_ms);
        }
        rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        log_line("cpu=%.6fs", cpu);
    }

    // What the loop waits for on each end, and when it must wake anyway.
    struct Watch {
        std::vector<pollfd> fds;
        std::vector<End*> owners;
        Nanos wake = never;
    };

    void watch_end(End& end, Nanos now, Watch& watch) {
        short events = 0;
        int fd = -1;
        if (end.phase == End::Phase::waiting && !end.pty()) {
            fd = end.listen_fd;
            events = POLLIN;
        } else if ((end.phase == End::Phase::waiting && end.pty()) || end.hung_up) {
            watch.wake = std::min(watch.wake, now + pty_recheck);
        } else if (end.connected() && carrying) {
            fd = end.fd;
            if (far_of(end).gone() || wants_input(from(end))) {
                if (now >= end.read_after) {
                    events |= POLLIN;
                } else {
                    watch.wake = std::min(watch.wake, end.read_after);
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
            watch.fds.push_back({fd, events, 0});
            watch.owners.push_back(&end);
        }
        if (end.gone() && config.exit_when_one_closes) {
            watch.wake = std::min(watch.wake, end.gone_at + exit_drain_limit);
        }
    }

    // Sleeps until an end is ready or the wake time; false when a signal woke it.
    bool wait(Watch& watch, Nanos now, const sigset_t& wait_mask) {
        watch.fds.clear();
        watch.owners.clear();
        watch.wake = never;
        for (End& end : ends) {
            watch_end(end, now, watch);
        }
        for (const Direction& dir : directions) {
            watch.wake = std::min(watch.wake, next_delivery(dir));
        }
        for (const Timer& timer : timers) {
            watch.wake = std::min(watch.wake, timer.at);
        }
        timespec timeout;
        timespec* timeout_pointer = nullptr;
        if (watch.wake != never) {
            Nanos wait_for = std::max<Nanos>(0, watch.wake - now);
            timeout.tv_sec = wait_for / one_second;
            timeout.tv_nsec = wait_for % one_second;
            timeout_pointer = &timeout;
        }
        return ppoll(watch.fds.data(), watch.fds.size(), timeout_pointer, &wait_mask) >= 0;
    }

    void serve(End& end, short revents, Nanos now) {
        if (end.phase == End::Phase::waiting) {
            accept_peer(end, now);
            return;
        }
        if (revents & POLLOUT) {
            flush(end, now);
        }
        if (revents & POLLIN) {
            read_end(end, now);
        }
        if (end.connected() && (revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) {
            if (end.pty()) {
                end.hang_up(now);
            } else {
                end_gone(end, now, "connection lost");
            }
        } else if (end.pty() && end.connected() && (revents & POLLHUP)) {
            end.hang_up(now);
        }
    }

    void run(SignalFlags& flags, const sigset_t& wait_mask) {
        Watch watch;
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
            if (!wait(watch, now, wait_mask)) {
                continue;  // EINTR: a stop signal; seen at the top
            }
            now = monotonic_now();
            for (size_t i = 0; i < watch.fds.size(); ++i) {
                if (watch.fds[i].revents != 0) {
                    serve(*watch.owners[i], watch.fds[i].revents, now);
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
    for (End& end : state_->ends) {
        if (!end.set_up(error)) {
            return false;
        }
    }
    for (const End& end : state_->ends) {
        log_line("%c ready on %s", end.name(), end.ready_text().c_str());
    }
    return true;
}

void Cable::run(SignalFlags& flags, const sigset_t& wait_mask) {
    state_->run(flags, wait_mask);
}

}  // namespace vcable
