/*
 * run_loader: entered from startup by a jump, at its link address, with
 * the boot ROM's a0-a3 and sp at stack_top - 16.
 *
 * Keeps a0-a3 (handed on to the kernel), s0-s7, fp and ra in its frame
 * around the boot sequence, then restores them all and jumps to the
 * kernel through t9 with sp back where startup left it. A halt never
 * comes back here.
 */
	.section .text.run_loader, "ax", @progbits
	.set	noreorder
	.globl	run_loader
	.ent	run_loader

#define ARGS_AREA	16			/* o32: the callee's argument slots */
#define SAVE(n)		(ARGS_AREA + 4 * (n))
#define FRAME		SAVE(14)		/* a0-a3, s0-s7, fp, ra: 72 bytes */

run_loader:
	addiu	$sp, $sp, -FRAME
	sw	$a0, SAVE(0)($sp)
	sw	$a1, SAVE(1)($sp)
	sw	$a2, SAVE(2)($sp)
	sw	$a3, SAVE(3)($sp)
	sw	$s0, SAVE(4)($sp)
	sw	$s1, SAVE(5)($sp)
	sw	$s2, SAVE(6)($sp)
	sw	$s3, SAVE(7)($sp)
	sw	$s4, SAVE(8)($sp)
	sw	$s5, SAVE(9)($sp)
	sw	$s6, SAVE(10)($sp)
	sw	$s7, SAVE(11)($sp)
	sw	$fp, SAVE(12)($sp)
	sw	$ra, SAVE(13)($sp)

	jal	boot_sequence		/* v0: the kernel's entry address */
	 nop

	move	$t9, $v0
	lw	$a0, SAVE(0)($sp)
	lw	$a1, SAVE(1)($sp)
	lw	$a2, SAVE(2)($sp)
	lw	$a3, SAVE(3)($sp)
	lw	$s0, SAVE(4)($sp)
	lw	$s1, SAVE(5)($sp)
	lw	$s2, SAVE(6)($sp)
	lw	$s3, SAVE(7)($sp)
	lw	$s4, SAVE(8)($sp)
	lw	$s5, SAVE(9)($sp)
	lw	$s6, SAVE(10)($sp)
	lw	$s7, SAVE(11)($sp)
	lw	$fp, SAVE(12)($sp)
	lw	$ra, SAVE(13)($sp)
	jr	$t9			/* no return address written */
	 addiu	$sp, $sp, FRAME		/* back to stack_top - 16 */
	.end	run_loader
