#include "platform/host/machine.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/host/test_line.h"

namespace vpc {

namespace {

// What the program's actions cost on the simulated clock: an ISA bus cycle
// for a port access, a fraction of that for a memory access.
constexpr Nanos port_access_cost = 1'000;
constexpr Nanos memory_access_cost = 100;

constexpr uint32_t memory_size = 0x110000;  // up to FFFF:FFFF
constexpr uint16_t uart_bases[Machine::port_count] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int uart_irqs[Machine::port_count] = {4, 3, 4, 3};
constexpr uint16_t bios_com_base_values[Machine::port_count] = {0x3F8, 0x2F8, 0, 0};
constexpr uint8_t video_mode_colour_text = 3;
constexpr uint32_t bios_data_linear = bios_data_segment * 16u;

// Unchanged reads in a row before the machine stops spinning. A loop that
// reads more places than this needs two full rounds.
constexpr int idle_reads = 16;
constexpr int busy_idle_reads = 4;
// How many times the clock is asked while ahead before the host's is read again.
constexpr int host_reread_calls = 32;
constexpr size_t max_poll_slots = 32;
static_assert(max_poll_slots * 2 <= Machine::poll_table_size, "the table stays half empty");
constexpr Nanos longest_sleep = 100 * one_ms;
// How far the virtual clock may run ahead of the host's while a UART is busy
// by itself, and how far it stays ahead after a sleep that lets the host
// catch up. The cable reads a sending end every few milliseconds: a lead
// of more than that keeps its queue from running dry between reads.
constexpr Nanos max_lead = 12 * one_ms;
constexpr Nanos resume_lead = 7 * one_ms;
// On the real clock the devices are brought up to date at their next event,
// after the program touched a UART, and at least this often, so a byte or a
// modem change that arrives while the program spins is seen in time.
constexpr Nanos device_look_interval = one_ms;
constexpr Nanos held_transmit_recheck = one_ms;
// A device's modem inputs wake no descriptor: look at them this often.
constexpr Nanos modem_input_recheck = 10 * one_ms;
constexpr Nanos screen_interval = 50 * one_ms;
constexpr Nanos stdin_interval = 10 * one_ms;
constexpr int max_interrupt_depth = 8;

// Where a read came from, for idle detection.
constexpr uint32_t read_port = 0x1000'0000;
constexpr uint32_t read_memory = 0x2000'0000;
constexpr uint32_t read_keyboard = 0x3000'0000;
constexpr uint32_t read_memory_word = 0x4000'0000;
constexpr uint32_t read_kind_mask = 0xF000'0000;

Machine* current_machine = nullptr;
volatile sig_atomic_t break_signal = 0;

void on_break_signal(int) {
    if (break_signal) {
        // A second signal while the first is still being handled: leave now.
        restore_terminal_now();
        _exit(1);
    }
    break_signal = 1;
}

Nanos monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * one_second + ts.tv_nsec;
}

Nanos local_time_of_day_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * one_second + ts.tv_nsec;
}

bool in_bios_clock(uint32_t linear) {
    return linear >= bios_data_linear + bios_tick_count &&
           linear <= bios_data_linear + bios_midnight_flag;
}

}  // namespace

uint32_t ticks_at(Nanos time_of_day) {
    const __int128 ticks = static_cast<__int128>(time_of_day) * 1193182 / (65536LL * one_second);
    return static_cast<uint32_t>(std::min<__int128>(ticks, ticks_per_day - 1));
}

Nanos time_of_tick(uint32_t tick) {
    const __int128 scaled = static_cast<__int128>(tick) * 65536 * one_second;
    return static_cast<Nanos>((scaled + 1193182 - 1) / 1193182);
}

// ---- Construction and wiring -------------------------------------------------

