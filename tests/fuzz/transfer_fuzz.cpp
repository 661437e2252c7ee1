// Coverage-guided fuzzing of whole transfers: one zemlan runs on a virtual
// PC with the simulated clock, its COM1 wired to a model of the other end
// (a correct sender or receiver), and the line between them damaged where
// the fuzz input says. Every run must keep the rule
//
//   zemlan receives: exit 0 => it kept an identical copy; exit 1 => no file
//   zemlan sends:    exit 0 => the model receiver kept an identical copy
//
// The input does not carry line bytes: it picks the file (size, and a seed
// for its content), the role, and a list of faults placed in either
// direction's stream. Faults are those of a line: single-bit flips, lost
// bytes, inserted control bytes, stalls and carrier drops. None may make a
// whole message on its own: a flip or an insert never makes a control byte
// equal to its neighbour, and a drop never joins two equal control bytes,
// so no pair (an answer, an ending, a cancel) is forged by the line. A
// damaged block whose CRC still matches is a collision of a 16-bit CRC,
// not a fault of the program: a kept copy whose first wrong block has the
// original block's CRC does not break the rule.
//
// Input layout (all of it optional; missing bytes read as 0):
//   byte 0    bit 0: 0 zemlan receives, 1 zemlan sends
//             bits 1-2: content 0 random, 1 free of SYN, 2 free of SYN with
//             EOT pairs early in every block, 3 mostly zero
//             bits 3-7: the model sender's pause after the handshake, x 8 ms
//   bytes 1-2 file size, modulo 3 x 2048 + 2
//   bytes 3-4 content seed
//   then up to 32 faults of 4 bytes:
//     a: bits 0-2 kind (0 flip, 1 drop, 2 insert, 3 stall, 4 carrier drop,
//        5 flip, 6 drop, 7 stall), bit 3: 0 toward zemlan, 1 from zemlan,
//        bit 4: placed at a frame place rather than an offset
//     b, c: offset b x 256 + c in the direction's stream, or frame place:
//        the byte c places past the second SYN of the b-th SYN SYN pair
//     d: flip: the bit; insert: which control byte; stall: d x 40 ms;
//        carrier drop: d x 20 ms, 255 for good
//
// Built with libFuzzer (tests/fuzz/fuzz.sh); built without it, the same file
// is a program that replays input files given on its command line.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "frontend/run_driver.h"
#include "platform/host/machine.h"
#include "platform/host/testing/harness.h"
#include "platform/host/testing/test_line.h"

