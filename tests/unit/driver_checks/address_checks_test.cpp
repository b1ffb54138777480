// The extraction driver's checks of the addresses the load-address choice
// hands back, with a choice that returns what each case asks for: only
// these checks stand between a wrong address and a kernel unpacked or
// relocated out of place.
#include "unit/driver/driver_world.h"

namespace {

uint64_t chosen_output = 0, chosen_virtual = 0;

}  // namespace

void randomize_load_addresses(uint64_t, uint64_t, uint64_t* output, uint64_t, uint64_t* virtual_address) {
    if (chosen_output) *output = chosen_output;
    *virtual_address = chosen_virtual;
}

namespace {

TEST_F(Driver, ChosenAddressesAreChecked) {
    struct check_case {
        uint64_t output_offset, virt;
        const char* fatal;  // null: unpacked there
    };
    const check_case cases[] = {
        {0, 0x1000000, nullptr},
        {0, 0x1200000, nullptr},
        {0x1000, 0x1000000, "Destination physical address inappropriately aligned"},
        {0, 0x1000000 + 0x1000, "Destination virtual address inappropriately aligned"},
        {0, 0x1000000 + 0x100000, "Destination virtual address inappropriately aligned"},
        {0, 0x40000000, "Destination virtual address is beyond the kernel mapping area"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.virt);
        SetUp();
        set_cmdline("earlyprintk=serial,ttyS0,115200");
        chosen_output = output() + c.output_offset;
        chosen_virtual = c.virt;
        if (!c.fatal) {
            EXPECT_EQ(run(), output() + k.entry_offset);
            const uint64_t field = *reinterpret_cast<const uint64_t*>(out + k.sites64[0]);
            EXPECT_EQ(field, synth::link_virt + k.sites64[0] + (c.virt - 0x1000000));
            continue;
        }
        EXPECT_EQ(run_fatal(output()), fatal_text(c.fatal));
    }
}

}  // namespace
