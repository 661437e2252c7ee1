#include "platform/host/lines/line_inbox.h"

namespace vpc {

void LineInbox::reset(ModemInputs initial) {
    events_.clear();
    bytes_waiting_ = 0;
    current_ = initial;
    newest_ = initial;
}

void LineInbox::push_byte(uint8_t byte) {
    events_.push_back(Event{true, byte, {}});
    ++bytes_waiting_;
}

void LineInbox::push_inputs(ModemInputs inputs) {
    if (inputs == newest_) {
        return;
    }
    newest_ = inputs;
    events_.push_back(Event{false, 0, inputs});
    apply_leading_changes();
}

bool LineInbox::take_byte(uint8_t& byte) {
    if (bytes_waiting_ == 0) {
        return false;
    }
    // Only changes can stand ahead of a byte here, and those were applied
    // when they reached the front.
    byte = events_.front().byte;
    events_.pop_front();
    --bytes_waiting_;
    apply_leading_changes();
    return true;
}

void LineInbox::apply_leading_changes() {
    while (!events_.empty() && !events_.front().is_byte) {
        current_ = events_.front().inputs;
        events_.pop_front();
    }
}

}  // namespace vpc
