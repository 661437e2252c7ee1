#!/usr/bin/env bash
# The DOS programs must run on a 386 without a coprocessor: no x87
# instruction may appear in their code. Disassembles each program's code as
# 16-bit code and lists any floating-point instruction found.
#   no_x87.sh <dir with the .COMs>
set -uo pipefail
bin=$1
status=0
for elf in "$bin"/obj/*.COM.elf; do
    # objdump's lines are address, bytes and instruction, split by tabs.
    found=$(objdump -d -j .text -M i8086 "$elf" | awk -F'\t' '$3 ~ /^(f[a-z0-9]+|wait)( |$)/')
    if [ -n "$found" ]; then
        echo "FAIL $(basename "$elf" .elf): x87 instructions:"
        echo "$found" | head -20
        status=1
    else
        echo "ok   $(basename "$elf" .elf): no x87 instructions"
    fi
done
exit $status