namespace {

using vpc::Nanos;
using vpc::one_ms;
using vpc::one_second;

constexpr uint8_t kEnq = 0x05, kEot = 0x04, kNak = 0x15, kSyn = 0x16, kCan = 0x18, kSub = 0x1A;
constexpr uint8_t kControls[] = {kNak, kEot, kCan, kSyn, kEnq, kSub, 0x00};
constexpr size_t kBlock = 2048;
constexpr Nanos kCharTime = 86'806;  // ten bits at 115200 bit/s
constexpr Nanos kTick = 54'925'494;  // 65536 / 1193182 s
// A model end that has finished switches its PC off this long after.
constexpr Nanos kSwitchOff = 3 * one_second;
// Beyond any run the protocol allows: the far PC is switched off.
constexpr Nanos kRunLimit = 4 * 3600 * one_second;

bool is_control(uint8_t b) {
    return b == kEnq || b == kEot || b == kNak || b == kSyn || b == kCan || b == kSub;
}

uint16_t crc16_arc(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// ---- the input ----

enum class FaultKind { flip, drop, insert, stall, carrier };

struct Fault {
    FaultKind kind = FaultKind::flip;
    bool from_zemlan = false;
    bool framed = false;
    uint32_t offset = 0;  // or the frame place: pair, then bytes past it
    uint8_t pair = 0, after = 0;
    uint8_t param = 0;
};

struct Plan {
    bool zemlan_sends = false;
    int style = 0;
    Nanos start_pause = 0;
    std::vector<uint8_t> data;
    std::vector<Fault> faults;
};

Plan read_plan(const uint8_t* in, size_t size) {
    auto at = [&](size_t i) -> uint8_t { return i < size ? in[i] : 0; };
    Plan plan;
    plan.zemlan_sends = at(0) & 1;
    plan.style = (at(0) >> 1) & 3;
    plan.start_pause = (at(0) >> 3) * 8 * one_ms;
    size_t file_size = ((at(1) << 8) | at(2)) % (3 * kBlock + 2);
    uint64_t state = (at(3) << 8 | at(4)) * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint8_t>(state >> 24);
    };
    plan.data.resize(file_size);
    for (uint8_t& b : plan.data) {
        b = next();
        if (plan.style == 3 && (b & 3) != 0) {
            b = 0;
        }
        if ((plan.style == 1 || plan.style == 2) && b == kSyn) {
            b = 'a';
        }
    }
    if (plan.style == 2) {
        for (size_t start = 0; start + 8 <= file_size; start += kBlock) {
            size_t room = std::min<size_t>(200, std::min(kBlock, file_size - start) - 4);
            size_t spot = start + next() % room;
            plan.data[spot] = plan.data[spot + 1] = kEot;
        }
    }
    for (size_t i = 5; i + 4 <= size && plan.faults.size() < 32; i += 4) {
        Fault f;
        static constexpr FaultKind kinds[8] = {
            FaultKind::flip,    FaultKind::drop, FaultKind::insert, FaultKind::stall,
            FaultKind::carrier, FaultKind::flip, FaultKind::drop,   FaultKind::stall};
        f.kind = kinds[in[i] & 7];
        f.from_zemlan = in[i] & 8;
        f.framed = in[i] & 16;
        f.offset = static_cast<uint32_t>(in[i + 1] << 8 | in[i + 2]);
        f.pair = in[i + 1];
        f.after = in[i + 2];
        f.param = in[i + 3];
        plan.faults.push_back(f);
    }
    return plan;
}

// ---- one direction of the line ----

// Faults of one direction, found by the position of each byte in the
// stream as its sender put it on the line.
class Damage {
public:
    Damage(const std::vector<Fault>& faults, bool from_zemlan) {
        for (const Fault& f : faults) {
            if (f.from_zemlan == from_zemlan) {
                (f.framed ? waiting_ : armed_).push_back(f);
            }
        }
    }

    struct Outcome {
        bool insert = false;
        uint8_t inserted = 0;
        bool drop = false;
        uint8_t value = 0;
        Nanos stall = 0;          // the line holds what follows this byte
        Nanos carrier_span = -1;  // -1: none; vpc::never: for good
    };

