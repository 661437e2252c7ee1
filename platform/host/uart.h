// The UART model: an 8250/16450 that becomes a 16550 when its FIFOs are on.
//
// One Uart sits at each COM base address on the virtual PC's I/O bus. It
// keeps the registers a program sees (RBR/THR, IER, IIR/FCR, LCR with the
// divisor latch, MCR, LSR, MSR, scratch), moves bytes to and from its Line at
// the speed the divisor sets, and drives one interrupt output that reaches
// the 8259 only while MCR.OUT2 is set (see shared_irq_level). A Uart can
// also stand for an empty address: then nothing answers and every register
// reads FFh.
//
// Time is always passed in: update(now) brings the model up to `now`,
// next_event(now) names the next time it changes by itself. Tests read any
// register without side effects through peek() and may watch every register
// write through an observer they install (testing/uart_recorder.h keeps them).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/host/line.h"
#include "platform/pc.h"

namespace vpc {

// The UART's input clock divided by 16: the baud rate at divisor 1.
constexpr uint32_t uart_clock_baud = 115200;
// The divisor a BIOS leaves behind at power-on: 9600 baud.
constexpr uint16_t power_on_divisor = 12;
constexpr size_t uart_fifo_size = 16;

// A FIFO of at most uart_fifo_size entries, kept in place: asked for its
// size and front many times per character.
template <class T>
class UartQueue {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }
    T& back() { return items_[(head_ + count_ - 1) % uart_fifo_size]; }
    // Callers keep within uart_fifo_size entries.
    void push_back(T item) {
        items_[(head_ + count_) % uart_fifo_size] = item;
        ++count_;
    }
    void pop_front() {
        head_ = (head_ + 1) % uart_fifo_size;
        --count_;
    }
    void clear() { head_ = count_ = 0; }

private:
    T items_[uart_fifo_size] = {};
    size_t head_ = 0;
    size_t count_ = 0;
};

// The divisor that runs the UART nearest to `bits_per_second` (110 bit/s is
// divisor 1047, as the BIOS sets it); 0 when the UART cannot run that fast
// or the speed is 0.
uint16_t divisor_for_speed(uint32_t bits_per_second);

// One register write, as the program made it.
struct UartWrite {
    Nanos at;
    uint16_t reg;  // offset from the base address
    uint8_t value;
    bool dlab;  // LCR.DLAB was set: offsets 0 and 1 addressed the divisor latch
};

class Uart {
public:
    // Called whenever what the port puts on its IRQ line changes, with the
    // context and port it was set with; a plain pointer, as it is called
    // on every received byte.
    struct IrqOutput {
        void (*changed)(void* context, int port, bool level) = nullptr;
        void* context = nullptr;
        int port = 0;
    };
    using WriteObserver = std::function<void(const UartWrite& write)>;

    explicit Uart(uint16_t base) : base_(base) {}

    uint16_t base() const { return base_; }
    // The line behind the port; nullptr means nothing is attached yet.
    void attach(Line* line, Nanos now);
    Line* line() const { return line_; }
    void set_irq_output(IrqOutput output) { irq_output_ = output; }
    // Called with every register write the program makes, before it acts.
    void set_write_observer(WriteObserver observer) { write_observer_ = std::move(observer); }
    // No UART at this address: reads give FFh (the ISA bus floats high),
    // writes go nowhere, and the IRQ line is not driven.
    void set_absent(bool absent);
    bool absent() const { return absent_; }

    // Port access from the bus, with every side effect of the hardware.
    uint8_t read(uint16_t reg, Nanos now);
    void write(uint16_t reg, uint8_t value, Nanos now);

    void update(Nanos now);
    Nanos next_event(Nanos now) const;
    // The part of next_event that reading RBR can bring sooner: the next
    // character from the line, once a full receive buffer no longer holds
    // it, and a character time-out counted afresh.
    Nanos next_receive(Nanos now) const;
    // True while a byte from the line's descriptor would be taken at once.
    bool ready_to_receive(Nanos now) const;
    // True while THR holds a byte the line will not take yet.
    bool transmit_held() const { return !shifting_ && !tx_.empty(); }
    // True while the UART itself will change soon with nothing from outside:
    // a character is shifting out, received bytes wait on the line for their
    // paced turn, or a character time-out is coming.
    bool busy() const;

