// What lies behind a virtual UART: the far side of the serial line.
//
// A line carries bytes out and in and the modem signals: the UART's DTR, RTS
// and break go out, CTS, DSR, DCD and RI come in. The UART model calls it with
// the virtual PC's current time; a line that is fed by the operating system
// (a tty, a socket) offers a descriptor the virtual PC sleeps on, a scripted
// line names the next time it changes by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace vpc {

// Time on the virtual PC's clock, in nanoseconds.
using Nanos = int64_t;
constexpr Nanos never = std::numeric_limits<Nanos>::max();
constexpr Nanos one_ms = 1'000'000;
constexpr Nanos one_second = 1'000'000'000;

struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool dcd = false;
    bool ri = false;
    bool operator==(const ModemInputs&) const = default;
};

struct ModemOutputs {
    bool dtr = false;
    bool rts = false;
    bool brk = false;
    bool operator==(const ModemOutputs&) const = default;
};

class Line {
public:
    virtual ~Line() = default;

    // Connects the far side. On failure returns false with a one-line reason
    // in `error`; the caller names the port and the target.
    virtual bool open(std::string& error) = 0;
    // Leaves the far side as the program leaves it (DTR and RTS stay raised).
    virtual void close() {}
    // Once open: the speed in bit/s the far side itself runs at (a serial
    // device's, as stty left it), which the UART's divisor must then match;
    // 0 when the UART's divisor alone sets the pace.
    virtual uint32_t speed() const { return 0; }

    // DTR, RTS or break changed (also called once right after open).
    virtual void set_outputs(ModemOutputs outputs, Nanos now) = 0;
    // False while the far side cannot take another byte yet (a device's
    // output queue is full); the UART then keeps THRE clear.
    virtual bool can_transmit(Nanos /*now*/) { return true; }
    // One character has left the UART's shift register.
    virtual void transmit(uint8_t byte, Nanos now) = 0;
    // Takes the next byte that has arrived by `now`, if there is one.
    virtual bool receive(uint8_t& byte, Nanos now) = 0;
    virtual ModemInputs inputs(Nanos now) = 0;

    // The earliest time after `now` at which the line changes by itself
    // (a scripted byte or signal); `never` when only a descriptor can wake it.
    virtual Nanos next_change(Nanos /*now*/) { return never; }
    // A descriptor that becomes readable when something arrives; -1 for none.
    virtual int wait_fd() const { return -1; }
    // True when the modem inputs can change with no sign on wait_fd() (a
    // serial device's modem lines): the virtual PC then looks at them now
    // and then while it sleeps.
    virtual bool inputs_need_polling() const { return false; }
    // The virtual PC saw wait_fd() readable: what has come in is taken in
    // now (it then waits in bytes_waiting() for the UART's pace).
    virtual void descriptor_ready() {}
    // The virtual PC's sleep ended with wait_fd() not readable: a read now
    // would find nothing.
    virtual void descriptor_quiet() {}
    // Bytes that have come in and wait for the UART. While there are some,
    // the UART's own pacing decides when the program sees the next one.
    virtual size_t bytes_waiting() const { return 0; }
    // Batching on: transmit() may hold bytes back to hand them on in
    // batches (they carry their times, and the far end paces them anyway)
    // until flush() hands on everything held; the first few bytes after a
    // quiet spell go as soon as they are held, so a long message starts at
    // once. The virtual PC turns it on for its real clock and flushes
    // before it sleeps, whenever its clock is not ahead of the host's, and
    // once its UARTs have nothing more to send: a short answer leaves in
    // one piece, as soon as its last byte is out.
    virtual void set_batching(bool /*on*/) {}
    virtual void flush(Nanos /*now*/) {}
};

}  // namespace vpc
