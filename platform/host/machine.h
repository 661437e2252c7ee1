// The virtual PC that the Linux program runs on.
//
// A Machine holds everything platform/pc.h reaches: the I/O bus with four
// UARTs (COM1-COM4 at 3F8h, 2F8h, 3E8h, 2E8h) and the master 8259 at
// 20h/21h, the CPU's interrupt flag and vector table, the first megabyte of
// memory with the BIOS data area, the clocks, the 80x25 text screen, the
// keyboard, the speaker and the program's files. The pc_* functions act on
// the current machine (see CurrentMachine); host/pc_host.cpp forwards them
// to the members of the same names below.
//
// Time runs on one of two clocks. The real clock is the host's monotonic
// clock. The simulated clock starts at 0 and moves only when the program
// spends time: 1 us for each port access, 0.1 us for each memory access,
// exactly n ms for pc_wait_ms(n); every device event falling inside that
// span is processed at its own time, in order. A program that polls the tick
// count or the keyboard with nothing else happening jumps straight to the
// next thing that can change, so minutes of protocol time-outs pass in
// milliseconds.
//
// Interrupts are delivered only inside platform calls, with the interrupt
// flag set (while it is clear the BIOS tick count stands still, as the timer
// interrupt cannot run): the 8259 picks the IRQ, the vector is looked up, and when it
// holds the address pc_interrupt_entry handed out, the body runs with the
// interrupt flag clear (as the CPU leaves it) and the flag is set again
// after. The BIOS's own handlers (the vectors' power-on contents) just send
// EOI.
//
// Idling: each read of a port, a memory location or the keyboard status is
// compared with the last read of the same place. After a run of unchanged
// reads the machine stops spinning: on the real clock it sleeps in ppoll(2)
// on the lines' descriptors and standard input until the earliest event that
// could change something the program can see (a transmit finishing, a paced
// receive, a scripted line change, a tick if the program reads ticks, the
// screen redraw); on the simulated clock it jumps there at once.
//
// Running ahead: on the real clock the virtual clock may run ahead of the
// host's by up to a few milliseconds while a UART is busy by itself (a
// character shifting out, received bytes waiting for their paced turn, a
// character time-out coming), so the program's waits for THRE, for the next
// received byte or for its own 1 ms steps cost no sleep each. Once the lead
// is used up, or when nothing but the outside world (a byte not yet here, a
// modem line, a key) can end the wait, the machine sleeps until the host's
// clock has caught up. Transmitted bytes then leave in batches, each with
// its virtual time, and the far UART or cable paces them.
//
// Test use:
//   vpc::Machine m(vpc::MachineConfig{.simulated = true});
//   auto line = std::make_shared<vpc::TestLine>();
//   m.wire(0, line, 115200);
//   m.press_key(0x1B, 5 * vpc::one_second);
//   vpc::ProcessResult r = vpc::run_program(m, {"zemlan", ...}, zemlan_main);  // harness.h
//   m.console().row_text(14); m.uart(0).register_written(uart_lcr); m.tones();
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host/console.h"
#include "platform/host/files.h"
#include "platform/host/line.h"
#include "platform/host/pic.h"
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
    // modes, signals. Off, standard output is captured (stdout_text) and
    // nothing of the host's terminal is touched.
    bool host_process = false;
};

// pc_exit when the machine is not the whole process: unwinds to the harness.
struct ProcessExit {
    int status;
};

struct Tone {
    Nanos at;
    uint16_t hertz;  // 0: silence
};

// Made-up far addresses: the program's interrupt entry and the BIOS's
// default hardware interrupt handler.
constexpr FarAddr interrupt_entry_address = 0x1234'0100;
constexpr FarAddr bios_irq_handler_address = 0xF000'FEA5;
constexpr FarAddr bios_iret_address = 0xF000'FF53;

// The PC's timer: 1193182 Hz divided by 65536, 1573040 ticks in a day.
constexpr uint32_t ticks_per_day = 0x1800B0;
constexpr Nanos one_day = 86400 * one_second;
uint32_t ticks_at(Nanos time_of_day);
Nanos time_of_tick(uint32_t tick);  // when tick number `tick` begins

