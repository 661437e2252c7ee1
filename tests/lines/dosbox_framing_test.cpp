// DOSBox framing and the inbox that keeps data and line-state changes in
// arrival order.
#include "platform/host/lines/dosbox_framing.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/host/lines/line_inbox.h"

namespace vpc {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds `stream` to a fresh decoder in pieces of random size (0 to 4).
std::vector<DosboxItem> decode_in_pieces(const Bytes& stream, std::mt19937& random) {
    // One decoder serves the whole stream because a piece may end on a 0xFF whose second byte
    // comes with the next piece, and the decoder carries that half pair from one feed to the next.
    DosboxDecoder decoder;
    std::vector<DosboxItem> items;
    size_t at = 0;
    while (at < stream.size()) {
        // The remainder can be 0, which makes an empty feed part of the exercise: `at` stays put
        // and the loop draws again. The minimum stops the last piece from running past the end.
        const size_t piece = std::min<size_t>(random() % 5, stream.size() - at);
        decoder.feed(stream.data() + at, piece, items);
        at += piece;
    }
    return items;
}

TEST(DosboxFraming, EncodesEscapeAndLineState) {
    // The fields run DTR, RTS, break, while RTS is the low bit: {false, true, false} gives 0x01,
    // {true, false, false} gives 0x02 and break adds 0x04.
    const std::pair<ModemOutputs, uint8_t> states[] = {
        {{false, false, false}, 0x00}, {{false, true, false}, 0x01}, {{true, false, false}, 0x02},
        {{true, true, false}, 0x03},   {{false, false, true}, 0x04}, {{true, true, true}, 0x07},
    };
    for (const auto& [outputs, bits] : states) {
        Bytes out;
        dosbox_append_state(out, outputs);
        EXPECT_EQ(out, (Bytes{0xFF, bits}));
    }
    Bytes out;
    dosbox_append_byte(out, 0x41);
    dosbox_append_byte(out, 0xFF);
    dosbox_append_byte(out, 0x00);
    dosbox_append_byte(out, 0xFE);
    // Four data bytes become five, since only 0xFF is doubled. A lone 0xFF would otherwise start a
    // state pair with the 0x00 behind it.
    EXPECT_EQ(out, (Bytes{0x41, 0xFF, 0xFF, 0x00, 0xFE}));
}

TEST(DosboxFraming, PairSplitAcrossReads) {
    DosboxDecoder decoder;
    std::vector<DosboxItem> items;
    const uint8_t escape = 0xFF;
    const uint8_t state = 0x03;

    decoder.feed(&escape, 1, items);
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(decoder.mid_pair());
    decoder.feed(&escape, 1, items);
    EXPECT_EQ(items, (std::vector<DosboxItem>{{false, 0xFF}}));
    EXPECT_FALSE(decoder.mid_pair());

    items.clear();
    decoder.feed(&escape, 1, items);
    // An empty read between the two halves must leave the pending escape alone, or the 0x03 that
    // follows would come out as data instead of line state.
    decoder.feed(nullptr, 0, items);
    decoder.feed(&state, 1, items);
    EXPECT_EQ(items, (std::vector<DosboxItem>{{true, 0x03}}));
}

// Anything we encode comes back the same, however the stream is cut up.
TEST(DosboxFraming, RoundTripThroughRandomSplits) {
    std::mt19937 random(1234);
    for (int round = 0; round < 200; ++round) {
        std::vector<DosboxItem> sent;
        Bytes stream;
        for (int i = 0; i < 64; ++i) {
            if (random() % 4 == 0) {
                // Staying within 0 to 7 keeps to the three bits that ModemOutputs can express, so
                // the decoded value can equal the one recorded in `sent`.
                const uint8_t bits = random() % 8;
                sent.push_back({true, bits});
                dosbox_append_state(stream, ModemOutputs{(bits & dosbox_state_dtr) != 0,
                                                         (bits & dosbox_state_rts) != 0,
                                                         (bits & dosbox_state_break) != 0});
            } else {
                // Escapes are common on purpose.
                const uint8_t byte = random() % 3 == 0 ? 0xFF : random() % 256;
                sent.push_back({false, byte});
                dosbox_append_byte(stream, byte);
            }
        }
        ASSERT_EQ(decode_in_pieces(stream, random), sent);
    }
}

// Garbage from a peer decodes to the same thing however it arrives, and
// never to more items than bytes.
TEST(DosboxFraming, GarbageIsSplitInvariant) {
    std::mt19937 random(99);
    for (int round = 0; round < 200; ++round) {
        Bytes stream(random() % 200);
        for (uint8_t& byte : stream) {
            // At least half the bytes are 0xFF, so escape runs, pairs with odd second bytes and
            // streams ending in half a pair all turn up. Both decoders must treat such an
            // unfinished end alike.
            byte = random() % 2 ? 0xFF : random() % 256;
        }
        DosboxDecoder whole;
        std::vector<DosboxItem> at_once;
        whole.feed(stream.data(), stream.size(), at_once);
        ASSERT_EQ(decode_in_pieces(stream, random), at_once);
        EXPECT_LE(at_once.size(), stream.size());
    }
}

const ModemInputs all_up{true, true, true, false};
const ModemInputs all_down{};
const ModemInputs only_dsr{false, true, false, false};

TEST(LineInbox, ChangeBetweenTwoBytesTakesEffectBetweenThem) {
    LineInbox inbox(all_up);
    inbox.push_byte('a');
    inbox.push_inputs(only_dsr);
    inbox.push_byte('b');
    inbox.push_inputs(all_down);

    // Nothing taken yet: the line is as it was before 'a'.
    EXPECT_EQ(inbox.inputs(), all_up);
    EXPECT_EQ(inbox.newest_inputs(), all_down);
    uint8_t byte = 0;
    // Taking 'a' also applies the change queued right behind it, but not the one behind 'b', which
    // `newest_inputs` already reports.
    ASSERT_TRUE(inbox.take_byte(byte));
    EXPECT_EQ(byte, 'a');
    EXPECT_EQ(inbox.inputs(), only_dsr);
    ASSERT_TRUE(inbox.take_byte(byte));
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(inbox.inputs(), all_down);
    EXPECT_FALSE(inbox.take_byte(byte));
}

TEST(LineInbox, ChangeWithNoByteAheadIsImmediate) {
    LineInbox inbox(all_up);
    inbox.push_inputs(only_dsr);
    EXPECT_EQ(inbox.inputs(), only_dsr);
    inbox.push_inputs(all_down);
    inbox.push_byte('x');
    EXPECT_EQ(inbox.inputs(), all_down);
    EXPECT_EQ(inbox.bytes_waiting(), 1u);
    // Both changes met an empty queue and were applied on the spot, so just the byte counts as
    // waiting.
    EXPECT_EQ(inbox.events_waiting(), 1u);
}

}  // namespace
}  // namespace vpc
