// The start-up handshake both ends run: ENQ pairs until the partner is heard.
#pragma once

// Opens the transfer file, then tries up to 61 times. True when the link is
// synchronised (the file stays open); otherwise the file is closed, and
// deleted when receiving.
bool synchronise();
// After a successful synchronise: true when the pair that synchronised this
// end had been waiting in the ring before its try, so the partner may still
// be in the pause between its tries and not yet have heard our answer.
bool partner_may_be_pausing();