class Machine {
public:
    static constexpr int port_count = 4;
    static constexpr int poll_table_bits = 6;
    static constexpr size_t poll_table_size = size_t{1} << poll_table_bits;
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

    // ---- Test side: inspect and drive without side effects ----
    const MachineConfig& config() const { return config_; }
    Nanos now() const;
    // Simulated clock only: lets time pass as if the program were waiting.
    void advance(Nanos duration);
    void press_key(uint8_t key, Nanos at);
    void press_keys(std::string_view keys, Nanos at);
    // A Ctrl-C / termination signal arriving at a simulated time.
    void send_break(Nanos at);
    Uart& uart(int port) { return uarts_.at(port); }
    Pic& pic() { return pic_; }
    Console& console() { return console_; }
    FileTable& files() { return files_; }
    const std::vector<Tone>& tones() const { return tones_; }
    FarAddr vector(uint8_t number) const;
    uint8_t bios_byte(uint16_t offset);
    uint16_t bios_word(uint16_t offset);
    uint32_t bios_dword(uint16_t offset);
    bool interrupts_enabled() const { return interrupt_flag_; }
    int interrupts_delivered() const { return delivered_; }
    // Hardware interrupts that found neither the program's entry nor the BIOS.
    int stray_interrupts() const { return stray_; }
    const std::string& stdout_text() const { return stdout_text_; }
    const std::string& stderr_text() const { return stderr_text_; }
    std::string take_stdout() { return std::exchange(stdout_text_, {}); }
    std::string take_stderr() { return std::exchange(stderr_text_, {}); }

    // ---- The platform: one member per pc.h function ----
    uint8_t inb(uint16_t port);
    void outb(uint16_t port, uint8_t value);
    void disable_interrupts();
    void enable_interrupts();
    FarAddr get_vector(uint8_t number);
    void set_vector(uint8_t number, FarAddr handler);
    FarAddr interrupt_entry(void (*body)());
    uint8_t peek_byte(uint16_t segment, uint16_t offset);
    uint16_t peek_word(uint16_t segment, uint16_t offset);
    void poke_byte(uint16_t segment, uint16_t offset, uint8_t value);
    void poke_word(uint16_t segment, uint16_t offset, uint16_t value);
    void wait_ms(uint16_t ms);
    PcDateTime local_time();
    void con_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
    void con_goto(uint8_t x, uint8_t y);
    uint8_t con_where_x();
    uint8_t con_where_y();
    void con_write(std::string_view text);
    uint8_t con_get_attribute();
    void con_set_attribute(uint8_t attribute);
    void con_set_foreground(uint8_t colour);
    void con_set_background(uint8_t colour);
    void con_clear_window();
    void con_set_direct_video(bool on);
    bool key_waiting();
    uint8_t read_key();
    void print(std::string_view text);  // standard output
    void sound(uint16_t hertz);
    void nosound();
    PcFile file_open_read(const char* name);
    PcFile file_create_new(const char* name, uint8_t* buffer, uint16_t size);
    PcFile file_open_append(const char* name);
    uint16_t file_read(PcFile file, void* buffer, uint16_t count);
    uint16_t file_write(PcFile file, const void* buffer, uint16_t count);
    void file_print(PcFile file, std::string_view text);
    bool file_close(PcFile file);
    int32_t file_length(PcFile file);
    bool file_delete(const char* name);
    [[noreturn]] void exit(int status);
    void on_break(void (*handler)());

    // ---- The process around the program ----
    // The zemlan process: raw keyboard, break signals, atexit restore.
    void start_host_process();
    // Puts back what the platform borrowed; every way out passes here once.
    void finish(int status);

private:
    struct Wiring {
        std::string target;
        LineFactory factory;
        std::shared_ptr<Line> line;
        uint16_t divisor = 0;
        bool opened = false;    // the program has touched the port
        bool attached = false;  // the line opened and sits behind the UART
    };
    struct Key {
        Nanos at;
        uint8_t key;
    };
    struct PollSlot {
        uint32_t where;
        uint32_t value;
    };

