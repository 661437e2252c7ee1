// The text screen: conio-like windows and the BIOS teletype of standard output.
#include "platform/host/terminal.h"
#include "tests/vpc/vpc_fixture.h"

namespace vpc_test {
namespace {

// Checks the text screen's cells, cursor and colours, and how they are translated for a modern
// terminal. Windowed con_ output and standard output go to the same console but follow different
// rules: the first stays inside the current window, the second treats the screen as a whole. The
// fixture makes its machine current, so the calls act on the console that the tests then inspect.
// Positions count from 1; the console reports them on the screen, while con_where_x and
// con_where_y count from the window's corner.
class Screen : public ::testing::Test {
protected:
    vpc::Machine machine{vpc::MachineConfig{.simulated = true}};
    // Declared after the machine so that it is built later and destroyed first, while the machine
    // it refers to still exists.
    vpc::CurrentMachine current{machine};
    vpc::Console& console = machine.console();
};

TEST_F(Screen, WindowRefusesWhatDoesNotFitAndHomesTheCursor) {
    con_window(10, 5, 30, 10);
    EXPECT_EQ(console.cursor_x(), 10);
    EXPECT_EQ(console.cursor_y(), 5);
    con_goto(3, 2);
    // One fault per entry: left edge 0, right edge past column 80, bottom past row 25, left beyond
    // right, top below bottom.
    for (const auto& bad : {std::array<uint8_t, 4>{0, 1, 10, 10},
                            {1, 1, 81, 10},
                            {1, 1, 10, 26},
                            {20, 1, 10, 10},
                            {1, 10, 10, 9}}) {
        con_window(bad[0], bad[1], bad[2], bad[3]);
        EXPECT_EQ(console.window_left(), 10);
        EXPECT_EQ(console.window_bottom(), 10);
        EXPECT_EQ(con_where_x(), 3);  // a refused window leaves the cursor too
        EXPECT_EQ(con_where_y(), 2);
    }
    // Columns 10 to 30 make a window 21 wide, so 22 is the first column outside.
    con_goto(22, 1);  // outside the window: ignored
    EXPECT_EQ(con_where_x(), 3);
    con_window(1, 1, 80, 25);
    EXPECT_EQ(con_where_x(), 1);
}

TEST_F(Screen, WritingWrapsAtTheWindowEdgeAndScrollsOnlyTheWindow) {
    con_goto(1, 3);
    con_printf("outside");
    con_window(5, 1, 9, 2);
    con_printf("abcdefgh");  // five columns: wraps after 'e'
    EXPECT_EQ(console.row_text(1), "    abcde");
    EXPECT_EQ(console.row_text(2), "    fgh");
    EXPECT_EQ(con_where_x(), 4);
    // The wrap comes as soon as the last column is filled, not at the next character, so the
    // scroll has already happened and the cursor waits on an empty row 2.
    con_printf("ij");  // fills row 2, wraps, scrolls the window up
    EXPECT_EQ(console.row_text(1), "    fghij");
    EXPECT_EQ(console.row_text(2), "");
    EXPECT_EQ(console.row_text(3), "outside");
    EXPECT_EQ(con_where_x(), 1);
    EXPECT_EQ(con_where_y(), 2);
}

TEST_F(Screen, LineFeedAndCarriageReturnAreSeparate) {
    con_window(3, 3, 20, 10);
    // The carriage return goes back to the window's left edge, screen column 3, not to column 1.
    con_printf("ab\ncd\r\nef");
    EXPECT_EQ(console.row_text(3), "  ab");
    EXPECT_EQ(console.row_text(4), "    cd");  // '\n' keeps the column
    EXPECT_EQ(console.row_text(5), "  ef");
}

TEST_F(Screen, AttributesAndClearing) {
    EXPECT_EQ(con_get_attribute(), 0x07);
    con_set_attribute(0x8F);
    // Replaces the low four bits and keeps the blink bit: 8Fh becomes 8Eh.
    con_set_foreground(0x0E);
    EXPECT_EQ(con_get_attribute(), 0x8E);
    // 09h is cut to 1 and moved to bits 4 to 6, giving 10h; with the foreground 0Eh kept, that is
    // 1Eh.
    con_set_background(0x09);  // background is three bits; blink goes off
    EXPECT_EQ(con_get_attribute(), 0x1E);
    con_window(2, 2, 4, 3);
    con_clear_window();
    EXPECT_EQ(console.cell(2, 2), (vpc::Cell{' ', 0x1E}));
    EXPECT_EQ(console.cell(4, 3), (vpc::Cell{' ', 0x1E}));
    EXPECT_EQ(console.cell(5, 3), (vpc::Cell{' ', 0x07}));
    EXPECT_EQ(console.cell(1, 2), (vpc::Cell{' ', 0x07}));
    con_printf("%c", 0xC9);
    EXPECT_EQ(console.cell(2, 2), (vpc::Cell{0xC9, 0x1E}));
    con_set_direct_video(true);  // same cells either way; only remembered
    con_printf("%c", 0xCD);
    EXPECT_EQ(console.cell(3, 2), (vpc::Cell{0xCD, 0x1E}));
    EXPECT_TRUE(console.direct_video());
}

TEST_F(Screen, StandardOutputIsATeletypeOnTheWholeScreen) {
    con_window(10, 10, 20, 12);
    con_set_attribute(0x4F);
    con_clear_window();
    pc_printf("hello\n");
    EXPECT_EQ(machine.terminal().stdout_text(), "hello\n");  // captured, plain
    EXPECT_EQ(console.row_text(10), "         hello");
    EXPECT_EQ(console.cell(10, 10).attr, 0x4F);  // the teletype keeps the cell's colour
    EXPECT_EQ(console.cursor_x(), 1);            // newline is CR LF for standard output
    EXPECT_EQ(console.cursor_y(), 11);
    for (int i = 0; i < 15; ++i) {
        pc_printf("line %d\n", i);
    }
    EXPECT_EQ(console.row_text(24), "line 14");  // the whole screen scrolled
    EXPECT_EQ(console.row_text(25), "");
    EXPECT_EQ(console.cursor_y(), 25);
}

TEST(CodePage437, FrameAndAccentedCharacters) {
    EXPECT_EQ(vpc::cp437_to_utf8(0xC9), "╔");
    EXPECT_EQ(vpc::cp437_to_utf8(0xCD), "═");
    EXPECT_EQ(vpc::cp437_to_utf8(0xBB), "╗");
    EXPECT_EQ(vpc::cp437_to_utf8(0xBA), "║");
    EXPECT_EQ(vpc::cp437_to_utf8(0xC8), "╚");
    EXPECT_EQ(vpc::cp437_to_utf8(0xBC), "╝");
    EXPECT_EQ(vpc::cp437_to_utf8(0x81), "ü");
    EXPECT_EQ(vpc::cp437_to_utf8(0xE1), "ß");
    EXPECT_EQ(vpc::cp437_to_utf8(0xFE), "■");
    EXPECT_EQ(vpc::cp437_to_utf8('A'), "A");
}

TEST(TerminalMirror, AttributesBecomeCgaColoursOrMonochrome) {
    const vpc::TerminalMirror colour(true);
    const vpc::TerminalMirror mono(false);
    EXPECT_EQ(colour.attribute_sequence(0x07), "\x1b[0;37;40m");
    // CGA has blue as bit 0 and red as bit 2, ANSI the reverse. Background 1 therefore becomes 44,
    // and foreground 0Eh, bright red plus green, becomes 93.
    EXPECT_EQ(colour.attribute_sequence(0x1E), "\x1b[0;93;44m");  // yellow on blue
    EXPECT_EQ(colour.attribute_sequence(0x4F), "\x1b[0;97;41m");  // bright white on red
    EXPECT_EQ(mono.attribute_sequence(0x07), "\x1b[0m");
    EXPECT_EQ(mono.attribute_sequence(0x0F), "\x1b[0;1m");
    // Without colour, intensity turns into bold and 70h into reverse video. The leading 0 clears
    // what an earlier sequence set.
    EXPECT_EQ(mono.attribute_sequence(0x70), "\x1b[0;7m");
}

}  // namespace
}  // namespace vpc_test