Machine::Machine(MachineConfig config)
    : config_(config),
      uarts_{Uart(uart_bases[0]), Uart(uart_bases[1]), Uart(uart_bases[2]), Uart(uart_bases[3])},
      memory_(memory_size, 0),
      mirror_(config.colour) {
    if (config_.simulated) {
        time_of_day_start_ = config_.start_time_of_day;
    } else {
        real_start_ = monotonic_now();
        time_of_day_start_ = local_time_of_day_now();
    }
    for (int port = 0; port < port_count; ++port) {
        const int irq = uart_irqs[port];
        uarts_[port].set_irq_output([this, irq, port](bool level) {
            // Two UARTs on one IRQ line: the line is high while either drives it.
            const int partner = port ^ 2;
            pic_.set_line(irq, level || uarts_[partner].irq_level());
        });
        wiring_[port] = Wiring{"none", nullptr, std::make_shared<NoCableLine>(), 0, false, false};
        const uint32_t at = bios_data_linear + bios_com_base_words + 2 * port;
        memory_[at] = static_cast<uint8_t>(bios_com_base_values[port]);
        memory_[at + 1] = static_cast<uint8_t>(bios_com_base_values[port] >> 8);
    }
    for (int n = 0; n < 256; ++n) {
        const bool hardware = n >= pic_vector_base && n < pic_vector_base + 8;
        store_vector(static_cast<uint8_t>(n),
                     hardware ? bios_irq_handler_address : bios_iret_address);
    }
    memory_[bios_data_linear + bios_video_mode] =
        config_.colour ? video_mode_colour_text : uint8_t{video_mode_monochrome};
    days_seen_ = time_of_day_start_ / one_day;
}

Machine::~Machine() {
    finish(0);
}

void Machine::wire(int port, std::shared_ptr<Line> line, uint32_t baud) {
    if (baud != 0 && (baud > uart_clock_baud || uart_clock_baud % baud != 0)) {
        throw std::invalid_argument("baud rate must divide 115200");
    }
    const auto divisor = static_cast<uint16_t>(baud == 0 ? 0 : uart_clock_baud / baud);
    wiring_.at(port) = Wiring{"test line", nullptr, std::move(line), divisor, false, false};
    if (divisor != 0) {
        uarts_[port].set_divisor(divisor);
    }
}

void Machine::wire_lazily(int port, std::string target, LineFactory factory, uint16_t divisor) {
    wiring_.at(port) =
        Wiring{std::move(target), std::move(factory), nullptr, divisor, false, false};
    if (divisor != 0) {
        uarts_[port].set_divisor(divisor);
    }
}

int Machine::uart_index(uint16_t port) const {
    for (int i = 0; i < port_count; ++i) {
        if (port >= uart_bases[i] && port < uart_bases[i] + uart_register_count) {
            return i;
        }
    }
    return -1;
}

void Machine::touch(int port) {
    Wiring& wiring = wiring_[port];
    if (wiring.opened) {
        return;
    }
    wiring.opened = true;
    std::string error;
    if (!wiring.line && wiring.factory) {
        std::unique_ptr<Line> made = wiring.factory(error);
        wiring.line = std::move(made);
    }
    // The line learns DTR and RTS before it opens, so a far end that is told
    // the line state on connecting hears the real one.
    if (wiring.line) {
        wiring.line->set_outputs(uarts_[port].outputs(), now());
    }
    if (!wiring.line || !wiring.line->open(error)) {
        write_stderr("zemlan: COM" + std::to_string(port + 1) + " (" + wiring.target +
                     "): " + error + "\n");
        exit(1);
    }
    wiring.attached = true;
    wiring.line->set_batching(!simulated());
    sync_due_ = 0;
    uarts_[port].set_host_may_lag(!simulated());
    uarts_[port].attach(wiring.line.get(), now());
}

// ---- Time and events -----------------------------------------------------------

Nanos Machine::now() const {
    if (simulated()) {
        return sim_now_;
    }
    // While the virtual clock is ahead it reads the same however the host's
    // moves, until the host catches up: the host's is read only now and then.
    if (ahead_to_ > host_seen_ && ++reads_since_host_ < host_reread_calls) {
        return ahead_to_;
    }
    reads_since_host_ = 0;
    host_seen_ = host_now();
    return std::max(host_seen_, ahead_to_);
}

Nanos Machine::host_now() const {
    return monotonic_now() - real_start_;
}

bool Machine::busy() const {
    for (int port = 0; port < port_count; ++port) {
        if (wiring_[port].attached && uarts_[port].busy()) {
            return true;
        }
    }
    return false;
}

void Machine::flush_lines() {
    for (Wiring& wiring : wiring_) {
        if (wiring.attached) {
            wiring.line->flush(now());
        }
    }
}

bool Machine::pass_time_until(Nanos target) {
    if (target != never && busy()) {
        const Nanos host = host_now();
        if (target <= host + max_lead) {
            ahead_to_ = std::max(ahead_to_, target);
            return true;
        }
        // The lead is used up: let the host catch up part of the way.
        sleep_until(target - resume_lead);
        return false;
    }
    sleep_until(target);
    return false;
}