    bool simulated() const { return config_.simulated; }
    int uart_index(uint16_t port) const;
    void touch(int port);
    // Every platform call starts here: time passes, devices catch up,
    // interrupts and a pending break are delivered.
    void enter(Nanos cost);
    void sync();
    void deliver();
    void run_break();
    bool break_requested() const;
    Nanos next_event() const;
    void advance_to(Nanos target);
    // The real clock: the host's monotonic time since start, and whether
    // some UART is busy by itself (see "Running ahead").
    Nanos host_now() const;
    bool busy() const;
    // The real clock's way of letting time pass until `target`: a jump
    // while busy and within the lead (true), a sleep otherwise (false).
    bool pass_time_until(Nanos target);
    // The earliest time something the idling program may see can change.
    Nanos idle_deadline() const;
    void flush_lines();
    // True when every place the program polls still reads as it last did.
    bool polled_places_unchanged();
    // Idle detection around reads the program may be polling.
    bool idle_due() const;
    void before_read();
    void note_read(uint32_t where, uint32_t value);
    void note_change();
    void idle();
    void sleep_until(Nanos deadline);
    void set_interrupt_flag(bool on);
    void store_vector(uint8_t number, FarAddr handler);
    void pump_stdin();
    void refresh_screen(bool force);
    Nanos screen_due() const;
    void start_mirror();
    void refresh_bios_clock(uint32_t linear);
    Nanos time_of_day() const;
    uint8_t& memory(uint16_t segment, uint16_t offset);
    void write_stdout(std::string_view text);
    void write_stderr(std::string_view text);
    void bell();

    MachineConfig config_;
    Nanos sim_now_ = 0;
    Nanos real_start_ = 0;
    Nanos ahead_to_ = 0;  // real clock: the virtual clock is at least this
    // Real clock: the devices need no look before this time unless the
    // program touched a UART (0 forces a look at the next platform call).
    Nanos sync_due_ = 0;
    mutable Nanos host_seen_ = 0;  // the host's clock when last read by now()
    mutable int reads_since_host_ = 0;
    Nanos time_of_day_start_ = 0;
    int64_t days_seen_ = 0;

    std::array<Uart, port_count> uarts_;
    std::array<Wiring, port_count> wiring_;
    Pic pic_;
    std::vector<uint8_t> memory_;
    bool interrupt_flag_ = true;
    Nanos ticks_held_at_ = 0;  // when IF was last cleared
    void (*entry_body_)() = nullptr;
    int depth_ = 0;
    int delivered_ = 0;
    int stray_ = 0;

    Console console_;
    TerminalMirror mirror_;
    Nanos last_draw_ = 0;
    bool stdout_is_terminal_ = false;
    bool plain_line_open_ = false;  // plain output's last line has no line feed yet
    bool plain_break_due_ = false;  // the cursor was placed since the last plain output
    bool stdin_is_terminal_ = false;
    bool stdin_open_ = false;
    Nanos last_stdin_check_ = 0;

    std::deque<Key> keys_;
    std::vector<Tone> tones_;
    FileTable files_;
    std::string stdout_text_;
    std::string stderr_text_;

    void (*break_handler_)() = nullptr;
    bool break_enabled_ = true;
    bool break_flag_ = false;
    Nanos break_at_ = never;
    bool finished_ = false;

    std::vector<PollSlot> poll_slots_;
    // Where each place's slot is (index + 1; 0: free), hashed by place.
    std::array<uint8_t, poll_table_size> poll_table_{};
    int unchanged_reads_ = 0;
    // The time-of-day span of the tick count the BIOS data area holds now.
    Nanos tick_cached_from_ = 0;
    Nanos tick_cached_until_ = 0;
    bool ticks_polled_ = false;
    bool keys_polled_ = false;
};

// Makes a machine the one the pc_* functions act on, for this scope.
class CurrentMachine {
public:
    explicit CurrentMachine(Machine& machine);
    ~CurrentMachine();
    CurrentMachine(const CurrentMachine&) = delete;
    CurrentMachine& operator=(const CurrentMachine&) = delete;

    static Machine& get();
    static bool any();

private:
    Machine* previous_;
};

}  // namespace vpc
