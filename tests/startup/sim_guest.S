/*
 * A guest for the emulator's own tests, linked at 0x81800000 with the
 * symbols of a loader's link, so that it is its own symbol file. The boot
 * argument a0 picks the scenario.
 */
	.set	noreorder
	.set	noat
	.text
	.globl	startup
startup:
	li	$t0, 1
	beq	$a0, $0, uart_ok
	 nop
	beq	$a0, $t0, uart_byte_store
	 li	$t0, 2
	beq	$a0, $t0, uart_no_poll
	 li	$t0, 3
	beq	$a0, $t0, unmapped_load
	 li	$t0, 4
	beq	$a0, $t0, breakpoint
	 li	$t0, 5
	beq	$a0, $t0, watches
	 nop
	b	.
	 nop

/* "hi" with the polling of the loader's UART routine. */
uart_ok:
	lui	$t1, 0xb802
	li	$t2, 'h'
	jal	putc
	 nop
	li	$t2, 'i'
	jal	putc
	 nop
	.globl	halt_here
halt_here:
	b	.
	 nop
putc:
1:	lw	$t3, 0x14($t1)
	andi	$t3, $t3, 0x20
	beqz	$t3, 1b
	 nop
	sw	$t2, 0($t1)
2:	lw	$t3, 0x14($t1)
	andi	$t3, $t3, 0x20
	beqz	$t3, 2b
	 nop
	jr	$ra
	 nop

uart_byte_store:
	lui	$t1, 0xb802
	lw	$t3, 0x14($t1)
	.globl	byte_store
byte_store:
	sb	$t2, 3($t1)
	b	.
	 nop

uart_no_poll:
	lui	$t1, 0xb802
	li	$t3, 3
	sw	$t2, 0($t1)
	.globl	second_store
second_store:
	sw	$t2, 0($t1)
	b	.
	 nop

unmapped_load:
	lui	$t1, 0x9000		/* physical 0x10000000: no RAM */
	addiu	$t2, $0, 1
	.globl	bad_load
bad_load:
	lw	$t3, 8($t1)
	b	.
	 nop

breakpoint:
	addiu	$t2, $0, 1
	.globl	break_here
break_here:
	break	7
	b	.
	 nop

/* Before run_loader only the link range up to bss_end may be written;
 * after it BSS, stack, workspace and the kernel area. */
watches:
	la	$t1, bss_end
	sw	$0, -4($t1)		/* last BSS word: allowed */
	.globl	early_bad
early_bad:
	sw	$0, 0($t1)		/* first stack word: not yet */
	la	$t0, run_loader
	jr	$t0
	 nop
	.globl	run_loader
run_loader:
	la	$t1, bss_end
	sw	$0, 0($t1)		/* stack: allowed now */
	lui	$t1, 0x8006
	sh	$0, 2($t1)		/* kernel area: allowed */
	la	$t1, startup
	.globl	late_bad
late_bad:
	sb	$0, 1($t1)		/* the loader's own code: not any more */
	b	.
	 nop
	.globl	code_end
code_end:
	.align	2
	.globl	payload_start
payload_start:
	.byte	0x5d, 0, 0, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0
	.globl	payload_end
payload_end:
