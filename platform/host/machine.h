// The virtual PC that the Linux program runs on.
//
// A Machine wires the devices platform/pc.h reaches to one I/O bus and one
// memory: four UARTs (COM1-COM4 at 3F8h, 2F8h, 3E8h, 2E8h) with the lines
// behind them, the master 8259 at 20h/21h, the CPU's interrupt flag and
// vector table, the first megabyte of memory with the BIOS data area, the
// 80x25 text screen, the keyboard, the speaker and the program's files. Its
// rooms: the clock (clock.h), the memory (memory.h), the watch on polled
// reads (idle_watch.h) and the host terminal (terminal.h). The pc_* functions act on the current
// machine (see CurrentMachine); host/pc_host.cpp maps each onto the device
// it means, through the members below where the bus or time is involved.
//
// Time passes on the clock at every platform call: on the simulated clock
// 1 us for each port access, 0.1 us for each memory access, exactly n ms for
// pc_wait_ms(n), and every device event falling inside that span is
// processed at its own time, in order. On the real clock the devices are
// looked at when due.
//
// Interrupts are delivered only inside platform calls, with the interrupt
// flag set (while it is clear the BIOS tick count stands still, as the timer
// interrupt cannot run): the 8259 picks the IRQ, the vector is looked up, and when it
// holds the address pc_interrupt_entry handed out, the body runs with the
// interrupt flag clear (as the CPU leaves it) and the flag is set again
// after. The BIOS's own handlers (the vectors' power-on contents) just send
// EOI.
//
// Idling: once the idle watch finds the program polling places that do not
// change, the machine stops spinning. On the real clock it sleeps in
// ppoll(2) on the lines' descriptors and standard input until the earliest
// event that could change something the program can see (a transmit
// finishing, a paced receive, a scripted line change, a tick if the program
// reads ticks, the screen redraw), and whatever arrives on a descriptor
// wakes it at once and is taken in, to reach the UART at its own pace. While
// a UART is busy by itself it may instead run the clock ahead of the host's
// (a few hundred of its character times, more while received bytes wait
// their turn), and a timed wait with nothing busy by up to 50 ms, so waits
// for THRE, for the next received byte or for 1 ms steps cost no sleep each.
// Transmitted bytes then leave in batches, each with its virtual time, once
// the host catches up or the UART has nothing more to send, and the far
// UART or cable paces them. On the simulated clock the
// machine jumps to the earliest event at once, so minutes of protocol
// time-outs pass in milliseconds.
//
// Test use:
//   vpc::Machine m(vpc::MachineConfig{.simulated = true});
//   auto line = std::make_shared<vpc::TestLine>();
//   m.wire(0, line, 115200);
//   m.keyboard().press(0x1B, 5 * vpc::one_second);
//   vpc::ProcessResult r = vpc::run_program(m, {"zemlan", ...}, zemlan_main);  // testing/harness.h
//   m.console().row_text(14); m.uart(0).peek(uart_lcr); m.tones(); m.clock().now();
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/console.h"
#include "platform/host/files.h"
#include "platform/host/idle_watch.h"
#include "platform/host/keyboard.h"
#include "platform/host/line.h"
#include "platform/host/memory.h"
#include "platform/host/pc_state.h"
#include "platform/host/pic.h"
#include "platform/host/run_report.h"
#include "platform/host/terminal.h"
#include "platform/host/uart.h"
#include "platform/pc.h"