Nanos Machine::time_of_day() const {
    return time_of_day_start_ + now();
}

void Machine::advance(Nanos duration) {
    if (!simulated()) {
        throw std::logic_error("advance() needs the simulated clock");
    }
    advance_to(sim_now_ + duration);
}

void Machine::press_key(uint8_t key, Nanos at) {
    const auto pos = std::upper_bound(keys_.begin(), keys_.end(), at,
                                      [](Nanos t, const Key& k) { return t < k.at; });
    keys_.insert(pos, Key{at, key});
}

void Machine::press_keys(std::string_view keys, Nanos at) {
    for (const char c : keys) {
        press_key(static_cast<uint8_t>(c), at);
    }
}

void Machine::send_break(Nanos at) {
    break_at_ = std::min(break_at_, at);
}

Nanos Machine::next_event() const {
    const Nanos t = now();
    Nanos next = never;
    // On the real clock a port the program never touched has nothing to do.
    for (int port = 0; port < port_count; ++port) {
        if (simulated() || wiring_[port].attached) {
            next = std::min(next, uarts_[port].next_event(t));
        }
    }
    for (const Key& key : keys_) {
        if (key.at > t) {
            next = std::min(next, key.at);
            break;
        }
    }
    if (break_at_ > t) {
        next = std::min(next, break_at_);
    }
    return next;
}

void Machine::sync() {
    const Nanos host = simulated() ? 0 : host_now();
    const Nanos t = simulated() ? sim_now_ : std::max(host, ahead_to_);
    for (int port = 0; port < port_count; ++port) {
        if (simulated() || wiring_[port].attached) {
            uarts_[port].update(t);
        }
    }
    if (!simulated()) {
        // Not ahead of the host: what was transmitted is due now.
        if (t <= host) {
            flush_lines();
        }
        sync_due_ = std::min(next_event(), t + device_look_interval);
    }
    if (break_at_ <= t) {
        break_flag_ = true;
        break_at_ = never;
    }
}

void Machine::advance_to(Nanos target) {
    for (;;) {
        const Nanos next = next_event();
        if (next > target) {
            break;
        }
        sim_now_ = std::max(sim_now_ + 1, next);
        sync();
        deliver();
    }
    // An interrupt handler may have spent time past the target.
    sim_now_ = std::max(sim_now_, target);
    sync();
    deliver();
}

void Machine::enter(Nanos cost) {
    if (simulated()) {
        advance_to(sim_now_ + cost);
        return;
    }
    const Nanos t = now();
    if (t >= sync_due_) {
        sync();
    }
    if (config_.host_process && t - last_stdin_check_ >= stdin_interval) {
        pump_stdin();
    }
    refresh_screen(false);
    deliver();
}

// ---- Interrupts and break --------------------------------------------------------

bool Machine::break_requested() const {
    return break_flag_ || (config_.host_process && break_signal != 0);
}

void Machine::deliver() {
    if (depth_ == 0 && break_enabled_ && break_requested()) {
        run_break();
    }
    while (interrupt_flag_ && depth_ < max_interrupt_depth) {
        const int irq = pic_.deliverable();
        if (irq < 0) {
            return;
        }
        pic_.acknowledge(irq);
        ++delivered_;
        note_change();
        const FarAddr handler = vector(static_cast<uint8_t>(pic_vector_base + irq));
        if (handler == interrupt_entry_address && entry_body_ != nullptr) {
            struct Depth {
                int& depth;
                explicit Depth(int& d) : depth(d) { ++depth; }
                ~Depth() { --depth; }
            } depth(depth_);
            // The CPU clears IF on the way in; IRET restores the flags.
            set_interrupt_flag(false);
            entry_body_();
            set_interrupt_flag(true);
        } else {
            if (handler != bios_irq_handler_address) {
                ++stray_;  // a real PC would jump into nowhere; keep the machine alive
            }
            pic_.write(pic_command, pic_non_specific_eoi);
        }
    }
}

void Machine::run_break() {
    // The handler's own platform calls must not start it again.
    break_enabled_ = false;
    break_flag_ = false;
    if (break_handler_ != nullptr) {
        break_handler_();
    }
    exit(1);
}

void Machine::on_break(void (*handler)()) {
    enter(0);
    break_handler_ = handler;
}

// ---- Idling --------------------------------------------------------------------

void Machine::note_change() {
    unchanged_reads_ = 0;
    ticks_polled_ = false;
    keys_polled_ = false;
}

void Machine::note_read(uint32_t where, uint32_t value) {
    // Every read lands here: the place is found through a small hash table.
    size_t bucket = (where * 0x9E37'79B9u) >> (32 - poll_table_bits);
    for (;; bucket = (bucket + 1) & (poll_table_size - 1)) {
        const uint8_t entry = poll_table_[bucket];
        if (entry == 0) {
            break;
        }
        PollSlot& slot = poll_slots_[entry - 1u];
        if (slot.where == where) {
            if (slot.value == value) {
                ++unchanged_reads_;
            } else {
                slot.value = value;
                unchanged_reads_ = 0;
            }
            return;
        }
    }
    if (poll_slots_.size() >= max_poll_slots) {
        poll_slots_.clear();
        poll_table_.fill(0);
        bucket = (where * 0x9E37'79B9u) >> (32 - poll_table_bits);
    }
    poll_slots_.push_back(PollSlot{where, value});
    poll_table_[bucket] = static_cast<uint8_t>(poll_slots_.size());
    unchanged_reads_ = 0;
}

bool Machine::idle_due() const {
    const int threshold = std::max<int>(idle_reads, 2 * static_cast<int>(poll_slots_.size()));
    if (unchanged_reads_ >= threshold) {
        return true;
    }
    // While a UART is busy by itself the next event is a character time
    // away at most and the clock may run ahead: a shorter run will do.
    return unchanged_reads_ >= busy_idle_reads && !simulated() && busy();
}

void Machine::before_read() {
    // With IF clear the program is in a critical section a real CPU leaves
    // within microseconds: time must not run on while interrupts are held,
    // or bytes would pile up unserved. The idle waits for the STI.
    if (interrupt_flag_ && idle_due()) {
        idle();
    }
}

Nanos Machine::idle_deadline() const {
    Nanos deadline = next_event();
    if (ticks_polled_) {
        const Nanos tod = time_of_day();
        const Nanos day_start = (tod / one_day) * one_day;
        const Nanos in_day = tod - day_start;
        const uint32_t tick = ticks_at(in_day);
        const Nanos next_tick = tick + 1 < ticks_per_day ? time_of_tick(tick + 1) : one_day;
        deadline = std::min(deadline, (tod - time_of_day_start_) + (next_tick - in_day));
    }
    return deadline;
}

bool Machine::polled_places_unchanged() {
    for (const PollSlot& slot : poll_slots_) {
        const uint32_t kind = slot.where & read_kind_mask;
        const uint32_t place = slot.where & ~read_kind_mask;
        uint32_t value = 0;
        if (kind == read_port) {
            const int index = uart_index(static_cast<uint16_t>(place));
            if (index < 0) {
                return false;  // the 8259's registers: let the program look
            }
            value = uarts_[index].peek(static_cast<uint16_t>(place - uart_bases[index]));
        } else if (kind == read_memory) {
            refresh_bios_clock(place);
            value = memory_[place];
        } else if (kind == read_memory_word) {
            refresh_bios_clock(place);
            value = memory_[place] | (static_cast<uint32_t>(memory_[place + 1]) << 8);
        } else {
            value = !keys_.empty() && keys_.front().at <= now();
        }
        if (value != slot.value) {
            return false;
        }
    }
    return true;
}

void Machine::idle() {
    Nanos deadline = idle_deadline();
    if (simulated()) {
        // Reads of registers alone cost bus time and make progress on their
        // own; only a wait on ticks or keys may jump.
        if (!ticks_polled_ && !keys_polled_) {
            return;
        }
        if (deadline == never) {
            throw std::logic_error("the program waits for a key or event that never comes");
        }
        advance_to(deadline);
    } else {
        // While the clock may run ahead, events the program cannot see (a
        // byte into a FIFO below its trigger, a character leaving the shift
        // register while THR is still full) are passed without going back
        // to the program for another round of unchanged reads.
        for (;;) {
            const int delivered = delivered_;
            const bool jumped = pass_time_until(std::min(deadline, screen_due()));
            enter(0);
            if (!jumped || delivered_ != delivered || !polled_places_unchanged()) {
                break;
            }
            deadline = idle_deadline();
        }
    }
    // Look at every place once more before sleeping again.
    note_change();
}

void Machine::sleep_until(Nanos deadline) {
    flush_lines();
    // The deadline is on the virtual clock, which the host's catches up with.
    const Nanos start = host_now();
    const Nanos virtual_now = now();
    deadline = std::min(deadline, start + longest_sleep);
    std::vector<pollfd> fds;
    int stdin_slot = -1;
    for (int port = 0; port < port_count; ++port) {
        const Wiring& wiring = wiring_[port];
        if (!wiring.attached) {
            continue;
        }
        if (uarts_[port].transmit_held()) {
            deadline = std::min(deadline, start + held_transmit_recheck);
        }
        const int fd = wiring.line->wait_fd();
        if (fd >= 0) {
            deadline = std::min(deadline, start + modem_input_recheck);
        }
        // Bytes already waiting come in at the UART's pace, not the descriptor's.
        if (fd >= 0 && uarts_[port].ready_to_receive(virtual_now) &&
            wiring.line->bytes_waiting() == 0) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
    }
    const size_t line_fds = fds.size();
    // Standard input is watched always: a key may be Ctrl-C.
    if (config_.host_process && stdin_open_) {
        stdin_slot = static_cast<int>(fds.size());
        fds.push_back(pollfd{STDIN_FILENO, POLLIN, 0});
    }
    const Nanos wait = std::max<Nanos>(0, deadline - start);
    struct timespec timeout {
        static_cast<time_t>(wait / one_second), static_cast<long>(wait % one_second)
    };
    const int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (ready > 0 && stdin_slot >= 0 && fds[stdin_slot].revents != 0) {
        pump_stdin();
    }
    sync_due_ = 0;  // whatever woke us, the devices look again
    for (size_t slot = 0; ready > 0 && slot < line_fds; ++slot) {
        if (fds[slot].revents != 0) {
            for (Wiring& wiring : wiring_) {
                if (wiring.attached && wiring.line->wait_fd() == fds[slot].fd) {
                    wiring.line->descriptor_ready();
                }
            }
        }
    }
}

// ---- Keyboard and screen ----------------------------------------------------------

void Machine::pump_stdin() {
    last_stdin_check_ = now();
    if (!config_.host_process || !stdin_open_) {
        return;
    }
    for (;;) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (poll(&fd, 1, 0) <= 0) {
            return;
        }
        uint8_t buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            stdin_open_ = false;  // end of input: no more keys
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            constexpr uint8_t ctrl_c = 0x03;
            if (stdin_is_terminal_ && buffer[i] == ctrl_c) {
                break_flag_ = true;
            } else {
                keys_.push_back(Key{now(), buffer[i]});
            }
        }
        note_change();
    }
}

bool Machine::key_waiting() {
    enter(0);
    before_read();
    pump_stdin();
    keys_polled_ = true;
    const bool waiting = !keys_.empty() && keys_.front().at <= now();
    note_read(read_keyboard, waiting);
    return waiting;
}

uint8_t Machine::read_key() {
    enter(0);
    for (;;) {
        pump_stdin();
        if (!keys_.empty() && keys_.front().at <= now()) {
            const uint8_t key = keys_.front().key;
            keys_.pop_front();
            note_change();
            return key;
        }
        const Nanos next = next_event();
        if (simulated()) {
            if (next == never) {
                throw std::logic_error("the program waits for a key that never comes");
            }
            advance_to(next);
        } else {
            sleep_until(std::min(next, screen_due()));
            enter(0);
        }
    }
}

Nanos Machine::screen_due() const {
    if (!mirror_.active() || mirror_.drawn_version() == console_.version()) {
        return never;
    }
    return last_draw_ + screen_interval;
}

void Machine::refresh_screen(bool force) {
    if (!mirror_.active() || mirror_.drawn_version() == console_.version()) {
        return;
    }
    if (force || now() - last_draw_ >= screen_interval) {
        mirror_.refresh(console_);
        last_draw_ = now();
    }
}

void Machine::start_mirror() {
    plain_break_due_ = true;
    if (config_.host_process && stdout_is_terminal_ && !mirror_.active() && !finished_) {
        std::fflush(stdout);
        mirror_.start(console_);
        last_draw_ = now();
    }
}

