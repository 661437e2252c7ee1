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

// can_transmit turns false while this many bytes are held here, or while
// the driver holds this many unsent, so the UART's pace follows the wire
// instead of filling a deep kernel buffer. Both are above what a busy UART
// runs ahead by (the virtual clock's lead: some 1,600 characters at any
// speed, see Machine::lead): a device that keeps up never holds
// THR, which would be looked at again every millisecond until the driver
// had sent the excess.
constexpr size_t backlog_limit = 2048;
constexpr int output_queue_limit = 2048;
// A UART that sends on regardless loses what goes beyond this.
constexpr size_t backlog_cap = 64 * 1024;
// The device is read no further while this much waits for the UART.
constexpr size_t inbox_limit = 64 * 1024;
// Modem inputs are re-read at most this often on the caller's clock.
constexpr Nanos modem_poll_interval = 5 * one_ms;
// close() gives held bytes this long to go.
constexpr int close_flush_ms = 1'000;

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

uint32_t bits_per_second(speed_t code) {
    static constexpr struct {
        speed_t code;
        uint32_t bits;
    } speeds[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto& speed : speeds) {
        if (speed.code == code) {
            return speed.bits;
        }
    }
    return 0;  // B0: hang up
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
    speed_ = bits_per_second(cfgetospeed(&settings));
    // A pseudo-terminal refuses to report modem lines.
    int lines = 0;
    has_modem_lines_ = ioctl(fd_, TIOCMGET, &lines) == 0;
    hung_up_ = false;
    inbox_.reset(has_modem_lines_ ? ModemInputs{} : pty_far_side_open);
    looks_.reset();
    modem_polled_ = false;
    outputs_applied_ = false;
    backlog_.clear();
    device_full_ = false;
    return true;
}

void TtyLine::close() {
    if (fd_ < 0) {
        return;
    }
    flush_output();
    for (int waited = 0; !backlog_.empty() && !hung_up_ && waited < close_flush_ms; waited += 10) {
        pollfd waiting{fd_, POLLOUT, 0};
        poll(&waiting, 1, 10);
        flush_output();
    }
    // What is already queued was written raw and goes out as it is.
    termios restored = found_;
    restored.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    tcsetattr(fd_, TCSANOW, &restored);
    ::close(fd_);
    fd_ = -1;
    hung_up_ = false;
    speed_ = 0;
    backlog_.clear();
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
        return true;  // a line that is gone swallows bytes, as an unplugged cable would
    }
    if (backlog_.size() >= backlog_limit || device_full_) {
        flush_output();
    }
    return backlog_.size() < backlog_limit && !device_full_;
}

void TtyLine::transmit(uint8_t byte, Nanos now) {
    if (fd_ < 0 || hung_up_ || backlog_.size() >= backlog_cap) {
        return;
    }
    backlog_.push_back(byte);
    if (batching_.byte_held(backlog_.size(), transmit_batch, now)) {
        flush_output();
    }
}

void TtyLine::flush(Nanos /*now*/) {
    if (!backlog_.empty()) {
        flush_output();
    }
}

void TtyLine::flush_output() {
    batching_.flushed();
    size_t sent = 0;
    while (fd_ >= 0 && !hung_up_ && sent < backlog_.size()) {
        const ssize_t put = write(fd_, backlog_.data() + sent, backlog_.size() - sent);
        if (put > 0) {
            sent += static_cast<size_t>(put);
        } else if (put < 0 && errno == EINTR) {
            continue;
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // A pseudo-terminal whose other side closed, or a pulled adapter.
            hang_up();
            return;
        }
    }
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<ptrdiff_t>(sent));
    int queued = 0;
    device_full_ =
        !backlog_.empty() || (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued >= output_queue_limit);
}

void TtyLine::descriptor_ready() {
    looks_.descriptor_ready();
    if (looks_.due(inbox_)) {
        read_device();
    }
}

bool TtyLine::receive(uint8_t& byte, Nanos /*now*/) {
    if (looks_.due(inbox_)) {
        read_device();
    }
    return inbox_.take_byte(byte);
}

ModemInputs TtyLine::inputs(Nanos now) {
    if (fd_ < 0) {
        return {};
    }
    if (looks_.due(inbox_)) {
        read_device();
    }
    if (!has_modem_lines_) {
        return inbox_.inputs();
    }
    if (!hung_up_ && (!modem_polled_ || now - last_modem_poll_ >= modem_poll_interval ||
                      now < last_modem_poll_)) {
        modem_polled_ = true;
        last_modem_poll_ = now;
        int lines = 0;
        if (ioctl(fd_, TIOCMGET, &lines) == 0) {
            modem_inputs_ = ModemInputs{(lines & TIOCM_CTS) != 0, (lines & TIOCM_DSR) != 0,
                                        (lines & TIOCM_CAR) != 0, (lines & TIOCM_RNG) != 0};
        } else if (errno == EIO) {
            hang_up();  // the adapter is gone
        }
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
    backlog_.clear();
    device_full_ = false;
    inbox_.push_inputs({});
}

}  // namespace vpc