    // The byte at the next position, the byte delivered before it (-1: none)
    // and the byte after it (-1: not known yet).
    Outcome next(uint8_t byte, int before, int after) {
        Outcome out;
        out.value = byte;
        uint64_t position = position_++;
        if (byte == kSyn && after_syn_) {
            after_syn_ = false;
            ++pairs_;
            for (auto f = waiting_.begin(); f != waiting_.end();) {
                if (f->pair == pairs_) {
                    f->offset = static_cast<uint32_t>(position + f->after);
                    armed_.push_back(*f);
                    f = waiting_.erase(f);
                } else {
                    ++f;
                }
            }
        } else {
            after_syn_ = byte == kSyn;
        }
        // A byte made by the line must not pair with a neighbour.
        auto may_make = [&](uint8_t made) {
            return !is_control(made) || (made != before && after >= 0 && made != after);
        };
        for (auto f = armed_.begin(); f != armed_.end();) {
            if (f->offset != position) {
                ++f;
                continue;
            }
            switch (f->kind) {
                case FaultKind::flip: {
                    uint8_t made = static_cast<uint8_t>(byte ^ (1u << (f->param & 7)));
                    if (!out.drop && may_make(made)) {
                        out.value = made;
                    }
                    break;
                }
                case FaultKind::drop:
                    // Dropping a byte between two equal control bytes joins them.
                    if (!(before >= 0 && is_control(static_cast<uint8_t>(before)) &&
                          (after < 0 || after == before))) {
                        out.drop = true;
                    }
                    break;
                case FaultKind::insert: {
                    uint8_t made = kControls[f->param % std::size(kControls)];
                    if (made != before && made != byte) {
                        out.insert = true;
                        out.inserted = made;
                    }
                    break;
                }
                case FaultKind::stall:
                    out.stall += f->param * 40 * one_ms;
                    break;
                case FaultKind::carrier:
                    out.carrier_span = f->param == 255 ? vpc::never : f->param * 20 * one_ms;
                    break;
            }
            f = armed_.erase(f);
        }
        return out;
    }

private:
    std::vector<Fault> waiting_, armed_;
    uint64_t position_ = 0;
    uint64_t pairs_ = 0;
    bool after_syn_ = false;
};

// ---- the model ends ----

// What a model end can do: put bytes on the line and be woken at a time.
class Wire {
public:
    virtual ~Wire() = default;
    virtual void send(Nanos at, const std::vector<uint8_t>& bytes) = 0;
    // When the bytes sent so far will all have left.
    virtual Nanos sent_by() const = 0;
};

std::vector<uint8_t> run_of(uint8_t code, size_t count) {
    return std::vector<uint8_t>(count, code);
}

// Recognises control pairs: a byte, then the same byte within a limit.
struct Pairs {
    int last = -1;
    Nanos last_at = 0;
    // True when `byte` completes a pair of `code`s; both bytes are used up.
    bool take(uint8_t byte, Nanos at, Nanos limit, uint8_t& code) {
        if (last >= 0 && byte == last && at - last_at <= limit) {
            code = byte;
            last = -1;
            return true;
        }
        last = byte;
        last_at = at;
        return false;
    }
};

// Both ends synchronise alike: ENQ ENQ every try, until the other's pair.
class Handshake {
public:
    explicit Handshake(Nanos try_time) : try_time_(try_time) {}
    // True once synchronised (this end then has sent its answering pair).
    bool synchronised = false;
    bool cancelled = false;
    Nanos next_try = 0;
    int tries = 0;

    void tick(Wire& wire, Nanos now) {
        if (synchronised || cancelled || now < next_try) {
            return;
        }
        if (++tries > 61) {
            cancelled = true;
            return;
        }
        wire.send(now, run_of(kEnq, 2));
        next_try = now + 2 * try_time_;
    }
    void take(Wire& wire, uint8_t byte, Nanos at) {
        uint8_t code = 0;
        if (pairs_.take(byte, at, try_time_, code)) {
            if (code == kEnq) {
                wire.send(at + one_ms, run_of(kEnq, 2));
                synchronised = true;
            } else if (code == kCan) {
                cancelled = true;
            }
        }
    }

private:
    Nanos try_time_;
    Pairs pairs_;
};

// What both model ends share: the handshake, then their own work, woken
// by the bytes they take and by their own time-outs.
class Model {
public:
    Model(Wire& wire, Nanos try_time, Nanos first_try)
        : wire_(wire), handshake_(try_time), first_try_(first_try) {}
    virtual ~Model() = default;
    void start(Nanos now) { handshake_.next_try = now + first_try_; }
    void take(uint8_t byte, Nanos at) {
        if (done_) {
            return;
        }
        if (!handshake_.synchronised) {
            handshake_.take(wire_, byte, at);
            if (handshake_.synchronised) {
                synchronised(at);
            }
            return;
        }
        take_synchronised(byte, at);
    }
    // Called often; acts on the model's own time-outs.
    void tick(Nanos now) {
        if (done_) {
            return;
        }
        if (!handshake_.synchronised) {
            handshake_.tick(wire_, now);
            if (handshake_.cancelled) {
                finish(now);
            }
            return;
        }
        if (now >= wake_) {
            wake(now);
        }
    }
    Nanos deadline() const {
        if (done_) {
            return vpc::never;
        }
        return handshake_.synchronised ? wake_ : handshake_.next_try;
    }
    bool done() const { return done_; }
    Nanos done_at() const { return done_at_; }

protected:
    virtual void synchronised(Nanos at) = 0;
    virtual void take_synchronised(uint8_t byte, Nanos at) = 0;
    // wake_ has come.
    virtual void wake(Nanos now) = 0;
    void finish(Nanos now) {
        if (!done_) {
            done_ = true;
            done_at_ = now;
        }
    }

