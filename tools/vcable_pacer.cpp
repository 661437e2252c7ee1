#include "tools/vcable_pacer.h"

#include <limits>

namespace vcable {

namespace {

// Bit-times per second times ns per second over characters: the product is
// kept in 128 bits so hours of idle line cannot overflow it.
constexpr uint64_t ns_bits_per_second = static_cast<uint64_t>(one_second) * bits_per_character;

}  // namespace

void Pacer::ready(Nanos now) {
    if (!paced()) {
        return;
    }
    Nanos character_time = static_cast<Nanos>(ns_bits_per_second / baud_);
    if (now - completion_of(0) > character_time) {
        restart(now);
    }
}

void Pacer::restart(Nanos now) {
    base_ = now;
    taken_ = 0;
}

uint64_t Pacer::due(Nanos now) const {
    if (!paced()) {
        return std::numeric_limits<uint64_t>::max();
    }
    if (now <= base_) {
        return 0;
    }
    unsigned __int128 completed =
        static_cast<unsigned __int128>(now - base_) * baud_ / ns_bits_per_second;
    return completed > taken_ ? static_cast<uint64_t>(completed - taken_) : 0;
}

void Pacer::take(uint64_t count) {
    if (!paced()) {
        return;
    }
    taken_ += count;
    // Every `baud_` characters take exactly ten seconds: move the base on by
    // whole such runs so the counts stay small without any rounding.
    if (taken_ >= baud_) {
        uint64_t runs = taken_ / baud_;
        base_ += static_cast<Nanos>(runs * ns_bits_per_second);
        taken_ -= runs * baud_;
    }
}

Nanos Pacer::completion_of(uint64_t n) const {
    if (!paced()) {
        return base_;
    }
    unsigned __int128 bit_ns = static_cast<unsigned __int128>(taken_ + n) * ns_bits_per_second;
    return base_ + static_cast<Nanos>((bit_ns + baud_ - 1) / baud_);
}

}  // namespace vcable
