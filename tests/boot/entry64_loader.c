/*
 * The test loader's work in long mode (see entry64_loader.S): it loads the
 * boot image's protected-mode part, fills a hand-off page as a 64-bit
 * loader does, builds the page tables the image is entered on and calls
 * enter_image.
 *
 * Its command line (the multiboot one) holds its own words, then " -- ",
 * then the image's command line.  Its words:
 *   image=ADDR   where the protected-mode part is loaded (default 16 MiB);
 *                any address, aligned or not, up to 8 GiB
 *   levels=4|5   the paging depth the image is entered at (default 4)
 *   data=ADDR    where the hand-off page, the command line (one page
 *                further) and the RAM disk (two pages further) go; by
 *                default the page and the command line lie in low memory
 *                and the RAM disk stays where QEMU loaded it
 *
 * The hand-off page: zeroed, the image's loader header copied in, the
 * loader's own fields set (loader_kind 0xff, an identifier of no
 * registered loader; pm_entry_addr the load address), the command line,
 * the RAM disk and the memory map (from the multiboot one).  Memory that
 * the image may use beyond its loaded bytes is filled with 0xCC first, as
 * memory a loader hands over need not be zero.
 *
 * Free base memory (from 64 KiB up to the page tables, the hand-off page
 * and the command line left alone) holds a pattern of its own addresses:
 * the image borrows 8 KiB there for its paging-depth switch and must put
 * every byte back, and a change to memory that held zeros could pass
 * unseen.
 *
 * The tables map exactly what a 64-bit loader must map, in 2 MiB pages:
 * the first 2 MiB (low memory and the BIOS data, which the image's
 * paging-depth switch borrows, and this loader), the image with its
 * decompression buffer, the page, the command line and the RAM disk.
 * They lie at the top of base memory, where the image would otherwise
 * borrow its 8 KiB for the paging-depth switch.
 *
 * Before it jumps it prints one line on COM1:
 *   entry64_loader: image=A entry=E levels=N cr4=C page=P cmdline=L
 *   initrd=I,S tables=T low_crc32=X
 * where X is the CRC-32 of base memory as it leaves it, computed as the
 * probe kernel's report key of that name is (the bytes from 0x1000 up to
 * 0x9f000 without the hand-off page's 4 KiB).
 * and on a failure "entry64_loader: FAIL <reason>", then ends QEMU through
 * its debug-exit device (status 35, as a failing kernel) or halts.
 */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

struct mb_info {
    u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    u32 syms[4];
    u32 mmap_length, mmap_addr;
};
struct mb_module {
    u32 start, end, string, reserved;
};

/* Read by enter_image. */
struct handover {
    u64 cr3, cr4, page, entry;
};
void enter_image(const struct handover*) __attribute__((noreturn));

#define PAGE 0x1000ull
#define BIG 0x200000ull
#define BOOT_MAP_END (8ull << 30) /* what entry64_loader.S maps */
#define TABLES_TOP 0x9f000ull     /* the final tables lie below */
#define TABLES_MAX 16
#define LOW_PAGE 0x88000ull
#define LOW_CMDLINE 0x89000ull
#define LOW_FREE 0x10000ull  /* below: the BIOS's and the multiboot data */
#define LOW_SUM 0x1000ull
#define LOW_SUM_END 0x9f000ull
#define LOW_PATTERN 0x5aa5c33c0ff0e11eull
#define MIN_OUTPUT 0x1000000ull
#define CR4_PAE (1u << 5)
#define CR4_PGE (1u << 7)
#define CR4_OSFXSR (1u << 9)
#define CR4_OSXMMEXCPT (1u << 10)
#define CR4_LA57 (1u << 12)

/* Offsets in the image file and the hand-off page. */
#define HDR_START 0x1f1
#define HDR_END 0x26c
#define H_SETUP_SECTORS 0x1f1
#define H_SIZE_16B 0x1f4
#define H_MAGIC 0x202
#define H_LOADER_KIND 0x210
#define H_PM_ENTRY 0x214
#define H_INITRD_LO 0x218
#define H_INITRD_LEN_LO 0x21c
#define H_CMDLINE_LO 0x228
#define H_LOAD_ALIGN 0x230
#define H_CAPABILITIES 0x236
#define H_CMDLINE_MAX 0x238
#define H_FOOTPRINT 0x260
#define P_INITRD_HI 0x0c0
#define P_INITRD_LEN_HI 0x0c4
#define P_CMDLINE_HI 0x0c8
#define P_E820_COUNT 0x1e8
#define P_E820 0x2d0
#define E820_MAX 128
#define CAP_ENTRY64 0x01
#define CAP_ABOVE_4G 0x02
#define CAP_5LEVEL 0x20
#define ENTRY64_OFFSET 0x200

