/*
 * A 32-bit UEFI application that starts a boot image through the entry of
 * its compatibility table, as 32-bit firmware with support for such tables
 * does: it reads \probe.img from its own volume, loads it with LoadImage
 * (a cross-type image that StartImage would refuse), gives it load
 * options, finds the entry for machine 0x014c in the table at offset
 * 0x4000 and calls ImageBase + entry (image handle, system table).  If the
 * entry returns, the status is printed on the console as
 * "compat_loader: entry returned 0x........".
 *
 * When the volume also holds a file \use_handover32, it calls the 32-bit
 * handover entry instead (protected-mode start + the loader header's
 * handover offset; image handle, system table, no hand-off page), which
 * is only meant for a processor without long mode: the entry must refuse.
 *
 * When the volume holds a file \use_fresh_handle, the entry gets a new
 * handle that is no image (it carries only a protocol of this loader's
 * own): the stub finds no loaded-image interface on it and the firmware's
 * Exit refuses it and comes back, so the entry itself must return.
 *
 * Built for IA32 with clang (i686-unknown-windows) and lld-link.
 */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef u32 status_t;
typedef void* handle_t;

#define FN(off) (*(void**)((u8*)(base) + (off)))

struct guid {
    u32 a;
    u16 b, c;
    u8 d[8];
};

static const struct guid loaded_image_guid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static const struct guid marker_guid = {0x3c0f6a2e, 0x51d4, 0x4b8e, {0x9a, 0x1f, 0x27, 0x64, 0xd0, 0x8b, 0x4e, 0x15}};
static const struct guid fs_guid = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

/* 32-bit layouts. */
#define ST_CONOUT 0x2c
#define ST_BOOT 0x3c
#define BS_ALLOCATE_POOL 0x2c
#define BS_INSTALL_PROTOCOL 0x4c
#define BS_HANDLE_PROTOCOL 0x58
#define BS_LOAD_IMAGE 0x70
#define LI_DEVICE 0x0c
#define LI_OPTIONS_SIZE 0x18
#define LI_OPTIONS 0x1c
#define LI_BASE 0x20
#define FILE_OPEN 0x08
#define FILE_READ 0x14
#define FS_OPEN_VOLUME 0x08

typedef status_t (*out_fn)(void*, const u16*);
typedef status_t (*handle_protocol_fn)(handle_t, const struct guid*, void**);
typedef status_t (*alloc_pool_fn)(u32, u32, void**);
typedef status_t (*load_image_fn)(u8, handle_t, void*, void*, u32, handle_t*);
typedef status_t (*open_volume_fn)(void*, void**);
typedef status_t (*open_fn)(void*, void**, const u16*, u64, u64);
typedef status_t (*read_fn)(void*, u32*, void*);
typedef status_t (*entry_fn)(handle_t, void*);
typedef status_t (*handover_fn)(handle_t, void*, void*);
typedef status_t (*install_protocol_fn)(handle_t*, const struct guid*, u32, void*);

static void* con;

static void print(const char* s) {
    u16 buf[128];
    u32 n = 0;
    while (*s && n < 125) {
        if (*s == '\n') buf[n++] = '\r';
        buf[n++] = (u8)*s++;
    }
    buf[n] = 0;
    void* base = con;
    ((out_fn)FN(4))(con, buf);
}

static void print_status(const char* what, status_t s) {
    char line[80];
    const char* hex = "0123456789abcdef";
    u32 n = 0;
    while (what[n] && n < 50) {
        line[n] = what[n];
        ++n;
    }
    line[n++] = '0';
    line[n++] = 'x';
    for (int i = 7; i >= 0; --i) line[n++] = hex[(s >> (4 * i)) & 0xf];
    line[n++] = '\n';
    line[n] = 0;
    print(line);
}

static const u16 options[] = {'c', 'o', 'n', 's', 'o', 'l', 'e', '=', 't', 't', 'y', 'S', '0', ' ', 'p', 'r', 'o',
                              'b', 'e', '.', 'm', 'a', 'r', 'k', 'e', 'r', '=', '4', '2', 0};
static const u16 handover_name[] = {'\\', 'u', 's', 'e', '_', 'h', 'a', 'n', 'd', 'o', 'v', 'e', 'r', '3', '2', 0};
static const u16 fresh_handle_name[] = {'\\', 'u', 's', 'e', '_', 'f', 'r', 'e', 's', 'h', '_',
                                        'h', 'a', 'n', 'd', 'l', 'e', 0};
