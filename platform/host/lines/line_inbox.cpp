/*
 * Keeps input changes in step with the byte ring by counting: a change takes effect once the bytes
 * pushed before it are taken.
 */
#include "platform/host/lines/line_inbox.h"

namespace vpc {

namespace {
constexpr size_t first_ring_size = 4096;
}  // namespace

void LineInbox::reset(ModemInputs initial) {
    head_ = 0;
    count_ = 0;
    taken_ = 0;
    changes_.clear();
    current_ = initial;
    newest_ = initial;
}

void LineInbox::grow() {
    std::vector<uint8_t> larger(bytes_.empty() ? first_ring_size : 2 * bytes_.size());
    for (size_t i = 0; i < count_; ++i) {
        // Copying from head_ on puts the oldest byte at index 0.
        larger[i] = bytes_[(head_ + i) & (bytes_.size() - 1)];
    }
    bytes_.swap(larger);
    head_ = 0;
}

void LineInbox::push_inputs(ModemInputs inputs) {
    if (inputs == newest_) {
        return;
    }
    newest_ = inputs;
    // With 3 bytes taken and 2 waiting, the change is due at 5.
    changes_.push_back(Change{taken_ + count_, inputs});
    apply_due_changes();
}

void LineInbox::apply_due_changes() {
    while (!changes_.empty() && changes_.front().after <= taken_) {
        current_ = changes_.front().inputs;
        changes_.pop_front();
    }
}

}  // namespace vpc
