/*
 * Splits one direction's faults by trigger: byte counts go into a sorted list that next_ walks
 * once, frame places into frames_.
 */
#include "tools/vcable_line_faults.h"

#include <algorithm>
#include <limits>

namespace vcable {

LineFaultSchedule::LineFaultSchedule(const CableConfig& config, int direction) {
    for (size_t i = 0; i < config.line_faults.size(); ++i) {
        const LineFaultSpec& fault = config.line_faults[i];
        if (fault.direction != direction) {
            continue;
        }
        if (fault.trigger.kind == Trigger::Kind::bytes) {
            by_count_.emplace_back(fault.trigger.value, i);
        } else if (fault.trigger.kind == Trigger::Kind::frame) {
            frames_.add(i, fault.trigger.place);
        }
    }
    // due_at() stops at the first count above its offset, so it needs ascending order.
    std::stable_sort(by_count_.begin(), by_count_.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
}

uint64_t LineFaultSchedule::bytes_to_next(uint64_t offset) const {
    if (next_ >= by_count_.size()) {
        return std::numeric_limits<uint64_t>::max();
    }
    // Needs due_at(offset) to have run first: the count left is then above `offset` and the
    // unsigned difference cannot wrap (100 at offset 40 gives 60).
    return by_count_[next_].first - offset;
}

void LineFaultSchedule::due_at(uint64_t offset, std::vector<size_t>& due) {
    // Counts 5, 5, 9 at offset 7 yield both fives and leave next_ on 9.
    while (next_ < by_count_.size() && by_count_[next_].first <= offset) {
        due.push_back(by_count_[next_].second);
        ++next_;
    }
}

}  // namespace vcable
