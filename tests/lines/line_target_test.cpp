// Wiring targets: what each accepted form means, and a clear one-line reason
// for every malformed one.
#include "platform/host/lines/line_target.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "line_test_support.h"
#include "platform/host/lines/make_line.h"
#include "platform/host/lines/tcp_line.h"
#include "platform/host/lines/tty_line.h"

namespace vpc {
namespace {

using Kind = LineTarget::Kind;

// For a device the loop compares `path_or_host` with the path and ignores `port` and `framing`;
// for the TCP kinds it is the host and all three count.
struct GoodTarget {
    const char* text;
    Kind kind;
    const char* path_or_host;
    uint16_t port;
    TcpFraming framing;
};

TEST(LineTarget, AcceptedForms) {
    // The rows pin down the less obvious rules: prefix and framing ignore case, brackets around an
    // IPv6 host are stripped, a leading zero still reads as decimal (05000 is 5000), ports 1 and
    // 65535 are both allowed, framing defaults to raw, and listening without a host means loopback
    // rather than every interface.
    const GoodTarget cases[] = {
        {"/dev/ttyUSB0", Kind::device, "/dev/ttyUSB0", 0, TcpFraming::raw},
        {"/dev/pts/7", Kind::device, "/dev/pts/7", 0, TcpFraming::raw},
        {"./ttyS-test", Kind::device, "./ttyS-test", 0, TcpFraming::raw},
        {"tcp:127.0.0.1:5000", Kind::tcp_connect, "127.0.0.1", 5000, TcpFraming::raw},
        {"tcp:localhost:1,dosbox", Kind::tcp_connect, "localhost", 1, TcpFraming::dosbox},
        {"tcp:peer.example:65535,raw", Kind::tcp_connect, "peer.example", 65535, TcpFraming::raw},
        {"TCP:127.0.0.1:23,DOSBox", Kind::tcp_connect, "127.0.0.1", 23, TcpFraming::dosbox},
        {"tcp:[::1]:5000", Kind::tcp_connect, "::1", 5000, TcpFraming::raw},
        {"tcp:127.0.0.1:05000", Kind::tcp_connect, "127.0.0.1", 5000, TcpFraming::raw},
        {"listen:5000", Kind::tcp_listen, "127.0.0.1", 5000, TcpFraming::raw},
        {"listen:7000,dosbox", Kind::tcp_listen, "127.0.0.1", 7000, TcpFraming::dosbox},
        {"listen:0.0.0.0:5000,raw", Kind::tcp_listen, "0.0.0.0", 5000, TcpFraming::raw},
        {"listen:[::]:5000", Kind::tcp_listen, "::", 5000, TcpFraming::raw},
    };
    for (const GoodTarget& c : cases) {
        SCOPED_TRACE(c.text);
        LineTarget target;
        std::string error;
        ASSERT_TRUE(parse_line_target(c.text, target, error)) << error;
        EXPECT_EQ(target.kind, c.kind);
        if (c.kind == Kind::device) {
            EXPECT_EQ(target.path, c.path_or_host);
        } else {
            EXPECT_EQ(target.host, c.path_or_host);
            EXPECT_EQ(target.port, c.port);
            EXPECT_EQ(target.framing, c.framing);
        }
    }
}

TEST(LineTarget, MalformedValuesGiveOneLineReason) {
    // Each reason is a fragment that must occur in the message, so the overlong port number can be
    // checked without quoting its digits. Everything from the first comma on counts as framing,
    // which is why ',dosbox,raw' is reported whole. An empty `listen:` lacks a port, while an
    // empty `tcp:` lacks HOST:PORT, because only listening has a default host.
    const std::pair<const char*, const char*> cases[] = {
        {"", "no line given"},
        {"tcp:", "expected HOST:PORT"},
        {"tcp:127.0.0.1", "expected HOST:PORT"},
        {"tcp::5000", "empty host"},
        {"tcp:127.0.0.1:", "missing port"},
        {"tcp:127.0.0.1:0", "bad port number '0'"},
        {"tcp:127.0.0.1:65536", "bad port number '65536'"},
        {"tcp:127.0.0.1:99999999999999999999999", "bad port number"},
        {"tcp:127.0.0.1:-1", "bad port number '-1'"},
        {"tcp:127.0.0.1:+80", "bad port number '+80'"},
        {"tcp:127.0.0.1: 5000", "bad port number ' 5000'"},
        {"tcp:127.0.0.1:50x", "bad port number '50x'"},
        {"tcp:127.0.0.1:5000,telnet", "unknown framing ',telnet'"},
        {"tcp:127.0.0.1:5000,", "unknown framing ','"},
        {"tcp:127.0.0.1:5000,dosbox,raw", "unknown framing ',dosbox,raw'"},
        {"tcp:[::1:5000", "missing ']'"},
        {"tcp:[::1]5000", "missing ':PORT'"},
        {"tcp:[]:5000", "empty host"},
        {"tcp:my host:5000", "bad host name 'my host'"},
        {"listen:", "missing port"},
        {"listen::5000", "empty host"},
        {"listen:abc", "bad port number 'abc'"},
        {"listen:5000,xmodem", "unknown framing ',xmodem'"},
        {"udp:127.0.0.1:5000", "unknown line kind 'udp:'"},
        {"tpc:127.0.0.1:5000", "unknown line kind 'tpc:'"},
        {"COM2", "'COM2' is not a device path"},
        {"/dev/ttyUSB0,dosbox", "applies only to tcp: and listen:"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        LineTarget target;
        std::string error;
        EXPECT_FALSE(parse_line_target(text, target, error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);

        std::string factory_error;
        // The factory has to refuse the same texts with exactly the parser's message, so a caller
        // may use either one and show the same reason.
        EXPECT_EQ(make_line(text, factory_error), nullptr);
        EXPECT_EQ(factory_error, error);
    }
}

TEST(MakeLine, BuildsTheLineKindUnopened) {
    std::string error;
    auto device = make_line("/dev/ttyUSB0", error);
    ASSERT_NE(device, nullptr) << error;
    // The cast gives null if the factory built another kind of line. It only borrows the object;
    // `device` goes on owning it.
    auto* tty = dynamic_cast<TtyLine*>(device.get());
    ASSERT_NE(tty, nullptr);
    EXPECT_EQ(tty->path(), "/dev/ttyUSB0");
    // No descriptor exists before open, so this passes on a machine without such a device.
    EXPECT_EQ(tty->wait_fd(), -1);

    auto outgoing = make_line("tcp:127.0.0.1:5000,dosbox", error);
    auto* tcp = dynamic_cast<TcpLine*>(outgoing.get());
    // Casting a null pointer gives null again, so this one check covers both a failed `make_line`
    // and a line of the wrong kind.
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->role(), TcpLine::Role::connect);
    EXPECT_EQ(tcp->framing(), TcpFraming::dosbox);
    EXPECT_FALSE(tcp->connected());

    // Making a listening line must not take the port yet.
    const uint16_t port = line_test::closed_port();
    auto incoming = make_line("listen:" + std::to_string(port), error);
    auto* listener = dynamic_cast<TcpLine*>(incoming.get());
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->role(), TcpLine::Role::listen);
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = line_test::loopback(port);
    // The probe sets no SO_REUSEADDR, so its bind would fail with EADDRINUSE if `incoming` already
    // held the port.
    EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(probe);
}

}  // namespace
}  // namespace vpc
