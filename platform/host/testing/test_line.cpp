/*
 * Plays a scripted serial peer from two queues kept sorted by time, one of bytes and one of modem
 * input changes. The feed calls insert into them; receive() and inputs() consume entries from the
 * front once they are due. Calls that carry the current time first raise latest_, and feeds are
 * clamped to just after it.
 */
#include "platform/host/testing/test_line.h"

#include <algorithm>

namespace vpc {

void TestLine::feed(Nanos at, std::string_view bytes) {
    at = not_past(at);
    // Keep arrival order by time; bytes fed for the same time stay in order.
    auto pos = std::upper_bound(incoming_.begin(), incoming_.end(), at,
                                [](Nanos t, const Timed& e) { return t < e.at; });
    // The whole block goes in at one position: after feeds at 5 and 9, another at 5 lands between
    // them.
    std::deque<Timed> block;
    for (const char c : bytes) {
        block.push_back(Timed{at, static_cast<uint8_t>(c)});
    }
    incoming_.insert(pos, block.begin(), block.end());
}

void TestLine::feed(Nanos at, const std::vector<uint8_t>& bytes) {
    feed(at, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void TestLine::feed_inputs(Nanos at, ModemInputs inputs) {
    at = not_past(at);
    auto pos = std::upper_bound(input_changes_.begin(), input_changes_.end(), at,
                                [](Nanos t, const TimedInputs& e) { return t < e.at; });
    input_changes_.insert(pos, TimedInputs{at, inputs});
}

std::string TestLine::sent_bytes() const {
    std::string bytes;
    for (const SentByte& s : sent_) {
        bytes.push_back(static_cast<char>(s.byte));
    }
    return bytes;
}

bool TestLine::open(std::string& error) {
    if (!open_error_.empty()) {
        error = open_error_;
        return false;
    }
    opened_ = true;
    return true;
}

void TestLine::set_outputs(ModemOutputs outputs, Nanos now) {
    seen(now);
    outputs_ = outputs;
    if (!opened_) {
        return;  // the state it will open with; recorded once open
    }
    output_history_.push_back(OutputChange{now, outputs});
    if (on_outputs) {
        on_outputs(outputs, now);
    }
}

void TestLine::transmit(uint8_t byte, Nanos now) {
    // Comes before the hook, so a peer answering a byte sent at 500 with feed(500, ...) has its
    // reply queued at 501 or later.
    seen(now);
    sent_.push_back(SentByte{now, byte});
    if (on_transmit) {
        on_transmit(byte, now);
    }
}

bool TestLine::receive(uint8_t& byte, Nanos now) {
    seen(now);
    if (incoming_.empty() || incoming_.front().at > now) {
        return false;
    }
    byte = incoming_.front().byte;
    incoming_.pop_front();
    return true;
}

ModemInputs TestLine::inputs(Nanos now) {
    seen(now);
    // Changes that fell due together collapse into the last: with entries at 10 and 20, a call at
    // 25 returns only the second.
    while (!input_changes_.empty() && input_changes_.front().at <= now) {
        inputs_ = input_changes_.front().inputs;
        input_changes_.pop_front();
    }
    return inputs_;
}

Nanos TestLine::next_change(Nanos now) {
    seen(now);
    Nanos next = never;
    // Strictly later than now: bytes at 100 and 300 give 300 when asked at 100, even if the first
    // is still unread.
    const auto later = std::upper_bound(incoming_.begin(), incoming_.end(), now,
                                        [](Nanos t, const Timed& e) { return t < e.at; });
    if (later != incoming_.end()) {
        next = later->at;
    }
    for (const TimedInputs& t : input_changes_) {
        if (t.at > now) {
            next = std::min(next, t.at);
            break;
        }
    }
    return next;
}

}  // namespace vpc
