// Byte faults on one direction of the cable: flipped, dropped and inserted
// bytes, at given offsets of the stream, at places counted from a frame's
// SYN SYN, or at random with a given chance.
//
// Each fault kind draws from its own generator, seeded from the run's seed,
// the direction and the kind, and draws exactly once per byte it sees; so
// the same seed and the same byte stream give the same faults however the
// bytes were split into reads and writes.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/vcable_config.h"

namespace vcable {

// splitmix64: small, fast and good enough to place faults.
class Random {
public:
    explicit Random(uint64_t seed = 0) : state_(seed) {}
    uint64_t next();
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }

private:
    uint64_t state_;
};

// Finds SYN SYN pairs in a stream, one byte at a time; a SYN is never in
// two pairs, so SYN x3 holds one pair and SYN x4 two.
class SynPairs {
public:
    // Takes the next byte; true when it completes a pair.
    bool completes(uint8_t byte);
    uint64_t count() const { return count_; }

private:
    bool after_syn_ = false;
    uint64_t count_ = 0;
};

// Line faults placed at frame places (Trigger::Kind::frame) of one direction.
class FrameTriggers {
public:
    void add(size_t fault, FramePlace place);
    bool any() const { return !waiting_.empty() || !armed_.empty(); }
    // Takes the byte carried at `offset`; the faults due once it has been
    // carried go into `due`, in the order they were added.
    void carried(uint64_t offset, uint8_t byte, std::vector<size_t>& due);

private:
    struct Waiting {
        size_t fault;
        FramePlace place;
    };
    struct Armed {
        size_t fault;
        uint64_t offset;
    };
    SynPairs pairs_;
    std::vector<Waiting> waiting_;
    std::vector<Armed> armed_;
};

// What becomes of one byte of the stream.
struct ByteFate {
    bool inserted = false;  // a random byte goes out before this one
    uint8_t inserted_value = 0;
    bool dropped = false;
    bool flipped = false;  // `value` differs from the byte in one bit
    uint8_t value = 0;     // the byte as delivered, unless dropped
};

class ByteFaults {
public:
    ByteFaults(uint64_t seed, int direction);
    // Adds a fault for this direction; specs for other directions are ignored.
    void add(const ByteFaultSpec& spec);
    bool any() const { return any_; }
    // Decides the fate of the byte at `offset`; offsets must rise by one per call.
    ByteFate decide(uint64_t offset, uint8_t byte);

private:
    struct Kind {
        double rate = 0;
        std::vector<uint64_t> offsets;  // ascending
        size_t next_offset = 0;
        std::vector<FramePlace> places;  // become offsets when their pair passes
        Random random;
    };
    bool strikes(Kind& kind, uint64_t offset);
    void place(Kind& kind, uint64_t pair_offset);

    int direction_;
    bool any_ = false;
    bool placed_ = false;  // some fault waits for a SYN SYN pair
    SynPairs pairs_;
    Kind flip_, drop_, insert_;
};

}  // namespace vcable
