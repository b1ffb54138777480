// A mapping's encryption bit changed in an SEV-SNP guest: the page turns
// shared before its mapping loses the bit, and private after the mapping
// has gained it, each through the simulated platform.
#include <cstring>
#include <string>

#include "confidential/sev_startup.h"
#include "paging_support.h"
#include "sev_platform.h"

namespace paging_test {
namespace {

struct snp_page_change : paging_fixture {
    static constexpr uint64_t region = 5 * GiB + 4 * MiB;
    static constexpr uint64_t enc = uint64_t(1) << 51;
    std::unique_ptr<host_pages> pages;
    std::unique_ptr<sim::sev_platform> p;
    void SetUp() override {
        paging_fixture::SetUp();
        p = std::make_unique<sim::sev_platform>();
        p->make_guest(sim::sev_platform::kind::snp);
        cc_status = 7;
        mem_enc_mask = enc;
        svsm_vmpl = 0;
        pages = std::make_unique<host_pages>(8);
        use_boot_tree(*pages, 8 * 4096);
        ensure_identity_mapped(region, region + 2 * MiB);
        sim::current().add_memory(region, 2 * MiB);
    }
    void TearDown() override {
        p.reset();
        paging_fixture::TearDown();
    }
    // The leaf entry of the page, as it stands.
    uint64_t entry(uint64_t a) const { return walker(boot_map_root).translate(a).entry; }
};

TEST_F(snp_page_change, SharedBeforeTheBitGoesPrivateAfterItComes) {
    const uint64_t page = region + 0x3000;
    // What the mapping held when the platform saw each step.
    std::vector<std::string> seen;
    sim::current().on_vmgexit = [&, hv = &p->hv] {
        seen.push_back(std::string("psc with bit ") + ((entry(page) & enc) ? "set" : "clear"));
        hv->vmgexit();
    };
    sim::current().on_pvalidate = [&](uint64_t va, bool huge, bool validate, bool* nc) {
        seen.push_back(std::string(validate ? "validate" : "rescind") + " with bit " +
                       ((entry(page) & enc) ? "set" : "clear"));
        return p->pvalidate(va, huge, validate, nc, 0);
    };

    ASSERT_EQ(0, page_clear_enc(page));
    EXPECT_FALSE(p->rmp_at(page).assigned);
    ASSERT_EQ(0, page_set_enc(page));
    EXPECT_TRUE(p->rmp_at(page).assigned && p->rmp_at(page).validated);
    // Shared: both steps while the mapping still encrypts.  Private: both
    // once it encrypts again.
    EXPECT_EQ(seen, (std::vector<std::string>{"rescind with bit set", "psc with bit set", "psc with bit set",
                                              "validate with bit set"}));
    EXPECT_TRUE(p->hv.terminations.empty());

    // Without SNP the same changes make no request.
    seen.clear();
    cc_status = 3;
    ASSERT_EQ(0, page_clear_enc(page));
    ASSERT_EQ(0, page_set_enc(page));
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace paging_test
