// A serial line on a terminal device: a real serial port (/dev/ttyS1,
// /dev/ttyUSB0) or the slave side of a pseudo-terminal.
//
// The program never sets the line's speed or format: speed, character size,
// parity and stop bits stay as the user left them with stty. Every line-
// discipline translation is turned off so all 256 byte values pass as they
// are, and the settings found are put back on close, except that the device
// is left without hang-up-on-close so DTR and RTS stay as the program left
// them. DTR, RTS and break follow the UART; CTS, DSR, DCD and RI are read
// from the port.
//
// A pseudo-terminal has no modem lines: there CTS, DSR and DCD are present
// while the other side is open, and its closing is carrier loss.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "platform/host/line.h"
#include "platform/host/lines/line_inbox.h"

namespace vpc {

class TtyLine : public Line {
public:
    explicit TtyLine(std::string path);
    ~TtyLine() override;
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    // Opens without waiting for carrier and without becoming the
    // controlling terminal.
    bool open(std::string& error) override;
    void close() override;

    void set_outputs(ModemOutputs outputs, Nanos now) override;
    bool can_transmit(Nanos now) override;
    void transmit(uint8_t byte, Nanos now) override;
    bool receive(uint8_t& byte, Nanos now) override;
    ModemInputs inputs(Nanos now) override;
    // The device; -1 before open and once the device has hung up for good.
    int wait_fd() const override { return hung_up_ ? -1 : fd_; }

    const std::string& path() const { return path_; }
    // False on a pseudo-terminal.
    bool has_modem_lines() const { return has_modem_lines_; }

private:
    void read_device();
    bool write_pending();
    void hang_up();

    const std::string path_;
    int fd_ = -1;
    termios found_{};
    bool has_modem_lines_ = false;
    bool hung_up_ = false;
    LineInbox inbox_;

    ModemInputs modem_inputs_;
    bool polled_ = false;
    Nanos last_poll_ = 0;

    ModemOutputs outputs_;
    bool outputs_applied_ = false;

    // The one byte the driver would not take yet.
    bool pending_ = false;
    uint8_t pending_byte_ = 0;
};

}  // namespace vpc
