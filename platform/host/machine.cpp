#include "platform/host/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/host/lines/line_wait.h"
#include "platform/host/lines/no_cable_line.h"

namespace vpc {

namespace {

// What the program's actions cost on the simulated clock: an ISA bus cycle
// for a port access, a fraction of that for a memory access.
constexpr Nanos port_access_cost = 1'000;
constexpr Nanos memory_access_cost = 100;

constexpr uint16_t uart_bases[Machine::port_count] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int uart_irqs[Machine::port_count] = {4, 3, 4, 3};
constexpr uint16_t bios_com_base_values[Machine::port_count] = {0x3F8, 0x2F8, 0, 0};
constexpr uint8_t video_mode_colour_text = 3;

// On the real clock the devices are brought up to date at their next event,
// after the program touched a UART, and at least this often, so a byte or a
// modem change that arrives while the program spins is seen in time.
constexpr Nanos device_look_interval = one_ms;
constexpr Nanos held_transmit_recheck = one_ms;
// In a pipe or a file, a progress line at most this often.
constexpr Nanos progress_interval = one_second;
constexpr uint8_t key_esc = 0x1B;
constexpr uint8_t key_ctrl_x = 0x18;
constexpr int max_interrupt_depth = 8;
constexpr uint8_t pic_eoi_mask = 0xE0;  // OCW2's command bits
// The exit status of a zemlan on the strict PC that broke its rules.
constexpr int strict_fault_status = 70;
// How many character times of the slowest busy UART the virtual clock may
// run ahead of the host, twice over (see lead), short of a block's time.
constexpr Nanos lead_characters = 768;
// How far a timed wait with nothing busy may run ahead of the host: a
// program waiting in 1 ms steps wakes the host once for this many of them,
// and its time-outs may end up to this much early in the host's time.
constexpr Nanos waiting_lead = 50 * one_ms;
// A device's modem inputs wake no descriptor: a sleep looks at them as
// often as a waiting program wakes anyway, so a serial device costs a wait
// no more wake-ups than a socket. A program that spins sees them every few
// milliseconds.
constexpr Nanos modem_input_recheck = waiting_lead;
// What a busy UART's lead starts from, before its character times: as much
// as a timed wait may have run ahead already (see lead).
constexpr Nanos busy_lead = waiting_lead;
// The lead stays this much short of a block's time on the wire (2,054
// characters; at 115200 bit/s that is what bounds it, at 9600 the
// character times do, 1.65 s against 2.14 s). A sender that could run a
// whole block ahead would send it within a millisecond of the host's time
// after the answer; an answer whose tail the line brings a few milliseconds
// later (a USB adapter's latency timer, a busy host) would then come in
// after the block, and its SYN SYN be taken for the next block's answer.
// The margin is how late a tail may come.
constexpr Nanos block_characters = 2054;
constexpr Nanos answer_tail_margin = 40 * one_ms;

// The time of day at which BIOS tick `tick` (counted from day 0) begins.
Nanos tick_time_of_day(int64_t tick) {
    const int64_t day = tick / ticks_per_day;
    return day * one_day + time_of_tick(static_cast<uint32_t>(tick % ticks_per_day));
}

}  // namespace

// ---- Construction and wiring -------------------------------------------------

Machine::Machine(MachineConfig config)
    : config_(config),
      clock_(config.simulated, config.start_time_of_day, config.calendar_start),
      uarts_{Uart(uart_bases[0]), Uart(uart_bases[1]), Uart(uart_bases[2]), Uart(uart_bases[3])},
      memory_(clock_.start_time_of_day()),
      terminal_(console_, config.host_process, config.colour) {
    for (int port = 0; port < port_count; ++port) {
        uarts_[port].set_irq_output(Uart::IrqOutput{&Machine::uart_irq_changed, this, port});
        wiring_[port] = Wiring{"none", nullptr, std::make_shared<NoCableLine>(), 0, false};
        const uint32_t at = bios_data_linear + bios_com_base_words + 2 * port;
        memory_.set_word(at, bios_com_base_values[port]);
    }
    for (int n = 0; n < 256; ++n) {
        const bool hardware = n >= pic_vector_base && n < pic_vector_base + 8;
        memory_.set_vector(static_cast<uint8_t>(n),
                           hardware ? bios_irq_handler_address : bios_iret_address);
    }
    memory_.set_byte(bios_data_linear + bios_video_mode,
                     config_.colour ? video_mode_colour_text : uint8_t{video_mode_monochrome});
    if (config_.strict) {
        const Nanos start = clock_.start_time_of_day();
        const int64_t day = start / one_day;
        ticks_counted_ = day * ticks_per_day + ticks_at(start - day * one_day);
        next_tick_at_ = tick_time_of_day(ticks_counted_ + 1) - start;
        for (Uart& uart : uarts_) {
            uart.set_hold_check([this](Nanos from, Nanos to) { return held_throughout(from, to); });
        }
    }
}

Machine::~Machine() {
    finish(0);
}

void Machine::wire(int port, std::shared_ptr<Line> line, uint32_t baud) {
    if (baud != 0 && (baud > uart_clock_baud || uart_clock_baud % baud != 0)) {
        throw std::invalid_argument("baud rate must divide 115200");
    }
    const auto divisor = static_cast<uint16_t>(baud == 0 ? 0 : uart_clock_baud / baud);
    wiring_.at(port) = Wiring{"test line", nullptr, std::move(line), divisor, false};
    attached_ports_ &= static_cast<uint8_t>(~(1u << port));
    look_now();
    if (divisor != 0) {
        uarts_[port].set_divisor(divisor);
    }
}

void Machine::wire_lazily(int port, std::string target, LineFactory factory, uint16_t divisor) {
    wiring_.at(port) = Wiring{std::move(target), std::move(factory), nullptr, divisor, false};
    attached_ports_ &= static_cast<uint8_t>(~(1u << port));
    look_now();
    if (divisor != 0) {
        uarts_[port].set_divisor(divisor);
    }
}

int Machine::uart_index(uint16_t port) {
    static_assert(uart_register_count == 8,
                  "each UART takes eight ports on an eight-port boundary");
    switch (port & ~uint16_t{7}) {
        case uart_bases[0]:
            return 0;
        case uart_bases[1]:
            return 1;
        case uart_bases[2]:
            return 2;
        case uart_bases[3]:
            return 3;
        default:
            return -1;
    }
}

void Machine::line_failed(int port, const std::string& reason) {
    const std::string failure =
        "COM" + std::to_string(port + 1) + " (" + wiring_[port].target + "): " + reason;
    terminal_.write_stderr("zemlan: " + failure + "\n");
    if (break_requested()) {
        run_break();  // the user ended the wait with Ctrl-C or a signal
    }
    if (!run_end_.cancel_key) {
        run_end_.line_failure = failure;
        if (reports_.line_failed) {
            reports_.line_failed(failure);
        }
    }
    exit(1);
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
        wiring.line->set_outputs(uarts_[port].outputs(), clock_.now());
    }
    if (reports_.waiting && wiring.target.rfind("listen:", 0) == 0) {
        terminal_.write_stderr(reports_.waiting(port, wiring.target));
    }
    const bool opened = wiring.line && wiring.line->open(error);
    clock_.host_moved_on();  // an open may wait for its peer for minutes
    if (!opened) {
        line_failed(port, error);
    }
    // A line with a speed of its own (a serial device, as stty left it)
    // sets the UART's: the program finds the port as MODE would leave it.
    if (const uint32_t speed = wiring.line->speed(); speed != 0) {
        const uint16_t divisor = divisor_for_speed(speed);
        std::string problem;
        if (divisor == 0) {
            problem = "the device runs at " + std::to_string(speed) +
                      " bit/s; the PC's UART goes up to 115200 (set the speed with stty)";
        } else if (wiring.divisor != 0 && wiring.divisor != divisor) {
            problem = ",baud=" + std::to_string(uart_clock_baud / wiring.divisor) +
                      " disagrees with the device's own speed, " + std::to_string(speed) +
                      " bit/s: set the speed with stty and leave ,baud off";
        }
        if (!problem.empty()) {
            wiring.line->close();
            line_failed(port, problem);
        }
        uarts_[port].set_divisor(divisor);
        found_.uarts[port].divisor = divisor;  // the PC came with the port set so
    }
    if (reports_.wired) {
        const uint16_t divisor = uarts_[port].divisor();
        terminal_.write_stderr(
            reports_.wired(port, wiring.target, divisor != 0 ? uart_clock_baud / divisor : 0));
    }
    attached_ports_ |= static_cast<uint8_t>(1u << port);
    wiring.line->set_batching(!simulated());
    look_now();
    uarts_[port].set_host_may_lag(!simulated());
    uarts_[port].attach(wiring.line.get(), clock_.now());
}

