// What the BIOS knows about memory, the keyboard and the IST.
#include "rm.h"

namespace {

constexpr uint32_t smap = 0x534D4150;  // "SMAP"

bool same(const char* a, const char* b) { return rm_strncmp(a, b, 8) == 0; }

}  // namespace

void probe_memory_map() {
    kernel_handoff_page& page = RM.page;
    // E820: the full map, one record a call.
    {
        bios_reg_block r, out;
        bios_reg_block_init(&r);
        uint8_t count = 0;
        e820_record* scratch = &RM.e820_scratch;
        r.ebx = 0;
        do {
            r.eax = 0xE820;
            r.ecx = sizeof *scratch;
            r.edx = smap;
            r.edi = near_off(scratch);
            memset(scratch, 0, sizeof *scratch);
            bios_call(0x15, &r, &out);
            if (out.carry()) break;
            if (out.eax != smap) {
                count = 0;
                break;
            }
            page.e820_ranges[count++] = *scratch;
            r.ebx = out.ebx;
        } while (r.ebx != 0 && count < handoff_e820_max);
        page.e820_count = count;
    }
    // E801: KiB between 1 and 16 MiB, 64 KiB blocks above 16 MiB.
    {
        bios_reg_block r, out;
        bios_reg_block_init(&r);
        r.eax = 0xE801;
        bios_call(0x15, &r, &out);
        // The four sizes are 16-bit registers: whatever the BIOS leaves in
        // the upper halves is not part of the answer.
        uint32_t kib = 0;
        if (e801_extended_mem_kib(static_cast<uint16_t>(out.eax), static_cast<uint16_t>(out.ebx),
                                  static_cast<uint16_t>(out.ecx), static_cast<uint16_t>(out.edx), out.carry(), &kib))
            page.extended_mem_kib = kib;
    }
    // 88h: KiB above 1 MiB.  A BIOS without it returns carry set and AX
    // unchanged, which is no size.
    {
        bios_reg_block r, out;
        bios_reg_block_init(&r);
        r.eax = 0x8800;
        bios_call(0x15, &r, &out);
        page.video.bios88_mem_kib = out.carry() ? 0 : static_cast<uint16_t>(out.eax);
    }
}

void keyboard_setup() {
    bios_reg_block r, out;
    bios_reg_block_init(&r);
    r.eax = 0x0200;
    bios_call(0x16, &r, &out);
    RM.page.keyboard_flags = out.al();
    bios_reg_block_init(&r);
    r.eax = 0x0305;
    r.ebx = 0;
    bios_call(0x16, &r, nullptr);
}

void ist_query() {
    bios_reg_block r, out;
    bios_reg_block_init(&r);
    r.eax = 0xE980;
    r.edx = 0x47534943;
    bios_call(0x15, &r, &out);
    const uint32_t ist[4] = {out.eax, out.ebx, out.ecx, out.edx};
    memcpy(RM.page.ist_query_result, ist, sizeof ist);
}

// The BIOS disks: EDD drive records and the signatures of first sectors.
void edd_scan() {
    kernel_handoff_page& page = RM.page;
    bool edd = true, signatures = true;
    int32_t quiet = -1;
    if (cmdline_below_1m()) {
        char v[8];
        if (setup_value("edd", v, sizeof v) > 0) {
            if (same(v, "skipmbr") || same(v, "skip")) signatures = false;
            else if (same(v, "off")) edd = false;
        }
        quiet = setup_flag("quiet");
    }
    if (!edd) return;
    if (!quiet) con_puts("Probing EDD (edd=off to disable)... ");

    const boot_header& h = page.header_copy;
    const uint32_t seg_base = static_cast<uint32_t>(rm_ds()) * 16;
    for (uint32_t d = 0x80; d <= 0x8F; ++d) {
        edd_record& r = RM.edd_work;
        memset(&r, 0, sizeof r);
        bios_reg_block in, out;
        bios_reg_block_init(&in);
        in.eax = 0x4100;
        in.ebx = 0x55AA;
        in.edx = d;
        bios_call(0x13, &in, &out);
        const bool has_edd = !out.carry() && (out.ebx & 0xFFFF) == 0xAA55;
        if (has_edd) {
            r.drive_number = static_cast<uint8_t>(d);
            r.edd_version = out.ah();
            r.feature_bits = static_cast<uint16_t>(out.ecx);
            const uint16_t size_word = 0x4A;
            memcpy(r.drive_params, &size_word, 2);
            bios_reg_block_init(&in);
            in.eax = 0x4800;
            in.edx = d;
            in.esi = near_off(r.drive_params);
            bios_call(0x13, &in, nullptr);
            bios_reg_block_init(&in);
            in.eax = 0x0800;
            in.edx = d;
            in.es = 0;
            in.edi = 0;
            bios_call(0x13, &in, &out);
            if (!out.carry()) {
                r.chs_max_cyl = static_cast<uint16_t>(((out.cl() & 0xC0) << 2) | out.ch());
                r.chs_max_head = out.dh();
                r.chs_sectors = out.cl() & 0x3F;
            }
            if (page.edd_record_count < handoff_edd_max) page.disk_param_records[page.edd_record_count++] = r;
        }
        if (!signatures || !(h.load_mode_flags & load_mode_heap_end_valid)) continue;
        uint16_t size;
        memcpy(&size, r.drive_params + 24, 2);
        if (size == 0) size = 512;
        // The sector buffer: at or above setup_end, at an address the sector
        // size divides, and wholly below the heap limit, which keeps the
        // stack's reserve free as well as the end the loader declared.  It
        // holds at least 512 bytes whatever size the drive claims: the
        // signature reads reach byte 0x1ff, and so may the BIOS's write.
        const uint32_t start = seg_base + setup_end_offset();
        const uint32_t buf = (start + size - 1) / size * size - seg_base;
        const uint32_t room = size < 512 ? 512 : size;
        const uint32_t declared_end = h.setup_heap_end;
        if (buf + room > declared_end || buf + room > heap_limit) continue;
        memset(near_ptr(buf), 0, room);
        bios_reg_block_init(&in);
        in.eax = 0x0201;
        in.ecx = 0x0001;
        in.edx = d;
        in.ebx = buf;
        bios_call(0x13, &in, &out);
        if (out.carry()) continue;
        uint32_t sig;
        uint16_t tail;
        memcpy(&sig, static_cast<uint8_t*>(near_ptr(buf)) + 0x1B8, 4);
        memcpy(&tail, static_cast<uint8_t*>(near_ptr(buf)) + 0x1FE, 2);
        page.disk_sig_table[d - 0x80] = sig;
        if (tail == 0xAA55) page.disk_sig_count = static_cast<uint8_t>(d - 0x7F);
    }
    if (!quiet) con_puts("ok\n");
}
