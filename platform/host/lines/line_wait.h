// The waits inside a line's open() — for a peer to connect to a listening
// line, for a connection to complete — last only as long as the user lets
// them. The virtual PC of the zemlan process sets a check that says the user
// has had enough (a cancel key typed, a termination signal); the lines look
// at it while they wait and give up with "cancelled" when it says so. With
// no check set (tests, vcable) the waits run their course.
#pragma once

#include <poll.h>

namespace vpc {

using LineWaitCheck = bool (*)();

void set_line_wait_check(LineWaitCheck check);
bool line_wait_cancelled();

// The reason a line gives when a wait was cancelled.
inline constexpr const char* line_wait_cancelled_text = "cancelled";

// poll(2) that looks at the check at least every tenth of a second (and
// after every signal): poll's result, or -2 once the wait is cancelled.
// A negative timeout waits for as long as it takes.
int poll_unless_cancelled(pollfd* fds, nfds_t count, int timeout_ms);

}  // namespace vpc
