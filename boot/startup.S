/*
 * startup: the first instruction of the image and the boot ROM's entry.
 *
 * Puts coprocessor 0 into a known state, finds out where it runs, moves
 * the image to link_base if it is not there already (the kernel is
 * unpacked over the place where the boot ROM loaded us), clears BSS, sets
 * up the stack and jumps to run_loader at its link address.
 *
 * Until that jump the code may run at any address: every branch is
 * PC-relative and every address loaded is a constant of the link.
 * Only t0-t9 and ra are written: a0-a3 (the boot arguments), s0-s7, fp,
 * gp, k0 and k1 travel untouched to the kernel.
 */

#define CP0_COUNT	$9
#define CP0_COMPARE	$11
#define CP0_STATUS	$12
#define CP0_CAUSE	$13
#define CP0_CONFIG	$16
#define CP0_WATCHLO	$18
#define CP0_WATCHHI	$19

#define ST0_CU0		0x10000000	/* coprocessor 0 usable */
#define CONF_CM_CACHABLE_NONCOHERENT_WB 3	/* Config.K0 for KSEG0 */
#define CACHE_LINE	32		/* a constant: the geometry is never read */

#define Hit_Writeback_Inv_D	0x15
#define Hit_Invalidate_I	0x10

	.section .text.entry, "ax", @progbits
	.set	noreorder
	.set	noat
	.globl	startup
	.ent	startup
startup:
	/* No watch point, no software interrupt request, Count counting. */
	mtc0	$0, CP0_WATCHLO
	mtc0	$0, CP0_WATCHHI
	mtc0	$0, CP0_CAUSE

	/* Kernel mode, interrupts off (IE, EXL, ERL, KSU clear), CU0 set. */
	mfc0	$t0, CP0_STATUS
	ins	$t0, $0, 0, 5
	lui	$t1, ST0_CU0 >> 16
	or	$t0, $t0, $t1
	mtc0	$t0, CP0_STATUS
	ehb

	/* KSEG0 cacheable, write-back. */
	mfc0	$t0, CP0_CONFIG
	li	$t1, CONF_CM_CACHABLE_NONCOHERENT_WB
	ins	$t0, $t1, 0, 3
	mtc0	$t0, CP0_CONFIG
	nop

	mtc0	$0, CP0_COUNT
	mtc0	$0, CP0_COMPARE
	ehb

	/*
	 * Where are we? bal leaves the run address of its return point in ra;
	 * its link address is a constant. The difference is the relocation
	 * offset.
	 */
	la	$t0, probe_return
	bal	probe_return
	 nop
probe_return:
	subu	$t1, $ra, $t0
	beqz	$t1, clear_bss		/* already at link_base: nothing to move */
	 nop

	/* Copy the image word by word, up to bss_start (signed test). */
	la	$t2, link_base
	addu	$t3, $t2, $t1		/* source: the run address */
	la	$t4, bss_start
copy_word:
	lw	$t5, 0($t3)
	sw	$t5, 0($t2)
	addiu	$t3, $t3, 4
	addiu	$t2, $t2, 4
	slt	$t6, $t2, $t4
	bnez	$t6, copy_word
	 nop

	/*
	 * Write the copy back from the data cache and drop stale lines from
	 * the instruction cache, so that fetches at link_base see it. Both
	 * bounds are aligned down: the line holding bss_start has no code.
	 */
	la	$t2, link_base
	ins	$t2, $0, 0, 5
	la	$t4, bss_start
	ins	$t4, $0, 0, 5
	beq	$t2, $t4, caches_done
	 nop
flush_line:
	cache	Hit_Writeback_Inv_D, 0($t2)
	cache	Hit_Invalidate_I, 0($t2)
	addiu	$t2, $t2, CACHE_LINE
	bne	$t2, $t4, flush_line
	 nop
caches_done:
	sync

clear_bss:
	la	$t2, bss_start
	la	$t4, bss_end
	beq	$t2, $t4, set_stack
	 nop
clear_word:
	sw	$0, 0($t2)
	addiu	$t2, $t2, 4
	bne	$t2, $t4, clear_word
	 nop

set_stack:
	la	$sp, stack_top
	addiu	$sp, $sp, -16		/* o32 argument area, never written */

	/* Leave the run address: from here on everything runs at link_base. */
	la	$t0, run_loader
	jr	$t0
	 nop
	.end	startup