void Machine::uart_irq_changed(void* machine, int port, bool /*level*/) {
    // Two UARTs share each IRQ line (COM1 and COM3, COM2 and COM4).
    Machine& self = *static_cast<Machine*>(machine);
    self.pic_.set_line(uart_irqs[port], shared_irq_level(self.uarts_[port], self.uarts_[port ^ 2]));
}

// ---- Time and events -----------------------------------------------------------

bool Machine::busy() const {
    for (unsigned ports = attached_ports_; ports != 0; ports &= ports - 1) {
        if (uarts_[__builtin_ctz(ports)].busy()) {
            return true;
        }
    }
    return false;
}

bool Machine::transmitting() const {
    for (unsigned ports = live_ports(); ports != 0; ports &= ports - 1) {
        if (uarts_[__builtin_ctz(ports)].transmit_count() > 0) {
            return true;
        }
    }
    return false;
}

void Machine::flush_lines() {
    Nanos host = -1;
    for (unsigned ports = attached_ports_; ports != 0; ports &= ports - 1) {
        const int port = __builtin_ctz(ports);
        wiring_[port].line->flush(clock_.now());
        const Uart& uart = uarts_[port];
        if (const uint64_t sent = uart.transmitted(); sent != handed_on_[port]) {
            if (host < 0) {
                host = clock_.host_now();
            }
            drain_until_[port] =
                std::max(drain_until_[port], host) +
                static_cast<Nanos>(sent - handed_on_[port]) * uart.character_time();
            handed_on_[port] = sent;
        }
    }
}

Nanos Machine::lines_drained_at() {
    flush_lines();
    const Nanos host = clock_.host_now();
    Nanos drained = never;
    for (unsigned ports = attached_ports_; ports != 0; ports &= ports - 1) {
        const int port = __builtin_ctz(ports);
        if (drain_until_[port] > host) {
            drained = std::min(drained, drain_until_[port]);
        }
    }
    return drained;
}

// While UARTs are busy by themselves the virtual clock may run ahead by as
// many character times of the slowest busy one, on top of what a timed wait
// may have run ahead already (a block that starts right after an answer
// wait must not find the lead used up, or the line would idle while the
// host catches up): the bytes it sends carry their times and the far end
// paces them. The lead is twice what sending needs: bytes that have come in
// are already here, and taking a burst of them (a block's end, a burst that
// lands after a wait) runs ahead by its own character times, which must not
// use up the lead for the answer that follows. It stays short of a block's
// time all the same (see answer_tail_margin): at 115200 bit/s that bound
// holds it to 138 ms; at 9600 the character times do (1.65 s), so that a
// block goes in two chunks at both speeds.
Nanos Machine::lead(bool busy_only) const {
    Nanos lead = 0;
    for (unsigned ports = attached_ports_; ports != 0; ports &= ports - 1) {
        const Uart& uart = uarts_[__builtin_ctz(ports)];
        if (!busy_only || uart.busy()) {
            const Nanos character = uart.character_time();
            lead = std::max(lead, std::min(busy_lead + 2 * lead_characters * character,
                                           block_characters * character - answer_tail_margin));
        }
    }
    return lead;
}

bool Machine::pass_time_until(Nanos target) {
    // Strict: a request waiting out the entry latency, a BIOS handler or
    // the disk driver waits microseconds of the PC's own time, whatever the
    // host's clock says: the clock passes them at once.
    if (config_.strict && target != never && pic_.deliverable() >= 0 &&
        target == hold_end(clock_.now()) && clock_.run_ahead_to(target, one_second)) {
        return true;
    }
    // lead(true) is 0 when no UART is busy.
    if (const Nanos allowed = target != never ? lead(true) : 0; allowed > 0) {
        if (clock_.run_ahead_to(target, allowed)) {
            return true;
        }
        // The lead is used up: let the host catch up, while the far end
        // still has some of what was sent to put on the wire.
        sleep_until(clock_.catch_up_point(target, allowed, lines_drained_at()));
        return false;
    }
    sleep_until(target);
    return false;
}

void Machine::advance(Nanos duration) {
    if (!simulated()) {
        throw std::logic_error("advance() needs the simulated clock");
    }
    advance_to(clock_.now() + duration);
}

void Machine::send_break(Nanos at) {
    if (break_at_ != never) {
        later_breaks_.push_back(std::max(break_at_, at));
        std::sort(later_breaks_.begin(), later_breaks_.end());
    }
    break_at_ = std::min(break_at_, at);
}

Nanos Machine::uart_events(Nanos t) const {
    Nanos next = never;
    for (unsigned ports = live_ports(); ports != 0; ports &= ports - 1) {
        next = std::min(next, uarts_[__builtin_ctz(ports)].next_event(t));
    }
    return next;
}

Nanos Machine::next_event() const {
    const Nanos t = clock_.now();
    Nanos next = uart_events_known_ ? uart_events_due_ : uart_events(t);
    next = std::min(next, keyboard_.next_after(t));
    if (config_.strict) {
        // On the real clock the tick is raised at the next look at the
        // devices: a sleep does not end for it unless the program waits
        // on the tick count (see idle_deadline).
        if (simulated()) {
            next = std::min(next, next_tick_at_);
        }
        if (pic_.deliverable() >= 0) {
            if (const Nanos end = hold_end(t); end != 0) {
                next = std::min(next, end);
            }
        }
    }
    if (break_at_ > t) {
        next = std::min(next, break_at_);
    }
    if (break_noticed_at_ != never && break_noticed_at_ + break_grace > t) {
        next = std::min(next, break_noticed_at_ + break_grace);
    }
    return next;
}

void Machine::sync() {
    bool behind = true;
    const Nanos t = simulated() ? clock_.now() : clock_.now(behind);
    for (unsigned ports = live_ports(); ports != 0; ports &= ports - 1) {
        uarts_[__builtin_ctz(ports)].update(t);
    }
    if (config_.strict) {
        raise_timer_and_keyboard(t);
    }
    if (!simulated()) {
        // What was transmitted is due now when the clock is not ahead of
        // the host, and when no UART has more to do: the batch is complete
        // (an answer's last byte has gone), and holding it until the
        // host catches up would only add to the far end's wait.
        if (behind || !busy()) {
            flush_lines();
        }
        uart_events_due_ = uart_events(t);
        uart_events_known_ = true;
        sync_due_ = std::min(next_event(), t + device_look_interval);
    }
    if (break_at_ <= t) {
        break_flag_ = true;
        break_at_ = never;
        if (!later_breaks_.empty()) {
            break_at_ = later_breaks_.front();
            later_breaks_.erase(later_breaks_.begin());
        }
    }
}

void Machine::advance_to(Nanos target) {
    for (;;) {
        const Nanos next = next_event();
        if (next > target) {
            break;
        }
        clock_.set(std::max(clock_.now() + 1, next));
        sync();
        deliver();
    }
    // An interrupt handler may have spent time past the target.
    clock_.set(std::max(clock_.now(), target));
    sync();
    deliver();
}

void Machine::look() {
    sync();
    // sync_due_ is at most a device look interval away: the keyboard and the
    // screen are looked after at least that often.
    const Nanos t = clock_.now();
    if (terminal_.stdin_due(t)) {
        pump_stdin();
        look_after_terminal();
    }
    terminal_.refresh_screen(t, false);
}

// ---- Interrupts and break --------------------------------------------------------

void Machine::enter_dos_call(Nanos cost) {
    if (depth_ > 0) {
        strict_fault("a DOS call inside the interrupt handler");  // DOS is not re-entrant
    }
    struct DosCall {
        bool& flag;
        explicit DosCall(bool& f) : flag(f) { flag = true; }
        ~DosCall() { flag = false; }
    } dos_call(dos_call_);
    enter(cost);
}

void Machine::enter_disk_call(Nanos cost) {
    enter_dos_call(cost);
    if (config_.strict) {
        hold_interrupts(disk_stretch_length);
        // The driver is what runs meanwhile, not the program: the call
        // returns when it lets interrupts in again, and what waited is
        // taken then.
        if (simulated()) {
            advance_to(held_until_);
        }
    }
}

Nanos Machine::hold_end(Nanos t) const {
    Nanos end = 0;
    if (held_until_ > t) {
        end = std::max(end, held_until_);
    }
    if (request_seen_at_ != never && request_seen_at_ + interrupt_latency > t) {
        end = std::max(end, request_seen_at_ + interrupt_latency);
    }
    return end;
}

bool Machine::held_throughout(Nanos from, Nanos to) const {
    return hold_from_ <= from && to < held_until_;
}

void Machine::hold_interrupts(Nanos length) {
    const Nanos now = clock_.now();
    if (held_until_ <= now) {
        hold_from_ = now;
    }
    held_until_ = std::max(held_until_, now + length);
}

void Machine::raise_timer_and_keyboard(Nanos t) {
    // The timer's output rises once a tick; a request not yet taken when
    // the next comes stays one request, and its handler counts both ticks.
    if (t >= next_tick_at_) {
        const Nanos start = clock_.start_time_of_day();
        while (next_tick_at_ <= t) {
            ++ticks_pending_;
            next_tick_at_ = tick_time_of_day(ticks_counted_ + ticks_pending_ + 1) - start;
        }
        pic_.set_line(0, false);
        pic_.set_line(0, true);
    }
    for (Nanos key = keyboard_.next_after(keys_raised_until_ - 1); key <= t;
         key = keyboard_.next_after(keys_raised_until_ - 1)) {
        keys_raised_until_ = key + 1;
        pic_.set_line(1, false);
        pic_.set_line(1, true);
    }
}

bool Machine::run_bios_handler(int irq) {
    if (!config_.strict || (irq != 0 && irq != 1)) {
        return false;
    }
    if (irq == 0) {
        ticks_counted_ += ticks_pending_;
        ticks_pending_ = 0;
    } else {
        keys_served_until_ = keys_raised_until_;
    }
    hold_interrupts(irq == 0 ? timer_handler_length : keyboard_handler_length);
    pic_.write(pic_command, pic_non_specific_eoi);
    return true;
}

