// Serial-device lines, on the slave side of a pseudo-terminal.
#include "platform/host/lines/tty_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "line_test_support.h"
#include "platform/host/lines/make_line.h"

namespace vpc {
namespace {

using Bytes = std::vector<uint8_t>;
using line_test::now;

const ModemInputs present{true, true, true, false};
const ModemInputs absent{};

// A pseudo-terminal pair. A second descriptor on the slave ("keeper") lets a
// test set the settings the user left and read them after the line closes:
// a pty's settings only last while someone holds it open.
struct Pty {
    int master = -1;
    int keeper = -1;
    std::string slave_path;

    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        slave_path = ptsname(master);
        keeper = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The settings a user might have left: cooked mode, 9600 bit/s,
        // 7 data bits with even parity, two stop bits, hang-up on close.
        termios user{};
        tcgetattr(keeper, &user);
        user.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP | INPCK;
        user.c_oflag |= OPOST | ONLCR;
        user.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        user.c_cflag = (user.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | HUPCL;
        user.c_cflag &= ~CLOCAL;
        cfsetispeed(&user, B9600);
        cfsetospeed(&user, B9600);
        tcsetattr(keeper, TCSANOW, &user);
    }
    ~Pty() {
        close_master();
        ::close(keeper);
    }
    void close_master() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }
    termios settings() const {
        termios now_set{};
        tcgetattr(keeper, &now_set);
        return now_set;
    }
    Bytes read_master(size_t count) {
        Bytes got;
        line_test::wait_until([&] {
            uint8_t chunk[512];
            const ssize_t n = ::read(master, chunk, std::min(sizeof chunk, count - got.size()));
            if (n > 0) {
                got.insert(got.end(), chunk, chunk + n);
            }
            return got.size() >= count;
        });
        return got;
    }
};

std::unique_ptr<TtyLine> open_line(const Pty& pty) {
    auto line = std::make_unique<TtyLine>(pty.slave_path);
    std::string error;
    EXPECT_TRUE(line->open(error)) << error;
    line->set_outputs({true, true, false}, now());
    return line;
}

void make_master_nonblocking(int master) {
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

TEST(TtyLine, OpenTurnsOffTranslationButKeepsSpeedAndFormat) {
    Pty pty;
    const termios before = pty.settings();
    auto line = open_line(pty);
    const termios during = pty.settings();

    EXPECT_EQ(during.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP | PARMRK |
                                BRKINT | IGNBRK),
              0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_NE(during.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(during.c_cflag & HUPCL, 0u);

    EXPECT_EQ(cfgetospeed(&during), B9600);
    EXPECT_EQ(cfgetispeed(&during), B9600);
    const tcflag_t format = CSIZE | PARENB | PARODD | CSTOPB;
    EXPECT_EQ(during.c_cflag & format, before.c_cflag & format);
    EXPECT_EQ(during.c_iflag & INPCK, before.c_iflag & INPCK);
}

TEST(TtyLine, ItsSpeedIsTheDevicesAsFound) {
    Pty pty;
    TtyLine line(pty.slave_path);
    EXPECT_EQ(line.speed(), 0u);
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    EXPECT_EQ(line.speed(), 9600u);
    line.close();
    EXPECT_EQ(line.speed(), 0u);

    termios faster = pty.settings();
    cfsetospeed(&faster, B115200);
    cfsetispeed(&faster, B115200);
    tcsetattr(pty.keeper, TCSANOW, &faster);
    ASSERT_TRUE(line.open(error)) << error;
    EXPECT_EQ(line.speed(), 115200u);
}

TEST(TtyLine, CloseRestoresTheSettingsButLeavesHangUpOff) {
    Pty pty;
    const termios before = pty.settings();
    auto line = open_line(pty);
    line->close();
    const termios after = pty.settings();

    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    // Hang-up on close would drop DTR when the program ends.
    EXPECT_EQ(after.c_cflag, before.c_cflag & ~HUPCL);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(line->wait_fd(), -1);
}

TEST(TtyLine, EveryByteValuePassesBothWaysUnchanged) {
    Pty pty;
    auto line = open_line(pty);
    Bytes all;
    for (int value = 0; value < 256; ++value) {
        all.push_back(static_cast<uint8_t>(value));
    }
    for (uint8_t byte : all) {
        ASSERT_TRUE(line->can_transmit(now()));
        line->transmit(byte, now());
    }
    EXPECT_EQ(pty.read_master(all.size()), all);

    ASSERT_EQ(::write(pty.master, all.data(), all.size()), 256);
    EXPECT_EQ(line_test::receive_bytes(*line, all.size()), all);
    // Nothing came back as echo.
    make_master_nonblocking(pty.master);
    uint8_t extra = 0;
    EXPECT_EQ(::read(pty.master, &extra, 1), -1);
}

TEST(TtyLine, PtyCarrierFollowsTheOtherSide) {
    Pty pty;
    auto line = open_line(pty);
    EXPECT_FALSE(line->has_modem_lines());
    EXPECT_EQ(line->inputs(now()), present);
    line->set_outputs({false, false, true}, now());  // no modem lines: harmless
    line->set_outputs({true, true, false}, now());
    EXPECT_EQ(line->inputs(now()), present);

    pty.close_master();
    ASSERT_TRUE(line_test::wait_until([&] { return line->inputs(now()) == absent; }));
    EXPECT_EQ(line->wait_fd(), -1);
    line->transmit('x', now());
    EXPECT_TRUE(line->can_transmit(now()));
    // The settings can still be put back on a hung-up device without harm.
    line->close();
}

// The other side not reading makes can_transmit false, and nothing is lost.
TEST(TtyLine, FullOutputHoldsTransmitBack) {
    Pty pty;
    auto line = open_line(pty);
    size_t sent = 0;
    while (line->can_transmit(now()) && sent < 4 * 1024 * 1024) {
        line->transmit(static_cast<uint8_t>(sent % 251), now());
        ++sent;
    }
    ASSERT_FALSE(line->can_transmit(now())) << "still accepting after " << sent << " bytes";

    make_master_nonblocking(pty.master);
    Bytes got;
    ASSERT_TRUE(line_test::wait_until([&] {
        uint8_t chunk[4096];
        ssize_t n = 0;
        while ((n = ::read(pty.master, chunk, sizeof chunk)) > 0) {
            got.insert(got.end(), chunk, chunk + n);
        }
        line->can_transmit(now());  // lets the held byte go
        return got.size() == sent;
    })) << got.size()
        << " of " << sent;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], i % 251) << "at " << i;
    }
}

