// Whole runs of the program on the virtual PC with the simulated clock, and
// the far ends a test writes for it.
//
// A Rig runs zemlan_main once on a simulated machine with a scripted line on
// COM1. It records every new content of the status line's message field
// while the run goes on, because the window is blanked when the run ends.
// Scenario is a test with one Rig inside a fresh temporary directory (the
// program writes its logs and the transfer file in the current directory);
// table-driven tests make one more Rig per case.
//
// FakeReceiver stands at the far end of a sending program: it answers the
// handshake, parses every frame from the bytes the program transmits and
// answers each with what the test says (SYN x3 by default).
//
// FakeSender stands at the far end of a receiving program: it answers the
// handshake and then plays a script, one item after the handshake and one
// after each answer run (SYN x3, SUB x4, NAK x4) the program sends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/run_driver.h"
#include "platform/host/machine.h"
#include "platform/host/testing/harness.h"
#include "platform/host/testing/test_line.h"

namespace scenario {

using vpc::Nanos;
using vpc::one_ms;
using vpc::one_second;

// The control codes as the far end writes them, kept apart from the
// program's own table on purpose.
constexpr char kEnq = 0x05;
constexpr char kEot = 0x04;
constexpr char kNak = 0x15;
constexpr char kSyn = 0x16;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1A;
constexpr uint8_t kEscKey = 0x1B;

constexpr size_t kBlock = 2048;
// 1193182 / 65536 ticks a second.
constexpr double kTicksPerSecond = 1193182.0 / 65536.0;

inline std::string repeat(char code, size_t count) {
    return std::string(count, code);
}

// CRC-16/ARC worked bit by bit, independent of the program's table.
inline uint16_t reference_crc(std::string_view data) {
    uint16_t crc = 0;
    for (const char c : data) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// A frame with any length field and CRC field, for bad ones.
inline std::string raw_frame(uint16_t length_field, uint16_t crc, std::string_view data) {
    std::string f{kSyn, kSyn};
    f.push_back(static_cast<char>(length_field & 0xFF));
    f.push_back(static_cast<char>(length_field >> 8));
    f.push_back(static_cast<char>(crc & 0xFF));
    f.push_back(static_cast<char>(crc >> 8));
    f.append(data);
    return f;
}

// The frame a correct sender puts on the wire for 1..2048 bytes.
inline std::string frame(std::string_view data) {
    return raw_frame(static_cast<uint16_t>(data.size() - 1), reference_crc(data), data);
}

// File contents: every byte value, control codes included.
inline std::string all_values(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>((i * 7 + i / 256 + 3) & 0xFF);
    }
    return s;
}

// File contents with no control code in them, for peers that hunt for SYN SYN
// in the middle of a cut-off frame.
inline std::string letters(size_t size) {
    std::string s(size, 'a');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>('a' + (i * 5 + i / 26) % 26);
    }
    return s;
}

// Run-length form of a byte trace: ("\x05\x05\x16" -> {05h x2, 16h x1}).
struct Burst {
    char byte;
    size_t count;
    bool operator==(const Burst&) const = default;
};

inline std::vector<Burst> runs_of(std::string_view bytes) {
    std::vector<Burst> runs;
    for (const char c : bytes) {
        if (!runs.empty() && runs.back().byte == c) {
            ++runs.back().count;
        } else {
            runs.push_back(Burst{c, 1});
        }
    }
    return runs;
}

inline std::ostream& operator<<(std::ostream& os, const Burst& r) {
    return os << std::hex << int(static_cast<uint8_t>(r.byte)) << "h x" << std::dec << r.count;
}

// Runs as they went out: a change of byte or a pause of a millisecond or more
// ends a run.
struct TimedRun {
    char byte;
    size_t count;
    Nanos first;
    Nanos last;
};

