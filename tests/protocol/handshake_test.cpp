// The start-up handshake, from both ends, against a far end that answers,
// stays silent, cancels or garbles; every wait runs on the simulated clock.
#include "tests/protocol/peers.h"

namespace scenario {
namespace {

constexpr const char* kFile = "F.DAT";

struct Direction {
    const char* name;
    char mode;
    Nanos try_time;  // receive limit and pause of one try
};

class Handshake : public Scenario, public ::testing::WithParamInterface<Direction> {
protected:
    Handshake() {
        if (sending()) {
            receiver = std::make_unique<FakeReceiver>(*line);
        } else {
            sender = std::make_unique<FakeSender>(*line);
            sender->script = file_script("HELLO");
        }
    }

    bool sending() const { return GetParam().mode == 'S'; }
    std::string aborted_record() const {
        return sending() ? "Send Aborted from Keyboard!" : "Receive Aborted from Keyboard!";
    }

    // Both peers take the same handshake answer.
    void answer_enq_pairs(std::function<std::string(int)> answer) {
        if (sending()) {
            receiver->on_enq_pair = std::move(answer);
        } else {
            sender->on_enq_pair = std::move(answer);
        }
    }

    vpc::ProcessResult run_program() {
        if (sending()) {
            write_file(kFile, "HELLO");
        }
        return run({"zemlan", std::string{GetParam().mode, '1'}, kFile});
    }

    // Synchronisation failed the way it must: the receive's new file is gone,
    // nothing was drawn, and one record says why, in the log it belongs to.
    enum class Log { error, activity };
    void expect_failed_cleanly(const vpc::ProcessResult& r, Log log, const std::string& record,
                               bool heard_pair = false) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(exists(kFile), sending());
        EXPECT_EQ(count_of(sent(), kSyn), 0u);
        const std::string written = read_file(log == Log::error ? "ZEMLAN.ERR" : "ZEMLAN.LOG");
        EXPECT_NE(written.find("\r\n" + record + "\r\n"), std::string::npos) << written;
        EXPECT_FALSE(exists(log == Log::error ? "ZEMLAN.LOG" : "ZEMLAN.ERR"));
        EXPECT_EQ(machine.console().row_text(4),
                  heard_pair ? "  Syncronized!  <ESC> or <CTRL-X> to abort at block end!"
                             : "  Syncronizing! <ESC> or <CTRL-X> to abort!");
    }

    std::unique_ptr<FakeReceiver> receiver;
    std::unique_ptr<FakeSender> sender;
};

INSTANTIATE_TEST_SUITE_P(BothEnds, Handshake,
                         ::testing::Values(Direction{"Sending", 'S', 1100 * one_ms},
                                           Direction{"Receiving", 'R', 900 * one_ms}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(Handshake, PartnerWaitingSynchronisesInTheFirstTry) {
    const vpc::ProcessResult r = run_program();
    EXPECT_EQ(r.status, 0);
    // Our pair, the partner's answer, our answering pair; then the transfer.
    const std::vector<Burst> runs = runs_of(sent());
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0], (Burst{kEnq, 4}));
    EXPECT_EQ(runs[1].byte, kSyn);
    EXPECT_LT(sent_at(3) - sent_at(0), 5 * one_ms);
    EXPECT_EQ(machine.console().row_text(4),
              "  Syncronized!  <ESC> or <CTRL-X> to abort at block end!");
}

TEST_P(Handshake, SilentPartnerGivesUpAfter61Tries) {
    answer_enq_pairs([](int) { return std::string(); });
    const vpc::ProcessResult r = run_program();
    expect_failed_cleanly(r, Log::error, " ** No response to ENQ!");
    EXPECT_EQ(sent(), repeat(kEnq, 2 * 61));
    // Each silent try waits its limit and pauses as long again.
    // (The port's half-second settling after the run comes on top.)
    const double tries = 61 * 2 * seconds(GetParam().try_time);
    EXPECT_GT(seconds(machine.clock().now() - sent_at(0)), tries);
    EXPECT_LT(seconds(machine.clock().now() - sent_at(0)), tries + 1.0);
    const Nanos gap = sent_at(2) - sent_at(0);
    EXPECT_NEAR(seconds(gap), 2 * seconds(GetParam().try_time), 0.01);
}

TEST_P(Handshake, PartnersPairInTheLastTryStillSynchronises) {
    answer_enq_pairs([](int pair) { return pair == 61 ? repeat(kEnq, 2) : std::string(); });
    const vpc::ProcessResult r = run_program();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(runs_of(sent())[0], (Burst{kEnq, 2 * 61 + 2}));
    EXPECT_EQ(sending() ? "HELLO" : read_file(kFile), "HELLO");
}

TEST_P(Handshake, PartnersCancelPairEndsIt) {
    answer_enq_pairs([](int pair) { return pair == 1 ? repeat(kCan, 5) : std::string(); });
    const vpc::ProcessResult r = run_program();
    expect_failed_cleanly(r, Log::activity, " ** Other end sent CAN!");
    EXPECT_EQ(sent(), repeat(kEnq, 2));
}

TEST_P(Handshake, EscapeSendsCancelRun) {
    answer_enq_pairs([](int) { return std::string(); });
    machine.keyboard().press(kEscKey, 3 * one_second);  // found at the end of the second try
    const vpc::ProcessResult r = run_program();
    expect_failed_cleanly(r, Log::activity, aborted_record());
    EXPECT_EQ(runs_of(sent()), (std::vector<Burst>{{kEnq, 4}, {kCan, 5}}));
}

TEST_P(Handshake, OtherKeysAreDropped) {
    answer_enq_pairs([](int pair) { return pair == 3 ? repeat(kEnq, 2) : std::string(); });
    machine.keyboard().press("a\r", 1 * one_second);
    const vpc::ProcessResult r = run_program();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(runs_of(sent())[0], (Burst{kEnq, 8}));
}

TEST_P(Handshake, KeyInTheTryThatHearsThePairWins) {
    // ESC is pressed as our first pair goes out; the try still hears the
    // partner's pair, answers it and says so, then the key test cancels.
    bool pressed = false;
    line->on_transmit = [&, peer = line->on_transmit](uint8_t byte, Nanos at) {
        if (!pressed) {
            pressed = true;
            machine.keyboard().press(kEscKey, at);
        }
        peer(byte, at);
    };
    const vpc::ProcessResult r = run_program();
    expect_failed_cleanly(r, Log::activity, aborted_record(), /*heard_pair=*/true);
    EXPECT_EQ(runs_of(sent()), (std::vector<Burst>{{kEnq, 4}, {kCan, 5}}));
}

TEST_P(Handshake, CarrierLossEndsIt) {
    answer_enq_pairs([](int) { return std::string(); });
    line->feed_inputs(3 * one_second, {.cts = true, .dsr = true, .dcd = false});
    const vpc::ProcessResult r = run_program();
    expect_failed_cleanly(r, Log::error, " *** Carrier lost!");
    EXPECT_EQ(sent(), repeat(kEnq, 4));
    EXPECT_LT(machine.clock().now(), 5 * one_second);
}

// What the far end sends after the first pair, and what the next try costs.
struct StrayCase {
    const char* what;
    std::string reply;
    bool pause;  // the try pauses for its try time before the next
};

TEST_P(Handshake, StrayBytesCostOnePauseUnfinishedPairsNone) {
    const StrayCase cases[] = {
        {"stray byte", "x", true},
        {"NUL byte", std::string(1, '\0'), true},
        {"ENQ then other", std::string{kEnq, 'x'}, false},
        {"CAN then other", std::string{kCan, 'x'}, false},
        {"lone SYN", std::string{kSyn}, true},
    };
    for (const StrayCase& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        std::unique_ptr<FakeReceiver> rcv;
        std::unique_ptr<FakeSender> snd;
        auto answer = [&c](int pair) {
            return pair == 1 ? c.reply : pair == 2 ? repeat(kEnq, 2) : "";
        };
        if (sending()) {
            rcv = std::make_unique<FakeReceiver>(*rig.line);
            rcv->on_enq_pair = answer;
            write_file(kFile, "HELLO");
        } else {
            snd = std::make_unique<FakeSender>(*rig.line);
            snd->on_enq_pair = answer;
            snd->script = file_script("HELLO");
            std::filesystem::remove(kFile);
        }
        const vpc::ProcessResult r = rig.run({"zemlan", std::string{GetParam().mode, '1'}, kFile});
        EXPECT_EQ(r.status, 0);
        ASSERT_GE(rig.sent().size(), 4u);
        const Nanos gap = rig.sent_at(2) - rig.sent_at(1);
        const Nanos reply_time = 2 * one_ms + 2 * 87 * 1000;
        if (c.pause) {
            EXPECT_NEAR(seconds(gap), seconds(GetParam().try_time + reply_time), 0.005);
        } else {
            EXPECT_LT(gap, 5 * one_ms);
        }
        EXPECT_EQ(runs_of(rig.sent())[0], (Burst{kEnq, 6}));  // synchronised in the second try
    }
}

using HandshakeSending = Scenario;

TEST_F(HandshakeSending, PartnersPairAlreadyWaitingIsHeardAtOnce) {
    // The partner's own pair arrives after the port has settled (500 ms)
    // and lies in the ring before the first try (100 ms later).
    FakeReceiver receiver(*line);
    receiver.skip_handshake();
    line->feed(550 * one_ms, repeat(kEnq, 2));
    write_file(kFile, "HELLO");
    const vpc::ProcessResult r = run({"zemlan", "S1", kFile});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(runs_of(sent())[0], (Burst{kEnq, 4}));
    EXPECT_LT(sent_at(3) - sent_at(0), 1 * one_ms);  // answered without waiting
}

}  // namespace
}  // namespace scenario
