// Stand-ins for the layout symbols that the image link provides, so that
// host tests run the code that uses them: the protected-mode start _head,
// the page-table area (32 pages, 4 KiB aligned, inside the image) and
// image_end.  The simulated image is host memory: a table page of the area
// holds host addresses, as the identity map makes them equal in the image.
asm(R"(
	.pushsection .bss.sim_image, "aw", @nobits
	.balign 4096
	.globl _head
	.globl page_table_area
	.globl image_end
_head:
	.skip 0x40000
page_table_area:
	.skip 0x20000
image_end:
	.popsection
)");
