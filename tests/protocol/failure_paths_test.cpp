// The transfer's failure paths: a copy is right or it is not kept, a block is
// acknowledged only once it is stored, and every ending says why.
#include <sys/stat.h>

#include "frontend/run_state.h"
#include "tests/protocol/peers.h"

namespace scenario {
namespace {

constexpr const char* kFile = "F.DAT";
const Burst kAck{kSyn, 3};
const Burst kBadCrc{kSub, 4};
const Burst kBadHeader{kNak, 4};
constexpr vpc::ModemInputs kNoCarrier{.cts = true, .dsr = true, .dcd = false};
constexpr vpc::ModemInputs kCtsLow{.cts = false, .dsr = true, .dcd = true};

std::string with_eot_pair_at(std::string data, size_t at) {
    data[at] = kEot;
    data[at + 1] = kEot;
    return data;
}

// The sender's end, EOT x3 five times 10 ms apart, with byte `at` of its
// fifteen damaged into `into` (empty: lost) or, with `insert`, `into` put
// before it.
Item damaged_eot_runs(size_t at, std::string into, bool insert = false) {
    Item runs = eot_runs();
    std::string& run = runs[at / 3].bytes;
    run.replace(at % 3, insert ? 0 : 1, into);
    return runs;
}

// A correct sender's one full block and its end, the end damaged.
std::function<std::deque<Item>(const std::string&)> full_block_then(Item end) {
    return [end](const std::string& d) { return std::deque<Item>{now(frame(d)), end}; };
}

// ---- The receiver ----------------------------------------------------------

struct ReceiveCase {
    const char* what;
    std::string data;
    std::function<std::deque<Item>(const std::string& data)> script;
    std::vector<Burst> answers;  // every answer run the program sends
};

class ReceivingUnderFaults : public Scenario, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceivingUnderFaults, KeepsTheRightCopy) {
    const ReceiveCase& c = GetParam();
    FakeSender sender(*line);
    sender.script = c.script(c.data);
    const vpc::ProcessResult r = run({"zemlan", "R1", kFile});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(kFile), c.data);
    EXPECT_EQ(sender.answers, c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReceivingUnderFaults,
    ::testing::Values(
        // The line stalls for 4.5 s right after a frame's SYN SYN. The four
        // header bytes time out: zeros would make length 1 and CRC 0, and the
        // real length byte 00h would then pass as a one-byte last block. A
        // header with a missing byte is bad; NAK x4 and SUB x4 make a sender
        // in its answer wait resend.
        ReceiveCase{"StallAfterSynSyn",
                    letters(257),
                    [](const std::string& d) {
                        const std::string f = frame(d);
                        return std::deque<Item>{
                            Item{Piece{0, f.substr(0, 2)}, Piece{4500 * one_ms, f.substr(2)}},
                            Item{}, now(f)};
                    },
                    {kBadHeader, kBadCrc, kAck}},
        // A frame whose first SYN was lost is hunted through; an EOT pair in
        // its data followed by more data is not the sender's end.
        ReceiveCase{"EotPairInsideALostFrame",
                    with_eot_pair_at(letters(300), 10),
                    [](const std::string& d) {
                        return std::deque<Item>{
                            Item{Piece{0, frame(d).substr(1)}, Piece{one_second, frame(d)}}};
                    },
                    {kAck}},
        // Nor is an EOT pair that ends such a frame's data: the sender's end
        // is at least a whole run of EOT.
        ReceiveCase{"EotPairEndingALostFrame",
                    with_eot_pair_at(letters(300), 298),
                    [](const std::string& d) {
                        return std::deque<Item>{
                            Item{Piece{0, frame(d).substr(1)}, Piece{3 * one_second, frame(d)}}};
                    },
                    {kAck}},
        // A byte of the sender's end damaged or added late in its runs: the
        // runs began whole, and the copy is complete.
        ReceiveCase{"EotRunsWithTheThirteenthDamaged",
                    letters(kBlock),
                    full_block_then(damaged_eot_runs(12, "x")),
                    {kAck}},
        ReceiveCase{"EotRunsWithTheLastDamaged",
                    letters(kBlock),
                    full_block_then(damaged_eot_runs(14, "x")),
                    {kAck}},
        ReceiveCase{"EotRunsWithTheLastTwoDamaged",
                    letters(kBlock),
                    full_block_then(damaged_eot_runs(13, "xy")),
                    {kAck}},
        ReceiveCase{"EotRunsWithAByteAddedBeforeTheLastRun",
                    letters(kBlock),
                    full_block_then(damaged_eot_runs(12, "x", true)),
                    {kAck}},
        ReceiveCase{"EotRunsWithTheThirdLost",
                    letters(kBlock),
                    full_block_then(damaged_eot_runs(2, "")),
                    {kAck}},
        // A stray byte on the line just before the end is one failed
        // attempt: the end that follows is still the end.
        ReceiveCase{"ANoiseByteBeforeTheEnd",
                    letters(kBlock),
                    [](const std::string& d) {
                        Item end = eot_runs();
                        end.insert(end.begin(), Piece{0, "x"});
                        end[1].after = 30 * one_ms;
                        return std::deque<Item>{now(frame(d)), end};
                    },
                    {kAck}},
        // A refused block resent and stored is owed no more: the end of a
        // whole-block file that follows keeps the copy.
        ReceiveCase{"ARefusedBlockResentThenTheEnd",
                    letters(2 * kBlock),
                    [](const std::string& d) {
                        const std::string first = d.substr(0, kBlock);
                        return std::deque<Item>{
                            now(raw_frame(kBlock - 1,
                                          static_cast<uint16_t>(reference_crc(first) ^ 1), first)),
                            now(frame(first)), now(frame(d.substr(kBlock))), eot_runs()};
                    },
                    {kBadCrc, kAck, kAck}},
        // A lost frame whose whole data is an EOT pair, or begins with an EOT
        // run that a stall follows: neither is the end.
        ReceiveCase{"EotPairAsTheWholeDataOfALostFrame",
                    repeat(kEot, 2),
                    [](const std::string& d) {
                        return std::deque<Item>{
                            Item{Piece{0, frame(d).substr(1)}, Piece{3 * one_second, frame(d)}}};
                    },
                    {kAck}},
        ReceiveCase{"EotRunThenAStallInsideALostFrame",
                    repeat(kEot, 3) + letters(30),
                    [](const std::string& d) {
                        const std::string lost = frame(d).substr(1);
                        return std::deque<Item>{Item{Piece{0, lost.substr(0, 8)},
                                                     Piece{100 * one_ms, lost.substr(8)},
                                                     Piece{3 * one_second, frame(d)}}};
                    },
                    {kAck}}),
    [](const auto& p) { return std::string(p.param.what); });

// A sender that starts its first frame the moment it hears our answer: only
// the leftover ENQ bytes are dropped, the frame is kept.
using ReceivingRightAfterTheHandshake = Scenario;

TEST_F(ReceivingRightAfterTheHandshake, FirstFrameIsKept) {
    const std::string data = letters(100);
    FakeSender sender(*line);
    sender.on_enq_pair = [&](int pair) {
        return pair == 1 ? repeat(kEnq, 2) + frame(data) : std::string();
    };
    const vpc::ProcessResult r = run({"zemlan", "R1", kFile});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(kFile), data);
    EXPECT_EQ(sender.answers, (std::vector<Burst>{kAck}));
}