void Machine::deliver_requests() {
    if (depth_ == 0 && break_enabled_ && break_requested() && break_due()) {
        run_break();
    }
    for (;;) {
        const int irq = pic_.deliverable();
        if (irq < 0) {
            request_seen_at_ = never;
            return;
        }
        if (config_.strict) {
            // The CPU takes a request some microseconds after it is raised,
            // and not while a BIOS handler or a driver holds interrupts off.
            if (request_seen_at_ == never) {
                request_seen_at_ = clock_.now();
            }
            if (hold_end(clock_.now()) != 0) {
                return;
            }
        }
        if (!interrupt_flag_ || depth_ >= max_interrupt_depth) {
            return;
        }
        pic_.acknowledge(irq);
        request_seen_at_ = never;
        const FarAddr handler = memory_.vector(static_cast<uint8_t>(pic_vector_base + irq));
        if (handler == bios_irq_handler_address && run_bios_handler(irq)) {
            continue;  // the BIOS's own timer and keyboard work: not counted
        }
        ++delivered_;
        watch_.note_change();
        if (handler == interrupt_entry_address && entry_body_ != nullptr) {
            struct Depth {
                int& depth;
                explicit Depth(int& d) : depth(d) { ++depth; }
                ~Depth() { --depth; }
            } depth(depth_);
            // The CPU clears IF on the way in; IRET restores the flags.
            set_interrupt_flag(false);
            const int outer_eoi_depth = eoi_depth_;
            eoi_depth_ = 0;
            entry_body_();
            eoi_depth_ = outer_eoi_depth;
            set_interrupt_flag(true);
        } else {
            if (handler != bios_irq_handler_address) {
                ++stray_;  // a real PC would jump into nowhere; keep the machine alive
            }
            pic_.write(pic_command, pic_non_specific_eoi);
        }
    }
}

bool Machine::break_due() {
    if (dos_call_) {
        return true;
    }
    if (config_.strict) {
        return false;
    }
    if (!transmitting()) {
        break_noticed_at_ = never;
        return true;
    }
    const Nanos now = clock_.now();
    if (break_noticed_at_ == never) {
        break_noticed_at_ = now;
    }
    return now - break_noticed_at_ >= break_grace;
}

