// The cable's parts on their own: command line, DOSBox framing, pacer and
// byte faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vcable_config.h"
#include "tools/vcable_faults.h"
#include "tools/vcable_framing.h"
#include "tools/vcable_pacer.h"

namespace vcable {
namespace {

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) {
            end = line.size();
        }
        if (end > start) {
            out.push_back(line.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

// ---- command line ----

TEST(CableCommandLine, ReadsEndsLineAndFaults) {
    ParseResult r = parse_command_line(
        words("--baud 9600 --fifo=64 --batch 100 --seed 42 --exit-when-one-closes "
              "--drop-carrier A2B@bytes=20000,for=2s --hold-cts B@time=1.5s,for=250ms "
              "--stall B2A@time=3s --flip A2B:rate=1e-4 --drop B2A:at=5000,100,5000 "
              "listen:0.0.0.0:5555,dosbox pty:/tmp/link"));
    // Ends the test when parsing failed, before the reference below is taken from an empty config.
    ASSERT_TRUE(r.config) << r.error;
    const CableConfig& c = *r.config;
    EXPECT_EQ(c.baud, 9600u);
    EXPECT_EQ(c.fifo, 64u);
    EXPECT_EQ(c.batch, 64u);  // never more than the fifo
    EXPECT_EQ(c.seed, 42u);
    EXPECT_TRUE(c.exit_when_one_closes);
    EXPECT_EQ(c.ends[0].kind, EndSpec::Kind::listen);
    EXPECT_EQ(c.ends[0].host, "0.0.0.0");
    EXPECT_EQ(c.ends[0].port, 5555);
    EXPECT_EQ(c.ends[0].framing, Framing::dosbox);
    EXPECT_EQ(c.ends[1].kind, EndSpec::Kind::pty);
    EXPECT_EQ(c.ends[1].link, "/tmp/link");

    // Line faults come back in the order their options were given, whatever their kind: carrier
    // drop, CTS hold, stall.
    ASSERT_EQ(c.line_faults.size(), 3u);
    const LineFaultSpec& carrier = c.line_faults[0];
    EXPECT_EQ(carrier.kind, LineFaultKind::drop_carrier);
    EXPECT_EQ(carrier.direction, a_to_b);
    EXPECT_EQ(carrier.target_end, end_b);  // the receiving end loses carrier
    EXPECT_EQ(carrier.trigger.kind, Trigger::Kind::bytes);
    EXPECT_EQ(carrier.trigger.value, 20000u);
    EXPECT_EQ(carrier.span, 2 * one_second);
    const LineFaultSpec& cts = c.line_faults[1];
    EXPECT_EQ(cts.target_end, end_b);
    EXPECT_EQ(cts.direction, b_to_a);  // bytes= counts what B sends
    EXPECT_EQ(cts.trigger.value, static_cast<uint64_t>(1500 * one_ms));
    EXPECT_EQ(cts.span, 250 * one_ms);
    EXPECT_FALSE(c.line_faults[2].span);  // lasts until exit

    ASSERT_EQ(c.byte_faults.size(), 2u);
    EXPECT_DOUBLE_EQ(c.byte_faults[0].rate, 1e-4);
    EXPECT_EQ(c.byte_faults[1].direction, b_to_a);
    // The list 5000,100,5000 comes back sorted and without its duplicate.
    EXPECT_EQ(c.byte_faults[1].offsets, (std::vector<uint64_t>{100, 5000}));
}

// A place is written frame=N+K: the Nth SYN pair, and K bytes after it, 0 when left out. A byte
// fault takes a list, so frame=1,4+2 gives {1, 0} and {4, 2}; in a line fault the comma begins the
// next key instead, as in frame=3,for=5s.
TEST(CableCommandLine, ReadsFramePlaces) {
    ParseResult r = parse_command_line(
        words("--stall A2B@frame=3,for=5s --drop-carrier B2A@frame=2+4 --drop A2B:frame=1,4+2 "
              "listen:1 listen:2"));
    ASSERT_TRUE(r.config) << r.error;
    const CableConfig& c = *r.config;
    ASSERT_EQ(c.line_faults.size(), 2u);
    EXPECT_EQ(c.line_faults[0].trigger.kind, Trigger::Kind::frame);
    EXPECT_EQ(c.line_faults[0].trigger.place.pair, 3u);
    EXPECT_EQ(c.line_faults[0].trigger.place.after, 0u);
    EXPECT_EQ(c.line_faults[0].span, 5 * one_second);
    EXPECT_EQ(c.line_faults[1].direction, b_to_a);
    EXPECT_EQ(c.line_faults[1].trigger.place.pair, 2u);
    EXPECT_EQ(c.line_faults[1].trigger.place.after, 4u);
    ASSERT_EQ(c.byte_faults.size(), 1u);
    ASSERT_EQ(c.byte_faults[0].places.size(), 2u);
    EXPECT_EQ(c.byte_faults[0].places[1].pair, 4u);
    EXPECT_EQ(c.byte_faults[0].places[1].after, 2u);
}

TEST(CableCommandLine, DefaultsAndUnpaced) {
    ParseResult r = parse_command_line(words("--unpaced listen:7000 listen:localhost:7001,raw"));
    ASSERT_TRUE(r.config) << r.error;
    // A baud of 0 stands for no pacing, the value with which Pacer releases everything at once.
    EXPECT_EQ(r.config->baud, 0u);
    EXPECT_EQ(r.config->ends[0].host, "127.0.0.1");
    EXPECT_EQ(r.config->ends[0].framing, Framing::raw);
    EXPECT_EQ(r.config->ends[1].host, "localhost");
    EXPECT_TRUE(parse_command_line(words("-h")).help);
    EXPECT_TRUE(parse_command_line(words("listen:1 --help")).help);
}

// Each case pairs a bad command line with a fragment its error must contain, which ties the
// refusal to one rule. A new case needs a fragment that no other error on the same line would
// produce.
TEST(CableCommandLine, RejectsBadArgumentsWithOneLine) {
    struct Case {
        const char* args;
        const char* mentions;
    };
    const Case cases[] = {
        {"listen:1", "two ends"},
        {"listen:1 listen:2 listen:3", "two ends"},
        {"tcp:1 listen:2", "end A"},
        {"listen:1 listen:99999", "out of range"},
        {"listen:1 listen:x", "end B port"},
        {"listen:1,serial listen:2", "framing"},
        {"listen:1 pty:", "link name"},
        {"pty:/tmp/x pty:/tmp/x", "same pty"},
        {"--baud fast listen:1 listen:2", "--baud"},
        {"--baud", "needs a value"},
        {"--fifo 0 listen:1 listen:2", "--fifo"},
        {"--unpaced=1 listen:1 listen:2", "takes no value"},
        {"--frobnicate listen:1 listen:2", "unknown option"},
        {"--stall A2C@time=1s listen:1 listen:2", "A2B or B2A"},
        {"--stall A2B listen:1 listen:2", "DIR@"},
        {"--stall A2B@for=1s listen:1 listen:2", "unexpected"},
        {"--stall A2B@time=1s,for=1s,for=2s listen:1 listen:2", "unexpected"},
        {"--stall A2B@time=-1s listen:1 listen:2", "out of range"},
        {"--stall A2B@time=soon listen:1 listen:2", "time such as"},
        {"--hold-cts A2B@time=1s listen:1 listen:2", "A or B"},
        {"--drop-carrier A2B@bytes=1.5 listen:1 listen:2", "whole number"},
        {"--flip A2B listen:1 listen:2", "DIR:rate"},
        {"--flip A2B:rate=2 listen:1 listen:2", "0 to 1"},
        {"--insert A2B:at=1,,2 listen:1 listen:2", "offset"},
        {"--drop A2B:every=3 listen:1 listen:2", "DIR:rate"},
        {"--drop A2B:frame=0 listen:1 listen:2", "from 1"},
        {"--drop A2B:frame=2+x listen:1 listen:2", "frame"},
        {"--stall A2B@frame=,for=1s listen:1 listen:2", "frame"},
    };
    for (const Case& c : cases) {
        ParseResult r = parse_command_line(words(c.args));
        EXPECT_FALSE(r.config) << c.args;
        EXPECT_NE(r.error.find(c.mentions), std::string::npos) << c.args << " -> " << r.error;
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << c.args;
    }
}

// ---- DOSBox framing ----

struct Decoded {
    // Data and line states are collected apart, so a comparison shows the order within each but
    // not how the two were interleaved.
    std::vector<uint8_t> data, states;
};

// One decoder sees all the pieces, so an escape cut between two calls has to survive in its own
// state. The last piece may be shorter: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1. The piece
// size must be above 0, or the loop would not advance.
Decoded decode_in_pieces(const std::vector<uint8_t>& wire, size_t piece) {
    DosboxDecoder decoder;
    Decoded out;
    for (size_t at = 0; at < wire.size(); at += piece) {
        size_t size = std::min(piece, wire.size() - at);
        decoder.feed(wire.data() + at, size, out.data, out.states);
    }
    return out;
}

TEST(DosboxFraming, EncodesEscapesAndStates) {
    std::vector<uint8_t> wire;
    const uint8_t data[] = {0x00, 0xFF, 0x41, 0xFF, 0xFF};
    dosbox_encode_data(data, sizeof data, wire);
    dosbox_encode_state(line_rts | line_dtr | 0xF0, wire);  // unknown bits never go out
    // FF is the escape: a data FF is doubled, and a state is FF followed by its bits. The five
    // data bytes hold three FFs and so become eight, then FF 03 follows. A state byte of FF would
    // read as a data FF, so masking the unknown bits also keeps the two apart.
    EXPECT_EQ(wire,
              (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}));
}

TEST(DosboxFraming, DecodesTheSameHoweverTheStreamIsSplit) {
    // Every value, FF runs of odd and even length, and messages back to back.
    std::vector<uint8_t> data;
    for (int v = 0; v < 256; ++v) {
        data.push_back(static_cast<uint8_t>(v));
    }
    // The loop's last value is FF too, so this makes a run of four data FFs, eight on the wire.
    // The final FF stands right before a state, which puts three FFs in a row there; they decode
    // correctly only when paired from the left.
    data.insert(data.end(), {0xFF, 0xFF, 0xFF, 0x10, 0xFF});
    std::vector<uint8_t> wire;
    dosbox_encode_state(line_dtr, wire);
    dosbox_encode_data(data.data(), data.size(), wire);
    dosbox_encode_state(line_rts | line_break, wire);
    dosbox_encode_state(0, wire);
    // Pieces of one byte part each FF from its partner. Pieces of two do it as well: the leading
    // state takes offsets 0 and 1 and the values 00 to FE take 2 to 256, so the first doubled FF
    // sits at 257 and 258, across a cut.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, wire.size()}) {
        Decoded out = decode_in_pieces(wire, piece);
        EXPECT_EQ(out.data, data) << "pieces of " << piece;
        EXPECT_EQ(out.states, (std::vector<uint8_t>{line_dtr, line_rts | line_break, 0}))
            << "pieces of " << piece;
    }
}

TEST(DosboxFraming, GarbageDecodesToSomething) {
    // Any byte sequence is a valid stream; unknown state bits are dropped and
    // a trailing lone FF waits for its partner.
    Random random(3);
    std::vector<uint8_t> wire(100000);
    for (auto& b : wire) {
        b = (random.next() & 3) == 0 ? 0xFF : static_cast<uint8_t>(random.next());
    }
    wire.push_back(0xFF);
    Decoded out = decode_in_pieces(wire, 4096);
    for (uint8_t state : out.states) {
        EXPECT_EQ(state & ~line_known_bits, 0);
    }
    DosboxDecoder decoder;
    Decoded tail;
    const uint8_t lone[] = {0xFF};
    const uint8_t partner[] = {0xFF};
    // A single FF may begin a doubled FF or a state message, so nothing can come out until the
    // next byte decides.
    decoder.feed(lone, 1, tail.data, tail.states);
    EXPECT_TRUE(tail.data.empty());
    decoder.feed(partner, 1, tail.data, tail.states);
    EXPECT_EQ(tail.data, (std::vector<uint8_t>{0xFF}));
}

// ---- pacer ----

TEST(CablePacer, ClocksTenBitsACharacter) {
    Pacer pacer(9600);  // 960 characters a second: 1041666.7 ns each
    const Nanos t0 = 7 * one_second;
    pacer.ready(t0);
    EXPECT_EQ(pacer.due(t0), 0u);
    EXPECT_EQ(pacer.completion_of(1), t0 + 1041667);
    EXPECT_EQ(pacer.due(t0 + 1041666), 0u);
    EXPECT_EQ(pacer.due(t0 + 1041667), 1u);
    // Rounding applies to the running total, not to each character: 960 steps of 1041667 ns would
    // end 320 ns past the second and leave only 959 due.
    EXPECT_EQ(pacer.due(t0 + one_second), 960u);
    pacer.take(960);
    EXPECT_EQ(pacer.due(t0 + one_second), 0u);
    EXPECT_EQ(pacer.completion_of(0), t0 + one_second);
}

TEST(CablePacer, KeepsTheExactRateOverLongRunsAndLateWakes) {
    Pacer pacer(115200);
    pacer.ready(0);
    Nanos now = 0;
    uint64_t taken = 0;
    // Wake late and irregularly for an hour of line time; take what is due.
    Random random(1);
    while (now < 3600 * one_second) {
        // Steps run from 0 to just under 20 ms, so at 11520 characters a second a wake may find
        // nothing due or as many as about 230 characters.
        now += static_cast<Nanos>(random.next() % (20 * one_ms));
        uint64_t due = pacer.due(now);
        pacer.take(due);
        taken += due;
    }
    uint64_t exact = static_cast<uint64_t>(now / one_second) * 11520 +
                     static_cast<uint64_t>(now % one_second) * 11520 / one_second;
    // The match must be exact. Adding up a character time rounded to 86806 ns, instead of
    // 86805.56, would fall about 212 characters short over the hour.
    EXPECT_EQ(taken, exact);
}

TEST(CablePacer, IdleLineStartsAfreshButJitterDoesNotCost) {
    Pacer pacer(9600);
    pacer.ready(0);
    pacer.take(pacer.due(10 * one_ms));  // 9 characters
    // Nine characters of 1041666.7 ns end at 9.375 ms, earlier than the 10 ms at which they were
    // taken: the line's own schedule counts, not the moment of the call.
    Nanos free_at = pacer.completion_of(0);
    // Ready half a character after the line went free: still back to back.
    pacer.ready(free_at + 500'000);
    EXPECT_EQ(pacer.completion_of(1), free_at + 1041667);
    // Ready after a long idle spell: the character starts now.
    pacer.ready(free_at + one_second);
    EXPECT_EQ(pacer.completion_of(1), free_at + one_second + 1041667);
    pacer.restart(5 * one_second);
    // After restart the line time runs from the given moment, with no credit for the nearly four
    // idle seconds before it: two character times later two are due, not some 3800.
    EXPECT_EQ(pacer.due(5 * one_second + 2 * 1041667), 2u);
}

TEST(CablePacer, UnpacedReleasesEverything) {
    Pacer pacer(0);
    pacer.ready(0);
    EXPECT_GT(pacer.due(0), uint64_t{1} << 40);
}

// ---- byte faults ----

std::vector<ByteFate> run_faults(ByteFaults faults, size_t count) {
    std::vector<ByteFate> fates;
    for (size_t i = 0; i < count; ++i) {
        fates.push_back(faults.decide(i, static_cast<uint8_t>(i)));
    }
    return fates;
}

TEST(CableByteFaults, StrikeExactlyTheGivenOffsets) {
    ByteFaults faults(1, a_to_b);
    // The fields are kind, direction, rate, offsets and frame places; a rate of 0 leaves the
    // listed offsets as the only cause of a strike.
    faults.add({ByteFaultKind::flip, a_to_b, 0, {3, 9}, {}});
    faults.add({ByteFaultKind::drop, a_to_b, 0, {5}, {}});
    // Offset 5 is also dropped by the fault above: both results must be reported for the one byte,
    // neither hiding the other.
    faults.add({ByteFaultKind::insert, a_to_b, 0, {0, 5}, {}});
    faults.add({ByteFaultKind::flip, b_to_a, 0, {4}, {}});  // other direction: ignored
    std::vector<ByteFate> fates = run_faults(faults, 12);
    for (size_t i = 0; i < fates.size(); ++i) {
        const ByteFate& f = fates[i];
        EXPECT_EQ(f.flipped, i == 3 || i == 9) << i;
        EXPECT_EQ(f.dropped, i == 5) << i;
        EXPECT_EQ(f.inserted, i == 0 || i == 5) << i;
        if (f.flipped) {
            uint8_t changed = static_cast<uint8_t>(f.value ^ i);
            // Clearing the lowest set bit leaves 0 when one bit or none differs, and the next
            // check rules out none. If byte 3 became 0B, changed would be 08, and 08 & 07 is 0.
            EXPECT_EQ(changed & (changed - 1), 0) << "one bit at " << i;
            EXPECT_NE(changed, 0) << i;
        } else if (!f.dropped) {
            EXPECT_EQ(f.value, i);
        }
    }
}

TEST(CableByteFaults, RatesAreRepeatableBySeed) {
    auto make = [](uint64_t seed) {
        ByteFaults faults(seed, b_to_a);
        faults.add({ByteFaultKind::flip, b_to_a, 0.01, {}, {}});
        faults.add({ByteFaultKind::insert, b_to_a, 0.005, {}, {}});
        return faults;
    };
    // Writes two characters per byte, the flipped value and the inserted value, with a dot where
    // nothing happened, so a comparison covers where the faults struck and what they wrote, not
    // just how many there were.
    auto summary = [](const std::vector<ByteFate>& fates) {
        std::string s;
        size_t flips = 0;
        for (const ByteFate& f : fates) {
            s += f.flipped ? static_cast<char>(f.value) : '.';
            s += f.inserted ? static_cast<char>(f.inserted_value) : '.';
            flips += f.flipped;
        }
        return std::make_pair(s, flips);
    };
    auto first = summary(run_faults(make(7), 100000));
    EXPECT_EQ(first, summary(run_faults(make(7), 100000)));
    EXPECT_NE(first.first, summary(run_faults(make(8), 100000)).first);
    // For independent strikes the standard deviation is about 31, the root of 100000 x 0.01 x
    // 0.99, so 150 leaves room for nearly five of them.
    EXPECT_NEAR(static_cast<double>(first.second), 1000, 150);  // 1% of 100000
}

// Two frames and an acknowledgement-like SYN x3 between them: the pairs end
// at offsets 3, 11 and 15 (SYN x3 holds one pair, its third SYN none).
const std::vector<uint8_t> kFramed = {'x',  'y',  0x16, 0x16, 1,    0,    9, 9, 'a', 'b',
                                      0x16, 0x16, 0x16, 'z',  0x16, 0x16, 0, 0, 'c'};

// A place {pair, after} strikes at the offset of the pair's second SYN plus `after`: {1, 0} is 3,
// {2, 1} is 11 + 1 = 12 and {3, 2} is 15 + 2 = 17. {9, 0} strikes nothing, as the data holds three
// pairs. If the SYN at 12 were paired again with the one at 11, it would end pair 3 and the last
// drop would move to 14.
TEST(CableByteFaults, FramePlacesCountFromTheSecondSyn) {
    ByteFaults faults(1, a_to_b);
    faults.add({ByteFaultKind::drop, a_to_b, 0, {}, {{1, 0}, {3, 2}, {9, 0}}});
    faults.add({ByteFaultKind::flip, a_to_b, 0, {}, {{2, 1}}});
    std::string fates;
    for (size_t i = 0; i < kFramed.size(); ++i) {
        ByteFate f = faults.decide(i, kFramed[i]);
        fates += f.dropped ? 'D' : f.flipped ? 'F' : '.';
    }
    EXPECT_EQ(fates, "...D........F....D.");
}

// Triggers fire in the order the stream reaches their places, not the order they were added: fault
// 8 at 3 + 3 = 6, then fault 7 at 11 and fault 9 at 15.
TEST(CableFrameTriggers, FireOnceTheirByteIsCarried) {
    FrameTriggers triggers;
    EXPECT_FALSE(triggers.any());
    triggers.add(7, {2, 0});
    triggers.add(8, {1, 3});
    triggers.add(9, {3, 0});
    std::vector<std::pair<size_t, size_t>> fired;  // (offset, fault)
    for (size_t i = 0; i < kFramed.size(); ++i) {
        std::vector<size_t> due;
        triggers.carried(i, kFramed[i], due);
        for (size_t fault : due) {
            fired.push_back({i, fault});
        }
    }
    EXPECT_EQ(fired, (std::vector<std::pair<size_t, size_t>>{{6, 8}, {11, 7}, {15, 9}}));
    // Firing uses a trigger up, so after the third one none is left waiting.
    EXPECT_FALSE(triggers.any());
}

}  // namespace
}  // namespace vcable
