// The receiving end's block loop against a fake sender that plays a script:
// one item after the handshake, one after each answer run of the program.
#include <signal.h>
#include <sys/resource.h>

#include "frontend/run_state.h"
#include "tests/protocol/peers.h"

namespace scenario {
namespace {

constexpr const char* kFile = "R.DAT";

vpc::ProcessResult receive(Rig& rig) {
    return rig.run({"zemlan", "R1", kFile});
}

const Burst kAck{kSyn, 3};
const Burst kBadCrc{kSub, 4};
const Burst kBadHeader{kNak, 4};

class ReceivingFile : public Scenario, public ::testing::WithParamInterface<size_t> {};

INSTANTIATE_TEST_SUITE_P(Sizes, ReceivingFile,
                         ::testing::Values(1, 5, 2047, 2048, 2049, 4096, 2 * kBlock + 100, 0),
                         [](const auto& p) { return std::to_string(p.param); });

TEST_P(ReceivingFile, IsKeptWhole) {
    const size_t size = GetParam();
    const size_t blocks = (size + kBlock - 1) / kBlock;
    const bool ends_on_eot = size % kBlock == 0;
    const std::string data = all_values(size);
    FakeSender sender(*line);
    sender.script = file_script(data);
    const vpc::ProcessResult r = receive(*this);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(kFile), data);
    EXPECT_TRUE(exists(kFile));  // an empty file too
    // The handshake, then one acknowledgement per block and nothing else.
    EXPECT_EQ(sent(), repeat(kEnq, 4) + repeat(kSyn, 3 * blocks));
    EXPECT_EQ(run_state.stats.block_number, blocks + 1);
    EXPECT_EQ(run_state.stats.bytes_total, static_cast<int32_t>(size));

    const std::string log = read_file("ZEMLAN.LOG");
    const std::string totals = "\r\nR.DAT BYTES= " + std::to_string(size) + "  CPSAve = ";
    const size_t last = log.find("\r\n ** LastBlock Processed by RECV!" + totals);
    const size_t eot = log.find("\r\n ** RECV got EOT!" + totals);
    EXPECT_NE(last, std::string::npos) << log;
    EXPECT_EQ(eot != std::string::npos, ends_on_eot) << log;
    if (ends_on_eot) {
        EXPECT_LT(eot, last);
    }
    EXPECT_FALSE(exists("ZEMLAN.ERR"));
}

using Receiving = Scenario;

TEST_F(Receiving, OutOfRangeLengthFieldIsABadHeader) {
    const std::string data = all_values(100);
    for (const uint16_t length_field : {uint16_t{2048}, uint16_t{65535}}) {
        SCOPED_TRACE(length_field);
        std::filesystem::remove(kFile);
        Rig rig;
        FakeSender sender(*rig.line);
        sender.script = {now(raw_frame(length_field, 0, "")), now(frame(data))};
        const vpc::ProcessResult r = receive(rig);

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sender.answers, (std::vector<Burst>{kBadHeader, kAck}));
        EXPECT_EQ(read_file(kFile), data);
        // The complaint, then the all-well text over it at the good header.
        const auto bad = std::find(rig.statuses.begin(), rig.statuses.end(), "Bad Header!");
        ASSERT_NE(bad, rig.statuses.end());
        ASSERT_NE(bad + 1, rig.statuses.end());
        EXPECT_EQ(*(bad + 1), "Allok!");
    }
}

TEST_F(Receiving, BadCrcIsAnsweredAndTheResendTaken) {
    const std::string data = all_values(3000);
    const std::string first = data.substr(0, kBlock);
    const std::string rest = data.substr(kBlock);
    FakeSender sender(*line);
    sender.script = {now(raw_frame(kBlock - 1, reference_crc(first) ^ 0x0100, first)),
                     now(frame(first)), now(frame(rest))};
    const vpc::ProcessResult r = receive(*this);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sender.answers, (std::vector<Burst>{kBadCrc, kAck, kAck}));
    EXPECT_EQ(read_file(kFile), data);  // the bad copy was not stored
    const auto bad = std::find(statuses.begin(), statuses.end(), "Bad CRC!");
    ASSERT_NE(bad, statuses.end());
    ASSERT_NE(bad + 1, statuses.end());
    EXPECT_EQ(*(bad + 1), "Allok!");
}