    Wire& wire_;
    Handshake handshake_;
    Nanos wake_ = vpc::never;
    bool done_ = false;
    Nanos done_at_ = 0;

private:
    Nanos first_try_;
};

// A sender that does what a correct sender does: frames, resends on SUB or
// NAK pairs (and takes the late rest of such a run, and the SUB half of a
// burst after its NAK pair, for no new answer), gives up after seven resends
// or 100 ticks without an answer, ends with EOT x3 five times.
class ModelSender : public Model {
public:
    ModelSender(Wire& wire, const std::vector<uint8_t>& data, Nanos pause)
        : Model(wire, 1100 * one_ms, 300 * one_ms), data_(data), pause_(pause) {}

private:
    enum class State { pause, data, answer, ending };

    void synchronised(Nanos) override {
        state_ = State::pause;
        wake_ = wire_.sent_by() + pause_;
    }

    void take_synchronised(uint8_t byte, Nanos at) override {
        // The rest of a NAK or SUB run acted on (and the SUB half of a burst
        // whose NAK pair was acted on) is no new answer, however late the
        // line delivers it.
        if (rest_left_ > 0 && byte == rest_code_) {
            --rest_left_;
            return;
        }
        if (burst_subs_left_ > 0 && byte == kSub) {
            --burst_subs_left_;
            return;
        }
        uint8_t code = 0;
        if (state_ == State::data) {
            if (pairs_.take(byte, at, 20 * one_ms, code)) {
                if (code == kNak) {
                    expect_rest(kNak);
                    resend_now_ = true;
                } else if (code == kCan) {
                    finish(at);
                }
            }
        } else if (state_ == State::answer) {
            if (pairs_.take(byte, at, 4 * one_second, code)) {
                if (code == kSyn) {
                    rest_left_ = burst_subs_left_ = 0;  // what came before it has come
                    acknowledged(at);
                } else if (code == kSub) {
                    expect_rest(kSub);
                    resend(at);
                } else if (code == kCan) {
                    wire_.send(at, run_of(kCan, 10));
                    finish(at);
                }
            }
        }
    }

    void wake(Nanos now) override {
        switch (state_) {
            case State::pause:
                if (data_.empty()) {
                    ending(now);
                } else {
                    new_block(now);
                }
                break;
            case State::data:
                if (resend_now_) {
                    resend(now);
                } else if (sent_ < frame_.size()) {
                    // The data goes out a few bytes at a time, so that a NAK
                    // pair stops it about as soon as it would stop a sender
                    // writing byte by byte into a UART's FIFO.
                    size_t n = std::min<size_t>(16, frame_.size() - sent_);
                    wire_.send(now, std::vector<uint8_t>(frame_.begin() + sent_,
                                                         frame_.begin() + sent_ + n));
                    sent_ += n;
                    wake_ = std::max(now + 1, wire_.sent_by() - 4 * kCharTime);
                } else if (now >= wire_.sent_by()) {
                    state_ = State::answer;
                    pairs_ = Pairs{};
                    wake_ = now + 101 * kTick;
                } else {
                    wake_ = wire_.sent_by();
                }
                break;
            case State::answer:
                finish(now);  // no answer pair in time
                break;
            case State::ending:
                finish(now);
                break;
        }
    }

