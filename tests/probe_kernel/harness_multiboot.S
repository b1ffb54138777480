/*
 * Test harness for the probe kernel alone, before any boot image exists:
 * a multiboot image that QEMU's -kernel loads and enters in 32-bit mode.  It
 * fills a hand-off page at 0x90000 (two E820 records from the multiboot
 * memory size, a command line, a 5-byte initial RAM disk "hello", one
 * boot_data_record of type 7), identity-maps the first 4 GiB with 2 MiB
 * pages, enters long mode and jumps to PROBE_ENTRY with RSI = the page.
 * The probe itself is loaded by QEMU's generic loader device.
 */
.code32
.section .text
.globl _start
.set MB_MAGIC, 0x1BADB002
.set MB_FLAGS, 0x00010002
header:
 .long MB_MAGIC, MB_FLAGS, -(MB_MAGIC+MB_FLAGS)
 .long header, 0x100000, 0, 0, _start
_start:
  cli
  mov $0x8f000, %esp
  mov 8(%ebx), %ebp          /* mem_upper KiB */
  /* zero 0x80000..0x92000 */
  mov $0x80000, %edi
  mov $(0x12000/4), %ecx
  xor %eax, %eax
  rep stosl
  /* hand-off page at 0x90000 */
  movb $2, 0x901e8
  movl $0, 0x902d0
  movl $0, 0x902d4
  movl $0x9fc00, 0x902d8
  movl $0, 0x902dc
  movl $1, 0x902e0
  movl $0x100000, 0x902e4
  movl $0, 0x902e8
  mov %ebp, %eax
  shl $10, %eax
  movl %eax, 0x902ec
  movl $0, 0x902f0
  movl $1, 0x902f4
  movl $0x91000, 0x90228
  mov $cmd, %esi
  mov $0x91000, %edi
  mov $cmd_end - cmd, %ecx
  rep movsb
  /* initrd: 5 bytes "hello" at 0x91800 */
  movl $0x91800, 0x90218
  movl $5, 0x9021c
  movl $0x6c6c6568, 0x91800
  movb $0x6f, 0x91804
  /* boot_data_record at 0x91c00: type 7 len 8 */
  movl $0x91c00, 0x90250
  movl $7, 0x91c08
  movl $8, 0x91c0c
  /* page tables */
  movl $0x81003, 0x80000
  mov $0, %ecx
1: mov %ecx, %eax
  shl $12, %eax
  add $0x82003, %eax
  mov %eax, 0x81000(,%ecx,8)
  inc %ecx
  cmp $4, %ecx
  jb 1b
  mov $0, %ecx
2: mov %ecx, %eax
  shl $21, %eax
  or $0x83, %eax
  mov %ecx, %edx
  shr $11, %edx
  mov %eax, 0x82000(,%ecx,8)
  mov %edx, 0x82004(,%ecx,8)
  inc %ecx
  cmp $2048, %ecx
  jb 2b
  mov %cr4, %eax
  or $0x20, %eax
  mov %eax, %cr4
  mov $0x80000, %eax
  mov %eax, %cr3
  mov $0xc0000080, %ecx
  rdmsr
  or $0x100, %eax
  wrmsr
  mov %cr0, %eax
  or $0x80000001, %eax
  mov %eax, %cr0
  lgdt gdtp
  ljmp $8, $long
.code64
long:
  mov $0x90000, %rsi
  mov $PROBE_ENTRY, %rax
  jmp *%rax
.align 8
gdt: .quad 0, 0x00af9a000000ffff, 0x00cf92000000ffff
gdtp: .word 23
 .long gdt
cmd: .asciz "console=ttyS0 probe \\ test"
cmd_end:
