// A serial line on a terminal device: a real serial port (/dev/ttyS1,
// /dev/ttyUSB0) or the slave side of a pseudo-terminal.
//
// The program never sets the line's speed or format: speed, character size,
// parity and stop bits stay as the user left them with stty, and the speed
// is the line's (speed() hands it to the virtual UART). Every line-
// discipline translation is turned off so all 256 byte values pass as they
// are, and the settings found are put back on close, except that the device
// is left without hang-up-on-close so DTR and RTS stay as the program left
// them. DTR, RTS and break follow the UART; CTS, DSR, DCD and RI are read
// from the port.
//
// Bytes go out and come in in chunks: with batching on, transmitted bytes
// wait for a flush, a full batch or a message's first few bytes (see
// TransmitBatching), and the device is read when the virtual
// PC saw it readable or at most once a millisecond while it spins; modem
// lines are read at most every few milliseconds.
//
// A pseudo-terminal has no modem lines: there CTS, DSR and DCD are present
// while the other side is open, and its closing is carrier loss.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/line.h"
#include "platform/host/lines/descriptor_looks.h"
#include "platform/host/lines/line_inbox.h"
#include "platform/host/lines/transmit_batching.h"

namespace vpc {

class TtyLine : public Line {
public:
    // With batching on, transmit() hands bytes to the driver once this many
    // are held (a run-ahead's bytes in one write call, not one for every few
    // hundred); flush() hands on the rest.
    static constexpr size_t transmit_batch = 2048;
    explicit TtyLine(std::string path);
    ~TtyLine() override;
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    // Opens without waiting for carrier and without becoming the
    // controlling terminal.
    bool open(std::string& error) override;
    // Gives held bytes a moment to go, then puts the settings back.
    void close() override;
    // The device's output speed as found at open; 0 before.
    uint32_t speed() const override { return speed_; }

    void set_outputs(ModemOutputs outputs, Nanos now) override;
    bool can_transmit(Nanos now) override;
    void transmit(uint8_t byte, Nanos now) override;
    bool receive(uint8_t& byte, Nanos now) override;
    ModemInputs inputs(Nanos now) override;
    // The device; -1 before open and once the device has hung up for good.
    int wait_fd() const override { return hung_up_ ? -1 : fd_; }
    void descriptor_ready() override;
    void descriptor_quiet() override { looks_.descriptor_quiet(); }
    size_t bytes_waiting() const override { return inbox_.bytes_waiting(); }
    void set_batching(bool on) override { batching_.set(on); }
    void flush(Nanos now) override;

    const std::string& path() const { return path_; }
    // False on a pseudo-terminal.
    bool has_modem_lines() const { return has_modem_lines_; }
    // A pseudo-terminal's far side shows only by hanging up, which wakes
    // the descriptor; a device's modem lines do not.
    bool inputs_need_polling() const override { return has_modem_lines_; }

private:
    void read_device();
    void flush_output();
    void hang_up();

    const std::string path_;
    int fd_ = -1;
    termios found_{};
    uint32_t speed_ = 0;
    bool has_modem_lines_ = false;
    bool hung_up_ = false;
    LineInbox inbox_;

    DescriptorLooks looks_;
    ModemInputs modem_inputs_;
    bool modem_polled_ = false;
    Nanos last_modem_poll_ = 0;

    ModemOutputs outputs_;
    bool outputs_applied_ = false;

    // Bytes the driver has not taken yet, oldest first.
    std::vector<uint8_t> backlog_;
    // The driver's own queue was found this full at the last write.
    bool device_full_ = false;
    TransmitBatching batching_;
};

}  // namespace vpc
