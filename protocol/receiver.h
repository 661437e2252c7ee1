// The receiving end's block loop.
#pragma once

// Collects blocks into the open transfer file until the last block, the
// sender's EOT pair or a cancel. Afterwards receiver_cancelled tells the run
// driver to delete the partial file and last_block that the end was reached.
void run_receiver();