using Receiving = Scenario;

TEST_F(Receiving, SenderHangingUpAfterItsEotRunsKeepsTheFile) {
    // A sender that has sent its end hangs up at once; the end is in.
    const std::string data = letters(2048);
    FakeSender sender(*line);
    sender.script = file_script(data);
    sender.observe = [&](char byte, Nanos at) {
        if (byte == kSyn) {
            line->feed_inputs(at + 100 * one_ms, kNoCarrier);  // after the EOT runs
        }
    };
    const vpc::ProcessResult r = run({"zemlan", "R1", kFile});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(kFile), data);
    EXPECT_FALSE(exists("ZEMLAN.ERR"));
}

TEST_F(Receiving, EotRunsAfterARefusedBlockEndWithoutTheCopy) {
    // The second block is refused, for its CRC (SUB x4) or its header (NAK
    // x4), but the sender takes a damaged answer for our acknowledgement and
    // ends: its EOT runs come where the block should have come again.
    const std::string data = letters(kBlock + 100);
    const std::string second = data.substr(kBlock);
    struct Case {
        const char* what;
        std::string refused;
        Burst answer;
    };
    const Case cases[] = {
        {"bad CRC", raw_frame(99, static_cast<uint16_t>(reference_crc(second) ^ 1), second),
         kBadCrc},
        {"bad header", raw_frame(0x0863, 0, ""), kBadHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove("ZEMLAN.ERR");
        Rig rig;
        FakeSender sender(*rig.line);
        sender.script = {now(frame(data.substr(0, kBlock))), now(c.refused), eot_runs()};
        const vpc::ProcessResult r = rig.run({"zemlan", "R1", kFile});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(kFile));
        EXPECT_EQ(sender.answers, (std::vector<Burst>{kAck, c.answer}));
        EXPECT_NE(
            read_file("ZEMLAN.ERR").find("\r\n *** EOT after a Bad Block! File incomplete!\r\n"),
            std::string::npos);
    }
}

