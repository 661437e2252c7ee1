// Start-up of the .COM program.
//
// DOS loads a .COM image at offset 100h of one segment, behind the program
// segment prefix, with CS = DS = ES = SS and (nearly) all free memory given to
// it. The compiled code is 32-bit code under 16-bit segments, so it needs a
// 386 and keeps the upper halves of ESP and of every address register zero.
// This file checks the processor, gives back all memory beyond the one
// segment, moves the stack to the top of the segment, zeroes .bss, runs the
// constructors and hands over to dos_start, which never returns.

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    // The flags' top nibble is stuck at 1 on an 8086/186 and at 0 on a 286 in
    // real mode; only a 386 or later can both set and clear it.
    pushf
    popw %cx
    movw %cx, %ax
    andw $0x0FFF, %ax
    pushw %ax
    popf
    pushf
    popw %ax
    andw $0xF000, %ax
    cmpw $0xF000, %ax
    je .Lnot_386
    movw %cx, %ax
    orw $0xF000, %ax
    pushw %ax
    popf
    pushf
    popw %ax
    pushw %cx
    popf
    testw $0xF000, %ax
    jz .Lnot_386

    // Keep exactly one 64 KB segment (ES still holds the prefix's segment).
    movw $0x1000, %bx
    movb $0x4A, %ah
    int $0x21
    jc .Lno_memory

    cli
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $0xFFFC, %esp
    sti
    cld

    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb

    movw $__init_array_start, %si
.Lnext_constructor:
    cmpw $__init_array_end, %si
    jae .Lconstructed
    calll *(%si)
    addw $4, %si
    jmp .Lnext_constructor
.Lconstructed:
    calll dos_start

.Lnot_386:
    movw $.Lnot_386_text, %dx
    jmp .Lfail
.Lno_memory:
    movw $.Lno_memory_text, %dx
.Lfail:
    movb $0x09, %ah
    int $0x21
    movw $0x4C01, %ax
    int $0x21

.Lnot_386_text:
    .ascii "ZEMLAN needs a 386 or later.\r\n$"
.Lno_memory_text:
    .ascii "ZEMLAN needs 64 KB of free memory.\r\n$"

    .section .note.GNU-stack, "", @progbits