static const u16 file_name[] = {'\\', 'p', 'r', 'o', 'b', 'e', '.', 'i', 'm', 'g', 0};

status_t efi_main(handle_t self, u8* systab) {
    con = *(void**)(systab + ST_CONOUT);
    void* base = *(void**)(systab + ST_BOOT);
    handle_protocol_fn handle_protocol = (handle_protocol_fn)FN(BS_HANDLE_PROTOCOL);
    alloc_pool_fn alloc_pool = (alloc_pool_fn)FN(BS_ALLOCATE_POOL);
    load_image_fn load_image = (load_image_fn)FN(BS_LOAD_IMAGE);

    u8* li = 0;
    status_t s = handle_protocol(self, &loaded_image_guid, (void**)&li);
    if (s) return print_status("compat_loader: LoadedImage ", s), s;
    void* fs = 0;
    s = handle_protocol(*(handle_t*)(li + LI_DEVICE), &fs_guid, &fs);
    if (s) return print_status("compat_loader: file system ", s), s;
    void* root = 0;
    base = fs;
    s = ((open_volume_fn)FN(FS_OPEN_VOLUME))(fs, &root);
    if (s) return print_status("compat_loader: OpenVolume ", s), s;
    void* file = 0;
    base = root;
    s = ((open_fn)FN(FILE_OPEN))(root, &file, file_name, 1, 0);
    if (s) return print_status("compat_loader: Open ", s), s;

    const u32 max = 64u << 20;
    u8* data = 0;
    base = *(void**)(systab + ST_BOOT);
    s = alloc_pool(2 /* EfiLoaderData */, max, (void**)&data);
    if (s) return print_status("compat_loader: AllocatePool ", s), s;
    u32 size = max;
    base = file;
    s = ((read_fn)FN(FILE_READ))(file, &size, data);
    if (s) return print_status("compat_loader: Read ", s), s;

    handle_t image = 0;
    s = load_image(0, self, 0, data, size, &image);
    if (s) return print_status("compat_loader: LoadImage ", s), s;
    u8* img_li = 0;
    s = handle_protocol(image, &loaded_image_guid, (void**)&img_li);
    if (s) return print_status("compat_loader: image LoadedImage ", s), s;
    *(u32*)(img_li + LI_OPTIONS_SIZE) = sizeof options;
    *(const u16**)(img_li + LI_OPTIONS) = options;
    u8* image_base = *(u8**)(img_li + LI_BASE);

    void* probe = 0;
    base = root;
    if (((open_fn)FN(FILE_OPEN))(root, &probe, fresh_handle_name, 1, 0) == 0) {
        handle_t fresh = 0;
        base = *(void**)(systab + ST_BOOT);
        s = ((install_protocol_fn)FN(BS_INSTALL_PROTOCOL))(&fresh, &marker_guid, 0, 0);
        if (s) return print_status("compat_loader: InstallProtocolInterface ", s), s;
        print("compat_loader: a fresh handle for the image\n");
        image = fresh;
        base = root;
    }
    if (((open_fn)FN(FILE_OPEN))(root, &probe, handover_name, 1, 0) == 0) {
        u8* pm = image_base + (image_base[0x1f1] + 1) * 512;
        print("compat_loader: calling the 32-bit handover entry\n");
        s = ((handover_fn)(pm + *(u32*)(image_base + 0x264)))(image, systab, 0);
        print_status("compat_loader: entry returned ", s);
        return s;
    }

    /* The compatibility table: entries {kind, len, body}, ended by 0. */
    u8* t = image_base + 0x4000;
    u32 entry = 0;
    while (t[0] && t < image_base + 0x5000) {
        if (t[0] == 1 && t[1] >= 8 && *(u16*)(t + 2) == 0x014c) entry = *(u32*)(t + 4);
        t += t[1];
    }
    if (!entry) return print("compat_loader: no compatibility entry\n"), 0x80000003u;
    print("compat_loader: calling the compatibility entry\n");
    s = ((entry_fn)(image_base + entry))(image, systab);
    print_status("compat_loader: entry returned ", s);
    return s;
}