    void new_block(Nanos now) {
        block_at_ = sent_total_;
        size_t n = std::min(kBlock, data_.size() - block_at_);
        const uint8_t* block = data_.data() + block_at_;
        uint16_t length_field = static_cast<uint16_t>(n - 1);
        uint16_t crc = crc16_arc(block, n);
        frame_ = {kSyn,
                  kSyn,
                  static_cast<uint8_t>(length_field),
                  static_cast<uint8_t>(length_field >> 8),
                  static_cast<uint8_t>(crc),
                  static_cast<uint8_t>(crc >> 8)};
        frame_.insert(frame_.end(), block, block + n);
        retries_ = 0;
        send_frame(now);
    }
    void send_frame(Nanos now) {
        state_ = State::data;
        resend_now_ = false;
        pairs_ = Pairs{};
        sent_ = 0;
        wake_ = now;
    }
    void resend(Nanos now) {
        if (++retries_ > 7) {
            wire_.send(now, run_of(kCan, 10));
            finish(now);
            return;
        }
        send_frame(std::max(now + one_ms, wire_.sent_by()));
    }
    void acknowledged(Nanos at) {
        size_t n = frame_.size() - 6;
        sent_total_ = block_at_ + n;
        if (n < kBlock || sent_total_ >= data_.size()) {
            ending(at);
        } else {
            new_block(at + one_ms);
        }
    }
    void ending(Nanos now) {
        Nanos at = std::max(now + one_ms, wire_.sent_by());
        for (int i = 0; i < 5; ++i) {
            wire_.send(at, run_of(kEot, 3));
            at = wire_.sent_by() + 10 * one_ms;
        }
        state_ = State::ending;
        wake_ = at;
    }

    void expect_rest(uint8_t code) {
        rest_code_ = code;
        rest_left_ = 2;  // of a run of four
        burst_subs_left_ = code == kNak ? 4 : 0;
    }

    const std::vector<uint8_t>& data_;
    Nanos pause_;
    uint8_t rest_code_ = 0;
    int rest_left_ = 0, burst_subs_left_ = 0;
    State state_ = State::pause;
    Pairs pairs_;
    std::vector<uint8_t> frame_;
    size_t sent_ = 0;
    size_t block_at_ = 0, sent_total_ = 0;
    int retries_ = 0;
    bool resend_now_ = false;
};

// A receiver that keeps only what it is sure of: a header byte that does
// not come is a bad header, and the sender's ending is an EOT pair followed
// by nothing but EOT bytes and then quiet.
class ModelReceiver : public Model {
public:
    explicit ModelReceiver(Wire& wire) : Model(wire, 900 * one_ms, 200 * one_ms) {}

    std::vector<uint8_t> kept;
    bool ended = false;  // the last block or the sender's ending came

private:
    enum class State { hunt, header, data, ending };

    void synchronised(Nanos at) override { hunt(at); }

    void take_synchronised(uint8_t byte, Nanos at) override {
        if (at < deaf_until_) {
            return;
        }
        switch (state_) {
            case State::hunt: {
                uint8_t code = 0;
                if (pairs_.take(byte, at, one_second, code)) {
                    if (code == kSyn) {
                        state_ = State::header;
                        header_.clear();
                        wake_ = at + one_second;
                    } else if (code == kEot) {
                        state_ = State::ending;
                        wake_ = at + 300 * one_ms;
                    } else if (code == kCan) {
                        finish(at);
                    }
                } else {
                    wake_ = at + 30 * one_second;
                }
                break;
            }
            case State::header:
                header_.push_back(byte);
                wake_ = at + one_second;
                if (header_.size() == 4) {
                    length_ = static_cast<uint16_t>(header_[0] | header_[1] << 8);
                    if (length_ > 2047) {
                        answer(at, run_of(kNak, 4));
                    } else {
                        state_ = State::data;
                        block_.clear();
                    }
                }
                break;
            case State::data:
                block_.push_back(byte);
                wake_ = at + one_second;
                if (block_.size() == size_t{length_} + 1) {
                    uint16_t crc = static_cast<uint16_t>(header_[2] | header_[3] << 8);
                    if (crc16_arc(block_.data(), block_.size()) == crc) {
                        kept.insert(kept.end(), block_.begin(), block_.end());
                        answer(at, run_of(kSyn, 3));
                        if (block_.size() < kBlock) {
                            ended = true;
                            finish(at);
                        }
                    } else {
                        answer(at, run_of(kSub, 4));
                    }
                }
                break;
            case State::ending:
                if (byte == kEot) {
                    wake_ = at + 300 * one_ms;
                } else {
                    hunt(at);
                    take(byte, at);
                }
                break;
        }
    }

