/*
 * Decides, one stream byte at a time, which byte faults strike and which line faults fall due.
 * Places given relative to a SYN SYN pair become absolute offsets once that pair passes, and from
 * then on are matched like offsets given directly. ByteFaults and FrameTriggers each count pairs
 * for themselves, so both must see their stream from its first byte, in order.
 */
#include "tools/vcable_faults.h"

#include <algorithm>

namespace vcable {

uint64_t Random::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

namespace {
constexpr uint8_t syn = 0x16;
}

bool SynPairs::completes(uint8_t byte) {
    // Clearing the flag keeps a third SYN from pairing with the second: it can only open a new
    // pair.
    if (byte == syn && after_syn_) {
        after_syn_ = false;
        ++count_;
        return true;
    }
    after_syn_ = byte == syn;
    return false;
}

void FrameTriggers::add(size_t fault, FramePlace place) {
    waiting_.push_back({fault, place});
}

void FrameTriggers::carried(uint64_t offset, uint8_t byte, std::vector<size_t>& due) {
    // Arming comes before the scan below so that an `after` of 0 falls due on this same byte. If
    // pair 2 completes at offset 40, an `after` of 5 is due at 45.
    if (pairs_.completes(byte)) {
        for (size_t i = 0; i < waiting_.size();) {
            if (waiting_[i].place.pair == pairs_.count()) {
                armed_.push_back({waiting_[i].fault, offset + waiting_[i].place.after});
                waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    for (size_t i = 0; i < armed_.size();) {
        if (armed_[i].offset == offset) {
            due.push_back(armed_[i].fault);
            armed_.erase(armed_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// Adding 1 to the direction keeps the product nonzero for direction 0, whose mixer would otherwise
// start from the bare seed.
ByteFaults::ByteFaults(uint64_t seed, int direction) : direction_(direction) {
    // One stream per (seed, direction, kind), decorrelated through the mixer.
    Random mixer(seed ^ (0xD1B54A32D192ED03ull * static_cast<uint64_t>(direction + 1)));
    flip_.random = Random(mixer.next());
    drop_.random = Random(mixer.next());
    insert_.random = Random(mixer.next());
}

void ByteFaults::add(const ByteFaultSpec& spec) {
    if (spec.direction != direction_) {
        return;
    }
    Kind& kind = spec.kind == ByteFaultKind::flip   ? flip_
                 : spec.kind == ByteFaultKind::drop ? drop_
                                                    : insert_;
    // Two rates for one kind act as independent chances.
    kind.rate = 1 - (1 - kind.rate) * (1 - spec.rate);
    kind.offsets.insert(kind.offsets.end(), spec.offsets.begin(), spec.offsets.end());
    std::sort(kind.offsets.begin(), kind.offsets.end());
    kind.offsets.erase(std::unique(kind.offsets.begin(), kind.offsets.end()), kind.offsets.end());
    kind.places.insert(kind.places.end(), spec.places.begin(), spec.places.end());
    placed_ = placed_ || !spec.places.empty();
    any_ = any_ || spec.rate > 0 || !spec.offsets.empty() || !spec.places.empty();
}

void ByteFaults::place(Kind& kind, uint64_t pair_offset) {
    for (size_t i = 0; i < kind.places.size();) {
        if (kind.places[i].pair != pairs_.count()) {
            ++i;
            continue;
        }
        // Every offset before the current one is behind next_offset already,
        // so the new one lands where strikes() will still find it.
        uint64_t offset = pair_offset + kind.places[i].after;
        auto at = std::lower_bound(kind.offsets.begin(), kind.offsets.end(), offset);
        // An offset already listed is not added again, so a byte takes at most one fault of a
        // kind.
        if (at == kind.offsets.end() || *at != offset) {
            kind.offsets.insert(at, offset);
        }
        kind.places.erase(kind.places.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

bool ByteFaults::strikes(Kind& kind, uint64_t offset) {
    bool hit = false;
    while (kind.next_offset < kind.offsets.size() && kind.offsets[kind.next_offset] <= offset) {
        hit = hit || kind.offsets[kind.next_offset] == offset;
        ++kind.next_offset;
    }
    // Draw for every byte while a rate is set, hit or not, so that what
    // happens at one offset never shifts the draws for later ones.
    if (kind.rate > 0 && kind.random.unit() < kind.rate) {
        hit = true;
    }
    return hit;
}

ByteFate ByteFaults::decide(uint64_t offset, uint8_t byte) {
    ByteFate fate;
    fate.value = byte;
    if (!any_) {
        return fate;
    }
    // Pairs are found in the bytes as they arrive, before any fault alters them. Placing must
    // precede strikes(), which moves past the current offset.
    if (placed_ && pairs_.completes(byte)) {
        place(insert_, offset);
        place(drop_, offset);
        place(flip_, offset);
    }
    if (strikes(insert_, offset)) {
        fate.inserted = true;
        fate.inserted_value = static_cast<uint8_t>(insert_.random.next());
    }
    // Both are evaluated even though a drop overrides a flip, so the flip cursor and rate draw
    // advance on dropped bytes too.
    bool drop = strikes(drop_, offset);
    bool flip = strikes(flip_, offset);
    if (drop) {
        fate.dropped = true;
    } else if (flip) {
        fate.flipped = true;
        // The low three bits pick a bit from 0 to 7; bit 3 turns 0x16 into 0x1E.
        fate.value = static_cast<uint8_t>(byte ^ (1u << (flip_.random.next() & 7)));
    }
    return fate;
}

}  // namespace vcable
