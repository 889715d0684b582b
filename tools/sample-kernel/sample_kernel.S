/*
 * The sample kernel: what `make run` boots when no kernel is given.
 *
 * Linked at the kernel's load address with its entry at its first byte,
 * it prints the four boot arguments that it received in a0-a3 on the
 * UART, one line, and stops. It needs no stack and touches nothing but
 * the UART.
 */
#define UART_BASE	0xb8020000
#define UART_LSR	0x14		/* line status register */
#define LSR_THRE	0x20		/* transmit holding register empty */

	.set	noreorder
	.set	noat

/* Sends the byte in \ch once the UART is idle, and waits until it is again. */
.macro	putc ch
1:	lw	$t8, UART_LSR($t7)
	andi	$t8, $t8, LSR_THRE
	beqz	$t8, 1b
	 nop
	sw	\ch, 0($t7)
2:	lw	$t8, UART_LSR($t7)
	andi	$t8, $t8, LSR_THRE
	beqz	$t8, 2b
	 nop
.endm

.macro	say text
	la	$a0, \text
	bal	puts
	 nop
.endm

.macro	say_hex reg
	move	$a0, \reg
	bal	put_hex
	 nop
.endm

	.section .text.entry, "ax", @progbits
	.globl	kernel_entry
	.ent	kernel_entry
kernel_entry:
	move	$s0, $a0
	move	$s1, $a1
	move	$s2, $a2
	move	$s3, $a3
	lui	$t7, UART_BASE >> 16

	say	text_a0
	say_hex	$s0
	say	text_a1
	say_hex	$s1
	say	text_a2
	say_hex	$s2
	say	text_a3
	say_hex	$s3
	say	text_end

	/* Nothing more to do: stop here. */
halt:	b	halt
	 nop
	.end	kernel_entry

/* puts: the NUL-terminated text at a0. */
	.ent	puts
puts:
	lbu	$t0, 0($a0)
	beqz	$t0, 3f
	 addiu	$a0, $a0, 1
	putc	$t0
	b	puts
	 nop
3:	jr	$ra
	 nop
	.end	puts

/* put_hex: a0 as eight lower-case hex digits, most significant first. */
	.ent	put_hex
put_hex:
	li	$t1, 8
4:	srl	$t0, $a0, 28
	sll	$a0, $a0, 4
	sltiu	$t2, $t0, 10
	bnez	$t2, 5f
	 addiu	$t0, $t0, '0'
	addiu	$t0, $t0, 'a' - '0' - 10
5:	putc	$t0
	addiu	$t1, $t1, -1
	bnez	$t1, 4b
	 nop
	jr	$ra
	 nop
	.end	put_hex

	.section .rodata.text, "a", @progbits
text_a0:	.asciz	"Sample kernel: a0="
text_a1:	.asciz	" a1="
text_a2:	.asciz	" a2="
text_a3:	.asciz	" a3="
text_end:	.asciz	"\n\r"
