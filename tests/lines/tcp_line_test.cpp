// TCP lines over loopback: two lines against each other, and lines against
// a socket peer written by hand to show the exact bytes on the wire.
#include "platform/host/lines/tcp_line.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "line_test_support.h"
#include "platform/host/lines/dosbox_framing.h"
#include "platform/host/lines/line_wait.h"

namespace vpc {
namespace {

using Bytes = std::vector<uint8_t>;
using line_test::now;

// The fields run CTS, DSR, DCD and then one that stays false in these tests. A raw line shows this
// while it is connected; a dosbox line shows it when the far end has DTR and RTS up.
const ModemInputs present{true, true, true, false};
const ModemInputs absent{};

// Opens a listening line (in a thread, as its open waits for the peer) and a
// connecting line to it.
struct LinePair {
    std::unique_ptr<TcpLine> listening;
    std::unique_ptr<TcpLine> connecting;
    uint16_t port = 0;

    explicit LinePair(TcpFraming framing) {
        // Both ends need the number before either is opened, so a free port is picked and released
        // here for the listening line to bind.
        port = line_test::closed_port();
        listening = std::make_unique<TcpLine>(TcpLine::Role::listen, "127.0.0.1", port, framing);
        connecting = std::make_unique<TcpLine>(TcpLine::Role::connect, "127.0.0.1", port, framing);
        bool listen_ok = false;
        std::string listen_error;
        // The thread writes `listen_ok` and `listen_error`, so they may be read only after the
        // join below.
        std::thread waiter([&] { listen_ok = listening->open(listen_error); });
        std::string connect_error;
        // The listening thread may not have bound its port yet, and connecting is refused until it
        // has. Trying again covers that gap, so a failed first open must leave the line fit for
        // another one.
        const bool connect_ok =
            line_test::wait_until([&] { return connecting->open(connect_error); });
        waiter.join();
        // These are EXPECT checks because the fatal ASSERT forms return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(listen_ok) << listen_error;
        EXPECT_TRUE(connect_ok) << connect_error;
    }
};

// A hand-written peer: a listening socket the line connects to.
struct SocketPeer {
    uint16_t port = 0;
    int listener = -1;
    int peer = -1;