namespace vpc {

struct MachineConfig {
    bool simulated = false;
    // False shows a monochrome adapter: video mode 7, no colours on the terminal.
    bool colour = true;
    // Simulated clock: time since local midnight at time 0 (sets the BIOS ticks).
    Nanos start_time_of_day = 0;
    // Simulated clock: the calendar at time 0, in seconds since 1970, read as UTC.
    int64_t calendar_start = 0;
    // The zemlan process itself: real standard input and output, terminal
    // modes, signals. Off, standard output is captured (terminal().take_stdout())
    // and nothing of the host's terminal is touched.
    bool host_process = false;
    // As unforgiving as a real PC: a break is acted on only inside a
    // platform call that stands for a DOS call (files, vectors, keyboard
    // status, standard output, the calendar), as DOS does, however long
    // that takes (see break_grace for the product's PC); the timer
    // interrupt (IRQ0, 18.2 a second) and the keyboard interrupt (IRQ1 on
    // each key) run their BIOS handlers with interrupts off for a while, and
    // the BIOS tick count moves only when the timer's handler runs; a request
    // is taken interrupt_latency after the 8259 raises it; and a DOS call
    // that goes to the disk holds interrupts off for disk_stretch_length
    // (the disk driver at work). On the real clock a UART whose receive
    // buffer the PC could not empty meanwhile overruns (see
    // Uart::set_hold_check).
    bool strict = false;
};

constexpr Nanos disk_stretch_length = 300'000;     // 300 us
constexpr Nanos timer_handler_length = 50'000;     // the BIOS's INT 08h and the INT 1Ch chain
constexpr Nanos keyboard_handler_length = 30'000;  // the BIOS's INT 09h
constexpr Nanos interrupt_latency = 5'000;
// The strict PC acts on a break inside a DOS call only, as DOS does. The
// product's acts on one at once, unless a UART is sending: then it waits for
// a DOS call, so that a sender in the midst of a block's data finishes the
// block first and its cancel run reaches the far end's header hunt instead
// of its data; but no longer than this, so a termination signal ends a
// sending loop that makes no DOS call.
constexpr Nanos break_grace = 3 * one_second;

// pc_exit when the machine is not the whole process: unwinds to the harness.
struct ProcessExit {
    int status;
};

struct Tone {
    Nanos at;
    uint16_t hertz;  // 0: silence
};

// The zemlan process's own words to its user (run_report.h), set by main:
// each returns the text to write, empty for nothing.
struct HostReports {
    std::function<std::string(int port, const std::string& target)> waiting;
    std::function<std::string(int port, const std::string& target, uint32_t baud)> wired;
    // A line that could not be opened: also a record in the error log.
    std::function<void(const std::string& failure)> line_failed;
    std::function<std::string()> progress;
    std::function<std::string(const RunEnd& end)> finished;
};

// Made-up far addresses: the program's interrupt entry and the BIOS's
// default hardware interrupt handler.
constexpr FarAddr interrupt_entry_address = 0x1234'0100;
constexpr FarAddr bios_irq_handler_address = 0xF000'FEA5;
constexpr FarAddr bios_iret_address = 0xF000'FF53;

class Machine {
public:
    static constexpr int port_count = 4;
    using LineFactory = std::function<std::unique_ptr<Line>(std::string& error)>;

    explicit Machine(MachineConfig config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // ---- Wiring: what is behind each COM port (0 = COM1) ----
    // The line is opened when the program first touches the UART. A baud
    // of 0 keeps the power-on divisor; others must divide 115200.
    void wire(int port, std::shared_ptr<Line> line, uint32_t baud = 0);
    // `target` names the line in error messages; `factory` makes it on first touch.
    void wire_lazily(int port, std::string target, LineFactory factory, uint16_t divisor = 0);
    bool line_opened(int port) const { return wiring_.at(port).opened; }

    // ---- The devices, for the platform calls and for tests ----
    const MachineConfig& config() const { return config_; }
    const VirtualClock& clock() const { return clock_; }
    Uart& uart(int port) { return uarts_.at(port); }
    Pic& pic() { return pic_; }
    Console& console() { return console_; }
    Keyboard& keyboard() { return keyboard_; }
    FileTable& files() { return files_; }
    HostTerminal& terminal() { return terminal_; }
    const std::vector<Tone>& tones() const { return tones_; }

    // ---- Test side: inspect and drive without side effects ----
    // Simulated clock only: lets time pass as if the program were waiting.
    void advance(Nanos duration);
    // A Ctrl-C / termination signal arriving at a simulated time (one call
    // for each).
    void send_break(Nanos at);
    FarAddr vector(uint8_t number) const { return memory_.vector(number); }
    uint8_t bios_byte(uint16_t offset);
    uint16_t bios_word(uint16_t offset);
    uint32_t bios_dword(uint16_t offset);
    bool interrupts_enabled() const { return interrupt_flag_; }
    // Hardware interrupts taken, but for the strict PC's timer and keyboard
    // interrupts that the BIOS's own handlers serve.
    int interrupts_delivered() const { return delivered_; }
    // Hardware interrupts that found neither the program's entry nor the BIOS.
    int stray_interrupts() const { return stray_; }
    // Strict: what the program did that a real PC would not stand for, or
    // left different from how it found it (see pc_state.h), each once; its
    // run starts with start_program and ends at finish.
    const std::vector<std::string>& strict_faults() const { return strict_faults_; }
    // "the strict PC found: ...; ...", or empty when it found nothing.
    std::string strict_faults_text() const;
    void start_program();

    // ---- The platform calls that involve the bus, memory or time ----
    // Every platform call starts here: `cost` passes, the devices catch up,
    // interrupts and a pending break are delivered. On the real clock the
    // common case, nothing due, is a few compares.
    void enter(Nanos cost = 0) {
        if (simulated()) {
            advance_to(clock_.now() + cost);
            return;
        }
        if (clock_.now() >= sync_due_) {
            look();
        }
        deliver();
    }
    // The same for a platform call that stands for a DOS call, and for one
    // that goes to the disk.
    void enter_dos_call(Nanos cost = 0);
    void enter_disk_call(Nanos cost = 0);
    uint8_t inb(uint16_t port);
    void outb(uint16_t port, uint8_t value);
    void disable_interrupts();
    void enable_interrupts();
    void set_vector(uint8_t number, FarAddr handler);
    FarAddr interrupt_entry(void (*body)());
    uint8_t peek_byte(uint16_t segment, uint16_t offset);
    uint16_t peek_word(uint16_t segment, uint16_t offset);
    uint32_t read_tick_count();
    void poke_byte(uint16_t segment, uint16_t offset, uint8_t value);
    void poke_word(uint16_t segment, uint16_t offset, uint16_t value);
    void wait_ms(uint16_t ms);
    bool key_waiting();
    uint8_t read_key();
    void sound(uint16_t hertz);
    void nosound();
    [[noreturn]] void exit(int status);
    void on_break(void (*handler)());

    // ---- The process around the program ----
    // The zemlan process: raw keyboard, break signals, atexit restore.
    void start_host_process();
    void set_reports(HostReports reports) { reports_ = std::move(reports); }
    // Puts back what the platform borrowed; every way out passes here once.
    void finish(int status);

private:
    struct Wiring {
        std::string target;
        LineFactory factory;
        std::shared_ptr<Line> line;
        uint16_t divisor = 0;
        bool opened = false;  // the program has touched the port
    };

    bool simulated() const { return config_.simulated; }
    // The ports whose devices move: on the real clock those with a line
    // attached (a port the program never touched has nothing to do), on
    // the simulated one all four.
    unsigned live_ports() const { return simulated() ? all_ports : attached_ports_; }
    bool attached(int port) const { return (attached_ports_ >> port) & 1u; }
    static int uart_index(uint16_t port);
    static void uart_irq_changed(void* machine, int port, bool level);
    void touch(int port);
    // The line behind `port` could not be used: says why and ends the run.
    [[noreturn]] void line_failed(int port, const std::string& reason);
    // A wait inside a line's open(): true when the user has had enough.
    static bool line_wait_over();
    // A resize of the terminal, a progress line: the host's own business.
    void look_after_terminal();
    void sync();
    // The real clock's look at the devices, the keyboard and the screen.
    void look();
    void deliver() {
        if (pic_.deliverable() < 0 && !break_requested()) {
            request_seen_at_ = never;
            return;
        }
        deliver_requests();
    }
    void deliver_requests();
    void run_break();
    // True when a pending break is to be acted on now (see break_grace).
    bool break_due();
    // True while a UART's transmitter holds a byte.
    bool transmitting() const;
    bool break_requested() const { return break_flag_ || terminal_.break_signalled(); }
    Nanos next_event() const;
    // The earliest event of the UARTs by themselves.
    Nanos uart_events(Nanos t) const;
    // A register access can bring a UART's next event sooner: the devices'
    // next look and the known UART events come no later than `t`.
    void lower_event_times(Nanos t) {
        sync_due_ = std::min(sync_due_, t);
        uart_events_due_ = std::min(uart_events_due_, t);
    }
    // The devices are looked at, and their events worked out afresh, at the
    // next platform call.
    void look_now() {
        sync_due_ = 0;
        uart_events_known_ = false;
    }
    void advance_to(Nanos target);
    // True while some attached UART is busy by itself: the clock may run ahead.
    bool busy() const;
    // The real clock's way of letting time pass until `target`: a jump
    // while busy and within the lead (true), a sleep otherwise (false).
    bool pass_time_until(Nanos target);
    // The lead of the busy UARTs (busy_only) or of every attached one.
    Nanos lead(bool busy_only) const;
    // The earliest time something the idling program may see can change.
    Nanos idle_deadline() const;
    // Hands on what the lines hold, and keeps when the far ends will have
    // sent it all (see drain_until_).
    void flush_lines();
    // On the host's clock: when the far ends will have sent all that was
    // handed on (after a flush); `never` when none holds anything.
    Nanos lines_drained_at();
    // A wait that ran to the screen's redraw time draws it: the devices'
    // next look may be far off, and until the draw the wait's next target
    // would be that same moment again, a spin.
    void draw_due_screen() { terminal_.refresh_screen(clock_.now(), false); }
    bool idle_due() const {
        // While a UART is busy by itself the next event is a character time
        // away at most and the clock may run ahead: a shorter run will do.
        return watch_.due() || (watch_.due_while_busy() && !simulated() && busy());
    }
    void before_read() {
        // With IF clear the program is in a critical section a real CPU
        // leaves within microseconds: time must not run on while interrupts
        // are held, or bytes would pile up unserved. The idle waits for the STI.
        if (interrupt_flag_ && idle_due()) {
            idle();
        }
    }
    // What the place an idle-watch slot names reads now, without side effects.
    bool read_place(uint32_t where, uint32_t& value);
    void idle();
    void sleep_until(Nanos deadline);
    std::vector<pollfd> poll_fds_;  // sleep_until's, reused
    void pump_stdin();
    void set_interrupt_flag(bool on);
    // The time of day the BIOS tick count shows.
    Nanos bios_time_of_day() const;
    void note_memory_read(uint32_t linear);
    PcState pc_state() const;
    void strict_fault(const std::string& what);
    // Strict, for a program's run only (the port calls ask program_started_
    // first): a UART register access a real PC would not stand for.
    void check_uart_access(int index, uint16_t reg, bool write);

    MachineConfig config_;
    VirtualClock clock_;
    // Real clock: the devices need no look before this time unless the
    // program touched a UART (0 forces a look at the next platform call).
    Nanos sync_due_ = 0;
    // Real clock: the UARTs' earliest event as the last look found it, lowered
    // by every register access since (see lower_event_times), so an idle
    // need not ask every UART again. An early answer costs one more look,
    // never a missed event.
    Nanos uart_events_due_ = never;
    bool uart_events_known_ = false;

    std::array<Uart, port_count> uarts_;
    std::array<Wiring, port_count> wiring_;
    static constexpr unsigned all_ports = (1u << port_count) - 1;
    // Bit n: port n's line opened and sits behind its UART.
    uint8_t attached_ports_ = 0;
    // Per port, on the host's clock: when the far end will have put on the
    // wire what was handed on so far, at the UART's pace from each hand-on;
    // and the UART's count of characters handed on by then. A sender's
    // virtual clock may run ahead of the host's by a wait's lead before its
    // block starts, so the virtual time is no measure of what the far end holds.
    std::array<Nanos, port_count> drain_until_{};
    std::array<uint64_t, port_count> handed_on_{};
    Pic pic_;
    Memory memory_;
    bool interrupt_flag_ = true;
    Nanos ticks_held_at_ = 0;  // when IF was last cleared
    void (*entry_body_)() = nullptr;
    int depth_ = 0;
    int eoi_depth_ = 0;  // the handler depth that has sent its end-of-interrupt; 0: none
    int delivered_ = 0;
    int stray_ = 0;

    Console console_;
    Keyboard keyboard_;
    std::vector<Tone> tones_;
    FileTable files_;
    HostTerminal terminal_;
    IdleWatch watch_;

    void (*break_handler_)() = nullptr;
    bool break_enabled_ = true;
    bool dos_call_ = false;  // inside enter_dos_call
    // Strict: until when the PC itself keeps a request from being taken at
    // `t` (a BIOS handler, the disk driver, the entry latency), or 0.
    Nanos hold_end(Nanos t) const;
    // Strict: true when interrupts were held by the PC itself (a BIOS
    // handler, the disk driver) all the time from `from` to `to`.
    bool held_throughout(Nanos from, Nanos to) const;
    // Strict: interrupts off from now for `length`.
    void hold_interrupts(Nanos length);
    // Strict: the timer and keyboard requests due by `t`.
    void raise_timer_and_keyboard(Nanos t);
    // Strict: a request the BIOS's own handler takes (true when it was one).
    bool run_bios_handler(int irq);
    Nanos next_tick_at_ = 0;       // strict: the next timer request
    uint32_t ticks_pending_ = 0;   // strict: timer periods the handler has not counted yet
    int64_t ticks_counted_ = 0;    // strict: the BIOS count, in ticks since day 0
    Nanos keys_raised_until_ = 0;  // strict: keys up to here have raised IRQ1
    Nanos keys_served_until_ = 0;  // strict: and up to here the BIOS's INT 09h has taken them
    // The keys in the BIOS's buffer are those typed before this time: on the
    // strict PC a key is there only once the keyboard's interrupt has run,
    // so a program that masks IRQ1 or holds interrupts off hears no key.
    Nanos key_time() const {
        return config_.strict ? std::min(clock_.now(), keys_served_until_ - 1) : clock_.now();
    }
    Nanos hold_from_ = 0;   // strict: a BIOS handler or the disk driver
    Nanos held_until_ = 0;  // holds interrupts off from..until
    Nanos request_seen_at_ = never;
    mutable TickSpan idle_tick_;  // the BIOS tick now, for idle_deadline
    bool break_flag_ = false;
    Nanos break_at_ = never;
    Nanos break_noticed_at_ = never;   // a pending break first waited for a DOS call
    std::vector<Nanos> later_breaks_;  // after break_at_, in order
    bool finished_ = false;
    bool program_started_ = false;
    PcState found_;  // strict: the PC as the program found it
    std::vector<std::string> strict_faults_;
    HostReports reports_;
    RunEnd run_end_;
    Nanos last_progress_ = 0;
};

// Makes a machine the one the pc_* functions act on, for this scope.
class CurrentMachine {
public:
    explicit CurrentMachine(Machine& machine);
    ~CurrentMachine();
    CurrentMachine(const CurrentMachine&) = delete;
    CurrentMachine& operator=(const CurrentMachine&) = delete;

    // Asked at every platform call.
    static Machine& get() {
        if (current_ == nullptr) {
            none();
        }
        return *current_;
    }
    static bool any();

private:
    [[noreturn]] static void none();
    static inline Machine* current_ = nullptr;
    Machine* previous_;
};

}  // namespace vpc
