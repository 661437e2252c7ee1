#!/usr/bin/env bash
# A transfer at 115200 bit/s through a cable that delivers some of the
# receiver's answers in two pieces, milliseconds apart, as a USB serial
# adapter or a busy host can. A SYN SYN SYN acknowledgement whose tail comes
# late must still count once: the copy is identical and every block crossed
# the cable once.
#   split_answers.sh <zemlan> <vcable> <work dir> BYTES FAULT...
# FAULT is a vcable stall in B2A, e.g. "--stall B2A@frame=1,for=5ms".
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
e2e_init "$@"
bytes=${E2E_ARGS[0]}
faults=("${E2E_ARGS[@]:1}")
block=2048
limit=$((bytes * 2 / 11520 + 40))

random_file "$WORK/sender/DATA.BIN" "$bytes"
cable_start --baud 115200 "${faults[@]}"
pair_start ",baud=115200" "$limit" /dev/null /dev/null DATA.BIN
pair_wait

expect_eq "sender's exit status" 0 "$(status_of sender)"
expect_eq "receiver's exit status" 0 "$(status_of receiver)"
expect_same_file "received copy" "$WORK/sender/DATA.BIN" "$WORK/receiver/DATA.BIN"
[ "$(cable_count B2A stalls)" -gt 0 ] || fail "the cable split no answer: the case tests nothing"
# Each block's frame (SYN SYN, length, CRC, data) crossed once, with the
# sender's ENQ pairs before and its EOT runs after: a block sent again
# would add a whole frame.
blocks=$(((bytes + block - 1) / block))
frames=$((bytes + 6 * blocks))
carried=$(cable_count A2B carried)
[ "$carried" -lt $((frames + block)) ] ||
    fail "the cable carried $carried bytes for $blocks frames of $frames bytes: a block went twice"
e2e_finish