    void wake(Nanos now) override {
        switch (state_) {
            case State::hunt:
                finish(now);  // nothing for 30 s
                break;
            case State::header:
            case State::data: {
                // A byte that never came: answered so that the sender resends.
                std::vector<uint8_t> both = run_of(kNak, 4);
                both.insert(both.end(), 4, kSub);
                answer(now, both);
                break;
            }
            case State::ending:
                ended = true;
                finish(now);
                break;
        }
    }

    void hunt(Nanos at) {
        state_ = State::hunt;
        pairs_ = Pairs{};
        wake_ = at + 30 * one_second;
    }
    // An acknowledgement follows the ring's reset; a complaint goes out
    // first and the ring is reset once it has (what came meanwhile is lost).
    void answer(Nanos at, const std::vector<uint8_t>& run) {
        wire_.send(at + one_ms, run);
        if (run[0] != kSyn) {
            deaf_until_ = wire_.sent_by() - kCharTime;
        }
        hunt(at);
    }

    State state_ = State::hunt;
    Nanos deaf_until_ = 0;
    Pairs pairs_;
    std::vector<uint8_t> header_, block_;
    uint16_t length_ = 0;
};

// ---- the line between zemlan and the model ----

// TRACE=1 in the replayer's environment prints every byte on the line, with
// the time it goes out, its direction and whether the line dropped it.
bool tracing = false;

void trace(Nanos at, const char* direction, uint8_t byte) {
    if (tracing) {
        std::printf("    %12.6f %-9s %02X\n", static_cast<double>(at) / one_second, direction,
                    byte);
    }
}

class FuzzLine : public vpc::TestLine, public Wire {
public:
    explicit FuzzLine(const Plan& plan)
        : toward_zemlan_(plan.faults, false), from_zemlan_(plan.faults, true) {
        on_transmit = [this](uint8_t byte, Nanos at) { from_program(byte, at); };
    }

    void attach(Model* model) { model_ = model; }

    // Wire: the model's bytes, through the damage, onto the line. The model
    // knows when its bytes leave; a stall holds them back on the line only.
    void send(Nanos at, const std::vector<uint8_t>& bytes) override {
        for (size_t i = 0; i < bytes.size(); ++i) {
            int after = i + 1 < bytes.size() ? bytes[i + 1] : -1;
            Damage::Outcome o = toward_zemlan_.next(bytes[i], toward_before_, after);
            sent_clock_ = std::max(sent_clock_, at) + kCharTime;
            line_clock_ = std::max(line_clock_, sent_clock_ - kCharTime);
            if (o.insert) {
                put(o.inserted);
            }
            if (!o.drop) {
                put(o.value);
            }
            if (o.carrier_span >= 0) {
                drop_carrier(line_clock_, o.carrier_span);
            }
            line_clock_ += o.stall;
        }
    }
    Nanos sent_by() const override { return sent_clock_; }

    vpc::ModemInputs inputs(Nanos now) override {
        step(now);
        return TestLine::inputs(now);
    }
    bool receive(uint8_t& byte, Nanos now) override {
        step(now);
        return TestLine::receive(byte, now);
    }
    Nanos next_change(Nanos now) override {
        step(now);
        Nanos next = TestLine::next_change(now);
        if (model_) {
            next = std::min(next, std::max(now + 1, model_->deadline()));
        }
        if (!incoming_.empty()) {
            next = std::min(next, std::max(now + 1, incoming_.front().at));
        }
        return next;
    }

private:
    struct Timed {
        Nanos at;
        uint8_t byte;
    };

    void put(uint8_t byte) {
        trace(line_clock_, "->", byte);
        feed(line_clock_, byte);
        toward_before_ = byte;
        line_clock_ += kCharTime;
    }

    void drop_carrier(Nanos at, Nanos span) {
        vpc::ModemInputs off = cable_present;
        off.dsr = off.dcd = false;
        feed_inputs(at, off);
        if (span != vpc::never) {
            feed_inputs(at + span, cable_present);
        }
    }