    // The socket listens from here on, so the kernel can complete a line's connection before
    // `accept_line` is called.
    SocketPeer() { listener = line_test::listen_socket(port); }
    ~SocketPeer() {
        close_peer();
        ::close(listener);
    }
    void accept_line() { peer = accept(listener, nullptr, nullptr); }
    // Reads away what the line sent first: closing with unread input would
    // reset the connection and throw away what is still in flight to the line.
    void close_peer() {
        // Tests may close the peer early and the destructor closes it again; resetting `peer` to
        // -1 makes the second call do nothing.
        if (peer >= 0) {
            uint8_t discard[256];
            // MSG_DONTWAIT ends the loop once the buffer is empty; a blocking read would wait here
            // for the line to send more or hang up.
            while (recv(peer, discard, sizeof discard, MSG_DONTWAIT) > 0) {
            }
            ::close(peer);
            peer = -1;
        }
    }
    Bytes read(size_t count) { return line_test::read_socket(peer, count); }
    void send(const Bytes& bytes) { line_test::send_all(peer, bytes); }
};

// Opens a line to the peer; `script` runs on the peer's side meanwhile.
std::unique_ptr<TcpLine> open_line_to(
    SocketPeer& peer, TcpFraming framing, const std::function<void()>& script = [] {}) {
    auto line = std::make_unique<TcpLine>(TcpLine::Role::connect, "127.0.0.1", peer.port, framing);
    // The peer has to act while `open` is still running, because in dosbox framing `open` waits
    // for the far line state that `script` may send. Joining before the return makes `peer.peer`
    // ready for the test's own thread.
    std::thread far_side([&] {
        peer.accept_line();
        script();
    });
    std::string error;
    EXPECT_TRUE(line->open(error)) << error;
    far_side.join();
    return line;
}

void transmit_all(Line& line, const Bytes& bytes) {
    for (uint8_t byte : bytes) {
        // A failed ASSERT leaves only this helper, so the test goes on and then fails on the bytes
        // that did not arrive.
        ASSERT_TRUE(line_test::wait_until([&] { return line.can_transmit(now()); }));
        line.transmit(byte, now());
    }
}

Bytes every_byte_value_twice() {
    Bytes bytes;
    // The second round matters at the seam: 0xFF is followed directly by 0x00, which dosbox
    // framing would read as a line state if the 0xFF were not doubled.
    for (int round = 0; round < 2; ++round) {
        for (int value = 0; value < 256; ++value) {
            bytes.push_back(static_cast<uint8_t>(value));
        }
    }
    return bytes;
}

class TcpLineFramings : public ::testing::TestWithParam<TcpFraming> {};

INSTANTIATE_TEST_SUITE_P(Both, TcpLineFramings,
                         ::testing::Values(TcpFraming::raw, TcpFraming::dosbox),
                         [](const auto& framing) {
                             // The returned text becomes part of the test name, where GoogleTest
                             // accepts only letters, digits and underscores.
                             return framing.param == TcpFraming::raw ? "raw" : "dosbox";
                         });

TEST_P(TcpLineFramings, EveryByteValuePassesBothWays) {
    LinePair pair(GetParam());
    const Bytes bytes = every_byte_value_twice();
    // Both directions are sent in full before either is read, so the data has to fit in the
    // buffers on the way. It is 512 bytes raw and 514 in dosbox framing, where the two 0xFF bytes
    // are doubled.
    transmit_all(*pair.connecting, bytes);
    transmit_all(*pair.listening, bytes);
    EXPECT_EQ(line_test::receive_bytes(*pair.listening, bytes.size()), bytes);
    EXPECT_EQ(line_test::receive_bytes(*pair.connecting, bytes.size()), bytes);
    // No outputs were set, so in dosbox framing the far end announced DTR down and DCD stays down
    // with it. In raw framing the connection alone raises DCD.
    EXPECT_EQ(pair.listening->inputs(now()).dcd, GetParam() == TcpFraming::raw);
}

TEST_P(TcpLineFramings, ClosingOneEndIsCarrierLossForTheOther) {
    LinePair pair(GetParam());
    const ModemOutputs up{true, true, false};
    pair.connecting->set_outputs(up, now());
    pair.listening->set_outputs(up, now());
    // In dosbox framing the raised outputs must cross the connection first, so this waits for
    // them. Otherwise the inputs could be absent from the start and the later check for carrier
    // loss would prove nothing.
    ASSERT_TRUE(line_test::wait_until([&] { return pair.listening->inputs(now()) == present; }));

    // The byte is sent right before the close, so it also shows that closing does not discard what
    // was just handed over.
    pair.connecting->transmit('z', now());
    pair.connecting->close();
    EXPECT_EQ(line_test::receive_bytes(*pair.listening, 1), Bytes{'z'});
    ASSERT_TRUE(line_test::wait_until([&] { return pair.listening->inputs(now()) == absent; }));
    EXPECT_EQ(pair.listening->wait_fd(), -1);
    // The line stays down and swallows what is sent.
    line_test::sleep_ms(20);
    EXPECT_EQ(pair.listening->inputs(now()), absent);
    // A dead line keeps reporting that it can transmit, so a sender that waits for room does not
    // hang on a lost peer.
    EXPECT_TRUE(pair.listening->can_transmit(now()));
    pair.listening->transmit('x', now());
    uint8_t byte = 0;
    EXPECT_FALSE(pair.listening->receive(byte, now()));
}

// Bytes that came before the end are handed out before carrier drops.
TEST_P(TcpLineFramings, BytesBeforeTheEndComeBeforeCarrierLoss) {
    SocketPeer peer;
    auto line = open_line_to(peer, GetParam(), [&] {
        if (GetParam() == TcpFraming::dosbox) {
            peer.send({0xFF, 0x03});
        }
    });
    EXPECT_EQ(line->inputs(now()), present);
    peer.send({'x', 'y'});
    peer.close_peer();
    line_test::sleep_ms(50);

    EXPECT_EQ(line->inputs(now()), present);  // reads "xy"
    uint8_t byte = 0;
    ASSERT_TRUE(line->receive(byte, now()));
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(line->inputs(now()), present);
    ASSERT_TRUE(line->receive(byte, now()));
    EXPECT_EQ(byte, 'y');
    // The end is read at the next look: the machine finds the socket
    // readable once the bytes are taken.
    line->descriptor_ready();
    EXPECT_EQ(line->inputs(now()), absent);
    EXPECT_FALSE(line->receive(byte, now()));
}

// A peer sending anything at all, in any pieces, cannot upset the line; in
// dosbox framing the data that comes out is what the framing says.
TEST_P(TcpLineFramings, GarbageFromThePeer) {
    SocketPeer peer;
    auto line = open_line_to(peer, GetParam());
    std::mt19937 random(7);
    Bytes garbage(48 * 1024);
    for (uint8_t& byte : garbage) {
        byte = random() % 3 == 0 ? 0xFF : random() % 256;
    }
    // Sending from a second thread lets the line be read meanwhile, so a full socket buffer cannot
    // stall the test. From here to the join only this thread uses `random`.
    std::thread sender([&] {
        for (size_t at = 0; at < garbage.size();) {
            // Pieces of 1 to 700 bytes ignore pair boundaries, so an escape and its second byte
            // can travel in separate sends.
            const size_t piece = std::min<size_t>(1 + random() % 700, garbage.size() - at);
            peer.send(Bytes(garbage.begin() + at, garbage.begin() + at + piece));
            at += piece;
        }
        peer.close_peer();
    });

    Bytes expected = garbage;
    // The expected data is what the decoder makes of the whole stream in one go, without the state
    // items. A lone 0xFF at the very end yields nothing.
    if (GetParam() == TcpFraming::dosbox) {
        DosboxDecoder decoder;
        std::vector<DosboxItem> items;
        decoder.feed(garbage.data(), garbage.size(), items);
        expected.clear();
        for (const DosboxItem& item : items) {
            if (!item.is_state) {
                expected.push_back(item.value);
            }
        }
    }
    Bytes got;
    ASSERT_TRUE(line_test::wait_until(
        [&] {
            uint8_t byte = 0;
            while (line->receive(byte, now())) {
                got.push_back(byte);
            }
            // The queue is read dry before the descriptor is checked, so the closed descriptor
            // that ends the wait does not cut off bytes that were still queued.
            return line->wait_fd() < 0;
        },
        10'000));
    sender.join();
    // Equal sizes are a precondition for the indexing below. Comparing byte by byte reports the
    // first wrong position instead of printing two 48 KiB vectors.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "at " << i;
    }
}

// A peer that reads nothing makes can_transmit false, and nothing is lost.
TEST(TcpLine, SlowPeerHoldsTransmitBack) {
    SocketPeer peer;
    // Small socket buffers on both sides, so the backlog fills soon.
    const int small = 4096;
    // An accepted socket inherits the listener's receive buffer size, so it is set before the line
    // connects.
    setsockopt(peer.listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto line = open_line_to(peer, TcpFraming::raw);
    setsockopt(line->wait_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    size_t sent = 0;
    // The cap of 64 MiB ends the loop if the line keeps accepting bytes; the assertion after it
    // then fails with the count.
    while (line->can_transmit(now()) && sent < 64 * 1024 * 1024) {
        // The period 251 is prime and does not line up with power-of-two buffer sizes. Losing 4096
        // bytes, for example, shifts the pattern by 80 (4096 - 16 * 251) and shows up as a
        // mismatch.
        line->transmit(static_cast<uint8_t>(sent % 251), now());
        ++sent;
    }
    ASSERT_FALSE(line->can_transmit(now())) << "still accepting after " << sent << " bytes";

    Bytes got;
    ASSERT_TRUE(line_test::wait_until(
        [&] {
            uint8_t chunk[64 * 1024];
            ssize_t n = 0;
            // One thread plays both sides: it empties the peer's socket without blocking, then
            // calls the line so that it can push more of its backlog into the freed space.
            while ((n = recv(peer.peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
                got.insert(got.end(), chunk, chunk + n);
            }
            line->can_transmit(now());  // lets the line hand over its queue
            return got.size() == sent;
        },
        20'000))
        << got.size() << " of " << sent;
    EXPECT_TRUE(line->can_transmit(now()));
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], i % 251) << "at " << i;
    }
}

TEST(TcpLineDosbox, SendsLineStateOnConnectAndOnChange) {
    SocketPeer peer;
    auto line = std::make_unique<TcpLine>(TcpLine::Role::connect, "127.0.0.1", peer.port,
                                          TcpFraming::dosbox);
    line->set_outputs({true, false, false}, now());  // before open: remembered
    Bytes first;
    // The peer reads before it answers, so the line must announce its own state without waiting
    // for the far one; if each waited for the other, the read would time out empty.
    std::thread far_side([&] {
        peer.accept_line();
        first = peer.read(2);
        peer.send({0xFF, 0x00});
    });
    std::string error;
    ASSERT_TRUE(line->open(error)) << error;
    far_side.join();
    EXPECT_EQ(first, (Bytes{0xFF, 0x02}));

    line->set_outputs({true, false, false}, now());  // unchanged: nothing sent
    line->set_outputs({true, true, false}, now());
    line->set_outputs({true, true, true}, now());
    line->transmit(0xFF, now());
    line->transmit('A', now());
    // The seven bytes are two state pairs, the doubled 0xFF and 'A'. Had the unchanged outputs
    // been sent again, 0xFF 0x02 would stand in front.
    EXPECT_EQ(peer.read(7), (Bytes{0xFF, 0x03, 0xFF, 0x07, 0xFF, 0xFF, 'A'}));
}

TEST(TcpLineDosbox, OpenWaitsForTheFarLineState) {
    SocketPeer peer;
    // The 100 ms delay makes the order visible. If `open` returned before the state came, the line
    // would show the values assumed for a silent peer, with CTS up as well.
    auto line = open_line_to(peer, TcpFraming::dosbox, [&] {
        line_test::sleep_ms(100);
        peer.send({0xFF, 0x02});  // DTR up, RTS down
    });
    // Far DTR is our DSR and, with the connection, our DCD; far RTS our CTS.
    EXPECT_EQ(line->inputs(now()), (ModemInputs{false, true, true, false}));
}

TEST(TcpLineDosbox, SilentPeerCountsAsPresent) {
    SocketPeer peer;
    auto line = open_line_to(peer, TcpFraming::dosbox);
    EXPECT_EQ(line->inputs(now()), present);
    // A state that arrives later replaces the assumed one. 0x01 is RTS alone, so CTS stays up
    // while DSR and DCD drop even though the connection still stands.
    peer.send({0xFF, 0x01});
    ASSERT_TRUE(line_test::wait_until([&] {
        return line->inputs(now()) == ModemInputs{true, false, false, false};
    }));
}

TEST(TcpLineDosbox, EscapedDataAndSplitPairs) {
    SocketPeer peer;
    // Starting with everything down makes the 0x03 at the end a visible change.
    auto line = open_line_to(peer, TcpFraming::dosbox, [&] { peer.send({0xFF, 0x00}); });
    ASSERT_EQ(line->inputs(now()), absent);

    peer.send({0xFF, 0xFF, 'A'});
    EXPECT_EQ(line_test::receive_bytes(*line, 2), (Bytes{0xFF, 'A'}));

    uint8_t byte = 0;
    peer.send({0xFF});
    // The pause lets the lone 0xFF arrive before `receive` looks, so the line really holds half a
    // pair across two reads.
    line_test::sleep_ms(20);
    EXPECT_FALSE(line->receive(byte, now()));
    peer.send({0xFF});
    EXPECT_EQ(line_test::receive_bytes(*line, 1), Bytes{0xFF});

    peer.send({0xFF});
    line_test::sleep_ms(20);
    EXPECT_FALSE(line->receive(byte, now()));
    // Half a pair counts as neither data nor line state until its second byte decides which it is.
    EXPECT_EQ(line->inputs(now()), absent);
    peer.send({0x03});
    ASSERT_TRUE(line_test::wait_until([&] { return line->inputs(now()) == present; }));
    EXPECT_FALSE(line->receive(byte, now()));
}

TEST(TcpLineDosbox, LineStateTakesEffectBetweenTheBytesAroundIt) {
    SocketPeer peer;
    auto line = open_line_to(peer, TcpFraming::dosbox, [&] { peer.send({0xFF, 0x03}); });
    ASSERT_EQ(line->inputs(now()), present);
    // After 'a' comes a drop of both lines. After 'b' come two changes, 0x02 and then 0x03; both
    // take effect once 'b' is taken, so only the last one, present, can be seen.
    peer.send({'a', 0xFF, 0x00, 'b', 0xFF, 0x02, 0xFF, 0x03, 'c'});
    line_test::sleep_ms(50);

    const std::pair<uint8_t, ModemInputs> expected[] = {
        {'a', absent},
        {'b', present},
        {'c', present},
    };
    // The drop behind 'a' may already have been read from the socket, but it must not show while
    // 'a' is still waiting.
    EXPECT_EQ(line->inputs(now()), present);
    for (const auto& [data, after] : expected) {
        uint8_t byte = 0;
        ASSERT_TRUE(line->receive(byte, now()));
        EXPECT_EQ(byte, data);
        EXPECT_EQ(line->inputs(now()), after) << "after " << data;
    }
}

TEST(TcpLineDosbox, FarDtrAndRtsCrossOver) {
    LinePair pair(TcpFraming::dosbox);
    // Each end announced DTR and RTS down when it connected.
    EXPECT_EQ(pair.connecting->inputs(now()), absent);

    // DTR alone shows up as DSR and DCD, RTS alone as CTS. Break has no counterpart in the inputs,
    // so the third row looks like plain DTR and RTS.
    const std::pair<ModemOutputs, ModemInputs> cases[] = {
        {{true, false, false}, {false, true, true, false}},
        {{false, true, false}, {true, false, false, false}},
        {{true, true, true}, present},
        {{false, false, false}, absent},
    };
    for (const auto& [outputs, seen] : cases) {
        // Both ends set the same outputs, so one expected value checks both directions.
        pair.listening->set_outputs(outputs, now());
        pair.connecting->set_outputs(outputs, now());
        // C++17 does not let a lambda capture a structured binding by name, hence the reference
        // `seen` made from it in the capture list.
        EXPECT_TRUE(line_test::wait_until([&, &seen = seen] {
            return pair.connecting->inputs(now()) == seen && pair.listening->inputs(now()) == seen;
        }));
    }
}

TEST(TcpLine, RawPassesEscapesAsData) {
    SocketPeer peer;
    auto line = open_line_to(peer, TcpFraming::raw);
    peer.send({0xFF, 0x00, 0xFF, 0xFF});
    EXPECT_EQ(line_test::receive_bytes(*line, 4), (Bytes{0xFF, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(line->inputs(now()), present);
    line->set_outputs({true, true, true}, now());  // nothing to carry it
    line->transmit(0xFF, now());
    EXPECT_EQ(peer.read(1), Bytes{0xFF});
}

TEST(TcpLine, ListeningLineTakesOnePeerOnly) {
    LinePair pair(TcpFraming::raw);
    const int second = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = line_test::loopback(pair.port);
    EXPECT_NE(connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A refusal, as opposed to a connection left in a queue, shows that the line closed its
    // listening socket once it had its peer. `errno` is read before another system call can change
    // it.
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(second);
}

TEST(TcpLine, OpenFailuresSayWhyAndLeaveNothingOpen) {
    const uint16_t nobody = line_test::closed_port();
    TcpLine unreachable(TcpLine::Role::connect, "127.0.0.1", nobody, TcpFraming::raw);
    std::string error;
    EXPECT_FALSE(unreachable.open(error));
    EXPECT_EQ(error, "cannot connect to 127.0.0.1:" + std::to_string(nobody) + ": " +
                         std::strerror(ECONNREFUSED));
    EXPECT_EQ(unreachable.wait_fd(), -1);
    EXPECT_EQ(unreachable.inputs(now()), absent);

    uint16_t taken = 0;
    const int holder = line_test::listen_socket(taken);
    // The port is already held, so `open` fails while setting up, before it would wait for a peer.
    // That is why it can be called here without a second thread.
    TcpLine busy(TcpLine::Role::listen, "127.0.0.1", taken, TcpFraming::dosbox);
    error.clear();
    EXPECT_FALSE(busy.open(error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(taken) + ": " +
                         std::strerror(EADDRINUSE));
    ::close(holder);
}

TEST(TcpLine, BatchingHoldsBytesUntilFlushOrAFullBatch) {
    SocketPeer peer;
    auto line = open_line_to(peer, TcpFraming::raw);
    line->set_batching(true);
    // A short message is held whole, its first byte after a quiet line
    // too: an answer leaves in one piece when the machine flushes.
    const Nanos at = now();
    for (uint8_t byte : {'a', 'b', 'c'}) {
        line->transmit(byte, at);
    }
    EXPECT_TRUE(line_test::read_socket(peer.peer, 1, 100).empty());
    line->flush(at);
    EXPECT_EQ(peer.read(3), (Bytes{'a', 'b', 'c'}));

    // A long one starts at once: its first bytes go as soon as they are
    // held, then a full batch goes out without being asked.
    const Nanos later = at + 10 * one_ms;
    const Bytes start(TransmitBatching::message_start, 's');
    for (uint8_t byte : start) {
        line->transmit(byte, later);
    }
    EXPECT_EQ(peer.read(start.size()), start);
    const Bytes batch(TcpLine::transmit_batch, 'x');
    for (uint8_t byte : batch) {
        line->transmit(byte, later);
    }
    EXPECT_EQ(peer.read(batch.size()), batch);
    line->transmit('y', later);
    EXPECT_TRUE(line_test::read_socket(peer.peer, 1, 100).empty());
    line->flush(later);
    EXPECT_EQ(peer.read(1), Bytes{'y'});

    // Without batching every byte goes out as it is handed over.
    line->set_batching(false);
    line->transmit('z', now());
    EXPECT_EQ(peer.read(1), Bytes{'z'});
}

}  // namespace
}  // namespace vpc

namespace vpc {
namespace {

// The user's patience: a wait check that says "enough" a moment after the
// wait began.
std::atomic<bool> patience_over{false};
// The check is a plain function without state of its own, so the answer lives in a global flag. It
// is atomic because the timer thread sets it while the waiting thread reads it.
bool impatient() {
    return patience_over.load();
}

struct ImpatientUser {
    std::thread timer;
    ImpatientUser() {
        // An earlier test leaves the flag true, so it is cleared before the check is installed;
        // otherwise the next wait would be cancelled at once.
        patience_over = false;
        set_line_wait_check(impatient);
        timer = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            patience_over = true;
        });
    }
    ~ImpatientUser() {
        // A thread must be joined before its object is destroyed, or the program terminates. This
        // also means the destructor takes until the 200 ms are over, even if `open` returned
        // sooner.
        timer.join();
        set_line_wait_check(nullptr);
    }
};

// Opens `line` and says how long it took.
std::chrono::milliseconds time_open(TcpLine& line, bool& ok, std::string& error) {
    const auto start = std::chrono::steady_clock::now();
    ok = line.open(error);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST(TcpLineWaits, ListeningWithNoPeerEndsWhenTheUserCancels) {
    const uint16_t port = line_test::closed_port();
    TcpLine line(TcpLine::Role::listen, "127.0.0.1", port, TcpFraming::raw);
    // The 200 ms start here, so the user is created directly before the timed `open`.
    ImpatientUser user;
    bool ok = true;
    std::string error;
    const auto took = time_open(line, ok, error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
    // The cancellation comes after about 200 ms; the rest of the second is slack for a busy
    // machine, yet still shows that the wait ended because of the check.
    EXPECT_LT(took.count(), 1000);
    // The port is free again: the listening socket went with the wait.
    uint16_t again = port;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // On Linux this option lets bind pass over remains of old connections but not over a socket
    // that still listens, so the bind below still detects a listener left behind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = line_test::loopback(again);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(TcpLineWaits, ConnectingToAPeerThatDoesNotAnswerEndsWhenTheUserCancels) {
    // A listener whose queue is full lets further connections hang.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = line_test::loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> queued;
    // Nobody accepts, so these attempts use up the small queue. They are non-blocking because a
    // connect that finds the queue full would otherwise hang here, and the descriptors are kept so
    // that their places stay taken.
    for (int i = 0; i < 4; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }
    TcpLine line(TcpLine::Role::connect, "127.0.0.1", ntohs(address.sin_port), TcpFraming::raw);
    ImpatientUser user;
    bool ok = true;
    std::string error;
    const auto took = time_open(line, ok, error);
    // The time limit holds for both outcomes, so it is checked before the branch that skips.
    EXPECT_LT(took.count(), 1000);
    if (ok) {
        // Whether a full queue holds up a new connection depends on the kernel. If it does not, no
        // wait took place to be cancelled, and the test is marked skipped instead of passed.
        GTEST_SKIP() << "this kernel let the connection in at once";
    }
    EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
    for (const int fd : queued) {
        ::close(fd);
    }
    ::close(listener);
}

}  // namespace
}  // namespace vpc
