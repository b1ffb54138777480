// The hand-off page: the pointer to the page in use, the scrub of a stale
// copy, and the bounded walks of the extra-record chain.
#include "handoff.h"

#include "libc.h"

kernel_handoff_page* active_handoff_page;

void scrub_handoff_page(kernel_handoff_page* page, uint8_t* scratch) {
    if (page->stale_copy_marker == 0) return;
    auto* bytes = reinterpret_cast<uint8_t*>(page);
    memset(scratch, 0, sizeof(kernel_handoff_page));
    for (const preserved_range& r : preserved_boot_fields)
        memcpy(scratch + r.offset, bytes + r.offset, r.length);
    memcpy(bytes, scratch, sizeof(kernel_handoff_page));
}

boot_data_record* boot_data_find(const kernel_handoff_page* page, uint32_t type) {
    boot_data_record* found = nullptr;
    boot_data_walk(page, [&](boot_data_record* rec) {
        if (rec->record_type != type) return true;
        found = rec;
        return false;
    });
    return found;
}

int boot_data_append(kernel_handoff_page* page, boot_data_record* rec) {
    boot_data_record* last = nullptr;
    boot_data_walk(page, [&](boot_data_record* r) {
        last = r;
        return true;
    });
    if (last && last->next_addr) return -22;  // no end within the bound
    rec->next_addr = 0;
    const uint64_t addr = reinterpret_cast<uintptr_t>(rec);
    if (last)
        last->next_addr = addr;
    else
        page->header_copy.extra_records = addr;
    return 0;
}
