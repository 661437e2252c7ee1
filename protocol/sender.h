// The sending end's block loop.
#pragma once

// Sends the open transfer file block by block, resending what the receiver
// rejects, then the EOT runs. Afterwards send_complete tells whether the last
// block was acknowledged and send_failed whether the run ended in a failure.
void run_sender();