    // Without side effects: what reading `reg` would return now.
    uint8_t peek(uint16_t reg) const;
    uint16_t divisor() const { return divisor_; }
    uint8_t interrupt_enable() const { return ier_; }
    uint8_t line_control() const { return lcr_; }
    void set_divisor(uint16_t divisor) {
        divisor_ = divisor;
        character_time_ = 0;
    }
    // The modem control register as the machine was handed over (not a
    // program write: no write observer hears of it).
    void preset_modem_control(uint8_t mcr) { mcr_ = mcr & 0x1F; }
    // DTR, RTS and break as the line sees them.
    ModemOutputs outputs() const;
    // On the real clock the host may run the virtual CPU late; then received
    // characters wait on the line instead of overrunning, and a burst keeps
    // its line-rate schedule across a late wake-up.
    void set_host_may_lag(bool may_lag) { host_may_lag_ = may_lag; }
    // A strict PC: `held(from, to)` tells whether the PC itself (not the
    // program) kept interrupts off all the time from `from` to `to`. While
    // the host may lag, a character due when the receive buffer is full
    // then overruns if the buffer's oldest character came in during the same
    // hold, as nobody could have emptied it; otherwise it waits on the line.
    using HoldCheck = std::function<bool(Nanos from, Nanos to)>;
    void set_hold_check(HoldCheck held) { hold_check_ = std::move(held); }
    // Asked many times per character: kept until LCR or the divisor changes.
    Nanos character_time() const {
        if (character_time_ == 0) {
            character_time_ = frame_time();
        }
        return character_time_;
    }
    bool fifo_enabled() const { return fifo_enabled_; }
    size_t receive_count() const { return rx_.size(); }
    size_t transmit_count() const { return tx_.size() + (shifting_ ? 1 : 0); }
    // Characters handed to the line since the UART was made.
    uint64_t transmitted() const { return transmitted_; }
    // The chip's interrupt output, before the OUT2 gate.
    bool irq_level() const { return irq_level_; }
    // True while the OUT2 gate puts the chip's interrupt output on the bus:
    // OUT2 set, outside loop-back, which forces the OUT2 pin inactive.
    bool drives_irq_line() const { return !absent_ && (mcr_ & mcr_out2) && !loopback(); }

private:
    bool loopback() const { return (mcr_ & mcr_loopback) != 0; }
    bool dlab() const { return (lcr_ & lcr_dlab) != 0; }
    size_t rx_capacity() const { return fifo_enabled_ ? uart_fifo_size : 1; }
    size_t rx_trigger() const { return fifo_enabled_ ? trigger_ : 1; }
    uint8_t line_status() const;
    // When the next character from the line is due (see update).
    Nanos rx_due(Nanos now) const;
    // While the host may lag: true when the receive buffer is full and the
    // next character must wait on the line. Asked several times a character.
    bool hold_back(Nanos now) const {
        return host_may_lag_ && rx_.size() >= rx_capacity() && full_buffer_waits(now);
    }
    bool full_buffer_waits(Nanos now) const;
    Nanos frame_time() const;

    void start_shift(Nanos now);
    void finish_shifts(Nanos now);
    void accept_byte(uint8_t byte, Nanos now);
    void refresh_inputs(Nanos now);
    void send_outputs(Nanos now);
    // The one place that recomputes IIR and the interrupt output.
    void update_interrupt();

    uint16_t base_;
    Line* line_ = nullptr;
    IrqOutput irq_output_;

    uint8_t ier_ = 0;
    uint8_t lcr_ = 0x03;  // 8 data bits, no parity, 1 stop bit, as MODE leaves it
    uint8_t mcr_ = 0;
    uint8_t scratch_ = 0;
    uint16_t divisor_ = power_on_divisor;
    mutable Nanos character_time_ = 0;  // 0: to be worked out
    bool fifo_enabled_ = false;
    size_t trigger_ = 1;

    UartQueue<uint8_t> rx_;
    UartQueue<Nanos> rx_at_;  // when each character in rx_ came in
    HoldCheck hold_check_;
    uint8_t last_rbr_ = 0;
    bool overrun_ = false;
    Nanos next_rx_at_ = 0;       // receive pacing: not before one character time
    bool rx_idle_ = false;       // the last attempt found the line empty
    bool host_may_lag_ = false;  // on the real clock: see set_host_may_lag
    Nanos rx_activity_at_ = 0;   // last byte in or RBR read, for the time-out
    bool timeout_pending_ = false;

    UartQueue<uint8_t> tx_;
    bool shifting_ = false;
    uint8_t shift_byte_ = 0;
    uint64_t transmitted_ = 0;
    Nanos shift_done_at_ = 0;
    bool thre_pending_ = false;

    uint8_t msr_ = 0;
    ModemInputs last_inputs_;  // what MSR's upper half was made from
    ModemOutputs sent_outputs_;
    bool outputs_sent_ = false;

    uint8_t iir_ = iir_no_interrupt;
    bool irq_level_ = false;
    WriteObserver write_observer_;
    bool drives_line_ = false;
    bool absent_ = false;
};

// The level of an IRQ line that two ports share (COM1 and COM3 on IRQ4, COM2
// and COM4 on IRQ3). A port whose OUT2 is set drives the line both ways, as
// the tri-state buffer of an ISA serial card does: high while it interrupts,
// low otherwise. Where two drive it at once the low one wins (a TTL output
// sinks far more than it sources), so a quiet port with OUT2 set holds its
// partner's interrupts off the bus. An undriven line stays low.
inline bool shared_irq_level(const Uart& a, const Uart& b) {
    const bool a_drives = a.drives_irq_line();
    const bool b_drives = b.drives_irq_line();
    if (!a_drives && !b_drives) {
        return false;
    }
    return (!a_drives || a.irq_level()) && (!b_drives || b.irq_level());
}

}  // namespace vpc