// Three full blocks and a short one. The second comes with a bad CRC and we
// answer SUB x4; what the sender sends next decides the copy. The same block
// again (its header as before, or mended where the damage hit the CRC field)
// is kept. The third block means the sender took a damaged answer for our
// acknowledgement: the copy would lack the second, so it is not kept.
struct RefusedBlockCase {
    const char* what;
    bool crc_field_damaged;  // else a data byte
    bool sender_moves_on;    // the third block comes next, not the second again
};

class ReceivingAfterARefusedBlock : public Scenario,
                                    public ::testing::WithParamInterface<RefusedBlockCase> {};

TEST_P(ReceivingAfterARefusedBlock, KeepsOnlyACompleteCopy) {
    const RefusedBlockCase& c = GetParam();
    const std::string data = letters(3 * kBlock + 100);
    const std::string second = data.substr(kBlock, kBlock);
    std::string damaged = second;
    uint16_t crc = reference_crc(second);
    if (c.crc_field_damaged) {
        crc ^= 0x0100;
    } else {
        damaged[700] = static_cast<char>(damaged[700] ^ 0x20);
    }
    FakeSender sender(*line);
    int cancels = 0;
    sender.observe = [&](char byte, Nanos) { cancels += byte == kCan; };
    sender.script = file_script(data);
    sender.script.insert(sender.script.begin() + 1, now(raw_frame(kBlock - 1, crc, damaged)));
    if (c.sender_moves_on) {
        sender.script.erase(sender.script.begin() + 2);
    }
    const vpc::ProcessResult r = run({"zemlan", "R1", kFile});
    if (c.sender_moves_on) {
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(kFile));
        EXPECT_EQ(sender.answers, (std::vector<Burst>{kAck, kBadCrc}));
        EXPECT_EQ(cancels, 10);  // the sender, in its answer wait, stops at the pair
        EXPECT_NE(read_file("ZEMLAN.ERR")
                      .find("\r\n *** New Block after a Bad Block! File incomplete!\r\n"),
                  std::string::npos);
    } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(kFile), data);
        EXPECT_EQ(sender.answers, (std::vector<Burst>{kAck, kBadCrc, kAck, kAck, kAck}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Resends, ReceivingAfterARefusedBlock,
    ::testing::Values(RefusedBlockCase{"DataDamagedResent", false, false},
                      RefusedBlockCase{"CrcFieldDamagedResent", true, false},
                      RefusedBlockCase{"DataDamagedSenderMovesOn", false, true},
                      RefusedBlockCase{"CrcFieldDamagedSenderMovesOn", true, true}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(Receiving, EotRunEndingALostFrameIsNotTheEnd) {
    // The frame's first SYN is lost; its data ends in a whole EOT run, and
    // then the line is quiet (the sender waits for an answer, gives up and
    // hangs up). The run in the data is not the sender's end: no copy.
    std::string data = letters(60);
    data.replace(57, 3, repeat(kEot, 3));
    FakeSender sender(*line);
    sender.script = {now(frame(data).substr(1))};
    sender.on_synchronised = [&](Nanos at) { line->feed_inputs(at + 8 * one_second, kNoCarrier); };
    const vpc::ProcessResult r = run({"zemlan", "R1", kFile});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(kFile));
    EXPECT_TRUE(sender.answers.empty());
}

TEST_F(Receiving, CarrierLossIsRecordedAndEndsTheRunAtOnce) {
    // Carrier goes in the header wait, or halfway through a block's data,
    // where the sender will never send the rest: the run ends there, not
    // when the block's time runs out.
    const std::string data = letters(3 * kBlock);
    for (const bool in_data : {false, true}) {
        SCOPED_TRACE(in_data ? "in a block's data" : "in the header wait");
        std::filesystem::remove("ZEMLAN.ERR");
        Rig rig;
        FakeSender sender(*rig.line);
        Nanos dropped = 0;
        int syns = 0;
        if (in_data) {
            sender.script = {now(frame(data.substr(0, kBlock))),
                             now(frame(data.substr(kBlock, kBlock)).substr(0, 1000))};
            sender.observe = [&](char byte, Nanos at) {
                if (byte == kSyn && ++syns == 3) {  // the first block's acknowledgement
                    dropped = at + 50 * one_ms;
                    rig.line->feed_inputs(dropped, kNoCarrier);
                }
            };
        } else {
            sender.on_synchronised = [&](Nanos at) {
                dropped = at + one_second;
                rig.line->feed_inputs(dropped, kNoCarrier);
            };
        }
        const vpc::ProcessResult r = rig.run({"zemlan", "R1", kFile});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(kFile));
        EXPECT_NE(read_file("ZEMLAN.ERR").find("\r\n *** Carrier lost!\r\n"), std::string::npos);
        EXPECT_LT(seconds(rig.machine.clock().now() - dropped), 3.0);
    }
}

TEST_F(Receiving, CancelKeyWhileTheSenderHoldsCtsLow) {
    // CTS drops as the first acknowledgement is due: the SYN x3 cannot go out
    // and would wait for ever; ESC still ends the run.
    const std::string data = letters(3000);
    FakeSender sender(*line);
    sender.script = file_script(data);
    sender.on_synchronised = [&](Nanos at) {
        line->feed_inputs(at + 5 * one_ms, kCtsLow);
        machine.keyboard().press(kEscKey, at + one_second);
        // CTS back after 3 s: a wait deaf to the key would go on then
        // instead of hanging the test.
        line->feed_inputs(at + 3 * one_second, vpc::TestLine::cable_present);
    };
    const vpc::ProcessResult r = run({"zemlan", "R1", kFile});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(kFile));
    EXPECT_EQ(sent(), repeat(kEnq, 4));
    EXPECT_NE(read_file("ZEMLAN.LOG").find("\r\nReceive Aborted from Keyboard!\r\n"),
              std::string::npos);
}

