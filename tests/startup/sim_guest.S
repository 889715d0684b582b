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
	 li	$t0, 6
	beq	$a0, $t0, user_mode
	 li	$t0, 7
	beq	$a0, $t0, calls
	 li	$t0, 8
	beq	$a0, $t0, halt_in_block
	 li	$t0, 9
	beq	$a0, $t0, into_rom
	 li	$t0, 10
	beq	$a0, $t0, counting_loops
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

/* Leaves kernel mode (CU0 clear, UM set): the next fetch, from KSEG0,
 * faults, and coprocessor 0 is still read afterwards. */
user_mode:
	li	$t0, 0x10
	mtc0	$t0, $12
	ehb
1:	addiu	$t1, $t1, 1
	b	1b
	 nop

/* The first pass of the halt runs inside a block that began earlier. */
halt_in_block:
	li	$t1, 1
	addiu	$t1, $t1, 1
	.globl	halt_mid_block
halt_mid_block:
	b	.
	 nop

/* Into the boot ROM's last words (zero: nops) and off its end: the ROM's
 * instructions count once its own program has run. */
	.globl	rom_end
	rom_end = 0xbfc01000
into_rom:
	li	$t0, rom_end - 16
	jr	$t0
	 nop

/* Calls from run_loader with sp kept 8-byte aligned or not. */
calls:
	la	$sp, stack_top
	addiu	$sp, $sp, -16
	la	$t0, run_loader
	jr	$t0
	 nop
leaf:
	jr	$ra
	 nop

/* Before run_loader only the link range up to bss_end may be written;
 * after it BSS, stack, workspace and the kernel area, but not the 16
 * bytes above the first sp. */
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
	li	$t0, 7
	beq	$a0, $t0, run_calls
	 nop
	la	$t1, bss_end
	sw	$0, 0($t1)		/* stack: allowed now */
	lui	$t1, 0x8006
	sh	$0, 2($t1)		/* kernel area: allowed */
	la	$t1, startup
	.globl	late_bad
late_bad:
	sb	$0, 1($t1)		/* the loader's own code: not any more */
	la	$t1, stack_top
	.globl	argument_area_bad
argument_area_bad:
	sw	$0, -4($t1)		/* above the first sp: never */
	b	.
	 nop

run_calls:
	addiu	$sp, $sp, -8
	jal	leaf			/* aligned */
	 nop
	addiu	$sp, $sp, -4
	.globl	misaligned_jal
misaligned_jal:
	jal	leaf			/* 4 off */
	 nop
	la	$t0, leaf
	jal	leaf			/* the delay slot puts it right */
	 addiu	$sp, $sp, -4
	addiu	$sp, $sp, -4
	.globl	misaligned_jalr
misaligned_jalr:
	jalr	$t0			/* 4 off again */
	 nop
	.globl	calls_done
calls_done:
	b	.
	 nop

/* Two loops of three passes in which every instruction but the branches
 * adds one to a register of its own, so the registers tell how many of
 * each ran. The first is two blocks, each ending in a branch with its
 * delay slot; in the second the branch is the last word of a page and its
 * delay slot, on the next page, is a block of its own. */
counting_loops:
	move	$s0, $0
	li	$t1, 3
	.globl	loop_in_page
loop_in_page:
	addiu	$s0, $s0, 1
	addiu	$s1, $s1, 1
	beq	$s0, $0, loop_in_page	/* never taken */
	 addiu	$s2, $s2, 1
	addiu	$s3, $s3, 1
	addiu	$s4, $s4, 1
	bne	$s0, $t1, loop_in_page
	 addiu	$s5, $s5, 1
	move	$s6, $0
	b	loop_across_page
	 nop
	.org	0xff0
	.globl	loop_across_page
loop_across_page:
	addiu	$s6, $s6, 1
	addiu	$s7, $s7, 1
	addiu	$t2, $t2, 1
	bne	$s6, $t1, loop_across_page
	 addiu	$t3, $t3, 1
	.globl	counting_loops_done
counting_loops_done:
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