TEST_F(Receiving, DataPhaseEndsAfter1000Ticks) {
    // A header whose data stops half way: the phase gives up after about
    // 55 s and the check fails.
    const std::string data = all_values(100);
    FakeSender sender(*line);
    sender.script = {now(raw_frame(99, reference_crc(data), data.substr(0, 50))), now(frame(data))};
    const vpc::ProcessResult r = receive(*this);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sender.answers, (std::vector<Burst>{kBadCrc, kAck}));
    EXPECT_EQ(read_file(kFile), data);
    const double waited = seconds(sender.answer_times[0] - sender.synchronised_at);
    EXPECT_GT(waited, 1000 / kTicksPerSecond);
    EXPECT_LT(waited, 1002 / kTicksPerSecond);
}

TEST_F(Receiving, UnfinishedEndOrCancelPairIsNoSignal) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"lone EOT", std::string{kEot}},
        {"lone CAN", std::string{kCan}},
        {"EOT then other", std::string{kEot, 'x'}},
        {"CAN then other", std::string{kCan, 'x'}},
        {"lone SYN", std::string{kSyn}},
        {"SYN then other", std::string{kSyn, 'x'}},
    };
    const std::string data = all_values(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(kFile);
        Rig rig;
        FakeSender sender(*rig.line);
        // The real frame comes after three seconds of silence.
        sender.script = {Item{Piece{0, c.bytes}, Piece{3 * one_second, frame(data)}}};
        const vpc::ProcessResult r = receive(rig);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(kFile), data);
        EXPECT_EQ(rig.sent(), repeat(kEnq, 4) + repeat(kSyn, 3));
    }
}

TEST_F(Receiving, UnfinishedPairsCountAsFailedAttempts) {
    // Noise of EOT or CAN pairs that never complete: each is one failed
    // attempt, so the burst comes after 351 of them, not after minutes of
    // silence once the noise stops.
    for (const char code : {kEot, kCan}) {
        SCOPED_TRACE(code == kEot ? "EOT x" : "CAN x");
        Rig rig;
        FakeSender sender(*rig.line);
        std::string noise;
        for (int i = 0; i < 400; ++i) {
            noise += std::string{code, 'x'};
        }
        sender.script = {now(noise)};
        receive(rig);
        ASSERT_FALSE(sender.answers.empty());
        EXPECT_EQ(sender.answers[0], kBadHeader);
        EXPECT_LT(seconds(sender.answer_times[0] - sender.synchronised_at), 1.0);
    }
}

TEST_F(Receiving, SilentSenderDrawsTheBurstThenTimesOut) {
    FakeSender sender(*line);  // answers the handshake, then says nothing
    const vpc::ProcessResult r = receive(*this);

    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(kFile));
    // The burst goes out once only, after 350 failed two-second attempts.
    EXPECT_EQ(sent(), repeat(kEnq, 4) + repeat(kNak, 4) + repeat(kSub, 4));
    ASSERT_EQ(sender.answers, (std::vector<Burst>{kBadHeader, kBadCrc}));
    const double burst_after = seconds(sender.answer_times[0] - sender.synchronised_at);
    EXPECT_NEAR(burst_after, 351 * 2.001, 2.0);  // about 12 minutes
    EXPECT_TRUE(has(statuses, "No Receive!"));
    // The give-up after 2400 of them: about 80 minutes.
    const double gave_up = seconds(machine.clock().now() - sender.synchronised_at);
    EXPECT_NEAR(gave_up, 2401 * 2.001 + 0.05 + 0.5, 5.0);
    // Counted in attempts, each as long as those before the burst: the
    // burst after the 351st, the give-up after the 2401st.
    const double attempt = burst_after / 351;
    EXPECT_NEAR(gave_up, 2401 * attempt + 0.05 + 0.5, 1.0) << burst_after;
    EXPECT_NE(read_file("ZEMLAN.ERR").find("\r\n *** Recv Timeout! No Good Headers?\r\n"),
              std::string::npos);
}

TEST_F(Receiving, CancelsDeleteThePartialFile) {
    struct Case {
        const char* what;
        bool carrier_drop;  // else the sender's CAN pair after the first block
        const char* log_line;
    };
    const Case cases[] = {
        {"sender's CAN pair", false, " ** Sender sent CAN!"},
        {"carrier lost in the data", true, nullptr},
    };
    const std::string data = all_values(3 * kBlock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(kFile);
        std::filesystem::remove("ZEMLAN.LOG");
        Rig rig;
        FakeSender sender(*rig.line);
        sender.script = {now(frame(data.substr(0, kBlock)))};
        int syn_sent = 0;
        if (c.carrier_drop) {
            sender.script.push_back(now(frame(data.substr(kBlock, kBlock))));
            sender.observe = [&](char byte, Nanos at) {
                // In the second block's data, 50 ms after the first acknowledgement.
                if (byte == kSyn && ++syn_sent == 3) {
                    rig.line->feed_inputs(at + 50 * one_ms,
                                          {.cts = true, .dsr = true, .dcd = false});
                }
            };
        } else {
            sender.script.push_back(now(repeat(kCan, 10)));
        }
        const vpc::ProcessResult r = receive(rig);

        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(kFile));
        EXPECT_EQ(rig.sent(), repeat(kEnq, 4) + repeat(kSyn, 3));  // nothing sent back
        if (c.log_line != nullptr) {
            EXPECT_NE(
                read_file("ZEMLAN.LOG")
                    .find("\r\n" + std::string(c.log_line) + "\r\nR.DAT BYTES= 2048  CPSAve = "),
                std::string::npos);
        }
    }
}

TEST_F(Receiving, EscapeCancelsAtEachKeyTest) {
    enum class When { hunt, header, data, acknowledgement };
    struct Case {
        const char* what;
        When when;
        std::string after_handshake;  // what the program sends from then on
    };
    const Case cases[] = {
        {"during the hunt", When::hunt, repeat(kCan, 10)},
        // The header that completes after the key is never followed into
        // its data: nothing goes out after the cancel run.
        {"while the header comes in", When::header, repeat(kCan, 10)},
        // The block still gets its check and, being good, its acknowledgement.
        {"during the data", When::data, repeat(kCan, 10) + repeat(kSyn, 3)},
        {"at the end of the cycle", When::acknowledgement, repeat(kSyn, 3) + repeat(kCan, 3)},
    };
    const std::string data = all_values(3 * kBlock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(kFile);
        std::filesystem::remove("ZEMLAN.LOG");
        Rig rig;
        FakeSender sender(*rig.line);
        if (c.when == When::header) {
            const std::string first = frame(data.substr(0, kBlock));
            sender.script = {
                Item{Piece{0, first.substr(0, 2)}, Piece{100 * one_ms, first.substr(2)}}};
        } else if (c.when != When::hunt) {
            sender.script = file_script(data);
        }
        sender.on_synchronised = [&](Nanos at) {
            if (c.when == When::hunt) {
                rig.machine.keyboard().press(kEscKey, at + 5 * one_second);
            } else if (c.when == When::header || c.when == When::data) {
                rig.machine.keyboard().press(kEscKey, at + 50 * one_ms);  // the frame takes 180 ms
            }
        };
        // 100 us after the frame's last byte: past the data's key test,
        // while the block is written; the keyboard's interrupt waits for
        // the disk driver, and the answer's key test finds the key.
        size_t received = 0;
        rig.line->on_receive = [&](Nanos at) {
            if (c.when == When::acknowledgement && sender.synchronised_at >= 0 &&
                ++received == kBlock + 6) {
                rig.machine.keyboard().press(kEscKey, at + 100 * one_ms / 1000);
            }
        };
        const vpc::ProcessResult r = receive(rig);

        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(kFile));
        EXPECT_EQ(rig.sent(), repeat(kEnq, 4) + c.after_handshake);
        EXPECT_NE(read_file("ZEMLAN.LOG").find("\r\nReceive Aborted from Keyboard!\r\n"),
                  std::string::npos);
    }
}

// Limits the size of files this process may write, for one scope.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);  // a short write instead of a signal
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_;
};

TEST_F(Receiving, FullDiskCancelsTheSenderAndDeletesTheFile) {
    // The first block fits, the second does not: a limit on the copy's own
    // size, or a disk that every file shares, where the error record finds
    // room only once the partial copy is gone.
    const std::string data = all_values(3 * kBlock);
    for (const bool shared_disk : {false, true}) {
        SCOPED_TRACE(shared_disk ? "shared disk" : "file size limit");
        std::filesystem::remove("ZEMLAN.ERR");
        std::filesystem::remove("ZEMLAN.LOG");
        Rig rig;
        FakeSender sender(*rig.line);
        sender.script = file_script(data);
        vpc::ProcessResult r;
        if (shared_disk) {
            rig.machine.files().set_disk_free(3000);
            r = receive(rig);
        } else {
            FileSizeLimit limit(3000);
            r = receive(rig);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(kFile));
        // The block that could not be stored is answered with a cancel run,
        // never acknowledged.
        EXPECT_EQ(rig.sent(), repeat(kEnq, 4) + repeat(kSyn, 3) + repeat(kCan, 10));
        EXPECT_EQ(run_state.stats.bytes_total, 2048);
        EXPECT_TRUE(has(rig.statuses, "Write Fail!"));
        EXPECT_NE(read_file("ZEMLAN.ERR").find("\r\n *** Write to file failed! Disk full?\r\n"),
                  std::string::npos);
        EXPECT_EQ(read_file("ZEMLAN.LOG").find("LastBlock"), std::string::npos);
    }
}

TEST_F(Receiving, FullDiskOnTheLastBlockIsNeverAcknowledged) {
    // A last block that fits the 512-byte file buffer but not the disk: it is
    // written through before the answer, so the failure is seen in time.
    const std::string data = all_values(1000);
    FakeSender sender(*line);
    sender.script = file_script(data);
    vpc::ProcessResult r;
    {
        FileSizeLimit limit(600);
        r = receive(*this);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(kFile));
    EXPECT_EQ(sent(), repeat(kEnq, 4) + repeat(kCan, 10));
    EXPECT_NE(read_file("ZEMLAN.ERR").find("\r\n *** Write to file failed! Disk full?\r\n"),
              std::string::npos);
    EXPECT_EQ(read_file("ZEMLAN.LOG").find("LastBlock"), std::string::npos);
}

TEST_F(Receiving, FileThatCannotBeCreatedEndsBeforeAnyByte) {
    struct Case {
        const char* what;
        std::string name;
        std::string message;
    };
    write_file("OLD.DAT", "keep me");
    const Case cases[] = {
        {"existing file", "OLD.DAT", "OLD.DAT already exists!"},
        {"no such directory", "NODIR/NEW.DAT", "NODIR/NEW.DAT cannot be created!"},
        // No disk in drive A: DOS raises a critical error, the program's
        // handler answers Fail, and the create fails like any other.
        {"drive not ready", "A:NEW.DAT", "A:NEW.DAT cannot be created!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.machine.files().set_drive_not_ready('A');
        FakeSender sender(*rig.line);
        const vpc::ProcessResult r = rig.run({"zemlan", "R1", c.name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(rig.sent(), "");
        EXPECT_NE(r.stdout_text.find(c.message), std::string::npos) << r.stdout_text;
    }
    EXPECT_EQ(read_file("OLD.DAT"), "keep me");
}

}  // namespace
}  // namespace scenario