// ---- The sender ------------------------------------------------------------

using Sending = Scenario;

TEST_F(Sending, FileChangingUnderTheSender) {
    struct Case {
        const char* what;
        std::function<void()> change;  // done once the first frame is out
        int status;
        std::string frames_data;  // what the frames carried
        bool eot_runs;
    };
    const std::string original = letters(5000);
    const Case cases[] = {
        // A shrunk file (or a failing disk) reads short: the receiver is told
        // to drop what it has, and nothing claims the file went across.
        {"shrinks", [] { std::filesystem::resize_file(kFile, 1000); }, 1, original.substr(0, 2048),
         false},
        // A growing file is sent as it was when it was measured.
        {"grows", [] { std::ofstream(kFile, std::ios::app) << std::string(7000, 'z'); }, 0,
         original, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        FakeReceiver receiver(*rig.line);
        receiver.answer = [&](const SeenFrame&, size_t index) {
            if (index == 0) {
                c.change();
            }
            return repeat(kSyn, 3);
        };
        std::filesystem::remove("ZEMLAN.LOG");
        std::filesystem::remove("ZEMLAN.ERR");
        write_file(kFile, original);
        const vpc::ProcessResult r = rig.run({"zemlan", "S1", kFile});

        EXPECT_EQ(r.status, c.status);
        std::string carried;
        for (const SeenFrame& f : receiver.frames) {
            EXPECT_TRUE(f.crc_ok());
            carried += f.data;
        }
        EXPECT_EQ(carried, c.frames_data);
        const std::string log = read_file("ZEMLAN.LOG");
        if (c.status == 1) {
            EXPECT_EQ(runs_of(rig.sent()).back(), (Burst{kCan, 10}));
            EXPECT_EQ(count_of(rig.sent(), kEot), 0u);
            EXPECT_EQ(log.find("LastBlock Processed!"), std::string::npos);
            EXPECT_NE(read_file("ZEMLAN.ERR").find("\r\n *** Read from file failed!\r\n"),
                      std::string::npos);
        } else {
            EXPECT_NE(log.find("LastBlock Processed!"), std::string::npos);
        }
    }
}

TEST_F(Sending, WhatIsNoFileToSendIsRefusedBeforeThePort) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string message;
    };
    const Case cases[] = {
        {"directory", [](const std::string& n) { std::filesystem::create_directory(n); },
         "is not a regular file!"},
        {"named pipe", [](const std::string& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0600), 0); },
         "is not a regular file!"},
        // Sparse: no disk space is used. 4 GiB would be 0 in 32 bits.
        {"2 GiB",
         [](const std::string& n) {
             write_file(n, "");
             std::filesystem::resize_file(n, uint64_t{1} << 31);
         },
         "is too large to send!"},
        {"4 GiB",
         [](const std::string& n) {
             write_file(n, "");
             std::filesystem::resize_file(n, uint64_t{1} << 32);
         },
         "is too large to send!"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "X" + std::to_string(++n);
        c.make(name);
        Rig rig;
        FakeReceiver receiver(*rig.line);
        const vpc::ProcessResult r = rig.run({"zemlan", "S1", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.stdout_text.find(name + " " + c.message), std::string::npos) << r.stdout_text;
        EXPECT_FALSE(rig.line->was_opened());
        std::filesystem::remove(name);
    }
    const std::string errors = read_file("ZEMLAN.ERR");
    EXPECT_NE(errors.find(" *** Not a regular file!"), std::string::npos);
    EXPECT_NE(errors.find(" *** File too large to send!"), std::string::npos);
}