TEST(TtyLine, BatchingHoldsBytesUntilFlushOrAFullBatch) {
    Pty pty;
    auto line = open_line(pty);
    make_master_nonblocking(pty.master);
    line->set_batching(true);
    // A short message is held whole, its first byte after a quiet line
    // too: an answer leaves in one piece when the machine flushes.
    const Nanos at = now();
    for (uint8_t byte : {'a', 'b', 'c'}) {
        line->transmit(byte, at);
    }
    uint8_t got = 0;
    EXPECT_EQ(::read(pty.master, &got, 1), -1);
    line->flush(at);
    EXPECT_EQ(pty.read_master(3), (Bytes{'a', 'b', 'c'}));

    // A long one starts at once: its first bytes go as soon as they are
    // held, then a full batch goes out without being asked.
    const Nanos later = at + 10 * one_ms;
    const Bytes start(TransmitBatching::message_start, 's');
    for (uint8_t byte : start) {
        line->transmit(byte, later);
    }
    EXPECT_EQ(pty.read_master(start.size()), start);
    const Bytes batch(TtyLine::transmit_batch, 'x');
    for (uint8_t byte : batch) {
        line->transmit(byte, later);
    }
    EXPECT_EQ(pty.read_master(batch.size()), batch);
    line->transmit('y', later);
    EXPECT_EQ(::read(pty.master, &got, 1), -1);
    line->flush(later);
    EXPECT_EQ(pty.read_master(1), Bytes{'y'});

    // Without batching every byte goes out as it is handed over.
    line->set_batching(false);
    line->transmit('z', now());
    EXPECT_EQ(pty.read_master(1), Bytes{'z'});
}

// Held bytes still go out when the line closes.
TEST(TtyLine, CloseHandsOnHeldBytes) {
    Pty pty;
    auto line = open_line(pty);
    line->set_batching(true);
    line->transmit('!', now());
    line->close();
    EXPECT_EQ(pty.read_master(1), Bytes{'!'});
}

TEST(TtyLine, OpenFailuresSayWhy) {
    TtyLine missing("/dev/zemlan-no-such-port");
    std::string error;
    EXPECT_FALSE(missing.open(error));
    EXPECT_EQ(error, "cannot open /dev/zemlan-no-such-port: " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(missing.wait_fd(), -1);

    TtyLine not_a_tty("/dev/null");
    error.clear();
    EXPECT_FALSE(not_a_tty.open(error));
    EXPECT_EQ(error, "/dev/null is not a serial device");
    EXPECT_EQ(not_a_tty.wait_fd(), -1);
    EXPECT_EQ(not_a_tty.inputs(now()), absent);
}

TEST(TtyLine, MadeFromItsPath) {
    Pty pty;
    std::string error;
    auto line = make_line(pty.slave_path, error);
    ASSERT_NE(line, nullptr) << error;
    ASSERT_TRUE(line->open(error)) << error;
    EXPECT_GE(line->wait_fd(), 0);
    ASSERT_EQ(::write(pty.master, "ok", 2), 2);
    EXPECT_EQ(line_test::receive_bytes(*line, 2), (Bytes{'o', 'k'}));
}

}  // namespace
}  // namespace vpc
