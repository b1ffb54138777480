// What the BIOS knows about memory, the keyboard and the IST.
#include "rm.h"

namespace {

constexpr uint32_t smap = 0x534D4150;  // "SMAP"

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
        if (!out.carry()) {
            uint16_t low = static_cast<uint16_t>(out.eax), high = static_cast<uint16_t>(out.ebx);
            if (out.ecx || out.edx) {
                low = static_cast<uint16_t>(out.ecx);
                high = static_cast<uint16_t>(out.edx);
            }
            if (low < 0x3C00) page.extended_mem_kib = low;
            else if (low == 0x3C00) page.extended_mem_kib = (static_cast<uint32_t>(high) << 6) + 0x3C00;
        }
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