TEST_F(Sending, SettleAfterTheHandshake) {
    struct Case {
        const char* what;
        bool pair_waiting;  // the partner's pair was in the ring before our try
        Nanos least;        // from our answering pair to the first SYN
        Nanos most;
    };
    const Case cases[] = {
        // The partner was listening: it has our answer at once.
        {"partner listening", false, 150 * one_ms, 200 * one_ms},
        // The partner's pair came in our pause: it may be in its own pause
        // now, and only its next try takes our answer.
        {"partner may be pausing", true, 1200 * one_ms, 1300 * one_ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        FakeReceiver receiver(*rig.line);
        Nanos answered = 0;
        int enqs = 0;
        receiver.on_enq_pair = [&](int pair) {
            if (c.pair_waiting && pair == 1) {
                // Lands in the pause after our first, silent, try.
                receiver.reply(rig.machine.clock().now() + 1500 * one_ms, repeat(kEnq, 2));
            }
            return !c.pair_waiting && pair == 1 ? repeat(kEnq, 2) : std::string();
        };
        receiver.observe = [&](char byte, Nanos at) {
            if (byte == kEnq && ++enqs == (c.pair_waiting ? 6 : 4)) {
                answered = at;
                receiver.skip_handshake();
            }
        };
        write_file(kFile, letters(10));
        const vpc::ProcessResult r = rig.run({"zemlan", "S1", kFile});
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(receiver.frames.size(), 1u);
        const Nanos settle = receiver.frames[0].first_syn - answered;
        EXPECT_GE(settle, c.least);
        EXPECT_LE(settle, c.most);
    }
}

TEST_F(Sending, CancelPairDuringTheSettleIsTheReceiversCancel) {
    FakeReceiver receiver(*line);
    int enqs = 0;
    receiver.observe = [&](char byte, Nanos at) {
        if (byte == kEnq && ++enqs == 4) {
            receiver.reply(at + 20 * one_ms, repeat(kCan, 10));
        }
    };
    write_file(kFile, letters(10));
    const vpc::ProcessResult r = run({"zemlan", "S1", kFile});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(receiver.frames.empty());
    EXPECT_EQ(sent(), repeat(kEnq, 4) + repeat(kCan, 10));
    EXPECT_NE(read_file("ZEMLAN.LOG").find("\r\nRecv sent a CAN!\r\n"), std::string::npos);
    EXPECT_FALSE(exists("ZEMLAN.ERR"));
}

TEST_F(Sending, CancelKeyWhileTheReceiverHoldsCtsLow) {
    FakeReceiver receiver(*line);
    bool held = false;
    receiver.observe = [&](char, Nanos at) {
        if (!held && receiver.data_seen() == 10) {
            held = true;
            line->feed_inputs(at, kCtsLow);
            machine.keyboard().press(kEscKey, at + one_second);
            line->feed_inputs(at + 3 * one_second, vpc::TestLine::cable_present);
        }
    };
    write_file(kFile, letters(3000));
    const vpc::ProcessResult r = run({"zemlan", "S1", kFile});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(receiver.frames.size(), 1u);
    EXPECT_FALSE(receiver.frames[0].complete);
    EXPECT_NE(read_file("ZEMLAN.LOG").find("\r\nSend Aborted from Keyboard!\r\n"),
              std::string::npos);
}

TEST_F(Sending, CarrierLossIsRecorded) {
    FakeReceiver receiver(*line);
    receiver.answer = [&](const SeenFrame& f, size_t) {
        line->feed_inputs(f.end + one_ms, kNoCarrier);
        return std::string();
    };
    write_file(kFile, letters(3000));
    const vpc::ProcessResult r = run({"zemlan", "S1", kFile});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_file("ZEMLAN.ERR").find("\r\n *** Carrier lost!\r\n"), std::string::npos);
}

}  // namespace
}  // namespace scenario
