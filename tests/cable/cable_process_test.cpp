// The whole cable as a program: started with ends on free loopback ports or
// pseudo-terminals, driven by small clients written here, and watched for
// what arrives at the far end, its log and how it exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the cable binary as a child process and judges it from outside by the bytes its clients
// receive, its stderr log and its exit status. A typical test starts a CableProcess, calls
// wait_ready to learn the listening ports, connects Socket clients to them, then sends and
// receives under time limits. The ready wait must come first, because listen:0 leaves the choice
// of port to the system and the log is where the number appears. Closing a client or sending a
// signal then leads to the exit, which wait_exit collects.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Borrows a unique name from mkstemp and removes the file again, so the returned path does not
// exist yet. The stem is appended to that name, giving for example /tmp/vcable_test_ab12CD.pty.
std::string temp_path(const char* stem) {
    char path[] = "/tmp/vcable_test_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    unlink(path);
    return std::string(path) + stem;
}

// One running vcable; its stderr goes to a file the test reads.
class CableProcess {
public:
    explicit CableProcess(const std::vector<std::string>& args) : log_path_(temp_path(".log")) {
        std::vector<std::string> all = {VCABLE_PATH};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers refer to the strings in `all`, so that vector must be complete before this
        // loop and stay unchanged until posix_spawn has returned.
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 is opened onto the log file in the child only, so the test's own stderr is
        // untouched.
        posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Kills and reaps a cable that is still running, so a failed test leaves no process behind.
    // After wait_exit has collected the child, pid_ is -1 and only the log file is removed.
    ~CableProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(log_path_.c_str());
    }

    // Opens the file afresh on each call, so the text holds whatever the cable has written up to
    // that moment.
    std::string log() const {
        std::ifstream in(log_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Waits for both ready lines; returns the listening ports (0 for a pty end).
    std::vector<int> wait_ready() {
        auto start = Clock::now();
        while (seconds_since(start) < 5) {
            std::string text = log();
            int ports[2] = {0, 0};
            int found = 0;
            for (int e = 0; e < 2; ++e) {
                std::string mark = std::string("vcable: ") + "AB"[e] + " ready on ";
                size_t at = text.find(mark);
                if (at == std::string::npos) {
                    continue;
                }
                ++found;
                // The search starts after the mark, which has a colon of its own. Comparing with
                // the end of the line keeps a colon from a later line from being taken for this
                // end's port.
                size_t colon = text.find(':', at + mark.size());
                size_t eol = text.find('\n', at);
                if (text.compare(at + mark.size(), 4, "pty ") != 0 && colon < eol) {
                    ports[e] = std::atoi(text.c_str() + colon + 1);
                }
            }
            if (found == 2) {
                return {ports[0], ports[1]};
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        ADD_FAILURE() << "no ready lines:\n" << log();
        return {0, 0};
    }
    // Waits for the exit; returns the status, or -1 if it is still running.
    int wait_exit(double limit_seconds = 3) {
        auto start = Clock::now();
        while (seconds_since(start) < limit_seconds) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the process id may be reused by the system; forgetting it keeps the
                // destructor from killing a stranger.
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return -1;
    }
    void signal(int number) { kill(pid_, number); }

private:
    std::string log_path_;
    pid_t pid_ = -1;
};

// A blocking client for either kind of end: a loopback TCP connection when built from a port, a
// terminal device when built from a path. It owns the descriptor and closes it once, through
// close_now or the destructor.
class Socket {
public:
    explicit Socket(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    explicit Socket(const std::string& path) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd_, 0) << path;
    }
    ~Socket() { close_now(); }
    void close_now() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // Expects a single write to take the whole buffer. A failed ASSERT here leaves only this
    // function, so the calling test goes on.
    void send(const Bytes& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `count` bytes, end of stream or `limit` seconds.
    Bytes receive(size_t count, double limit = 2) {
        Bytes got;
        auto start = Clock::now();
        while (got.size() < count) {
            int left_ms = static_cast<int>((limit - seconds_since(start)) * 1000);
            pollfd p = {fd_, POLLIN, 0};
            if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0) {
                break;
            }
            uint8_t buffer[4096];
            ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            // An error counts as the end of the stream too, as a reset connection or a hung-up
            // terminal may show up that way. A timeout leaves eof_ false, and at_eof relies on
            // that difference.
            if (n <= 0) {
                eof_ = true;
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // Tries to read one more byte: a byte that arrives makes the answer false, and so does mere
    // silence until the limit.
    bool at_eof(double limit = 2) {
        Bytes rest = receive(1, limit);
        return rest.empty() && eof_;
    }

private:
    int fd_ = -1;
    bool eof_ = false;
};

// Values wrap at 256, so counting(3, 0xFF) is FF 00 01 and counting(256) holds each byte value
// once.
Bytes counting(size_t count, uint8_t first = 0) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const Bytes lines_up = {0xFF, 0x03};    // CTS and DSR/DCD up
const Bytes lines_down = {0xFF, 0x00};  // the far end is not there

// ---- carrying ----

TEST(CableProcess, RawToRawCarriesEveryByteValueBothWays) {
    CableProcess cable({"--unpaced", "--exit-when-one-closes", "listen:0", "listen:0"});
    auto ports = cable.wait_ready();
    Socket a(ports[0]), b(ports[1]);
    // The two directions start at different values, so an end that got its own bytes back would
    // fail the comparison.
    Bytes all = counting(256), back = counting(256, 0x80);
    a.send(all);
    b.send(back);
    EXPECT_EQ(b.receive(256), all);
    EXPECT_EQ(a.receive(256), back);
    a.close_now();
    EXPECT_TRUE(b.at_eof());
    EXPECT_EQ(cable.wait_exit(), 0);
    // The trailing space ends the number; without it a total of 2560 would match as well.
    EXPECT_NE(cable.log().find("A2B carried=256 "), std::string::npos) << cable.log();
}

TEST(CableProcess, DosboxEndDoublesFFAndSurvivesSplitPairs) {
    CableProcess cable({"--unpaced", "listen:0", "listen:0,dosbox"});
    auto ports = cable.wait_ready();
    Socket a(ports[0]), b(ports[1]);
    // Raw to dosbox: the lines first, then data with FF doubled.
    a.send({0x41, 0xFF, 0xFF, 0x42});
    // Eight bytes are due: FF 03 for the lines, then 41, the two data FFs as four, and 42.
    EXPECT_EQ(b.receive(8), cat({lines_up, {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0x42}}));
    // Dosbox to raw, every pair split across writes: data FF, and a
    // line-state message that must not reach the raw end as data.
    const Bytes pieces[] = {{0x10, 0xFF}, {0xFF, 0x11, 0xFF}, {0x01}, {0x12, 0xFF}, {0xFF}};
    for (const Bytes& piece : pieces) {
        b.send(piece);
        // The pause makes it likely that the cable reads each piece by itself, so that it has to
        // remember a lone FF between reads.
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(a.receive(5), (Bytes{0x10, 0xFF, 0x11, 0x12, 0xFF}));
    // Garbage from the dosbox end does no harm: the cable still carries.
    Bytes garbage;
    for (size_t i = 0; i < 20000; ++i) {
        // Every third byte is forced to FF, so the stream is full of pairs whose second byte is
        // arbitrary.
        garbage.push_back(static_cast<uint8_t>(i * 2654435761u >> 7 | (i % 3 == 0 ? 0xFF : 0)));
    }
    b.send(garbage);
    a.send({0x55});
    // Checks only that a byte still gets through to B, not which one.
    EXPECT_EQ(b.receive(1, 2).size(), 1u);
    std::this_thread::sleep_for(milliseconds(50));
    cable.signal(SIGTERM);
    EXPECT_EQ(cable.wait_exit(), 0);
}

TEST(CableProcess, DosboxLinesFollowTheNullModemWiring) {
    CableProcess cable({"--unpaced", "listen:0,dosbox", "listen:0,dosbox"});
    auto ports = cable.wait_ready();
    Socket a(ports[0]);
    // Alone on the cable, A is told nothing: its peer takes the lines as up
    // until the far end is in and its real state arrives.
    EXPECT_TRUE(a.receive(2, 0.3).empty());
    Socket b(ports[1]);
    EXPECT_EQ(a.receive(2), lines_up);
    EXPECT_EQ(b.receive(2), lines_up);
    struct Step {
        uint8_t a_says;  // A's RTS (bit 0), DTR (bit 1), break (bit 2)
        uint8_t b_sees;  // B's CTS (bit 0), DSR/DCD (bit 1), break (bit 2)
    };
    // Each state differs from the one before, starting from lines_up, so each step must bring a
    // new message. The last one, FB, has bits 0 and 1 set and bit 2 clear; its higher bits must be
    // ignored, giving 03.
    const Step steps[] = {{0x01, 0x01}, {0x02, 0x02}, {0x00, 0x00}, {0x07, 0x07}, {0xFB, 0x03}};
    for (const Step& step : steps) {
        a.send({0xFF, step.a_says});
        EXPECT_EQ(b.receive(2), (Bytes{0xFF, step.b_sees})) << int(step.a_says);
    }
    // What A sent is delivered before B is told A has gone.
    a.send({0x33});
    a.close_now();
    EXPECT_EQ(b.receive(3), (Bytes{0x33, 0xFF, 0x00}));
    // Both ends gone: the cable exits by itself.
    EXPECT_EQ(cable.wait_exit(0.5), -1);
    b.close_now();
    EXPECT_EQ(cable.wait_exit(), 0);
}

TEST(CableProcess, PtyEndCarriesBytesAndItsLinkGoesWithTheCable) {
    std::string link = temp_path(".pty");
    CableProcess cable({"--unpaced", "--exit-when-one-closes", "pty:" + link, "listen:0"});
    auto ports = cable.wait_ready();
    struct stat info;
    // lstat looks at the link itself. After the exit this matters again, because stat would also
    // fail on a link left behind with its terminal gone.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    {
        // The inner block closes both clients at its end; with --exit-when-one-closes that is what
        // lets the cable stop before wait_exit is called.
        Socket slave(link), b(ports[1]);
        Bytes all = counting(256);
        slave.send(all);
        EXPECT_EQ(b.receive(256), all);  // raw mode: no byte is translated
        b.send(all);
        EXPECT_EQ(slave.receive(256), all);
    }
    EXPECT_EQ(cable.wait_exit(), 0);
    EXPECT_NE(lstat(link.c_str(), &info), 0) << "link left behind";
}

TEST(CableProcess, StopSignalsLeaveNoLinkOrPortBehind) {
    for (int number : {SIGTERM, SIGINT}) {
        std::string link = temp_path(".pty");
        CableProcess cable({"pty:" + link, "listen:0"});
        auto ports = cable.wait_ready();
        cable.signal(number);
        // Zero means the cable caught the signal and shut down by itself; dying of it would give
        // 143 for SIGTERM or 130 for SIGINT.
        EXPECT_EQ(cable.wait_exit(), 0) << number;
        struct stat info;
        EXPECT_NE(lstat(link.c_str(), &info), 0) << number;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(ports[1]));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection shows that nothing listens on the port any more. Only ports[1] is
        // tried, since a pty end has no port and reports 0.
        EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
}

TEST(CableProcess, PacesToRoughlyTheLineSpeed) {
    // 9600 baud is 960 characters a second; the exact figure is the
    // benchmark's business, this only catches a cable that does not pace.
    CableProcess cable({"--baud", "9600", "--batch", "16", "listen:0", "listen:0"});
    auto ports = cable.wait_ready();
    Socket a(ports[0]), b(ports[1]);
    a.send(counting(3000));  // far more than a second's worth
    // The first byte starts the measurement, which keeps connection and start-up time out of the
    // one-second window.
    Bytes first = b.receive(1);
    ASSERT_EQ(first.size(), 1u);
    // Only 2999 bytes remain, so asking for 3000 makes the time limit end the call. The bounds
    // below are half and one and a half times 960.
    Bytes second = b.receive(3000, 1.0);
    EXPECT_GT(second.size(), 480u);
    EXPECT_LT(second.size(), 1440u);
}

// ---- faults ----

struct ByteFaultCase {
    const char* option;
    const char* value;
    size_t expect_size;
    std::vector<size_t> changed;  // positions that differ from what was sent
    const char* first_logged;
};

TEST(CableProcess, ByteFaultsAtOffsetsChangeExactlyThoseBytes) {
    const ByteFaultCase cases[] = {
        {"--flip", "A2B:at=3,100,199", 200, {3, 100, 199}, "offset=3: flipped 04h to"},
        {"--drop", "A2B:at=0,50,51", 197, {}, "offset=50: dropped 33h"},
        {"--insert", "A2B:at=0,10", 202, {}, "offset=10: inserted"},
    };
    // Starting at 1 makes each value its offset plus one, which is why the log lines name 04h at
    // offset 3 and 33h at offset 50.
    Bytes sent = counting(200, 1);
    for (const ByteFaultCase& c : cases) {
        CableProcess cable(
            {"--unpaced", "--exit-when-one-closes", c.option, c.value, "listen:0", "listen:0"});
        auto ports = cable.wait_ready();
        Socket a(ports[0]), b(ports[1]);
        a.send(sent);
        a.close_now();
        // Asks for more than can come, so the read runs to the end of the stream and surplus bytes
        // would show up in the size.
        Bytes got = b.receive(1000);
        ASSERT_EQ(got.size(), c.expect_size) << c.option;
        if (std::string(c.option) == "--flip") {
            std::vector<size_t> changed;
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] != sent[i]) {
                    changed.push_back(i);
                    uint8_t bits = got[i] ^ sent[i];
                    // Clearing the lowest set bit leaves zero only when a single bit was set;
                    // `bits` is not zero here because the bytes differ.
                    EXPECT_EQ(bits & (bits - 1), 0) << "more than one bit at " << i;
                }
            }
            EXPECT_EQ(changed, c.changed);
        } else if (std::string(c.option) == "--drop") {
            // Offset 0 is removed by starting one later. That shifts the rest down by one, so
            // original offsets 50 and 51 sit at 49 and 50 when they are erased.
            Bytes expect(sent.begin() + 1, sent.end());
            expect.erase(expect.begin() + 49, expect.begin() + 51);
            EXPECT_EQ(got, expect);
        } else {
            Bytes without = got;
            // The later position goes first, because erasing index 0 would move this one down to
            // 10.
            without.erase(without.begin() + 11);  // before original offset 10, after one insert
            without.erase(without.begin());
            EXPECT_EQ(without, sent);
        }
        EXPECT_EQ(cable.wait_exit(), 0);
        EXPECT_NE(cable.log().find(c.first_logged), std::string::npos) << cable.log();
    }
}

TEST(CableProcess, SeededRateFaultsRepeat) {
    // Each call starts a fresh cable and returns all that reached B, so two runs share nothing but
    // the arguments and the input.
    auto run = [](const char* seed) {
        CableProcess cable({"--unpaced", "--exit-when-one-closes", "--seed", seed, "--flip",
                            "A2B:rate=0.01", "--drop", "A2B:rate=0.005", "--insert",
                            "A2B:rate=0.005", "listen:0", "listen:0"});
        auto ports = cable.wait_ready();
        Socket a(ports[0]), b(ports[1]);
        a.send(counting(20000));
        a.close_now();
        // The count lies well above the 20000 sent, leaving room for inserted bytes, so that the
        // end of the stream stops the read.
        Bytes got = b.receive(30000);
        cable.wait_exit();
        return got;
    };
    Bytes first = run("7");
    EXPECT_NE(first, counting(20000));
    EXPECT_EQ(first, run("7"));
    EXPECT_NE(first, run("8"));
}

TEST(CableProcess, CarrierDropIsALineStateToDosboxAndAHangupToRaw) {
    {
        CableProcess cable({"--unpaced", "--drop-carrier", "A2B@bytes=100,for=300ms", "listen:0",
                            "listen:0,dosbox"});
        auto ports = cable.wait_ready();
        Socket a(ports[0]), b(ports[1]);
        // The values run from 20 to E7 hex, so no data byte is FF and none is doubled on the
        // dosbox side.
        Bytes sent = counting(200, 0x20);
        a.send(sent);
        Bytes first = sent, rest(sent.begin() + 100, sent.end());
        first.resize(100);
        // Data keeps flowing while DSR/DCD (bit 1) is down.
        EXPECT_EQ(b.receive(204), cat({lines_up, first, {0xFF, 0x01}, rest}));
        auto down = Clock::now();
        EXPECT_EQ(b.receive(2, 2), lines_up);
        // The clock starts only after the whole burst has been read, a little later than the drop
        // itself, so the bound is below the 300 ms asked for.
        EXPECT_GT(seconds_since(down), 0.2);
        EXPECT_NE(cable.log().find("fault A2B t="), std::string::npos);
    }
    {
        CableProcess cable(
            {"--unpaced", "--drop-carrier", "A2B@bytes=100", "listen:0", "listen:0"});
        auto ports = cable.wait_ready();
        Socket a(ports[0]), b(ports[1]);
        a.send(counting(200));
        // A raw end has no message for line state, so the hundred bytes before the fault are
        // followed by the end of the stream although A is still open.
        EXPECT_EQ(b.receive(1000), counting(100));
        EXPECT_TRUE(b.at_eof());
    }
}

TEST(CableProcess, HoldCtsLowersAndRestoresCts) {
    CableProcess cable({"--hold-cts", "B@time=200ms,for=300ms", "listen:0", "listen:0,dosbox"});
    auto ports = cable.wait_ready();
    Socket a(ports[0]), b(ports[1]);
    auto start = Clock::now();
    EXPECT_EQ(b.receive(2), lines_up);
    EXPECT_EQ(b.receive(2), (Bytes{0xFF, 0x02}));  // CTS (bit 0) low, DSR/DCD still up
    double held = seconds_since(start);
    // The test's clock starts after both connections are made and may lag behind the cable's, so
    // the bound is looser than 200 ms.
    EXPECT_GT(held, 0.15);
    EXPECT_EQ(b.receive(2), lines_up);
    EXPECT_GT(seconds_since(start) - held, 0.25);
}

TEST(CableProcess, StallHoldsADirectionBack) {
    CableProcess cable({"--unpaced", "--stall", "A2B@bytes=50,for=500ms", "listen:0", "listen:0"});
    auto ports = cable.wait_ready();
    Socket a(ports[0]), b(ports[1]);
    auto start = Clock::now();
    a.send(counting(100));
    // Waits well short of the 500 ms stall, so exactly the 50 bytes ahead of it can be there. The
    // check of the other direction adds at most 0.2 seconds and still falls within the stall.
    EXPECT_EQ(b.receive(100, 0.2), counting(50));
    // The other direction is not stalled.
    b.send({0x77});
    EXPECT_EQ(a.receive(1, 0.2), Bytes{0x77});
    EXPECT_EQ(b.receive(50, 2), counting(50, 50));
    // The clock was started before sending, so the time includes the whole stall; the bound leaves
    // 50 ms for timer slack.
    EXPECT_GT(seconds_since(start), 0.45);
}

TEST(CableProcess, FramePlacedStallHoldsTheLineRightAfterSynSyn) {
    CableProcess cable({"--unpaced", "--stall", "A2B@frame=2,for=500ms", "listen:0", "listen:0"});
    auto ports = cable.wait_ready();
    Socket a(ports[0]), b(ports[1]);
    auto start = Clock::now();
    // The second SYN SYN pair ends at offset 5, so six bytes pass at once and 'c' and 'd' wait for
    // the stall to end.
    const Bytes sent = {'a', 0x16, 0x16, 'b', 0x16, 0x16, 'c', 'd'};
    a.send(sent);
    EXPECT_EQ(b.receive(6, 0.2), Bytes(sent.begin(), sent.begin() + 6));
    EXPECT_EQ(b.receive(2, 2), (Bytes{'c', 'd'}));
    EXPECT_GT(seconds_since(start), 0.45);
}

// ---- command line ----

TEST(CableProcess, BadArgumentsExitTwoWithUsage) {
    CableProcess cable({"--frobnicate", "listen:0", "listen:0"});
    // There is no wait_ready here: the cable refuses its arguments and must exit before any ready
    // line.
    EXPECT_EQ(cable.wait_exit(), 2);
    std::string log = cable.log();
    // rfind with position 0 can match only at the start, so the complaint has to be the first
    // thing in the log.
    EXPECT_EQ(log.rfind("vcable: unknown option '--frobnicate'\n", 0), 0u) << log;
    EXPECT_NE(log.find("usage: vcable"), std::string::npos);
}

}  // namespace
