// Interrupt entries: the hardware interrupt entry that runs a C++ body, and
// the break entries (int 23h, Ctrl-C; int 1Bh, Ctrl-Break) and the critical-
// error (int 24h) and divide-error (int 0) entries.

    .code16
    .text

// A hardware interrupt may arrive while DOS, the BIOS or another program runs
// on a stack of its own, with any segment registers. The entry saves every
// register, makes the program's segment current (a .COM keeps code, data and
// stack in one segment, so CS says where it is), runs the body on a private
// stack whose pointer has a clear upper half, and restores everything.
//
// The body may turn interrupts back on and send its end-of-interrupt before
// it returns, so the entry can be entered again while the body still runs on
// the private stack. Only the outermost entry switches stacks; a nested one
// stays on the private stack below the frames already there.
    .globl dos_isr_entry
dos_isr_entry:
    pushal
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    cld
    incw isr_depth
    cmpw $1, isr_depth
    jne .Lnested
    movw %ss, isr_saved_ss
    movl %esp, isr_saved_esp
    movw %ax, %ss
    movl $isr_stack_top, %esp
    calll *dos_isr_body
    // Interrupts stay off from here to the IRET, so no entry can come in
    // between restoring the stack and leaving.
    cli
    decw isr_depth
    movw isr_saved_ss, %ss
    movl isr_saved_esp, %esp
    jmp .Lleave
.Lnested:
    calll *dos_isr_body
    cli
    decw isr_depth
.Lleave:
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popal
    iret

// The break and divide-error entries leave for C++ code that never returns:
// the program's segment current, a stack pointer with a clear upper half,
// interrupts on.
    .macro call_program_never_returning target
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movzwl %sp, %esp
    cld
    sti
    calll \target
    .endm

// DOS raises int 23h on Ctrl-C from inside one of its calls, after switching
// back to the caller's registers and stack, and allows the handler to end the
// program. dos_break runs the program's handler and exits; it never returns.
// While that handler (or the exit) is already under way, a further break is
// ignored: IRET tells DOS to carry on with the call it was in, so the
// handler's own DOS calls (closing and deleting a file takes a while on a
// floppy) cannot cut the port's restore short.
    .globl dos_ctrl_c_entry
dos_ctrl_c_entry:
    cmpb $0, %cs:dos_break_ignored
    jne .Lignore_break
    call_program_never_returning dos_break
.Lignore_break:
    iret

// The BIOS raises int 1Bh on Ctrl-Break from inside the keyboard interrupt,
// where DOS must not be called; only note it. The next DOS call sees the flag.
    .globl dos_ctrl_break_entry
dos_ctrl_break_entry:
    movb $1, %cs:dos_break_pending
    iret

// DOS raises int 24h when a disk or device fails (a floppy not ready, a
// write-protected disk). Its own handler may end the program on "Abort",
// past the port's restore; this one answers "Fail", so the DOS call in
// progress returns an error and the program handles it as a failed file
// operation. Only AL changes; no DOS call is made here.
    .globl dos_critical_error_entry
dos_critical_error_entry:
    movb $3, %al
    iret

// A divide error (int 0) would otherwise end the program in DOS's hands.
// The program's break handler restores what it borrowed and the process
// ends with status 1; dos_divide_error never returns.
    .globl dos_divide_error_entry
dos_divide_error_entry:
    call_program_never_returning dos_divide_error

    .bss
    .balign 4
isr_saved_esp:
    .space 4
isr_saved_ss:
    .space 2
isr_depth:
    .space 2
    .balign 4
isr_stack:
    .space 2048
isr_stack_top:

    .section .note.GNU-stack, "", @progbits
