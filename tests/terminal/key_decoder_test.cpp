// Terminal bytes into PC keys: the arrow keys' escape sequences must not
// read as the ESC that cancels, and a real ESC must still come through.
#include "platform/host/key_decoder.h"

#include <gtest/gtest.h>

namespace vpc {
namespace {

std::string feed(KeyDecoder& decoder, std::string_view bytes, Nanos at) {
    return decoder.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), at);
}

struct Case {
    const char* what;
    const char* bytes;
    const char* keys;  // what comes out at once and after the gap
};

TEST(KeyDecoder, SequencesAreDroppedAndPlainKeysPass) {
    const Case cases[] = {
        {"arrow keys", "\x1b[A\x1b[B\x1b[C\x1b[D", ""},
        {"application-mode arrows", "\x1bOA\x1bOD", ""},
        {"function and editing keys", "\x1b[15~\x1b[2~\x1b[1;5C", ""},
        {"plain keys and Ctrl-X", "ab\x18", "ab\x18"},
        {"a lone ESC", "\x1b", "\x1b"},
        {"ESC then a letter", "\x1bx", "\x1bx"},
        {"two ESCs", "\x1b\x1b", "\x1b\x1b"},
        {"an arrow between keys", "a\x1b[Ab", "ab"},
        {"an arrow then ESC", "\x1b[A\x1b", "\x1b"},
        {"a broken sequence keeps the byte", "\x1b[\x18", "\x18"},
    };
    for (const Case& c : cases) {
        KeyDecoder decoder;
        std::string keys = feed(decoder, c.bytes, 0);
        keys += decoder.flush(KeyDecoder::sequence_gap);
        EXPECT_EQ(keys, c.keys) << c.what;
        EXPECT_EQ(decoder.due(), never) << c.what;
    }
}

TEST(KeyDecoder, EscWaitsForTheRestOfASequenceThatArrivesInPieces) {
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, "\x1b", 0), "");
    EXPECT_EQ(decoder.due(), KeyDecoder::sequence_gap);
    EXPECT_EQ(decoder.flush(KeyDecoder::sequence_gap - 1), "");
    EXPECT_EQ(feed(decoder, "[A", 10 * one_ms), "");
    EXPECT_EQ(decoder.flush(one_second), "");

    // A lone ESC is given once the gap has passed, also by the next feed.
    EXPECT_EQ(feed(decoder, "\x1b", 2 * one_second), "");
    EXPECT_EQ(feed(decoder, "q", 2 * one_second + KeyDecoder::sequence_gap), "\x1bq");
}

}  // namespace
}  // namespace vpc