void Machine::run_break() {
    // The handler's own platform calls must not start it again.
    break_enabled_ = false;
    break_noticed_at_ = never;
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

Nanos Machine::idle_deadline() const {
    Nanos deadline = next_event();
    // Strict, on the simulated clock: the count moves when the timer's
    // handler runs, an event of its own.
    if (watch_.ticks_polled() && !(config_.strict && simulated())) {
        const Nanos tod = clock_.time_of_day();
        if (!idle_tick_.holds(tod)) {
            idle_tick_.move_to(tod);
        }
        deadline = std::min(deadline, idle_tick_.until - clock_.start_time_of_day());
    }
    return deadline;
}

bool Machine::read_place(uint32_t where, uint32_t& value) {
    const uint32_t kind = where & read_kind_mask;
    const uint32_t place = where & ~read_kind_mask;
    if (kind == read_port) {
        const int index = uart_index(static_cast<uint16_t>(place));
        if (index < 0) {
            return false;  // the 8259's registers: let the program look
        }
        value = uarts_[index].peek(static_cast<uint16_t>(place - uart_bases[index]));
    } else if (kind == read_memory) {
        memory_.refresh_clock(place, bios_time_of_day());
        value = memory_.byte(place);
    } else if (kind == read_memory_word) {
        memory_.refresh_clock(place, bios_time_of_day());
        value = memory_.word(place);
    } else {
        value = keyboard_.waiting(clock_.now());
    }
    return true;
}

void Machine::idle() {
    Nanos deadline = idle_deadline();
    if (simulated()) {
        // Reads of registers alone cost bus time and make progress on their
        // own; only a wait on ticks or keys may jump.
        if (!watch_.ticks_polled() && !watch_.keys_polled()) {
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
        const auto read = [this](uint32_t where, uint32_t& value) {
            return read_place(where, value);
        };
        for (;;) {
            const int delivered = delivered_;
            const bool jumped = pass_time_until(std::min(deadline, terminal_.screen_due()));
            enter(0);
            draw_due_screen();
            if (!jumped || delivered_ != delivered || !watch_.places_unchanged(read)) {
                break;
            }
            deadline = idle_deadline();
        }
    }
    // Look at every place once more before sleeping again.
    watch_.note_change();
}

void Machine::sleep_until(Nanos deadline) {
    flush_lines();
    Nanos recheck = never;
    std::vector<pollfd>& fds = poll_fds_;  // kept: no allocation on every sleep
    fds.clear();
    for (int port = 0; port < port_count; ++port) {
        if (!attached(port)) {
            continue;
        }
        const Wiring& wiring = wiring_[port];
        if (uarts_[port].transmit_held()) {
            recheck = std::min(recheck, held_transmit_recheck);
        }
        const int fd = wiring.line->wait_fd();
        if (wiring.line->inputs_need_polling()) {
            recheck = std::min(recheck, modem_input_recheck);
        }
        // Bytes already waiting come in at the UART's pace, not the
        // descriptor's; with none, whatever arrives is taken in at once.
        if (fd >= 0 && wiring.line->bytes_waiting() == 0) {
            fds.push_back(pollfd{fd, POLLIN, 0});
        }
    }
    const size_t line_fds = fds.size();
    // Standard input is watched always: a key may be Ctrl-C.
    const int stdin_fd = terminal_.stdin_fd();
    if (stdin_fd >= 0) {
        fds.push_back(pollfd{stdin_fd, POLLIN, 0});
    }
    const int ready = clock_.sleep_until(deadline, recheck, fds);
    if (ready > 0 && stdin_fd >= 0 && fds[line_fds].revents != 0) {
        pump_stdin();
    }
    look_now();  // whatever woke us, the devices look again
    // A descriptor ppoll found quiet needs no read to find it so again.
    for (size_t slot = 0; ready >= 0 && slot < line_fds; ++slot) {
        for (unsigned ports = attached_ports_; ports != 0; ports &= ports - 1) {
            Line& line = *wiring_[__builtin_ctz(ports)].line;
            if (line.wait_fd() == fds[slot].fd) {
                if (fds[slot].revents != 0) {
                    line.descriptor_ready();
                } else {
                    line.descriptor_quiet();
                }
            }
        }
    }
}

// ---- Keyboard and speaker -----------------------------------------------------------

void Machine::pump_stdin() {
    bool ctrl_c = false;
    if (terminal_.pump_stdin(keyboard_, clock_.now(), ctrl_c)) {
        watch_.note_change();
        if (config_.strict) {
            look_now();  // the keys raise IRQ1 at the next look
        }
    }
    if (ctrl_c) {
        break_flag_ = true;
        run_end_.break_cause = "Ctrl-C";
    }
}

void Machine::look_after_terminal() {
    const Nanos now = clock_.now();
    terminal_.look_after_screen(now);
    // In a pipe or a file the window's figures come as plain lines.
    if (reports_.progress && !terminal_.stdout_is_terminal() &&
        now - last_progress_ >= progress_interval) {
        last_progress_ = now;
        const std::string line = reports_.progress();
        if (!line.empty()) {
            terminal_.write_stdout_line(line);
        }
    }
}

bool Machine::line_wait_over() {
    if (!CurrentMachine::any()) {
        return false;
    }
    Machine& machine = CurrentMachine::get();
    machine.clock_.host_moved_on();  // the keys are stamped with the time of now
    machine.pump_stdin();
    uint8_t key = 0;
    while (machine.keyboard_.take(machine.clock_.now(), key)) {
        if (key == key_esc || key == key_ctrl_x) {
            machine.run_end_.cancel_key = true;
            return true;
        }
    }
    return machine.break_requested();
}

bool Machine::key_waiting() {
    enter_dos_call(0);
    before_read();
    pump_stdin();
    watch_.note_keys_polled();
    const bool waiting = keyboard_.waiting(key_time());
    watch_.note_read(read_keyboard, waiting);
    return waiting;
}

uint8_t Machine::read_key() {
    enter_dos_call(0);
    for (;;) {
        pump_stdin();
        uint8_t key = 0;
        if (keyboard_.take(key_time(), key)) {
            watch_.note_change();
            if (key == key_esc || key == key_ctrl_x) {
                run_end_.cancel_key = true;
            }
            return key;
        }
        if (keyboard_.waiting(clock_.now())) {
            // Strict: typed, but the keyboard's interrupt has not run yet.
            enter(0);
            continue;
        }
        const Nanos next = next_event();
        if (simulated()) {
            if (next == never) {
                throw std::logic_error("the program waits for a key that never comes");
            }
            advance_to(next);
        } else {
            sleep_until(std::min(next, terminal_.screen_due()));
            enter(0);
            draw_due_screen();
        }
    }
}

void Machine::sound(uint16_t hertz) {
    enter(0);
    const bool was_silent = tones_.empty() || tones_.back().hertz == 0;
    tones_.push_back(Tone{clock_.now(), hertz});
    if (hertz != 0 && was_silent) {
        terminal_.bell();
    }
}

void Machine::nosound() {
    enter(0);
    tones_.push_back(Tone{clock_.now(), 0});
}

// ---- Port I/O, vectors and memory -------------------------------------------------

uint8_t Machine::inb(uint16_t port) {
    enter(port_access_cost);
    before_read();
    uint8_t value = 0xFF;  // nothing answers on an unclaimed port
    if (port == pic_command || port == pic_mask_register) {
        value = pic_.read(port);
    } else if (const int index = uart_index(port); index >= 0) {
        if (!wiring_[index].opened) {
            touch(index);
        }
        const auto reg = static_cast<uint16_t>(port - uart_bases[index]);
        if (program_started_) {
            check_uart_access(index, reg, false);
        }
        const Nanos now = clock_.now();
        value = uarts_[index].read(reg, now);
        if (reg == uart_data) {
            // Taking a byte can let the next one in sooner.
            lower_event_times(uarts_[index].next_receive(now));
        }
    }
    // A read only ever lowers an interrupt request: nothing new to deliver.
    watch_.note_read(read_port | port, value);
    return value;
}

void Machine::outb(uint16_t port, uint8_t value) {
    enter(port_access_cost);
    watch_.note_change();
    if (port == pic_command || port == pic_mask_register) {
        if (port == pic_command && depth_ > 0 && (value & pic_eoi_mask) == pic_non_specific_eoi) {
            eoi_depth_ = depth_;
        }
        pic_.write(port, value);
    } else if (const int index = uart_index(port); index >= 0) {
        if (!wiring_[index].opened) {
            touch(index);
        }
        const auto reg = static_cast<uint16_t>(port - uart_bases[index]);
        if (program_started_) {
            check_uart_access(index, reg, true);
        }
        const Nanos now = clock_.now();
        uarts_[index].write(reg, value, now);
        // What the program last read of this UART is no guide now: a byte
        // written to an empty transmitter makes LSR 20h, and 60h again once
        // it is out, just as the program read it before the write; an idle
        // that took 60h for unchanged would sleep on past the change. A
        // write to MCR or LCR can change MSR or what offset 0 reads too.
        watch_.forget_values(read_port | uart_bases[index],
                             read_port | (uart_bases[index] + uart_register_count - 1));
        // A register write can start or change what the UART does next.
        lower_event_times(uarts_[index].next_event(now));
    }
    deliver();
}

void Machine::set_interrupt_flag(bool on) {
    if (interrupt_flag_ && !on) {
        ticks_held_at_ = clock_.now();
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

void Machine::set_vector(uint8_t number, FarAddr handler) {
    enter_dos_call(0);
    watch_.note_change();
    memory_.set_vector(number, handler);
}

FarAddr Machine::interrupt_entry(void (*body)()) {
    enter(0);
    entry_body_ = body;
    return interrupt_entry_address;
}

Nanos Machine::bios_time_of_day() const {
    if (config_.strict) {
        return tick_time_of_day(ticks_counted_);
    }
    // With IF clear the timer interrupt cannot run: the count stands still.
    return interrupt_flag_ ? clock_.time_of_day() : clock_.start_time_of_day() + ticks_held_at_;
}

uint8_t Machine::peek_byte(uint16_t segment, uint16_t offset) {
    enter(memory_access_cost);
    before_read();
    const uint32_t linear = segment * 16u + offset;
    note_memory_read(linear);
    const uint8_t value = memory_.byte(linear);
    watch_.note_read(read_memory | linear, value);
    return value;
}

uint16_t Machine::peek_word(uint16_t segment, uint16_t offset) {
    enter(memory_access_cost);
    before_read();
    const uint32_t linear = segment * 16u + offset;
    note_memory_read(linear);
    const uint16_t value = memory_.word(linear);
    watch_.note_read(read_memory_word | linear, value);
    return value;
}

uint32_t Machine::read_tick_count() {
    // As a DOS program reads it: CLI, the two words, STI. Read on every pass
    // of the receiver's byte loop, so done as one step: with IF clear nothing
    // is delivered between the reads and the count stands still (see
    // bios_time_of_day), and they take a memory access each.
    disable_interrupts();
    enter(2 * memory_access_cost);
    constexpr uint32_t low_at = bios_data_linear + bios_tick_count;
    note_memory_read(low_at);
    const uint16_t high = memory_.word(low_at + 2);
    const uint16_t low = memory_.word(low_at);
    watch_.note_read(read_memory_word | (low_at + 2), high);
    watch_.note_read(read_memory_word | low_at, low);
    enable_interrupts();
    return static_cast<uint32_t>(high) << 16 | low;
}

void Machine::note_memory_read(uint32_t linear) {
    if (Memory::in_bios_clock(linear)) {
        memory_.refresh_clock(linear, bios_time_of_day());
        watch_.note_ticks_polled();
    }
}

void Machine::poke_byte(uint16_t segment, uint16_t offset, uint8_t value) {
    enter(memory_access_cost);
    watch_.note_change();
    memory_.set_byte(segment * 16u + offset, value);
}

void Machine::poke_word(uint16_t segment, uint16_t offset, uint16_t value) {
    enter(memory_access_cost);
    watch_.note_change();
    memory_.set_word(segment * 16u + offset, value);
}

uint8_t Machine::bios_byte(uint16_t offset) {
    memory_.refresh_clock(bios_data_linear + offset, bios_time_of_day());
    return memory_.byte(bios_data_linear + offset);
}

uint16_t Machine::bios_word(uint16_t offset) {
    return static_cast<uint16_t>(bios_byte(offset) | (bios_byte(offset + 1) << 8));
}

uint32_t Machine::bios_dword(uint16_t offset) {
    return bios_word(offset) | (static_cast<uint32_t>(bios_word(offset + 2)) << 16);
}

void Machine::wait_ms(uint16_t ms) {
    enter(0);
    const Nanos end = clock_.now() + ms * one_ms;
    if (simulated()) {
        advance_to(end);
    } else {
        const int delivered = delivered_;
        while (clock_.now() < end) {
            const Nanos target = std::min({end, next_event(), terminal_.screen_due()});
            // With nothing busy, short waits run ahead of the host a little:
            // a program that waits in 1 ms steps then sleeps once for many
            // of them, and whatever comes in wakes that sleep at once. Once
            // something has come in, the rest of the wait may run ahead as
            // far as a busy UART's lead: the program looks at what came only
            // when the wait is over, and it must not be kept waiting for the
            // host's clock to catch up with the virtual one.
            const Nanos allowed = delivered_ != delivered ? lead(false) : waiting_lead;
            if (target != never && !busy() && clock_.run_ahead_to(target, allowed)) {
                enter(0);
                draw_due_screen();
                continue;
            }
            pass_time_until(target);
            enter(0);
            draw_due_screen();
        }
    }
    // A timed wait is the program making progress, not spinning: the reads
    // around it start a fresh count.
    watch_.note_change();
}

// ---- The process -------------------------------------------------------------------

void Machine::start_host_process() {
    terminal_.start();
    set_line_wait_check(&Machine::line_wait_over);
}

void Machine::finish(int status) {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (program_started_) {
        if (!interrupt_flag_) {
            strict_fault("interrupts left disabled");
        }
        if (pic_.in_service() != 0) {
            strict_fault("an interrupt left in service at the 8259");
        }
        for (const std::string& change :
             changes_left(found_, pc_state(), interrupt_entry_address)) {
            strict_fault(change + " left changed");
        }
    }
    for (int port = 0; port < port_count; ++port) {
        Wiring& wiring = wiring_[port];
        if (attached(port)) {
            const ModemInputs in = wiring.line->inputs(clock_.now());
            const auto on = [](bool up) { return up ? " on" : " off"; };
            run_end_.port_inputs += std::string(run_end_.port_inputs.empty() ? "" : "; ") + "COM" +
                                    std::to_string(port + 1) + " (" + wiring.target + "): CTS" +
                                    on(in.cts) + ", DSR" + on(in.dsr) + ", DCD" + on(in.dcd);
            wiring.line->close();
        }
    }
    files_.close_all();
    terminal_.finish();
    if (config_.host_process) {
        set_line_wait_check(nullptr);
    }
    // The terminal is the user's again: one line on how the run ended.
    if (reports_.finished) {
        run_end_.status = status;
        if (run_end_.break_cause.empty()) {
            run_end_.break_cause = terminal_.break_signal_name();
        }
        run_end_.file_errno = files_.last_error();
        run_end_.write_errno = files_.write_error();
        run_end_.last_printed = terminal_.last_printed_line();
        terminal_.write_stderr(reports_.finished(run_end_));
    }
    if (config_.host_process && !strict_faults_.empty()) {
        terminal_.write_stderr("zemlan: " + strict_faults_text() + "\n");
    }
}

void Machine::start_program() {
    if (config_.strict) {
        found_ = pc_state();
        program_started_ = true;
    }
}

PcState Machine::pc_state() const {
    PcState state;
    for (int n = 0; n < PcState::vector_count; ++n) {
        state.vectors[n] = memory_.vector(static_cast<uint8_t>(n));
    }
    state.pic_mask = pic_.mask();
    for (int port = 0; port < port_count; ++port) {
        const Uart& uart = uarts_[port];
        state.uarts[port] = UartSetup{uart.interrupt_enable(), uart.fifo_enabled(),
                                      uart.line_control(), uart.divisor()};
        state.bios_com_words[port] =
            memory_.word(bios_data_linear + bios_com_base_words + 2 * port);
    }
    return state;
}

std::string Machine::strict_faults_text() const {
    std::string text;
    for (const std::string& fault : strict_faults_) {
        text += (text.empty() ? "the strict PC found: " : "; ") + fault;
    }
    return text;
}

void Machine::check_uart_access(int index, uint16_t reg, bool write) {
    // After its own end-of-interrupt, with interrupts on, the same request
    // can interrupt the handler again half-way through.
    if (depth_ > 0 && eoi_depth_ == depth_ && interrupt_flag_) {
        strict_fault("a UART touched by the interrupt handler after its end-of-interrupt");
    }
    // The program leaves the line's speed and format as the user set them.
    if (write &&
        (reg == uart_lcr || (reg <= uart_ier && (uarts_[index].line_control() & lcr_dlab)))) {
        strict_fault("a write to COM" + std::to_string(index + 1) + "'s line control or divisor");
    }
}

void Machine::strict_fault(const std::string& what) {
    if (program_started_ &&
        std::find(strict_faults_.begin(), strict_faults_.end(), what) == strict_faults_.end()) {
        strict_faults_.push_back(what);
    }
}

void Machine::exit(int status) {
    finish(status);
    if (config_.host_process) {
        // A program that leaves the PC hooked has not ended well, whatever
        // it says: the end-to-end tests see it in the status.
        std::exit(strict_faults_.empty() ? status : strict_fault_status);
    }
    throw ProcessExit{status};
}

// ---- The current machine ------------------------------------------------------------

CurrentMachine::CurrentMachine(Machine& machine) : previous_(current_) {
    current_ = &machine;
}

CurrentMachine::~CurrentMachine() {
    current_ = previous_;
}

void CurrentMachine::none() {
    std::fputs("zemlan: platform call with no virtual PC\n", stderr);
    std::abort();
}

bool CurrentMachine::any() {
    return current_ != nullptr;
}

}  // namespace vpc
