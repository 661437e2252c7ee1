// The virtual null-modem cable's command line: what the two ends are, how
// fast the line runs and which faults to inject.
//
// parse_command_line() turns the arguments into a CableConfig or a one-line
// error; usage_text() is what --help prints. Nothing here touches the system,
// so the whole grammar is checked by table tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vcable {

using Nanos = int64_t;
constexpr Nanos one_ms = 1'000'000;
constexpr Nanos one_second = 1'000'000'000;

// The two ends are A (index 0) and B (index 1). Direction d carries bytes
// from end d to end 1 - d: direction 0 is A2B, direction 1 is B2A.
constexpr int end_a = 0;
constexpr int end_b = 1;
constexpr int a_to_b = 0;
constexpr int b_to_a = 1;

enum class Framing { raw, dosbox };

struct EndSpec {
    enum class Kind { listen, pty };
    Kind kind = Kind::listen;
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0 lets the system choose; the ready line names it
    Framing framing = Framing::raw;
    std::string link;  // pty: the symlink made to the slave
};

// A place in a direction's stream found by its content: the byte `after`
// places past the second SYN of the `pair`-th SYN SYN pair carried (pairs
// counted from 1, a SYN never in two pairs). With data free of SYN bytes
// that is a block frame's start, whether sent or sent again: `after` 0 is
// the second SYN, 1 to 4 the length and CRC bytes, 5 the first data byte.
struct FramePlace {
    uint64_t pair = 1;
    uint64_t after = 0;
};

// When a line fault starts: a time after both ends are connected, the
// number of bytes carried so far in the fault's direction, or once the
// byte at a frame place has been carried.
struct Trigger {
    enum class Kind { time, bytes, frame };
    Kind kind = Kind::time;
    uint64_t value = 0;  // nanoseconds or a byte offset
    FramePlace place;    // for frame
};

enum class LineFaultKind { drop_carrier, hold_cts, stall };

struct LineFaultSpec {
    LineFaultKind kind = LineFaultKind::stall;
    int direction = a_to_b;  // whose byte count a bytes= trigger reads
    int target_end = end_b;  // the end that sees the fault
    Trigger trigger;
    std::optional<Nanos> span;  // absent: the fault lasts until exit
};

enum class ByteFaultKind { flip, drop, insert };

struct ByteFaultSpec {
    ByteFaultKind kind = ByteFaultKind::flip;
    int direction = a_to_b;
    double rate = 0;                // chance per byte
    std::vector<uint64_t> offsets;  // byte offsets in the direction's stream, ascending
    std::vector<FramePlace> places;
};

struct CableConfig {
    EndSpec ends[2];
    uint32_t baud = 115200;  // 0: as fast as the ends allow
    size_t fifo = 2048;      // bytes held per direction before reading stops
    size_t batch = 512;      // characters delivered per write while the line is busy
    uint64_t seed = 1;
    bool exit_when_one_closes = false;
    std::vector<LineFaultSpec> line_faults;
    std::vector<ByteFaultSpec> byte_faults;
};

struct ParseResult {
    std::optional<CableConfig> config;  // set when the arguments are good
    bool help = false;                  // --help was asked for
    std::string error;                  // one line, set when the arguments are bad
};

ParseResult parse_command_line(const std::vector<std::string>& args);
std::string usage_text();

const char* direction_name(int direction);
char end_name(int end);

}  // namespace vcable
