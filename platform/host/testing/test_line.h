// TestLine: the far side a test writes. It is driven by the virtual PC's
// simulated clock: feed() makes bytes available from a given time (the UART
// then takes them one character time apart, as a real line would deliver
// them), feed_inputs() changes CTS/DSR/DCD/RI at a given time, and sent()
// lists every byte the program transmitted with the time it left the shift
// register. A reactive peer hooks on_transmit and answers with
// feed(at + delay, ...). A time the line has already seen counts as one
// nanosecond after the latest one, so a change is never scheduled into the
// past. By default CTS, DSR and DCD are present.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/line.h"

namespace vpc {

class TestLine : public Line {
public:
    struct SentByte {
        Nanos at;
        uint8_t byte;
    };
    struct OutputChange {
        Nanos at;
        ModemOutputs outputs;
    };

    static constexpr ModemInputs cable_present{.cts = true, .dsr = true, .dcd = true, .ri = false};

    explicit TestLine(ModemInputs initial = cable_present) : inputs_(initial) {}

    // Bytes that arrive from `at` on, in order.
    void feed(Nanos at, std::string_view bytes);
    void feed(Nanos at, const std::vector<uint8_t>& bytes);
    void feed(Nanos at, uint8_t byte) {
        feed(at, std::string_view(reinterpret_cast<char*>(&byte), 1));
    }
    void feed_inputs(Nanos at, ModemInputs inputs);

    // Called as each byte leaves the program's UART.
    std::function<void(uint8_t byte, Nanos at)> on_transmit;
    // Called when the program changes DTR, RTS or break.
    std::function<void(ModemOutputs outputs, Nanos at)> on_outputs;

    const std::vector<SentByte>& sent() const { return sent_; }
    std::string sent_bytes() const;
    const std::vector<OutputChange>& output_history() const { return output_history_; }
    ModemOutputs outputs() const { return outputs_; }
    // Bytes fed but not yet taken by the UART.
    size_t unread() const { return incoming_.size(); }
    bool was_opened() const { return opened_; }
    bool was_closed() const { return closed_; }
    // Makes open() fail with this reason.
    void fail_open(std::string reason) { open_error_ = std::move(reason); }
    // While false the far side refuses bytes (the UART holds them in THR).
    void set_accepting(bool accepting) { accepting_ = accepting; }

    bool open(std::string& error) override;
    void close() override { closed_ = true; }
    void set_outputs(ModemOutputs outputs, Nanos now) override;
    bool can_transmit(Nanos /*now*/) override { return accepting_; }
    void transmit(uint8_t byte, Nanos now) override;
    bool receive(uint8_t& byte, Nanos now) override;
    ModemInputs inputs(Nanos now) override;
    Nanos next_change(Nanos now) override;

private:
    void seen(Nanos now) { latest_ = std::max(latest_, now); }
    Nanos not_past(Nanos at) const { return std::max(at, latest_ + 1); }

    struct Timed {
        Nanos at;
        uint8_t byte;
    };
    struct TimedInputs {
        Nanos at;
        ModemInputs inputs;
    };

    std::deque<Timed> incoming_;
    std::deque<TimedInputs> input_changes_;
    ModemInputs inputs_;
    ModemOutputs outputs_;
    std::vector<SentByte> sent_;
    std::vector<OutputChange> output_history_;
    std::string open_error_;
    bool opened_ = false;
    bool closed_ = false;
    bool accepting_ = true;
    Nanos latest_ = -1;
};

}  // namespace vpc
