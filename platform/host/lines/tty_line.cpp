#include "platform/host/lines/tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vpc {

namespace {

// can_transmit turns false while the driver holds this many unsent bytes, so
// the UART's pace follows the wire instead of filling a deep kernel buffer.
constexpr int output_queue_limit = 256;
// The device is read no further while this much waits for the UART.
constexpr size_t inbox_limit = 64 * 1024;
// Modem inputs are re-read at most this often on the caller's clock.
constexpr Nanos input_poll_interval = one_ms / 4;
// close() gives a byte the driver would not take this long to go.
constexpr int close_flush_ms = 100;

const ModemInputs pty_far_side_open{true, true, true, false};

// Raw, 8-bit-clean input and output; the character format is left alone.
void make_transparent(termios& settings) {
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL |
                                               ECHOKE | ISIG | IEXTEN | TOSTOP);
    // CLOCAL: no wait for carrier. HUPCL off: closing must not drop DTR.
    // CRTSCTS off: RTS belongs to the program, which paces itself on CTS.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CRTSCTS);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

void set_modem_bit(int fd, int bit, bool on) {
    ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit);
}

}  // namespace

TtyLine::TtyLine(std::string path) : path_(std::move(path)) {}

TtyLine::~TtyLine() {
    close();
}

bool TtyLine::open(std::string& error) {
    close();
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    if (!isatty(fd)) {
        ::close(fd);
        error = path_ + " is not a serial device";
        return false;
    }
    termios settings{};
    if (tcgetattr(fd, &settings) < 0) {
        error = "cannot read the settings of " + path_ + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    termios transparent = settings;
    make_transparent(transparent);
    if (tcsetattr(fd, TCSANOW, &transparent) < 0) {
        error = "cannot set " + path_ + " to raw mode: " + std::strerror(errno);
        // Some of it may have been applied.
        tcsetattr(fd, TCSANOW, &settings);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    found_ = settings;
    // A pseudo-terminal refuses to report modem lines.
    int lines = 0;
    has_modem_lines_ = ioctl(fd_, TIOCMGET, &lines) == 0;
    hung_up_ = false;
    inbox_.reset(has_modem_lines_ ? ModemInputs{} : pty_far_side_open);
    polled_ = false;
    outputs_applied_ = false;
    pending_ = false;
    return true;
}

void TtyLine::close() {
    if (fd_ < 0) {
        return;
    }
    if (pending_ && !hung_up_) {
        pollfd waiting{fd_, POLLOUT, 0};
        poll(&waiting, 1, close_flush_ms);
        write_pending();
    }
    // What is already queued was written raw and goes out as it is.
    termios restored = found_;
    restored.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    tcsetattr(fd_, TCSANOW, &restored);
    ::close(fd_);
    fd_ = -1;
    hung_up_ = false;
    pending_ = false;
    inbox_.reset({});
}

void TtyLine::set_outputs(ModemOutputs outputs, Nanos /*now*/) {
    if (fd_ < 0 || hung_up_) {
        outputs_ = outputs;
        return;
    }
    // The first call sets every line: opening the port may have raised
    // DTR and RTS whatever the program wants.
    const bool all = !outputs_applied_;
    if (has_modem_lines_) {
        if (all || outputs.dtr != outputs_.dtr) {
            set_modem_bit(fd_, TIOCM_DTR, outputs.dtr);
        }
        if (all || outputs.rts != outputs_.rts) {
            set_modem_bit(fd_, TIOCM_RTS, outputs.rts);
        }
    }
    if (all || outputs.brk != outputs_.brk) {
        ioctl(fd_, outputs.brk ? TIOCSBRK : TIOCCBRK);
    }
    outputs_ = outputs;
    outputs_applied_ = true;
}

bool TtyLine::can_transmit(Nanos /*now*/) {
    if (fd_ < 0 || hung_up_) {
        return true;
    }
    if (pending_ && !write_pending()) {
        return false;
    }
    int queued = 0;
    return ioctl(fd_, TIOCOUTQ, &queued) < 0 || queued < output_queue_limit;
}

void TtyLine::transmit(uint8_t byte, Nanos /*now*/) {
    if (fd_ < 0 || hung_up_) {
        return;
    }
    // A UART that sends while can_transmit is false loses the byte.
    if (pending_ && !write_pending()) {
        return;
    }
    pending_ = true;
    pending_byte_ = byte;
    write_pending();
}

bool TtyLine::write_pending() {
    while (pending_) {
        const ssize_t put = write(fd_, &pending_byte_, 1);
        if (put == 1) {
            pending_ = false;
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        } else {
            pending_ = false;
            if (put < 0 && errno == EIO) {
                hang_up();
            }
        }
    }
    return true;
}

bool TtyLine::receive(uint8_t& byte, Nanos /*now*/) {
    if (inbox_.bytes_waiting() == 0) {
        read_device();
    }
    return inbox_.take_byte(byte);
}

ModemInputs TtyLine::inputs(Nanos now) {
    if (fd_ < 0) {
        return {};
    }
    if (!polled_ || now - last_poll_ >= input_poll_interval || now < last_poll_) {
        polled_ = true;
        last_poll_ = now;
        read_device();
        int lines = 0;
        if (has_modem_lines_ && !hung_up_) {
            if (ioctl(fd_, TIOCMGET, &lines) == 0) {
                modem_inputs_ = ModemInputs{(lines & TIOCM_CTS) != 0, (lines & TIOCM_DSR) != 0,
                                            (lines & TIOCM_CAR) != 0, (lines & TIOCM_RNG) != 0};
            } else if (errno == EIO) {
                hang_up();  // the adapter is gone
            }
        }
    }
    if (!has_modem_lines_) {
        return inbox_.inputs();
    }
    return hung_up_ ? ModemInputs{} : modem_inputs_;
}

void TtyLine::read_device() {
    uint8_t chunk[4096];
    while (fd_ >= 0 && !hung_up_ && inbox_.events_waiting() < inbox_limit) {
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                inbox_.push_byte(chunk[i]);
            }
            if (static_cast<size_t>(got) < sizeof chunk) {
                return;
            }
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // A pseudo-terminal whose other side closed reads as EIO or end of
            // file, and so does a USB adapter that was pulled out.
            hang_up();
        }
    }
}

void TtyLine::hang_up() {
    hung_up_ = true;
    pending_ = false;
    inbox_.push_inputs({});
}

}  // namespace vpc
