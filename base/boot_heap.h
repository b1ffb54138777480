// The boot heap: a bump allocator over a fixed 192 KiB area in the image's
// zero-initialised data.  Blocks are handed out in order, 8-byte aligned,
// carry no header and are never freed one by one; the whole heap becomes
// free again when its count of live blocks falls to zero.
//
// memcpy, the system's memory copy, lives with it (see libc.h): it copies
// backwards, after a warning on the early console, when the destination
// overlaps the source from above.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "libc.h"

constexpr uint32_t bump_heap_size = 0x30000;

extern uint8_t bump_heap_area[bump_heap_size];
extern uint64_t bump_heap_start;        // 0 = not placed
extern uint64_t bump_heap_end;          // exclusive end; 0 = no end
extern uint64_t bump_heap_next;         // next free byte; 0 = start
extern uint32_t bump_heap_live_blocks;

// Places the heap over bump_heap_area: start = its address, end = start +
// bump_heap_size.  Leaves the next position and the live count alone.
void bump_heap_place();

// A block of size bytes, or null: for a negative size, when the heap is
// not placed, or when the block would not end strictly below the end.  A
// failed allocation leaves the next position at or beyond the end, so
// later ones fail too until a release brings the live count to zero.
void* bump_heap_alloc(int32_t size);

// Releases one live block (the address is not looked at); when none is
// left, the next position goes back to the start.
void bump_heap_free(void* block);