void Machine::write_stdout(std::string_view text) {
    if (config_.host_process) {
        // Plain text reads as lines: a message placed elsewhere on the
        // screen starts a line of its own.
        if (plain_break_due_ && plain_line_open_ && !text.empty()) {
            write_all(STDOUT_FILENO, "\n");
        }
        plain_break_due_ = false;
        if (!text.empty()) {
            plain_line_open_ = text.back() != '\n';
        }
        write_all(STDOUT_FILENO, text);
    } else {
        stdout_text_ += text;
    }
}

void Machine::write_stderr(std::string_view text) {
    if (config_.host_process) {
        write_all(STDERR_FILENO, text);
    } else {
        stderr_text_ += text;
    }
}

void Machine::bell() {
    if (config_.host_process && stdout_is_terminal_) {
        write_all(STDOUT_FILENO, "\a");
    }
}

// ---- Port I/O, vectors and memory -------------------------------------------------

uint8_t Machine::inb(uint16_t port) {
    enter(port_access_cost);
    before_read();
    uint8_t value = 0xFF;  // nothing answers on an unclaimed port
    if (port == pic_command || port == pic_mask_register) {
        value = pic_.read(port);
    } else if (const int index = uart_index(port); index >= 0) {
        touch(index);
        const auto reg = static_cast<uint16_t>(port - uart_bases[index]);
        value = uarts_[index].read(reg, now());
        if (reg == uart_data) {
            sync_due_ = 0;  // taking a byte can let the next one in sooner
        }
    }
    note_read(read_port | port, value);
    deliver();
    return value;
}

void Machine::outb(uint16_t port, uint8_t value) {
    enter(port_access_cost);
    note_change();
    if (port == pic_command || port == pic_mask_register) {
        pic_.write(port, value);
    } else if (const int index = uart_index(port); index >= 0) {
        touch(index);
        uarts_[index].write(static_cast<uint16_t>(port - uart_bases[index]), value, now());
        sync_due_ = 0;  // a register write can start or change what the UART does next
    }
    deliver();
}

void Machine::set_interrupt_flag(bool on) {
    if (interrupt_flag_ && !on) {
        ticks_held_at_ = now();
    }
    interrupt_flag_ = on;
}

void Machine::disable_interrupts() {
    enter(0);
    set_interrupt_flag(false);
}

void Machine::enable_interrupts() {
    // What was held off is taken before the devices move on.
    set_interrupt_flag(true);
    deliver();
    if (idle_due()) {
        idle();
    }
    enter(0);
}

FarAddr Machine::vector(uint8_t number) const {
    const uint32_t at = number * 4u;
    return static_cast<FarAddr>(memory_[at] | (memory_[at + 1] << 8) | (memory_[at + 2] << 16) |
                                (static_cast<uint32_t>(memory_[at + 3]) << 24));
}

FarAddr Machine::get_vector(uint8_t number) {
    enter(0);
    return vector(number);
}

void Machine::store_vector(uint8_t number, FarAddr handler) {
    // The vector table is the first kilobyte of memory: offset, then segment.
    const uint32_t at = number * 4u;
    for (int i = 0; i < 4; ++i) {
        memory_[at + i] = static_cast<uint8_t>(handler >> (8 * i));
    }
}

void Machine::set_vector(uint8_t number, FarAddr handler) {
    enter(0);
    note_change();
    store_vector(number, handler);
}

FarAddr Machine::interrupt_entry(void (*body)()) {
    enter(0);
    entry_body_ = body;
    return interrupt_entry_address;
}

uint8_t& Machine::memory(uint16_t segment, uint16_t offset) {
    return memory_[segment * 16u + offset];
}

void Machine::refresh_bios_clock(uint32_t linear) {
    if (!in_bios_clock(linear)) {
        return;
    }
    // Computed from the clock at every read: nothing stored can drift. With
    // IF clear the timer interrupt cannot run, so the count stands still.
    const Nanos tod = interrupt_flag_ ? time_of_day() : time_of_day_start_ + ticks_held_at_;
    if (tod >= tick_cached_from_ && tod < tick_cached_until_) {
        return;  // the same tick as at the last read: the memory holds it
    }
    const int64_t day = tod / one_day;
    const uint32_t ticks = ticks_at(tod - day * one_day);
    tick_cached_from_ = day * one_day + time_of_tick(ticks);
    tick_cached_until_ =
        day * one_day + (ticks + 1 < ticks_per_day ? time_of_tick(ticks + 1) : one_day);
    for (int i = 0; i < 4; ++i) {
        memory_[bios_data_linear + bios_tick_count + i] = static_cast<uint8_t>(ticks >> (8 * i));
    }
    if (day > days_seen_) {
        memory_[bios_data_linear + bios_midnight_flag] = 1;
        days_seen_ = day;
    }
}

