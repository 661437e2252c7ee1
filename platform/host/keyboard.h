// The keyboard: keys in the order they arrive, each from its own time on.
// Tests press keys at simulated times; the host terminal presses what comes
// in on standard input at the time it is read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string_view>

#include "platform/host/line.h"

namespace vpc {

class Keyboard {
public:
    void press(uint8_t key, Nanos at) {
        const auto pos = std::upper_bound(keys_.begin(), keys_.end(), at,
                                          [](Nanos t, const Key& k) { return t < k.at; });
        keys_.insert(pos, Key{at, key});
    }
    void press(std::string_view keys, Nanos at) {
        for (const char c : keys) {
            press(static_cast<uint8_t>(c), at);
        }
    }
    bool waiting(Nanos now) const { return !keys_.empty() && keys_.front().at <= now; }
    // Takes the first key if it is there by `now`.
    bool take(Nanos now, uint8_t& key) {
        if (!waiting(now)) {
            return false;
        }
        key = keys_.front().key;
        keys_.pop_front();
        return true;
    }
    // When the next key after `now` arrives; `never` for none.
    Nanos next_after(Nanos now) const {
        if (keys_.empty()) {
            return never;  // asked at every look at the devices
        }
        for (const Key& key : keys_) {
            if (key.at > now) {
                return key.at;
            }
        }
        return never;
    }

private:
    struct Key {
        Nanos at;
        uint8_t key;
    };
    std::deque<Key> keys_;
};

}  // namespace vpc
