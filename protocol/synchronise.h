// The start-up handshake both ends run: ENQ pairs until the partner is heard.
#pragma once

// Opens the transfer file, then tries up to 61 times. True when the link is
// synchronised (the file stays open); otherwise the file is closed, and
// deleted when receiving.
bool synchronise();