inline std::vector<TimedRun> timed_runs(const std::vector<vpc::TestLine::SentByte>& sent) {
    std::vector<TimedRun> runs;
    for (const auto& s : sent) {
        const char c = static_cast<char>(s.byte);
        if (!runs.empty() && runs.back().byte == c && s.at - runs.back().last < one_ms) {
            ++runs.back().count;
            runs.back().last = s.at;
        } else {
            runs.push_back(TimedRun{c, 1, s.at, s.at});
        }
    }
    return runs;
}

inline size_t count_of(std::string_view bytes, char c) {
    size_t n = 0;
    for (const char b : bytes) {
        n += b == c ? 1 : 0;
    }
    return n;
}

// Seconds on the simulated clock, for messages and comparisons.
inline double seconds(Nanos t) {
    return static_cast<double>(t) / one_second;
}

// ---------------------------------------------------------------------------

// A test line that lets the test look at the machine whenever the machine
// looks at the modem inputs, which it does at nearly every step of the program.
class WatchedLine : public vpc::TestLine {
public:
    std::function<void()> on_look;
    // Each byte the UART takes from the line, when it takes it.
    std::function<void(Nanos at)> on_receive;

    bool receive(uint8_t& byte, Nanos now) override {
        const bool taken = TestLine::receive(byte, now);
        if (taken && on_receive) {
            on_receive(now);
        }
        return taken;
    }

    vpc::ModemInputs inputs(Nanos now) override {
        if (on_look) {
            on_look();
        }
        return TestLine::inputs(now);
    }
};

inline vpc::MachineConfig default_config(Nanos start_of_day = 10 * 3600 * one_second) {
    return vpc::MachineConfig{.simulated = true,
                              .colour = true,
                              .start_time_of_day = start_of_day,
                              .calendar_start = 708'000'000,
                              .strict = true};
}

// One machine with the far end of COM1 in the test's hands; the program runs
// on it once.
class Rig {
public:
    explicit Rig(vpc::MachineConfig config = default_config())
        : machine(config), line(std::make_shared<WatchedLine>()) {
        machine.wire(0, line, 115200);
    }

    vpc::ProcessResult run(const std::vector<std::string>& args) {
        // The message field is sampled whenever the screen has changed.
        line->on_look = [this] {
            if (machine.console().version() != screen_version_) {
                screen_version_ = machine.console().version();
                sample_status();
            }
        };
        return vpc::run_program(machine, args, zemlan_main);
    }

    // The message field: text-window column 21 of row 14, to the window's edge.
    std::string status_field() {
        std::string row = machine.console().row_text(6 + 14);
        row.resize(80, ' ');
        std::string field = row.substr(40, 21);
        while (!field.empty() && field.back() == ' ') {
            field.pop_back();
        }
        return field;
    }
    void sample_status() {
        const std::string now = status_field();
        if (statuses.empty() || statuses.back() != now) {
            statuses.push_back(now);
        }
    }

    std::string sent() const { return line->sent_bytes(); }
    Nanos sent_at(size_t index) const { return line->sent().at(index).at; }
    // What the program sent after time `t`.
    std::string sent_after(Nanos t) const {
        std::string bytes;
        for (const auto& s : line->sent()) {
            if (s.at > t) {
                bytes.push_back(static_cast<char>(s.byte));
            }
        }
        return bytes;
    }
    Nanos char_time() { return machine.uart(0).character_time(); }

    vpc::Machine machine;
    std::shared_ptr<WatchedLine> line;
    // Successive contents of the message field while the program ran.
    std::vector<std::string> statuses;

private:
    uint64_t screen_version_ = 0;
};