uint8_t Machine::peek_byte(uint16_t segment, uint16_t offset) {
    enter(memory_access_cost);
    before_read();
    const uint32_t linear = segment * 16u + offset;
    refresh_bios_clock(linear);
    ticks_polled_ = ticks_polled_ || in_bios_clock(linear);
    const uint8_t value = memory_[linear];
    note_read(read_memory | linear, value);
    return value;
}

uint16_t Machine::peek_word(uint16_t segment, uint16_t offset) {
    enter(memory_access_cost);
    before_read();
    const uint32_t linear = segment * 16u + offset;
    refresh_bios_clock(linear);
    ticks_polled_ = ticks_polled_ || in_bios_clock(linear);
    const auto value = static_cast<uint16_t>(memory_[linear] | (memory_[linear + 1] << 8));
    note_read(read_memory_word | linear, value);
    return value;
}

void Machine::poke_byte(uint16_t segment, uint16_t offset, uint8_t value) {
    enter(memory_access_cost);
    note_change();
    tick_cached_until_ = tick_cached_from_;  // a write there is undone at the next read
    memory(segment, offset) = value;
}

void Machine::poke_word(uint16_t segment, uint16_t offset, uint16_t value) {
    enter(memory_access_cost);
    note_change();
    tick_cached_until_ = tick_cached_from_;  // a write there is undone at the next read
    const uint32_t linear = segment * 16u + offset;
    memory_[linear] = static_cast<uint8_t>(value);
    memory_[linear + 1] = static_cast<uint8_t>(value >> 8);
}

uint8_t Machine::bios_byte(uint16_t offset) {
    refresh_bios_clock(bios_data_linear + offset);
    return memory_[bios_data_linear + offset];
}

uint16_t Machine::bios_word(uint16_t offset) {
    return static_cast<uint16_t>(bios_byte(offset) | (bios_byte(offset + 1) << 8));
}

uint32_t Machine::bios_dword(uint16_t offset) {
    return bios_word(offset) | (static_cast<uint32_t>(bios_word(offset + 2)) << 16);
}

// ---- Time ------------------------------------------------------------------------

void Machine::wait_ms(uint16_t ms) {
    enter(0);
    const Nanos end = now() + ms * one_ms;
    if (simulated()) {
        advance_to(end);
    } else {
        while (now() < end) {
            pass_time_until(std::min({end, next_event(), screen_due()}));
            enter(0);
        }
    }
    // A timed wait is the program making progress, not spinning: the reads
    // around it start a fresh count.
    note_change();
}

PcDateTime Machine::local_time() {
    enter(0);
    struct tm t;
    if (simulated()) {
        const time_t seconds = static_cast<time_t>(config_.calendar_start + sim_now_ / one_second);
        gmtime_r(&seconds, &t);
    } else {
        const time_t seconds = time(nullptr);
        localtime_r(&seconds, &t);
    }
    return PcDateTime{static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint8_t>(t.tm_mon + 1),
                      static_cast<uint8_t>(t.tm_mday),         static_cast<uint8_t>(t.tm_wday),
                      static_cast<uint8_t>(t.tm_hour),         static_cast<uint8_t>(t.tm_min),
                      static_cast<uint8_t>(t.tm_sec)};
}

// ---- Console, standard output, speaker ------------------------------------------

void Machine::con_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    enter(0);
    console_.window(left, top, right, bottom);
    start_mirror();
}

void Machine::con_goto(uint8_t x, uint8_t y) {
    enter(0);
    console_.go_to(x, y);
    start_mirror();
}

uint8_t Machine::con_where_x() {
    enter(0);
    return static_cast<uint8_t>(console_.where_x());
}

uint8_t Machine::con_where_y() {
    enter(0);
    return static_cast<uint8_t>(console_.where_y());
}

void Machine::con_write(std::string_view text) {
    enter(0);
    const int bells = console_.bells();
    console_.write(text);
    if (console_.bells() != bells) {
        bell();
    }
}

