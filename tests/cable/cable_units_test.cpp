// The cable's own units: an end with its descriptors, and the schedule that
// says when line faults placed by byte count or frame place are due.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tools/vcable_config.h"
#include "tools/vcable_end.h"
#include "tools/vcable_line_faults.h"

namespace vcable {
namespace {

// Checks the fault schedule and the cable's ends in-process, without running the cable program.
// The schedule is built from a config and fed rising offsets or carried bytes; it answers with
// indexes into the config's fault list. The ends are driven by hand in the order a real run needs:
// set_up, accept, reads and flushes, then hang-up or destruction. Real sockets, pseudo-terminals
// and a scratch directory stand at the other side.
constexpr uint64_t none_left = std::numeric_limits<uint64_t>::max();

// Leaves the trigger's place at its default; a frame fault needs it filled in afterwards.
LineFaultSpec fault_at(int direction, Trigger::Kind kind, uint64_t value) {
    LineFaultSpec fault;
    fault.direction = direction;
    fault.trigger.kind = kind;
    fault.trigger.value = value;
    return fault;
}

// ---- line fault schedule ----

TEST(CableLineFaultSchedule, ByteCountsFallDueInOrderEachOnceAndPerDirection) {
    CableConfig config;
    // The numbers beside the entries are the indexes that due_at reports. Two equal counts and an
    // unsorted order show that faults fall due by count, and in listed order where counts tie.
    config.line_faults = {
        fault_at(a_to_b, Trigger::Kind::bytes, 100),  // 0
        fault_at(a_to_b, Trigger::Kind::bytes, 50),   // 1
        fault_at(b_to_a, Trigger::Kind::bytes, 70),   // 2: the other direction
        fault_at(a_to_b, Trigger::Kind::bytes, 50),   // 3: same count, after 1
        fault_at(a_to_b, Trigger::Kind::time, 5),     // 4: a timer, not here
    };
    LineFaultSchedule a2b(config, a_to_b);
    LineFaultSchedule b2a(config, b_to_a);
    struct Step {
        uint64_t offset;
        std::vector<size_t> due;
        uint64_t bytes_to_next;
    };
    // All steps go to the same schedule, so their order matters. At 50, faults 1 and 3 fall due
    // and 100 is 50 away; asking again at 50 gives nothing new. The jump to 250 passes 100 without
    // landing on it, and fault 0 must still fall due.
    const Step steps[] = {
        {0, {}, 50}, {49, {}, 1}, {50, {1, 3}, 50}, {50, {}, 50}, {250, {0}, none_left},
    };
    for (const Step& step : steps) {
        std::vector<size_t> due;
        a2b.due_at(step.offset, due);
        EXPECT_EQ(due, step.due) << step.offset;
        EXPECT_EQ(a2b.bytes_to_next(step.offset), step.bytes_to_next) << step.offset;
    }
    std::vector<size_t> due;
    EXPECT_EQ(b2a.bytes_to_next(0), 70u);
    b2a.due_at(70, due);
    EXPECT_EQ(due, std::vector<size_t>{2});
}

TEST(CableLineFaultSchedule, FramePlacesFallDueAfterTheirByte) {
    CableConfig config;
    LineFaultSpec fault = fault_at(a_to_b, Trigger::Kind::frame, 0);
    fault.trigger.place = FramePlace{2, 1};  // the byte after the second pair
    config.line_faults = {fault};
    LineFaultSchedule schedule(config, a_to_b);
    // A frame place cannot be foretold as a byte distance, so the schedule reports none left
    // although a fault is still waiting.
    EXPECT_EQ(schedule.bytes_to_next(0), none_left);
    const std::vector<uint8_t> stream = {0x16, 0x16, 'x', 0x16, 0x16, 'y', 'z'};
    std::vector<size_t> due_after;  // which byte's carrying made the fault due
    for (uint64_t offset = 0; offset < stream.size(); ++offset) {
        std::vector<size_t> due;
        schedule.carried(offset, stream[offset], due);
        if (!due.empty()) {
            due_after.push_back(offset);
        }
    }
    // The pairs lie at offsets 0-1 and 3-4, so the byte after the second pair is 'y' at offset 5.
    // Neither the first pair nor the later 'z' may set the fault off.
    EXPECT_EQ(due_after, std::vector<size_t>{5});
}

// ---- ends ----

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/vcable-end-XXXXXX";
        // mkdtemp fills in the pattern and returns a pointer to that same local array; assigning
        // it to the string makes the copy that outlives the constructor.
        path_ = mkdtemp(pattern);
    }
    ~ScratchDir() { std::system(("rm -rf " + path_).c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Kind and port keep their defaults, which the tests below rely on to mean a listening end on port
// 0.
EndSpec listen_spec(const std::string& host) {
    EndSpec spec;
    spec.host = host;
    return spec;
}

EndSpec pty_spec(const std::string& link) {
    EndSpec spec;
    spec.kind = EndSpec::Kind::pty;
    spec.link = link;
    return spec;
}

TEST(CableEnd, SetUpFailuresSayWhichEndAndWhy) {
    ScratchDir dir;
    std::ofstream(dir.file("taken")) << "a file, not a link";
    struct Case {
        EndSpec spec;
        std::string reason;
    };
    const Case cases[] = {
        {listen_spec("no-such-host.invalid"), "end B: cannot resolve 'no-such-host.invalid'"},
        {listen_spec("192.0.2.1"), "end B: cannot listen on 192.0.2.1:0"},
        {pty_spec(dir.file("taken")), "exists and is not a symlink"},
        {pty_spec(dir.file("no-dir/link")), "cannot make the link"},
    };
    for (const Case& c : cases) {
        End end(end_b, c.spec);
        std::string error;
        EXPECT_FALSE(end.set_up(error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    struct stat left;
    EXPECT_EQ(lstat(dir.file("no-dir/link").c_str(), &left), -1);
}

TEST(CableEnd, ListeningEndTakesOnePeerReadsAndSeesItGo) {
    End end(end_a, listen_spec("127.0.0.1"));
    std::string error;
    ASSERT_TRUE(end.set_up(error)) << error;
    ASSERT_NE(end.spec.port, 0);  // the ready line names the port the system chose
    EXPECT_EQ(end.ready_text(), "127.0.0.1:" + std::to_string(end.spec.port) + " (raw)");

    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(end.spec.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string who;
    ASSERT_TRUE(end.accept(who));
    EXPECT_EQ(who.rfind("127.0.0.1:", 0), 0u) << who;
    EXPECT_EQ(end.listen_fd, -1);  // one peer: the port is given up
    // The test plays the part of the cable's main loop here and moves the phase on itself before
    // the first read.
    end.phase = End::Phase::connected;

    uint8_t buffer[16];
    std::string gone;
    // A result of 0 is ambiguous by itself; only a text in `gone` tells a departed peer from a
    // quiet one.
    EXPECT_EQ(end.read(buffer, sizeof buffer, 0, gone), 0u);  // nothing yet, not gone
    EXPECT_TRUE(gone.empty());
    ASSERT_EQ(write(peer, "hi", 2), 2);
    // The read does not wait for data, so the bytes get 20 ms to cross the loopback first.
    usleep(20'000);
    EXPECT_EQ(end.read(buffer, sizeof buffer, 0, gone), 2u);
    // Output is queued in `out` and leaves on flush; an empty queue afterwards means the socket
    // took it all.
    end.out.tail() = {'o', 'k'};
    end.flush(0, gone);
    EXPECT_TRUE(end.out.empty());
    EXPECT_EQ(read(peer, buffer, sizeof buffer), 2);
    close(peer);
    usleep(20'000);
    EXPECT_EQ(end.read(buffer, sizeof buffer, 0, gone), 0u);
    EXPECT_EQ(gone, "closed by peer");
}

TEST(CableEnd, PtyEndHangsUpOnceAndLeavesNoLink) {
    ScratchDir dir;
    const std::string link = dir.file("com");
    {
        End end(end_a, pty_spec(link));
        std::string error;
        ASSERT_TRUE(end.set_up(error)) << error;
        EXPECT_EQ(end.ready_text(), "pty " + link + " -> " + end.slave_path);
        char target[256] = {};
        // readlink adds no terminator, so one byte less is offered and the zeroed array ends the
        // string.
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(end.slave_path, target);
        EXPECT_TRUE(end.slave_closed());  // opened once at set-up and closed again

        const int slave = open(link.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        EXPECT_FALSE(end.slave_closed());
        close(slave);
        EXPECT_TRUE(end.slave_closed());

        end.hang_up(5);
        // The second call must keep the first time, 5, or a repeated hang-up would keep pushing
        // its start forward.
        end.hang_up(9);  // still the same hang-up
        EXPECT_TRUE(end.hung_up);
        EXPECT_EQ(end.hung_up_since, 5);
    }
    struct stat left;
    // The End died with the inner block while the scratch directory still exists, so the missing
    // link is the End's own doing and not that of rm -rf.
    EXPECT_EQ(lstat(link.c_str(), &left), -1);  // the destructor removed the link
}

}  // namespace
}  // namespace vcable