    // A byte zemlan sent; the damage decides what reaches the model, and when.
    // Zemlan's next byte is not known yet.
    void from_program(uint8_t byte, Nanos at) {
        Damage::Outcome o = from_zemlan_.next(byte, from_before_, -1);
        Nanos when = std::max(at, stalled_until_);
        stalled_until_ = when + o.stall;
        if (o.carrier_span >= 0) {
            drop_carrier(at, o.carrier_span);
        }
        if (o.insert) {
            incoming_.push_back({when, o.inserted});
            from_before_ = o.inserted;
        }
        if (!o.drop) {
            incoming_.push_back({when, o.value});
            from_before_ = o.value;
        }
        trace(at, o.drop ? "<-dropped" : "<-", byte);
    }

    void step(Nanos now) {
        if (!model_ || stepping_) {
            return;
        }
        stepping_ = true;
        if (!started_) {
            started_ = true;
            model_->start(now);
        }
        while (!incoming_.empty() && incoming_.front().at <= now) {
            Timed t = incoming_.front();
            incoming_.pop_front();
            model_->take(t.byte, t.at);
        }
        model_->tick(now);
        if (!switched_off_ &&
            ((model_->done() && now >= model_->done_at() + kSwitchOff) || now >= kRunLimit)) {
            switched_off_ = true;
            drop_carrier(now, vpc::never);
        }
        stepping_ = false;
    }