uint8_t Machine::con_get_attribute() {
    enter(0);
    return console_.attribute();
}

void Machine::con_set_attribute(uint8_t attribute) {
    enter(0);
    console_.set_attribute(attribute);
}

void Machine::con_set_foreground(uint8_t colour) {
    enter(0);
    console_.set_foreground(colour);
}

void Machine::con_set_background(uint8_t colour) {
    enter(0);
    console_.set_background(colour);
}

void Machine::con_clear_window() {
    enter(0);
    console_.clear_window();
    start_mirror();
}

void Machine::con_set_direct_video(bool on) {
    enter(0);
    console_.set_direct_video(on);
}

void Machine::print(std::string_view text) {
    enter(0);
    console_.teletype(text);
    // Plain bytes into a pipe or file, and onto the terminal until the
    // screen is mirrored there; never an escape code.
    if (!config_.host_process || !stdout_is_terminal_ || !mirror_.active()) {
        write_stdout(text);
    }
}

void Machine::sound(uint16_t hertz) {
    enter(0);
    const bool was_silent = tones_.empty() || tones_.back().hertz == 0;
    tones_.push_back(Tone{now(), hertz});
    if (hertz != 0 && was_silent) {
        bell();
    }
}

void Machine::nosound() {
    enter(0);
    tones_.push_back(Tone{now(), 0});
}

// ---- Files -----------------------------------------------------------------------

PcFile Machine::file_open_read(const char* name) {
    enter(0);
    return files_.open_read(name);
}

PcFile Machine::file_create_new(const char* name, uint8_t* buffer, uint16_t size) {
    enter(0);
    return files_.create_new(name, buffer, size);
}

PcFile Machine::file_open_append(const char* name) {
    enter(0);
    return files_.open_append(name);
}

uint16_t Machine::file_read(PcFile file, void* buffer, uint16_t count) {
    enter(0);
    return files_.read(file, buffer, count);
}

uint16_t Machine::file_write(PcFile file, const void* buffer, uint16_t count) {
    enter(0);
    return files_.write(file, buffer, count);
}

void Machine::file_print(PcFile file, std::string_view text) {
    enter(0);
    files_.print(file, text);
}

bool Machine::file_close(PcFile file) {
    enter(0);
    return files_.close(file);
}

int32_t Machine::file_length(PcFile file) {
    enter(0);
    return files_.length(file);
}

bool Machine::file_delete(const char* name) {
    enter(0);
    return files_.remove(name);
}

// ---- The process -------------------------------------------------------------------

void Machine::start_host_process() {
    stdout_is_terminal_ = isatty(STDOUT_FILENO) != 0;
    stdin_is_terminal_ = isatty(STDIN_FILENO) != 0;
    stdin_open_ = true;
    // The program's busy waits sleep until the next character time, a tenth
    // of a millisecond at 115200 baud: the kernel's default 50 us of timer
    // slack would make every such wake-up late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    enter_raw_keyboard();
    std::atexit(restore_terminal_now);
    struct sigaction action {};
    action.sa_handler = on_break_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
    // A closed pipe on standard output must not kill the run mid-transfer.
    signal(SIGPIPE, SIG_IGN);
}

void Machine::finish(int /*status*/) {
    if (finished_) {
        return;
    }
    finished_ = true;
    for (Wiring& wiring : wiring_) {
        if (wiring.attached) {
            wiring.line->close();
        }
    }
    files_.close_all();
    if (config_.host_process) {
        if (mirror_.active()) {
            mirror_.finish(console_);
        } else if (plain_line_open_) {
            write_all(STDOUT_FILENO, "\n");
        }
        restore_terminal_now();
    }
}

void Machine::exit(int status) {
    finish(status);
    if (config_.host_process) {
        std::exit(status);
    }
    throw ProcessExit{status};
}

// ---- The current machine ------------------------------------------------------------

CurrentMachine::CurrentMachine(Machine& machine) : previous_(current_machine) {
    current_machine = &machine;
}

CurrentMachine::~CurrentMachine() {
    current_machine = previous_;
}

Machine& CurrentMachine::get() {
    if (current_machine == nullptr) {
        std::fputs("zemlan: platform call with no virtual PC\n", stderr);
        std::abort();
    }
    return *current_machine;
}

bool CurrentMachine::any() {
    return current_machine != nullptr;
}

}  // namespace vpc