extern char _start[], _end[];

static inline void outb(u16 port, u8 v) { __asm__ volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
static inline u8 inb(u16 port) {
    u8 v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static void putc_(char c) {
    while (!(inb(0x3fd) & 0x20)) {
    }
    outb(0x3f8, (u8)c);
}
static void puts_(const char* s) {
    while (*s) putc_(*s++);
}
static void puthex(u64 v) {
    char buf[17];
    int n = 0;
    puts_("0x");
    do {
        buf[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n) putc_(buf[--n]);
}

static void __attribute__((noreturn)) fail(const char* why) {
    puts_("entry64_loader: FAIL ");
    puts_(why);
    puts_("\n");
    outb(0xf4, 0x11); /* QEMU's debug-exit device, where there is one */
    for (;;) __asm__ volatile("cli; hlt");
}

static void copy(u64 dst, u64 src, u64 n) {
    __asm__ volatile("cld; rep movsb" : "+D"(dst), "+S"(src), "+c"(n)::"memory");
}
static void fill(u64 dst, u8 v, u64 n) { __asm__ volatile("cld; rep stosb" : "+D"(dst), "+c"(n) : "a"(v) : "memory"); }
/* The compiler may call these for structure copies. */
void* memset(void* d, int c, unsigned long n) {
    fill((u64)d, (u8)c, n);
    return d;
}
void* memcpy(void* d, const void* s, unsigned long n) {
    copy((u64)d, (u64)s, n);
    return d;
}

static u8 rd8(u64 a) { return *(volatile u8*)a; }
static u16 rd16(u64 a) { return *(volatile u16*)a; }
static u32 rd32(u64 a) { return *(volatile u32*)a; }
static void wr8(u64 a, u8 v) { *(volatile u8*)a = v; }
static void wr32(u64 a, u32 v) { *(volatile u32*)a = v; }
static void wr64(u64 a, u64 v) { *(volatile u64*)a = v; }

/* --- the command line ------------------------------------------------------ */

static int word_is(const char* w, const char* key, const char** value) {
    while (*key && *w == *key) w++, key++;
    if (*key) return 0;
    *value = w;
    return 1;
}

static u64 number(const char* s) {
    u64 v = 0;
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s += 2;
    for (;; s++) {
        int d;
        if (*s >= '0' && *s <= '9') d = *s - '0';
        else if (base == 16 && *s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
        else if (base == 16 && *s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
        else break;
        v = v * (u64)base + (u64)d;
    }
    if (*s && *s != ' ') fail("bad number in the loader's options");
    return v;
}

struct options {
    u64 image, data;
    int levels;
    const char* cmdline; /* the image's */
};

static struct options parse(const char* s) {
    struct options o = {MIN_OUTPUT, 0, 4, ""};
    while (*s) {
        while (*s == ' ') s++;
        if (s[0] == '-' && s[1] == '-' && (s[2] == ' ' || !s[2])) {
            o.cmdline = s[2] ? s + 3 : s + 2;
            break;
        }
        const char* v;
        if (word_is(s, "image=", &v)) o.image = number(v);
        else if (word_is(s, "data=", &v)) o.data = number(v);
        else if (word_is(s, "levels=", &v)) o.levels = (int)number(v);
        /* Other words (QEMU puts the loader's file name first) are not ours. */
        while (*s && *s != ' ') s++;
    }
    if (o.levels != 4 && o.levels != 5) fail("levels= must be 4 or 5");
    return o;
}

/* --- memory ------------------------------------------------------------------ */

static u8 e820[E820_MAX * 20];
static u32 e820_count;

static void read_memory_map(const struct mb_info* mb) {
    if (!(mb->flags & (1u << 6))) fail("no multiboot memory map");
    u64 at = mb->mmap_addr, end = at + mb->mmap_length;
    while (at < end && e820_count < E820_MAX) {
        copy((u64)e820 + 20 * e820_count, at + 4, 20);
        e820_count++;
        at += 4 + rd32(at);
    }
}

/* Whether [start, end) lies in one usable range of the memory map. */
static int usable(u64 start, u64 end) {
    for (u32 i = 0; i < e820_count; i++) {
        const u8* r = e820 + 20 * i;
        const u64 base = *(const u64*)r, len = *(const u64*)(r + 8);
        if (*(const u32*)(r + 16) == 1 && base <= start && end <= base + len) return 1;
    }
    return 0;
}

static void need(u64 start, u64 end, const char* what) {
    if (end > BOOT_MAP_END || !usable(start, end)) {
        puts_("entry64_loader: ");
        puts_(what);
        puts_(" at ");
        puthex(start);
        puts_("..");
        puthex(end);
        puts_(" is not usable memory below 8 GiB\n");
        fail("placement");
    }
}

static void clear_of(u64 start, u64 end, u64 other, u64 other_end, const char* what) {
    if (other < end && start < other_end) {
        puts_("entry64_loader: the image and its buffer overlap ");
        puts_(what);
        puts_("\n");
        fail("placement");
    }
}

/* --- the page tables ---------------------------------------------------------- */

static u64 tables_used;

static u64 new_table(void) {
    if (tables_used == TABLES_MAX) fail("out of page-table pages");
    const u64 t = TABLES_TOP - PAGE * ++tables_used;
    fill(t, 0, PAGE);
    return t;
}

/* Maps [start, end), rounded out to 2 MiB, one to one.  The entries are
 * marked accessed (and the pages dirty) from the start, so that the
 * processor's walks leave the tables' bytes as they are. */
static void map(u64 root, int levels, u64 start, u64 end) {
    for (u64 a = start & ~(BIG - 1); a < end; a += BIG) {
        u64 table = root;
        for (int level = levels; level > 2; level--) {
            const u64 e = table + 8 * ((a >> (12 + 9 * (level - 1))) & 511);
            if (!(*(volatile u64*)e & 1)) wr64(e, new_table() | 0x23);
            table = *(volatile u64*)e & ~(PAGE - 1) & ((1ull << 52) - 1);
        }
        wr64(table + 8 * ((a >> 21) & 511), a | 0xe3);
    }
}

/* --- base memory ---------------------------------------------------------------- */

static int inside(u64 a, u64 start, u64 len) { return a >= start && a - start < len; }

/* Every free 8 bytes of base memory below the tables get their address
 * XOR a constant. */
static void fill_free_low(u64 image, u64 image_end, u64 page, u64 cmdline) {
    const u64 end = TABLES_TOP - PAGE * tables_used;
    for (u64 a = LOW_FREE; a < end; a += 8)
        if (!inside(a, image, image_end - image) && !inside(a, page, PAGE) &&
            !inside(a, cmdline & ~(PAGE - 1), PAGE))
            wr64(a, a ^ LOW_PATTERN);
}

/* CRC-32 as zlib computes it, going on from crc. */
static u32 crc32(u64 addr, u64 len, u32 crc) {
    u32 c = ~crc;
    for (u64 i = 0; i < len; i++) {
        c ^= rd8(addr + i);
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

static u64 clamp(u64 v, u64 lo, u64 hi) { return v < lo ? lo : v > hi ? hi : v; }

/* The probe kernel's low_crc32 over what this loader leaves. */
static u32 low_crc32(u64 page) {
    const u64 skip = clamp(page, LOW_SUM, LOW_SUM_END), skip_end = clamp(page + PAGE, LOW_SUM, LOW_SUM_END);
    return crc32(skip_end, LOW_SUM_END - skip_end, crc32(LOW_SUM, skip - LOW_SUM, 0));
}

/* --- the hand-over ------------------------------------------------------------ */

static void report(const char* key, u64 v) {
    puts_(key);
    puthex(v);
}

void loader_main(const struct mb_info* mb) {
    puts_("entry64_loader: start\n");
    if (!(mb->flags & (1u << 2))) fail("no command line");
    if (!(mb->flags & (1u << 3)) || mb->mods_count < 1) fail("no boot image module");
    read_memory_map(mb);
    const struct options o = parse((const char*)(u64)mb->cmdline);

    const struct mb_module* mods = (const struct mb_module*)(u64)mb->mods_addr;
    const u64 file = mods[0].start, file_len = mods[0].end - mods[0].start;
    u64 initrd = 0, initrd_len = 0;
    if (mb->mods_count > 1) initrd = mods[1].start, initrd_len = mods[1].end - mods[1].start;

    if (file_len < HDR_END || rd32(file + H_MAGIC) != 0x53726448) fail("the module is no boot image (no HdrS)");
    const u16 caps = rd16(file + H_CAPABILITIES);
    if (!(caps & CAP_ENTRY64)) fail("the image offers no 64-bit entry");
    if (o.levels == 5 && !(caps & CAP_5LEVEL)) fail("the image cannot run under 5-level paging");
    unsigned setup = rd8(file + H_SETUP_SECTORS);
    if (!setup) setup = 4;
    const u64 pm_offset = (u64)(setup + 1) * 512;
    const u64 pm_len = (u64)rd32(file + H_SIZE_16B) * 16;
    if (pm_offset + pm_len > file_len) fail("the image file is shorter than its header says");
    const u64 align = rd32(file + H_LOAD_ALIGN), footprint = rd32(file + H_FOOTPRINT);
    if (!align || (align & (align - 1))) fail("bad load alignment");

    /* Where the image decompresses: its run address rounded up to the
     * alignment, never below 16 MiB; it needs the footprint from there. */
    u64 output = (o.image + align - 1) & ~(align - 1);
    if (output < MIN_OUTPUT) output = MIN_OUTPUT;
    const u64 image_end = output + footprint;
    if (o.image >= (1ull << 32) && !(caps & CAP_ABOVE_4G)) fail("the image cannot be loaded above 4 GiB");
    need(o.image, image_end, "the image and its buffer");

    /* The page, the command line and the RAM disk. */
    const u64 page = o.data ? o.data : LOW_PAGE;
    const u64 cmdline = o.data ? o.data + PAGE : LOW_CMDLINE;
    u64 cmdline_len = 0;
    while (o.cmdline[cmdline_len]) cmdline_len++;
    if (cmdline_len > rd32(file + H_CMDLINE_MAX)) fail("the command line is longer than the image takes");
    need(page, page + PAGE, "the hand-off page");
    need(cmdline, cmdline + cmdline_len + 1, "the command line");
    if (o.data && initrd_len) {
        const u64 to = o.data + 2 * PAGE;
        need(to, to + initrd_len, "the RAM disk");
        copy(to, initrd, initrd_len);
        initrd = to;
    }
    /* Nothing else may lie where the image and its buffer go. */
    clear_of(o.image, image_end, (u64)_start, (u64)_end, "this loader");
    clear_of(o.image, image_end, TABLES_TOP - PAGE * TABLES_MAX, TABLES_TOP, "the page tables");
    clear_of(o.image, image_end, file, file + file_len, "the image file");
    clear_of(o.image, image_end, (u64)o.cmdline, (u64)o.cmdline + cmdline_len + 1, "the loader's command line");
    clear_of(o.image, image_end, page, page + PAGE, "the hand-off page");
    clear_of(o.image, image_end, cmdline, cmdline + cmdline_len + 1, "the command line");
    clear_of(o.image, image_end, initrd, initrd + initrd_len, "the RAM disk");

    /* The image: memory beyond its loaded bytes is not zero. */
    fill(o.image, 0xcc, image_end - o.image);
    copy(o.image, file + pm_offset, pm_len);

    copy(cmdline, (u64)o.cmdline, cmdline_len + 1);
    fill(page, 0, PAGE);
    copy(page + HDR_START, file + HDR_START, HDR_END - HDR_START);
    wr8(page + H_LOADER_KIND, 0xff);
    wr32(page + H_PM_ENTRY, (u32)o.image);
    wr32(page + H_CMDLINE_LO, (u32)cmdline);
    wr32(page + P_CMDLINE_HI, (u32)(cmdline >> 32));
    wr32(page + H_INITRD_LO, (u32)initrd);
    wr32(page + P_INITRD_HI, (u32)(initrd >> 32));
    wr32(page + H_INITRD_LEN_LO, (u32)initrd_len);
    wr32(page + P_INITRD_LEN_HI, (u32)(initrd_len >> 32));
    wr8(page + P_E820_COUNT, (u8)e820_count);
    copy(page + P_E820, (u64)e820, 20 * (u64)e820_count);

    /* The tables the image is entered on. */
    const u64 root = new_table();
    map(root, o.levels, 0, BIG);
    map(root, o.levels, o.image, image_end);
    map(root, o.levels, page, page + PAGE);
    map(root, o.levels, cmdline, cmdline + cmdline_len + 1);
    if (initrd_len) map(root, o.levels, initrd, initrd + initrd_len);

    u32 a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
    int la57 = 0;
    if (a >= 7) {
        __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
        la57 = (c >> 16) & 1;
    }
    if (o.levels == 5 && !la57) fail("the processor has no 5-level paging");

    /* CR4 as a 64-bit operating system leaves it: global pages and the
     * SSE state on besides PAE, which the image must not keep. */
    struct handover h = {root, CR4_PAE | CR4_PGE | CR4_OSFXSR | CR4_OSXMMEXCPT | (o.levels == 5 ? CR4_LA57 : 0), page,
                         o.image + ENTRY64_OFFSET};
    report("entry64_loader: image=", o.image);
    report(" entry=", h.entry);
    puts_(o.levels == 5 ? " levels=5" : " levels=4");
    report(" cr4=", h.cr4);
    report(" page=", page);
    report(" cmdline=", cmdline);
    report(" initrd=", initrd);
    report(",", initrd_len);
    report(" tables=", root);
    fill_free_low(o.image, image_end, page, cmdline);
    report(" low_crc32=", low_crc32(page));
    puts_("\n");
    enter_image(&h);
}
