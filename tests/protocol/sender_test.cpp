// The sending end's block loop against a fake receiver that parses every
// frame from the wire and answers as each test says.
#include "frontend/run_state.h"
#include "tests/protocol/peers.h"

namespace scenario {
namespace {

constexpr const char* kFile = "F.DAT";

vpc::ProcessResult send_file(Rig& rig, std::string_view data) {
    write_file(kFile, data);
    return rig.run({"zemlan", "S1", kFile});
}

std::string all_data(const std::vector<SeenFrame>& frames) {
    std::string data;
    for (const SeenFrame& f : frames) {
        data += f.data;
    }
    return data;
}

// The last runs on the wire are EOT x3 five times, 10 ms apart.
void expect_ends_with_eot_runs(const Rig& rig) {
    const std::vector<TimedRun> runs = timed_runs(rig.line->sent());
    ASSERT_GE(runs.size(), 5u);
    for (size_t i = runs.size() - 5; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].byte, kEot);
        EXPECT_EQ(runs[i].count, 3u);
        if (i > runs.size() - 5) {
            // The pause starts as the third EOT is handed to the UART.
            const Nanos gap = runs[i].first - runs[i - 1].first;
            EXPECT_GE(gap, 10 * one_ms);
            EXPECT_LT(gap, 10 * one_ms + 500'000);
        }
    }
}

class SendingFile : public Scenario, public ::testing::WithParamInterface<size_t> {};

INSTANTIATE_TEST_SUITE_P(Sizes, SendingFile,
                         ::testing::Values(1, 5, 2047, 2048, 2049, 4096, 2 * kBlock + 100, 0),
                         [](const auto& p) { return std::to_string(p.param); });

TEST_P(SendingFile, GoesAcrossInFramesThenTheEotRuns) {
    const size_t size = GetParam();
    FakeReceiver receiver(*line);
    const std::string data = all_values(size);
    const vpc::ProcessResult r = send_file(*this, data);

    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(receiver.frames.size(), (size + kBlock - 1) / kBlock);
    for (size_t i = 0; i < receiver.frames.size(); ++i) {
        const SeenFrame& f = receiver.frames[i];
        EXPECT_TRUE(f.crc_ok()) << "frame " << i;
        EXPECT_EQ(f.length_field, std::min(kBlock, size - i * kBlock) - 1) << "frame " << i;
    }
    EXPECT_EQ(all_data(receiver.frames), data);
    expect_ends_with_eot_runs(*this);
    // Nothing but the EOT runs after the last frame (or the handshake).
    const Nanos last_frame_end = receiver.frames.empty() ? sent_at(3) : receiver.frames.back().end;
    EXPECT_EQ(sent_after(last_frame_end), repeat(kEot, 15));
    EXPECT_EQ(run_state.stats.bytes_total, static_cast<int32_t>(size));
    const std::string log = read_file("ZEMLAN.LOG");
    EXPECT_NE(log.find("\r\nLastBlock Processed!\r\nF.DAT BYTES= " + std::to_string(size) +
                       "  CPSAve = "),
              std::string::npos)
        << log;
    EXPECT_FALSE(exists("ZEMLAN.ERR"));
}

using Sending = Scenario;

// A receiver that hears our answering ENQ pair answers it with its own and
// then empties its ring: a frame sent into that moment would be lost, and
// with it the whole transfer. The first frame waits until that answer is over.
TEST_F(Sending, FirstFrameWaitsForThePartnersAnsweringPair) {
    FakeReceiver receiver(*line);
    Nanos partner_answer_in = 0;
    int enqs = 0;
    receiver.observe = [&](char byte, Nanos at) {
        // After our answering pair (ENQs 3 and 4), a slow partner answers it
        // too: its pair is in 150 ms later.
        if (byte == kEnq && partner_answer_in == 0 && ++enqs == 4) {
            partner_answer_in = at + 150 * one_ms;
            line->feed(partner_answer_in - 2 * 87'000, repeat(kEnq, 2));
        }
    };
    const vpc::ProcessResult r = send_file(*this, all_values(300));

    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(receiver.frames.size(), 1u);
    EXPECT_TRUE(receiver.frames[0].crc_ok());
    EXPECT_GT(receiver.frames[0].first_syn, partner_answer_in);
}

TEST_F(Sending, EmptyFileSendsOnlyTheEotRuns) {
    // No frame can hold zero bytes: not even a frame start goes out.
    FakeReceiver receiver(*line);
    const vpc::ProcessResult r = send_file(*this, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sent(), repeat(kEnq, 4) + repeat(kEot, 15));
    expect_ends_with_eot_runs(*this);
}

TEST_F(Sending, SevenFailedResendsCancel) {
    FakeReceiver receiver(*line);
    receiver.answer = [](const SeenFrame&, size_t) { return repeat(kSub, 4); };
    const vpc::ProcessResult r = send_file(*this, all_values(3000));

    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(receiver.frames.size(), 8u);  // once, then resends 1 to 7
    for (const SeenFrame& f : receiver.frames) {
        EXPECT_EQ(f.data, receiver.frames[0].data);
        EXPECT_EQ(f.crc_field, receiver.frames[0].crc_field);
    }
    std::vector<std::string> resends;
    for (const std::string& s : statuses) {
        if (s.rfind("Resend #", 0) == 0) {
            resends.push_back(s);
        }
    }
    EXPECT_EQ(resends, (std::vector<std::string>{"Resend #1", "Resend #2", "Resend #3", "Resend #4",
                                                 "Resend #5", "Resend #6", "Resend #7"}));
    const std::vector<Burst> runs = runs_of(sent());
    EXPECT_EQ(runs.back(), (Burst{kCan, 10}));
    EXPECT_NE(read_file("ZEMLAN.ERR").find("\r\n ** > 6 Retries of Block send!\r\n"),
              std::string::npos);
    EXPECT_EQ(run_state.stats.bytes_total, 0);
}

TEST_F(Sending, ASeventhResendAcknowledgedGoesOn) {
    // The limit is on resends that fail: the seventh, acknowledged, is none.
    FakeReceiver receiver(*line);
    receiver.answer = [](const SeenFrame&, size_t index) {
        return index < 7 ? repeat(kSub, 4) : repeat(kSyn, 3);
    };
    const std::string data = letters(3000);
    const vpc::ProcessResult r = send_file(*this, data);

    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(receiver.frames.size(), 9u);
    EXPECT_EQ(receiver.frames[7].data + receiver.frames[8].data, data);
    EXPECT_EQ(count_of(sent(), kCan), 0u);
}

TEST_F(Sending, AcknowledgedResendIsFollowedByAllWell) {
    FakeReceiver receiver(*line);
    receiver.answer = [](const SeenFrame&, size_t index) {
        return index == 0 ? repeat(kSub, 4) : repeat(kSyn, 3);
    };
    const std::string data = all_values(3000);
    const vpc::ProcessResult r = send_file(*this, data);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(receiver.frames.size(), 3u);
    EXPECT_EQ(receiver.frames[1].data, receiver.frames[0].data);
    EXPECT_EQ(receiver.frames[1].data + receiver.frames[2].data, data);
    // The run driver's text, the resend, then the all-well text over it.
    const auto resend = std::find(statuses.begin(), statuses.end(), "Resend #1");
    ASSERT_NE(resend, statuses.end());
    ASSERT_NE(resend + 1, statuses.end());
    EXPECT_EQ(*(resend + 1), "Allok!");
}

// Once 100 data bytes of the first frame are in, the receiver answers
// `answer` (and `rest` `rest_after` later) and hunts for the next frame.
void cut_first_frame(FakeReceiver& receiver, const std::string& answer,
                     const std::string& rest = {}, Nanos rest_after = 0) {
    receiver.observe = [&receiver, answer, rest, rest_after, cut = false](char, Nanos at) mutable {
        if (!cut && receiver.frames.size() == 1 && receiver.data_seen() == 100) {
            cut = true;
            receiver.reply(at, answer);
            if (!rest.empty()) {
                receiver.reply(at + rest_after, rest);
            }
            receiver.restart_hunt();
        }
    };
}

TEST_F(Sending, NakPairDuringTheDataResendsAtOnce) {
    FakeReceiver receiver(*line);
    cut_first_frame(receiver, repeat(kNak, 4));
    const std::string data = letters(3000);  // no SYN inside, for the hunt
    const vpc::ProcessResult r = send_file(*this, data);

    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(receiver.frames.size(), 3u);
    const SeenFrame& stopped = receiver.frames[0];
    const SeenFrame& again = receiver.frames[1];
    EXPECT_LT(stopped.data.size(), 110u);  // the rest of the data never went out
    EXPECT_TRUE(again.crc_ok());
    EXPECT_EQ(again.data, data.substr(0, kBlock));
    // No answer wait: the resend follows the NAK pair straight away.
    EXPECT_LT(again.first_syn - stopped.end, 2 * one_ms);
    EXPECT_TRUE(has(statuses, "Resend #1"));
    EXPECT_EQ(again.data + receiver.frames[2].data, data);
}

// A line that holds bytes for a while (a modem resending a damaged packet)
// can deliver what is left of an answer long after the pair the sender acted
// on, when the block has been resent. That rest is no new answer: a late SUB
// pair taken as one would send the block a third time after the receiver had
// kept the second, and the receiver would keep it twice; a late NAK pair
// would cut the resend short for nothing.
TEST_F(Sending, LateRestOfAnAnswerIsNoNewAnswer) {
    struct Case {
        const char* what;
        bool in_data;  // the answer cuts the first frame short (else it follows it)
        std::string answer, rest;
        Nanos held;       // the line lets the rest go this long after the answer
        bool ack_behind;  // the acknowledgement of the resend comes behind the rest
    };
    const Case cases[] = {
        {"rest of a SUB run", false, repeat(kSub, 2), repeat(kSub, 2), 2 * one_second, true},
        {"rest of a NAK run, amid the resend's data", true, repeat(kNak, 2), repeat(kNak, 2),
         50 * one_ms, false},
        {"SUB half of the NAK+SUB burst", true, repeat(kNak, 4), repeat(kSub, 4), one_second, true},
    };
    // One run a case; a failed ASSERT ends its case only.
    auto run = [](const Case& c) {
        Rig rig;
        FakeReceiver receiver(*rig.line);
        if (c.in_data) {
            cut_first_frame(receiver, c.answer, c.rest, c.held);
        }
        receiver.answer = [&](const SeenFrame&, size_t index) {
            const Nanos released = receiver.frames[0].end + c.held;
            if (index == 0 && !c.in_data) {
                receiver.reply(released, c.rest);
                return c.answer;
            }
            if (index == 1 && c.ack_behind) {
                receiver.reply(released + one_ms, repeat(kSyn, 3));
                return std::string();
            }
            return repeat(kSyn, 3);
        };
        const std::string data = letters(3000);
        EXPECT_EQ(send_file(rig, data).status, 0);
        ASSERT_EQ(receiver.frames.size(), 3u);
        EXPECT_EQ(receiver.frames[1].data + receiver.frames[2].data, data);
        EXPECT_FALSE(has(rig.statuses, "Resend #2"));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

// The NAK x4 that cut a frame short leaves nothing expected once the resend
// is acknowledged: a later block's SUB x4 is a new answer, taken whole.
TEST_F(Sending, AnAcknowledgementEndsWhatEarlierAnswersLeftToCome) {
    FakeReceiver receiver(*line);
    cut_first_frame(receiver, repeat(kNak, 4));
    receiver.answer = [](const SeenFrame&, size_t index) {
        return index == 2 ? repeat(kSub, 4) : repeat(kSyn, 3);
    };
    const std::string data = letters(3000);
    const vpc::ProcessResult r = send_file(*this, data);

    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(receiver.frames.size(), 4u);  // cut, resent, refused, resent
    EXPECT_EQ(receiver.frames[1].data + receiver.frames[3].data, data);
}

TEST_F(Sending, ThroughputCountsFromTheFirstTransmission) {
    FakeReceiver receiver(*line);
    receiver.answer = [&](const SeenFrame& f, size_t index) {
        if (index == 0) {
            receiver.reply(f.end + one_second, repeat(kSub, 4));  // a slow complaint
            return std::string();
        }
        return repeat(kSyn, 3);
    };
    const vpc::ProcessResult r = send_file(*this, all_values(kBlock));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(receiver.frames.size(), 2u);

    // The clock is read just before the first SYN goes out and just after the
    // acknowledging pair comes in; a tick either way for the exact instants.
    const Nanos start = receiver.frames[0].first_syn - char_time();
    const Nanos end = receiver.frames[1].end + receiver.reply_delay + 2 * char_time();
    const int64_t ticks = vpc::ticks_at(kStartOfDay + end) - vpc::ticks_at(kStartOfDay + start);
    ASSERT_GT(ticks, 18);  // more than the second spent waiting
    auto cps = [](int64_t t) { return static_cast<int>((2 * 2048 * 91 + 5 * t) / (2 * 5 * t)); };
    EXPECT_LE(run_state.stats.last_cps, cps(ticks - 1));
    EXPECT_GE(run_state.stats.last_cps, cps(ticks + 1));
    EXPECT_EQ(run_state.stats.average_cps, run_state.stats.last_cps);
}

// The port settles (0.5 s), the handshake runs and the line settles after it
// (0.25 s) before the block starts, just before midnight; the answer comes a
// second later.
constexpr Nanos kBeforeMidnight = vpc::one_day - 1200 * one_ms;

class SendingAcrossMidnight : public Scenario {
protected:
    SendingAcrossMidnight() : Scenario(default_config(kBeforeMidnight)) {}
};

TEST_F(SendingAcrossMidnight, BlockTimeAndAnswerWaitSpanTheDayChange) {
    FakeReceiver receiver(*line);
    receiver.answer = [&](const SeenFrame& f, size_t) {
        receiver.reply(f.end + one_second, repeat(kSyn, 3));
        return std::string();
    };
    const vpc::ProcessResult r = send_file(*this, all_values(100));

    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists("ZEMLAN.ERR"));  // no false "no response"
    ASSERT_EQ(receiver.frames.size(), 1u);
    ASSERT_LT(kBeforeMidnight + receiver.frames[0].first_syn, vpc::one_day);
    ASSERT_GT(kBeforeMidnight + receiver.frames[0].end + one_second, vpc::one_day);
    // 100 bytes in a little over one second (the day's last tick is a long
    // one: the BIOS day has 1800B0h ticks, a little short of 24 hours).
    EXPECT_GT(run_state.stats.last_cps, 85);
    EXPECT_LT(run_state.stats.last_cps, 115);
}

// Bytes a receiver may send after a frame that are no answer to it.
struct NoAnswerCase {
    const char* what;
    std::string bytes;
};

TEST_F(Sending, NoAnswerPairEndsAfterMoreThan100Ticks) {
    const NoAnswerCase cases[] = {
        {"silence", ""},
        {"lone SYN", std::string{kSyn}},
        {"SYN then other", std::string{kSyn, 'x'}},
        {"NAK run", repeat(kNak, 4)},
        {"EOT run", repeat(kEot, 3)},
    };
    for (const NoAnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        FakeReceiver receiver(*rig.line);
        receiver.answer = [&c](const SeenFrame&, size_t) { return c.bytes; };
        std::filesystem::remove("ZEMLAN.ERR");
        const vpc::ProcessResult r = send_file(rig, all_values(3000));
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(receiver.frames.size(), 1u);  // not resent
        EXPECT_EQ(rig.sent_after(receiver.frames[0].end), "");
        const double silent = seconds(rig.machine.clock().now() - receiver.frames[0].end);
        EXPECT_GT(silent, 100 / kTicksPerSecond);
        // The wait ends at the first pass (up to 8 s) to finish after 100
        // ticks; then the port settles for half a second.
        EXPECT_LT(silent, 100 / kTicksPerSecond + 8.1 + 0.5);
        EXPECT_NE(read_file("ZEMLAN.ERR").find("\r\n ** No response from RECV!\r\n"),
                  std::string::npos);
    }
}

TEST_F(Sending, ReceiversCancelPair) {
    struct Case {
        const char* what;
        bool during_data;
        std::string log_line;
        size_t cancel_sent;  // CAN bytes sent in answer
    };
    const Case cases[] = {
        {"during the data", true, " ** Rcvr sent a CAN!", 0},
        {"in the answer wait", false, "Recv sent a CAN!", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        FakeReceiver receiver(*rig.line);
        bool cancelled = false;
        receiver.observe = [&](char, Nanos at) {
            if (c.during_data && !cancelled && receiver.data_seen() == 100) {
                cancelled = true;
                receiver.reply(at, repeat(kCan, 10));
                receiver.restart_hunt();
            }
        };
        receiver.answer = [&](const SeenFrame&, size_t) { return repeat(kCan, 10); };
        std::filesystem::remove("ZEMLAN.LOG");
        std::filesystem::remove("ZEMLAN.ERR");
        const vpc::ProcessResult r = send_file(rig, letters(3000));

        EXPECT_EQ(r.status, 1);
        // The receiver has stopped: the sender waits for no answer and
        // blames no silence.
        EXPECT_FALSE(std::filesystem::exists("ZEMLAN.ERR")) << read_file("ZEMLAN.ERR");
        ASSERT_EQ(receiver.frames.size(), 1u);
        EXPECT_EQ(receiver.frames[0].complete, !c.during_data);
        EXPECT_EQ(count_of(rig.sent(), kCan), c.cancel_sent);
        // A data byte or two goes out while the pair comes in and its
        // interrupts are taken.
        EXPECT_LE(rig.sent_after(receiver.frames[0].end).size(), c.cancel_sent + 4);
        EXPECT_NE(
            read_file("ZEMLAN.LOG").find("\r\n" + c.log_line + "\r\nF.DAT BYTES= 0  CPSAve = 0"),
            std::string::npos);
        EXPECT_EQ(count_of(rig.sent(), kEot), 0u);
    }
}

TEST_F(Sending, CarrierLossEndsItAndTheOpenBlockIsNotBooked) {
    struct Case {
        const char* what;
        bool during_data;
    };
    for (const Case c : {Case{"during the data", true}, Case{"in the answer wait", false}}) {
        SCOPED_TRACE(c.what);
        Rig rig;
        FakeReceiver receiver(*rig.line);
        const vpc::ModemInputs no_carrier{.cts = true, .dsr = true, .dcd = false};
        bool dropped = false;
        receiver.observe = [&](char, Nanos at) {
            if (c.during_data && !dropped && receiver.frames.size() == 3 &&
                receiver.data_seen() == 500) {
                dropped = true;
                rig.line->feed_inputs(at, no_carrier);
            }
        };
        receiver.answer = [&](const SeenFrame& f, size_t index) {
            if (index < 2) {
                return repeat(kSyn, 3);
            }
            rig.line->feed_inputs(f.end + 50 * one_ms, no_carrier);
            return std::string();
        };
        const vpc::ProcessResult r = send_file(rig, letters(4 * kBlock));

        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(receiver.frames.size(), 3u);
        EXPECT_EQ(receiver.frames[2].complete, !c.during_data);
        if (c.during_data) {
            EXPECT_LT(receiver.frames[2].data.size(), 505u);
        }
        EXPECT_EQ(run_state.stats.bytes_total, 2 * 2048);
        EXPECT_LE(rig.sent_after(receiver.frames[2].end).size(), 3u);  // bytes in flight
        EXPECT_EQ(count_of(rig.sent(), kEot), 0u);
    }
}

TEST_F(Sending, CarrierLostDuringTheEndFailsOnlyAWholeBlockFile) {
    // A file that ends on a whole block has no short block to end it: the
    // receiver keeps its copy on the EOT runs alone, so carrier lost while
    // they go out leaves it without one. A short last block has ended the
    // copy already.
    for (const size_t size : {size_t{kBlock}, size_t{100}}) {
        SCOPED_TRACE(size);
        Rig rig;
        FakeReceiver receiver(*rig.line);
        bool dropped = false;
        receiver.observe = [&](char byte, Nanos at) {
            if (byte == kEot && !dropped) {
                dropped = true;
                rig.line->feed_inputs(at, vpc::ModemInputs{.cts = true, .dsr = true, .dcd = false});
            }
        };
        const vpc::ProcessResult r = send_file(rig, letters(size));
        EXPECT_TRUE(dropped);
        EXPECT_EQ(r.status, size == kBlock ? 1 : 0);
    }
}

TEST_F(Sending, EscapeAtEitherKeyTest) {
    struct Case {
        const char* what;
        size_t size;
        bool during_data;  // pressed during the data (key test 1) or the answer wait (2)
        Burst cancel;      // the run that answers it
        int32_t booked;    // bytes booked by then
        bool eot_runs;     // the end of the file had gone out first
    };
    const Case cases[] = {
        {"key test 1", 3000, true, {kCan, 128}, 0, false},
        {"key test 2", 3000, false, {kCan, 12}, 2048, false},
        {"key test 2 of the last block", 100, false, {kCan, 12}, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        FakeReceiver receiver(*rig.line);
        bool pressed = false;
        receiver.observe = [&](char, Nanos at) {
            if (c.during_data && !pressed && receiver.data_seen() == 10) {
                pressed = true;
                rig.machine.keyboard().press(kEscKey, at);
            }
        };
        receiver.answer = [&](const SeenFrame& f, size_t) {
            if (!c.during_data) {
                rig.machine.keyboard().press(kEscKey, f.end + one_ms);
                receiver.reply(f.end + 20 * one_ms, repeat(kSyn, 3));
            }
            return c.during_data ? repeat(kSyn, 3) : std::string();
        };
        std::filesystem::remove("ZEMLAN.LOG");
        const vpc::ProcessResult r = send_file(rig, letters(c.size));

        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(receiver.frames.size(), 1u);
        EXPECT_TRUE(receiver.frames[0].complete);  // the data all went out first
        const std::vector<Burst> runs = runs_of(rig.sent());
        EXPECT_EQ(runs.back(), c.cancel);
        EXPECT_EQ(runs[runs.size() - 2].byte, c.eot_runs ? kEot : receiver.frames[0].data.back());
        EXPECT_EQ(run_state.stats.bytes_total, c.booked);
        const std::string log = read_file("ZEMLAN.LOG");
        EXPECT_NE(log.find("\r\nSend Aborted from Keyboard!\r\n"), std::string::npos);
        EXPECT_EQ(log.find("LastBlock Processed!") != std::string::npos, c.eot_runs);
    }
}

}  // namespace
}  // namespace scenario