inline void write_file(const std::string& name, std::string_view data) {
    std::ofstream(name, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}
inline bool exists(const std::string& name) {
    return std::filesystem::exists(name);
}
inline std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A test in a fresh temporary directory, with one rig.
class Scenario : public ::testing::Test, public Rig {
protected:
    static constexpr Nanos kStartOfDay = 10 * 3600 * one_second;  // 10:00 in the morning

    explicit Scenario(vpc::MachineConfig config = default_config()) : Rig(config) {}

    void SetUp() override {
        home_ = std::filesystem::current_path();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zemlan-scen-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }

    void TearDown() override {
        std::filesystem::current_path(home_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::filesystem::path home_;
    std::filesystem::path dir_;
};

// ---------------------------------------------------------------------------

// What a frame looked like on the wire.
struct SeenFrame {
    Nanos first_syn = 0;  // the first of its two sync bytes left the program
    Nanos second_syn = 0;
    Nanos end = 0;  // its last byte left the program
    uint16_t length_field = 0;
    uint16_t crc_field = 0;
    std::string data;
    bool complete = false;  // all length_field + 1 bytes arrived
    bool crc_ok() const { return complete && reference_crc(data) == crc_field; }
};

class FakeReceiver {
public:
    explicit FakeReceiver(vpc::TestLine& line) : line_(line) {
        line_.on_transmit = [this](uint8_t byte, Nanos at) { take(static_cast<char>(byte), at); };
    }
    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;

    // The answer to the program's n-th ENQ pair (from 1); an answer holding
    // an ENQ pair synchronises this end. Default: answer the first pair.
    std::function<std::string(int pair)> on_enq_pair = [](int pair) {
        return pair == 1 ? repeat(kEnq, 2) : std::string();
    };
    // The answer to each complete frame (index from 0). Default: SYN x3.
    std::function<std::string(const SeenFrame&, size_t index)> answer =
        [](const SeenFrame&, size_t) { return repeat(kSyn, 3); };
    // Sees every byte first, with the frame parse as it stands.
    std::function<void(char byte, Nanos at)> observe;
    Nanos reply_delay = 2 * one_ms;

    std::vector<SeenFrame> frames;

    bool in_data() const { return state_ == State::data; }
    size_t data_seen() const { return in_data() ? frames.back().data.size() : 0; }
    // The test made the program stop the current frame: hunt for the next.
    void restart_hunt() {
        state_ = State::hunt;
        prev_syn_ = false;
    }
    void reply(Nanos at, std::string_view bytes) { line_.feed(at, bytes); }
    // This end has already sent its ENQ pair by other means.
    void skip_handshake() { state_ = State::hunt; }

private:
    enum class State { handshake, hunt, header, data };

    void take(char c, Nanos at) {
        if (observe) {
            observe(c, at);
        }
        switch (state_) {
            case State::handshake:
                if (c == kEnq && ++enq_bytes_ % 2 == 0) {
                    const std::string a = on_enq_pair(enq_bytes_ / 2);
                    if (!a.empty()) {
                        line_.feed(at + reply_delay, a);
                    }
                    if (a.find(repeat(kEnq, 2)) != std::string::npos) {
                        state_ = State::hunt;
                    }
                }
                break;
            case State::hunt:
                if (c == kSyn && prev_syn_) {
                    SeenFrame f;
                    f.first_syn = syn_at_;
                    f.second_syn = at;
                    frames.push_back(f);
                    header_.clear();
                    state_ = State::header;
                }
                prev_syn_ = c == kSyn;
                syn_at_ = at;
                break;
            case State::header:
                header_.push_back(c);
                if (header_.size() == 4) {
                    SeenFrame& f = frames.back();
                    f.length_field = static_cast<uint16_t>(static_cast<uint8_t>(header_[0]) |
                                                           static_cast<uint8_t>(header_[1]) << 8);
                    f.crc_field = static_cast<uint16_t>(static_cast<uint8_t>(header_[2]) |
                                                        static_cast<uint8_t>(header_[3]) << 8);
                    f.end = at;
                    state_ = State::data;
                }
                break;
            case State::data: {
                SeenFrame& f = frames.back();
                f.data.push_back(c);
                f.end = at;
                if (f.data.size() == size_t{f.length_field} + 1) {
                    f.complete = true;
                    restart_hunt();
                    const std::string a = answer(f, frames.size() - 1);
                    if (!a.empty()) {
                        line_.feed(at + reply_delay, a);
                    }
                }
                break;
            }
        }
    }

    vpc::TestLine& line_;
    State state_ = State::handshake;
    int enq_bytes_ = 0;
    bool prev_syn_ = false;
    Nanos syn_at_ = 0;
    std::string header_;
};

// ---------------------------------------------------------------------------

// Bytes a sender puts on the line, in pieces that start `after` the previous
// piece was fed (the first piece: after the event that released the item).
struct Piece {
    Nanos after;
    std::string bytes;
};
using Item = std::vector<Piece>;

inline Item now(std::string bytes) {
    return Item{Piece{0, std::move(bytes)}};
}

// The end of a file whose last block was full: EOT x3 five times, 10 ms apart.
inline Item eot_runs() {
    Item item;
    for (int i = 0; i < 5; ++i) {
        item.push_back(Piece{i == 0 ? 0 : 10 * one_ms, repeat(kEot, 3)});
    }
    return item;
}

// The script a correct sender plays for a whole file.
inline std::deque<Item> file_script(std::string_view data) {
    std::deque<Item> script;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        script.push_back(now(frame(data.substr(at, kBlock))));
    }
    if (data.size() % kBlock == 0) {
        script.push_back(eot_runs());
    }
    return script;
}

class FakeSender {
public:
    explicit FakeSender(vpc::TestLine& line) : line_(line) {
        line_.on_transmit = [this](uint8_t byte, Nanos at) { take(static_cast<char>(byte), at); };
    }
    FakeSender(const FakeSender&) = delete;
    FakeSender& operator=(const FakeSender&) = delete;

    std::function<std::string(int pair)> on_enq_pair = [](int pair) {
        return pair == 1 ? repeat(kEnq, 2) : std::string();
    };
    // Played one item after the program's answering ENQ pair, then one after
    // each answer run.
    std::deque<Item> script;
    // Sees every byte first.
    std::function<void(char byte, Nanos at)> observe;
    // Called when the program's answering ENQ pair has gone out.
    std::function<void(Nanos at)> on_synchronised;
    Nanos reply_delay = 2 * one_ms;

    // The answer runs heard, in order, and when their last byte left.
    std::vector<Burst> answers;
    std::vector<Nanos> answer_times;
    Nanos synchronised_at = -1;  // the program's answering ENQ pair left

private:
    void play(Nanos at) {
        if (script.empty()) {
            return;
        }
        Nanos t = at + reply_delay;
        for (const Piece& p : script.front()) {
            t += p.after;
            line_.feed(t, p.bytes);
        }
        script.pop_front();
    }

    void take(char c, Nanos at) {
        if (observe) {
            observe(c, at);
        }
        if (!synced_) {
            if (c == kEnq && ++enq_bytes_ % 2 == 0) {
                const std::string a = on_enq_pair(enq_bytes_ / 2);
                if (!a.empty()) {
                    line_.feed(at + reply_delay, a);
                }
                if (a.find(repeat(kEnq, 2)) != std::string::npos) {
                    synced_ = true;
                    enq_bytes_ = 0;
                }
            }
            return;
        }
        if (synchronised_at < 0) {
            // The program's answering pair: its ring is empty by now.
            if (c == kEnq && ++enq_bytes_ == 2) {
                synchronised_at = at;
                if (on_synchronised) {
                    on_synchronised(at);
                }
                play(at);
            }
            return;
        }
        // A run's bytes follow each other at once; a pause starts a new run.
        run_count_ = c == run_byte_ && at - last_at_ < one_ms ? run_count_ + 1 : 1;
        run_byte_ = c;
        last_at_ = at;
        const bool answer = (c == kSyn && run_count_ == 3) || (c == kSub && run_count_ == 4) ||
                            (c == kNak && run_count_ == 4);
        if (answer) {
            answers.push_back(Burst{c, static_cast<size_t>(run_count_)});
            answer_times.push_back(at);
            play(at);
        }
    }

    vpc::TestLine& line_;
    bool synced_ = false;
    int enq_bytes_ = 0;
    char run_byte_ = 0;
    int run_count_ = 0;
    Nanos last_at_ = 0;
};

}  // namespace scenario