    Model* model_ = nullptr;
    Damage toward_zemlan_, from_zemlan_;
    Nanos sent_clock_ = 0, line_clock_ = 0;
    int toward_before_ = -1, from_before_ = -1;
    Nanos stalled_until_ = 0;
    std::deque<Timed> incoming_;
    bool started_ = false, stepping_ = false, switched_off_ = false;
};

// ---- one run ----

std::string describe(const Plan& plan) {
    std::string s = plan.zemlan_sends ? "zemlan sends " : "zemlan receives ";
    s += std::to_string(plan.data.size()) + " bytes (content " + std::to_string(plan.style) +
         "); faults:";
    static const char* names[] = {"flip", "drop", "insert", "stall", "carrier"};
    for (const Fault& f : plan.faults) {
        s += std::string(" ") + names[static_cast<int>(f.kind)] + (f.from_zemlan ? "<" : ">") +
             (f.framed ? "frame" + std::to_string(f.pair) + "+" + std::to_string(f.after)
                       : std::to_string(f.offset)) +
             "/" + std::to_string(f.param);
    }
    return s;
}

// The copy differs at a block the receiver could not tell from the original.
bool crc_collision(const std::vector<uint8_t>& original, const std::vector<uint8_t>& copy) {
    for (size_t at = 0; at < std::max(original.size(), copy.size()); at += kBlock) {
        size_t a = std::min(kBlock, original.size() > at ? original.size() - at : 0);
        size_t b = std::min(kBlock, copy.size() > at ? copy.size() - at : 0);
        bool same = a == b &&
                    std::equal(original.begin() + at, original.begin() + at + a, copy.begin() + at);
        if (!same) {
            return a > 0 && b > 0 &&
                   crc16_arc(original.data() + at, a) == crc16_arc(copy.data() + at, b);
        }
    }
    return false;
}

// The replayer tells how each run ended, and goes on after a broken rule.
bool replaying = false;
int broken_runs = 0;

void broken(const Plan& plan, const std::string& what) {
    std::fprintf(stderr, "transfer_fuzz: RULE BROKEN: %s\n  %s\n", what.c_str(),
                 describe(plan).c_str());
    if (!replaying) {
        std::abort();
    }
    ++broken_runs;
}

std::vector<uint8_t> slurp(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void run_one(const Plan& plan) {
    for (const char* name : {"DATA.BIN", "ZEMLAN.LOG", "ZEMLAN.ERR"}) {
        unlink(name);
    }
    if (plan.zemlan_sends) {
        std::ofstream("DATA.BIN", std::ios::binary)
            .write(reinterpret_cast<const char*>(plan.data.data()),
                   static_cast<std::streamsize>(plan.data.size()));
    }
    vpc::Machine machine(vpc::MachineConfig{.simulated = true,
                                            .colour = true,
                                            .start_time_of_day = 10 * 3600 * one_second,
                                            .calendar_start = 708'000'000});
    auto line = std::make_shared<FuzzLine>(plan);
    std::unique_ptr<Model> model;
    ModelReceiver* receiver = nullptr;
    if (plan.zemlan_sends) {
        auto r = std::make_unique<ModelReceiver>(*line);
        receiver = r.get();
        model = std::move(r);
    } else {
        model = std::make_unique<ModelSender>(*line, plan.data, plan.start_pause);
    }
    line->attach(model.get());
    machine.wire(0, line, 115200);
    vpc::ProcessResult r = vpc::run_program(
        machine, {"zemlan", plan.zemlan_sends ? "S1" : "R1", "DATA.BIN"}, zemlan_main);
    const std::string status = "exit " + std::to_string(r.status);
    if (replaying) {
        size_t kept = plan.zemlan_sends                     ? receiver->kept.size()
                      : std::filesystem::exists("DATA.BIN") ? std::filesystem::file_size("DATA.BIN")
                                                            : 0;
        std::printf("  %s: %s, %s %zu of %zu bytes, %.1f s\n", describe(plan).c_str(),
                    status.c_str(), plan.zemlan_sends ? "model kept" : "file has", kept,
                    plan.data.size(), static_cast<double>(machine.clock().now()) / one_second);
    }
    if (r.status != 0 && r.status != 1) {
        broken(plan, "zemlan ended with " + status);
        return;
    }
    if (plan.zemlan_sends) {
        if (r.status == 0 && receiver->kept != plan.data &&
            !crc_collision(plan.data, receiver->kept)) {
            broken(plan, "the sender said " + status + " but the receiver kept " +
                             std::to_string(receiver->kept.size()) + " bytes, not the file" +
                             (receiver->ended ? "" : " (and never saw the end)"));
        }
        return;
    }
    bool kept = std::filesystem::exists("DATA.BIN");
    std::vector<uint8_t> copy = kept ? slurp("DATA.BIN") : std::vector<uint8_t>{};
    if (r.status == 1 && kept) {
        broken(plan, "the receiver said exit 1 but left a file of " + std::to_string(copy.size()) +
                         " bytes");
        return;
    }
    if (r.status == 0 && (!kept || copy != plan.data) && !crc_collision(plan.data, copy)) {
        broken(plan, "the receiver said exit 0 but kept " +
                         (kept ? std::to_string(copy.size()) + " bytes, not the file"
                               : std::string("no file")));
    }
}

// The program writes its file and logs in the current directory: a scratch
// directory of the process's own, made once and removed at exit.
const std::filesystem::path& scratch_directory() {
    static const std::filesystem::path dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zemlan-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("transfer_fuzz: mkdtemp");
            std::exit(2);
        }
        return std::filesystem::path(pattern);
    }();
    static const bool cleanup = std::atexit([] {
                                    std::error_code ignored;
                                    std::filesystem::remove_all(dir, ignored);
                                }) == 0;
    (void)cleanup;
    return dir;
}

}  // namespace

// Each run goes into the scratch directory and back, so that the fuzzer's
// own paths (corpus directories named relative to where it started) hold.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::current_path(scratch_directory());
    run_one(read_plan(data, size));
    std::filesystem::current_path(home);
    return 0;
}

#ifndef ZEMLAN_LIBFUZZER
// Without libFuzzer: replays the inputs named on the command line.
int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p = std::filesystem::absolute(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p)) {
                inputs.push_back(e.path());
            }
        } else {
            inputs.push_back(p);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    replaying = true;
    tracing = std::getenv("TRACE") != nullptr;
    for (const auto& p : inputs) {
        std::vector<uint8_t> bytes = slurp(p.c_str());
        std::printf("%s\n", p.filename().c_str());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replayed %zu inputs, %d broke the rule\n", inputs.size(), broken_runs);
    return broken_runs == 0 ? 0 : 1;
}
#endif
