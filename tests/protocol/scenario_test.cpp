// One small transfer each way, byte for byte on the wire, and the status
// window cell for cell while a transfer runs.
#include <cstdio>

#include "frontend/run_state.h"
#include "tests/protocol/peers.h"

namespace scenario {
namespace {

// A five-byte file as it goes over the line: SYN SYN, length field 4,
// CRC-16/ARC of "HELLO" (E141h), both low byte first, then the data.
const std::string kHelloFrame = std::string("\x16\x16\x04\x00\x41\xE1", 6) + "HELLO";

using WireTrace = Scenario;

TEST_F(WireTrace, SendingFiveBytes) {
    FakeReceiver receiver(*line);
    write_file("HELLO.TXT", "HELLO");
    const vpc::ProcessResult r = run({"zemlan", "S1", "HELLO.TXT"});
    EXPECT_EQ(r.status, 0);
    // Our try, the partner's answer heard, our answering pair; the frame;
    // after the acknowledgement EOT x3 five times.
    EXPECT_EQ(sent(), repeat(kEnq, 4) + kHelloFrame + repeat(kEot, 15));
}

TEST_F(WireTrace, ReceivingFiveBytes) {
    FakeSender sender(*line);
    sender.script = {now(kHelloFrame)};
    const vpc::ProcessResult r = run({"zemlan", "R1", "HELLO.TXT"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sent(), repeat(kEnq, 4) + repeat(kSyn, 3));
    EXPECT_EQ(read_file("HELLO.TXT"), "HELLO");
}

struct Screen {
    std::vector<vpc::Cell> cells;
    TransferStats stats{};
    const vpc::Cell& at(int x, int y) const { return cells[(y - 1) * 80 + (x - 1)]; }
    std::string text(int x, int y, size_t length) const {
        std::string s;
        for (size_t i = 0; i < length; ++i) {
            s.push_back(static_cast<char>(at(x + static_cast<int>(i), y).ch));
        }
        return s;
    }
};

Screen snapshot(vpc::Console& console) {
    Screen s;
    for (int y = 1; y <= 25; ++y) {
        for (int x = 1; x <= 80; ++x) {
            s.cells.push_back(console.cell(x, y));
        }
    }
    s.stats = run_state.stats;
    return s;
}

struct Colours {
    const char* name;
    bool colour;
    uint8_t frame;
    uint8_t text;
};

class StatusWindow : public Scenario, public ::testing::WithParamInterface<Colours> {
protected:
    StatusWindow()
        : Scenario(vpc::MachineConfig{.simulated = true,
                                      .colour = GetParam().colour,
                                      .start_time_of_day = kStartOfDay,
                                      .calendar_start = 708'000'000,
                                      .strict = true}) {}
};

INSTANTIATE_TEST_SUITE_P(Screens, StatusWindow,
                         ::testing::Values(Colours{"Colour", true, 0x4E, 0x30},
                                           Colours{"Monochrome", false, 0x0F, 0x0F}),
                         [](const auto& p) { return std::string(p.param.name); });

// Screen column and row of a text-window position.
constexpr int col(int x) {
    return 20 + x;
}
constexpr int row(int y) {
    return 6 + y;
}

TEST_P(StatusWindow, CellForCellDuringASend) {
    FakeReceiver receiver(*line);
    std::vector<Screen> shots;  // in the first block's data, then in the second's
    receiver.observe = [&](char, Nanos) {
        if (receiver.data_seen() == 100) {
            shots.push_back(snapshot(machine.console()));
        }
    };
    write_file("S.DAT", all_values(kBlock + 512));
    const vpc::ProcessResult r = run({"zemlan", "S1", "S.DAT"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(shots.size(), 2u);

    const Screen& first = shots[0];
    const Screen& second = shots[1];
    const uint8_t frame_attr = GetParam().frame;
    const uint8_t text_attr = GetParam().text;
    for (const Screen* s : {&first, &second}) {
        for (int y = 6; y <= 22; ++y) {
            for (int x = 20; x <= 62; ++x) {
                const bool top = y == 6, bottom = y == 22, left = x == 20, right = x == 62;
                uint8_t expected = 0;
                if (top || bottom) {
                    expected = left ? (top ? 0xC9 : 0xC8) : right ? (top ? 0xBB : 0xBC) : 0xCD;
                } else if (left || right) {
                    expected = 0xBA;
                }
                const vpc::Cell& c = s->at(x, y);
                if (expected != 0) {
                    EXPECT_EQ(c.ch, expected) << x << "," << y;
                    EXPECT_EQ(c.attr, frame_attr) << x << "," << y;
                } else {
                    EXPECT_EQ(c.attr, text_attr) << x << "," << y;
                }
            }
        }
        EXPECT_EQ(s->text(col(2), row(1), 22), "ZEMLAN 2.18 05-JAN-92 ");
        EXPECT_EQ(s->text(col(3), row(3), 36), "BIOS= ON  LOG= ON  SND=OFF  FIFO=OFF");
        EXPECT_EQ(s->text(col(3), row(5), 11), "File: S.DAT");
        EXPECT_EQ(s->text(col(3), row(7), 22), "File Size       : 2560");
        EXPECT_EQ(s->text(col(3), row(8), 23), "Port            : COM1:");
        EXPECT_EQ(s->text(col(3), row(14), 25), "Xfer Status     : Allok! ");
        EXPECT_EQ(s->text(col(3), row(15), 30), "     ( <ESC> OR ^X to Cancel )");
        EXPECT_EQ(s->text(col(1), row(2), 41), std::string(41, ' '));  // blank rows stay blank
    }
    // Block 1 under way: its size shown, no figures booked yet.
    EXPECT_EQ(first.text(col(3), row(9), 22), "Cur Block #     : 1   ");
    EXPECT_EQ(first.text(col(3), row(10), 24), "Cur Block Size  : 2048  ");
    EXPECT_EQ(first.text(col(3), row(11), 25), "Total Bytes Sent:  NA    ");
    EXPECT_EQ(first.text(col(3), row(12), 24), "Cps Last Block  :  NA   ");
    EXPECT_EQ(first.text(col(3), row(13), 24), "Average Cps     :  NA   ");
    // Block 2: the short size blanks the fourth digit; block 1's figures.
    char cps[16];
    std::snprintf(cps, sizeof cps, "%-5u", static_cast<unsigned>(second.stats.last_cps));
    EXPECT_EQ(second.text(col(3), row(9), 19), "Cur Block #     : 2");
    EXPECT_EQ(second.text(col(3), row(10), 24), "Cur Block Size  : 512   ");
    EXPECT_EQ(second.text(col(3), row(11), 25), "Total Bytes Sent: 2048   ");
    EXPECT_EQ(second.text(col(21), row(12), 5), cps);
    EXPECT_EQ(second.text(col(21), row(13), 5), cps);  // one block: the mean is itself
    EXPECT_EQ(second.stats.bytes_total, 2048);

    // Afterwards the window's area is blank in the attribute from before and
    // the handshake's line above it is still there.
    for (int y = 6; y <= 22; ++y) {
        for (int x = 20; x <= 62; ++x) {
            EXPECT_EQ(machine.console().cell(x, y), (vpc::Cell{' ', 0x07})) << x << "," << y;
        }
    }
    EXPECT_EQ(machine.console().row_text(4),
              "  Syncronized!  <ESC> or <CTRL-X> to abort at block end!");
}

}  // namespace
}  // namespace scenario
