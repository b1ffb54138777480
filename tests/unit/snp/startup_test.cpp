// Confidential-guest start-up against the simulated SEV platform: the
// decisions for each kind of guest, every refusal with the reason the
// hypervisor sees, the mapping of the hand-off block and the SNP feature
// enforcement.
#include "snp_world.h"
#include "unit/paging/paging_support.h"

namespace snp_test {
namespace {

struct startup : world {};

enum class blob_at_ { none, efi_table, record };

TEST_F(startup, DecisionsForEachKindOfGuest) {
    struct row {
        const char* name;
        kind k;
        uint8_t vmpl;
        blob_at_ where;
        uint64_t status;
        bool mask;
        std::vector<uint16_t> codes;  // MSR-protocol requests, in order
        bool table;                   // the CPUID table was taken
        uint64_t handoff;             // cc_handoff_addr afterwards
    };
    const row rows[] = {
        {"none", kind::none, 0, blob_at_::none, 0, false, {}, false, 0},
        {"none with a block", kind::none, 0, blob_at_::record, 0, false, {}, false, 0},
        {"SEV", kind::sev, 0, blob_at_::none, 1, true, {}, false, 0},
        {"SEV-ES", kind::sev_es, 0, blob_at_::none, 3, true, {0x002}, false, 0},
        {"SNP, no block", kind::snp, 0, blob_at_::none, 7, true, {0x002, 0x080}, false, 0},
        {"SNP, EFI table", kind::snp, 0, blob_at_::efi_table, 7, true, {0x002, 0x080}, true, blob_at},
        {"SNP, record", kind::snp, 0, blob_at_::record, 7, true, {0x002, 0x080}, true, blob_at},
        {"SNP VMPL1", kind::snp, 1, blob_at_::record, 7, true, {0x002, 0x080}, true, blob_at},
        {"SNP VMPL2", kind::snp, 2, blob_at_::efi_table, 7, true, {0x002, 0x080}, true, blob_at},
        {"SNP VMPL3", kind::snp, 3, blob_at_::record, 7, true, {0x002, 0x080}, true, blob_at},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        p->svsm.calling_area = calling_area_at;
        p->hv.hv_features = 1 | (1u << 5);
        p->make_guest(r.k, r.vmpl);
        place_blocks(r.vmpl);
        if (r.where == blob_at_::record) blob_in_record();
        if (r.where == blob_at_::efi_table) blob_in_efi_table();
        page.cc_handoff_addr = 0x1234;

        confidential_guest_init(&page);

        EXPECT_EQ(cc_status, r.status);
        EXPECT_EQ(mem_enc_mask, r.mask ? uint64_t(1) << 51 : 0);
        EXPECT_EQ(p->hv.request_codes(), r.codes);
        EXPECT_EQ(page.cc_handoff_addr, r.handoff);
        EXPECT_EQ(ghcb_protocol_version, r.codes.empty() ? 0 : 2);
        EXPECT_EQ(snp_cpuid_local_copy.entry_count != 0, r.table);
        EXPECT_TRUE(p->hv.terminations.empty());
        // The VMPL probe runs only with a block in an SNP guest.
        EXPECT_EQ(p->traced("rmpadjust").size(), r.table ? 1u : 0u);
        EXPECT_EQ(svsm_vmpl, r.table ? r.vmpl : 0);
        EXPECT_EQ(svsm_calling_area, r.vmpl && r.table ? calling_area_at : 0);
        if (r.k == kind::none) EXPECT_TRUE(m->msr_writes.empty());
        if (r.table) {
            // The table and its maxima; under an SVSM leaf 0x8000001f says so.
            EXPECT_EQ(snp_cpuid_local_copy.entry_count, p->cpuid_entries_from_machine().size());
            EXPECT_EQ(cpuid_table_max_std_leaf, 0x10u);
            EXPECT_EQ(cpuid_table_max_ext_leaf, 0x8000001fu);
            EXPECT_EQ(cpuid_table_max_hyp_leaf, 0u);
            for (uint32_t i = 0; i < snp_cpuid_local_copy.entry_count; ++i) {
                const snp_cpuid_entry& e = snp_cpuid_local_copy.entries[i];
                if (e.in_leaf == 0x8000001f)
                    EXPECT_EQ((e.out_eax >> 28) & 1, r.vmpl ? 1u : 0u);
            }
        }
    }
}

TEST_F(startup, NoPageAndNoBlockOnTheChainBeforeAGoodOne) {
    p->make_guest(kind::snp);
    place_blocks();
    // A type-7 record with address 0 hides a later good one.
    uint8_t second[20] = {};
    auto* first = reinterpret_cast<boot_data_record*>(cc_record);
    blob_in_record(0);
    auto* rec2 = reinterpret_cast<boot_data_record*>(second);
    rec2->record_type = boot_data_type::cc_blob_record;
    rec2->body_len = 4;
    const uint32_t good = blob_at;
    std::memcpy(rec2->body(), &good, 4);
    first->next_addr = reinterpret_cast<uint64_t>(rec2);
    confidential_guest_init(&page);
    EXPECT_EQ(snp_cpuid_local_copy.entry_count, 0u);
    EXPECT_EQ(page.cc_handoff_addr, 0u);
    EXPECT_EQ(cc_status, 7u);

    // Without a page there is no block either, and SNP still starts.
    TearDown();
    SetUp();
    p->make_guest(kind::snp);
    confidential_guest_init(nullptr);
    EXPECT_EQ(cc_status, 7u);
    EXPECT_EQ(snp_cpuid_local_copy.entry_count, 0u);
}

TEST_F(startup, LaterDuplicateLeafWinsTheMaximumAndAbsentLeafLeavesZero) {
    p->make_guest(kind::snp);
    p->place_cpuid_page(cpuid_page_at, {{0x80000000, 0, 0, 0, 0x80000008}, {0x8000001f, 0, 0, 0, 0x1b},
                                        {0x40000000, 0, 0, 0, 0x40000010}, {0x80000000, 0, 0, 0, 0x8000001f}});
    p->place_cc_blob(blob_at, 0, 0, cpuid_page_at, 0x1000);
    blob_in_record();
    confidential_guest_init(&page);
    EXPECT_EQ(cpuid_table_max_ext_leaf, 0x8000001fu);
    EXPECT_EQ(cpuid_table_max_hyp_leaf, 0x40000010u);
    EXPECT_EQ(cpuid_table_max_std_leaf, 0u);
}

TEST_F(startup, SevOfferedButNotActiveChangesNothing) {
    // CPUID reports SEV (as on an AMD host) while the status MSR says no
    // SEV guest: no mask, no hypervisor call, and a stray block stops
    // nothing.
    for (bool with_block : {false, true}) {
        SCOPED_TRACE(with_block ? "with a block" : "without a block");
        TearDown();
        SetUp();
        p->hv.cbit_position = 0;  // not looked at without SEV
        p->hv.set_sev_guest(0);
        if (with_block) {
            place_blocks();
            blob_in_record();
        }
        confidential_guest_init(&page);
        EXPECT_EQ(cc_status, 0u);
        EXPECT_EQ(mem_enc_mask, 0u);
        EXPECT_TRUE(p->hv.request_codes().empty());
        EXPECT_TRUE(p->hv.terminations.empty());
        EXPECT_TRUE(p->traced("rmpadjust").empty());
    }
}

TEST_F(startup, BlockAbove4GiBIsNeverHandedOnTruncated) {
    p->make_guest(kind::snp);
    const uint64_t high = 0x100000000ull + blob_at;
    place_blocks();
    p->place_cc_blob(high, secrets_at, 0x1000, cpuid_page_at, 0x1000);
    blob_in_efi_table(high);
    confidential_guest_init(&page);
    EXPECT_NE(snp_cpuid_local_copy.entry_count, 0u);  // its table is still used
    EXPECT_EQ(page.cc_handoff_addr, 0u);              // but not as blob_at
    EXPECT_EQ(cc_status, 7u);
}

TEST_F(startup, Refusals) {
    struct row {
        const char* name;
        std::function<void(startup&)> setup;
        term reason;  // halt_only: a halt with no GHCB MSR written
    };
    constexpr term halt_only{0xff, 0xff};
    auto svsm = [](startup& t, uint64_t secrets, uint32_t len, uint64_t size, uint64_t ca, uint8_t vmpl) {
        t.p->svsm.calling_area = calling_area_at;
        t.p->hv.hv_features = 0x21;
        t.p->make_guest(kind::snp, 2);
        t.place_blocks();
        t.p->place_secrets_page(secrets_at, size, ca, vmpl);
        t.p->place_cc_blob(blob_at, secrets, len, cpuid_page_at, 0x1000);
        t.blob_in_record();
    };
    auto cpuid_page = [](startup& t, uint64_t addr, uint32_t len, uint32_t count) {
        t.p->make_guest(kind::snp);
        t.place_blocks();
        t.p->place_cpuid_page(cpuid_page_at, t.p->cpuid_entries_from_machine(), count);
        t.p->place_cc_blob(blob_at, 0, 0, addr, len);
        t.blob_in_record();
    };
    auto cbit = [](startup& t, kind k, uint8_t position) {
        t.p->hv.cbit_position = position;
        t.p->make_guest(k);
    };
    const row rows[] = {
        {"magic", [](startup& t) {
             t.p->make_guest(kind::snp);
             t.place_blocks();
             t.p->place_cc_blob(blob_at, 0, 0, cpuid_page_at, 0x1000, 0x45444d42);
             t.blob_in_record();
         }, {0, 2}},
        {"CPUID page at 0", [&](startup& t) { cpuid_page(t, 0, 0x1000, 5); }, {1, 4}},
        {"CPUID page short", [&](startup& t) { cpuid_page(t, cpuid_page_at, 0xfff, 5); }, {1, 4}},
        {"CPUID count 0", [&](startup& t) { cpuid_page(t, cpuid_page_at, 0x1000, 0); }, {1, 4}},
        {"CPUID count 65", [&](startup& t) { cpuid_page(t, cpuid_page_at, 0x1000, 65); }, {1, 4}},
        {"secrets at 0", [&](startup& t) { svsm(t, 0, 0x1000, 1, calling_area_at, 2); }, {1, 6}},
        {"secrets length", [&](startup& t) { svsm(t, secrets_at, 0x2000, 1, calling_area_at, 2); }, {1, 6}},
        {"SVSM size 0", [&](startup& t) { svsm(t, secrets_at, 0x1000, 0, calling_area_at, 2); }, {1, 7}},
        {"SVSM VMPL 0", [&](startup& t) { svsm(t, secrets_at, 0x1000, 1, calling_area_at, 0); }, {1, 8}},
        {"calling area + 8", [&](startup& t) { svsm(t, secrets_at, 0x1000, 1, calling_area_at + 8, 2); }, {1, 9}},
        {"calling area + 0x800", [&](startup& t) { svsm(t, secrets_at, 0x1000, 1, calling_area_at + 0x800, 2); },
         {1, 9}},
        {"calling area 0", [&](startup& t) { svsm(t, secrets_at, 0x1000, 1, 0, 2); }, {1, 9}},
        {"SVSM without the feature", [](startup& t) {
             t.p->svsm.calling_area = calling_area_at;
             t.p->make_guest(kind::snp, 1);
             t.place_blocks(1);
             t.blob_in_record();
         }, {1, 3}},
        {"SEV-ES negotiation", [](startup& t) {
             t.p->hv.protocol_min = 3;
             t.p->hv.protocol_max = 4;
             t.p->make_guest(kind::sev_es);
         }, {0, 1}},
        {"SNP at version 1", [](startup& t) {
             t.p->hv.protocol_max = 1;
             t.p->make_guest(kind::snp);
         }, {0, 2}},
        {"SNP feature missing", [](startup& t) {
             t.p->hv.hv_features = 0x20;
             t.p->make_guest(kind::snp);
         }, {0, 2}},
        {"SNP feature answer with the wrong code", [](startup& t) {
             t.p->make_guest(kind::snp);
             t.p->hv.answer_with(sim::sev_hypervisor::hv_features_req, 0x1083);
         }, {0, 2}},
        // An encryption bit that cannot stand in a page-table entry.  A
        // plain SEV guest has no GHCB MSR to ask with.
        {"SEV, encryption bit 0", [&](startup& t) { cbit(t, kind::sev, 0); }, halt_only},
        {"SEV-ES, encryption bit 31", [&](startup& t) { cbit(t, kind::sev_es, 31); }, {1, 10}},
        {"SNP, encryption bit 52", [&](startup& t) { cbit(t, kind::snp, 52); }, {1, 10}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        r.setup(*this);
        if (r.reason != halt_only) {
            EXPECT_EQ(stops([&] { confidential_guest_init(&page); }), r.reason);
        } else {
            EXPECT_THROW(confidential_guest_init(&page), sim::halted);
            EXPECT_TRUE(p->hv.terminations.empty());
            for (const auto& [msr, value] : m->msr_writes) EXPECT_NE(msr, 0xc0010130u);
        }
        EXPECT_EQ(mem_enc_mask, 0u);
        if (std::string(r.name).starts_with("calling area")) {
            EXPECT_EQ(svsm_vmpl, 2u);  // stored before the check
            EXPECT_EQ(svsm_calling_area, 0u);
        }
    }
}

TEST_F(startup, SixtyFourEntriesAreAcceptedAndCopiedWhole) {
    p->make_guest(kind::snp);
    // Leaf 0x80000000 and 63 more extended leaves, each with its own values.
    std::vector<sim::cpuid_page_entry> entries{{0x80000000, 0, 0, 0, 0x8000003f}};
    for (uint32_t i = 1; i < 64; ++i)
        if (i != 0x1e) entries.push_back({0x80000000 + i, 0, 0, 0, 0xe0000000 + i, i, ~i, 0x5a00 + i});
    entries.push_back({0x80000040, 0, 0, 0, 0xe0000040, 0x40, ~0x40u, 0x5a40});
    ASSERT_EQ(entries.size(), 64u);
    p->place_cpuid_page(cpuid_page_at, entries);
    p->place_cc_blob(blob_at, 0, 0, cpuid_page_at, 0x1000);
    blob_in_record();
    confidential_guest_init(&page);
    EXPECT_EQ(snp_cpuid_local_copy.entry_count, 64u);
    // Entries past the first 32 answer from the copy too, the last included.
    for (uint32_t leaf : {0x80000021u, 0x8000003fu, 0x80000040u}) {
        SCOPED_TRACE(leaf);
        cpuid_exchange_record r{leaf, 0, 0, 0, 0, 0};
        ASSERT_EQ(snp_cpuid_table_lookup(ghcb_msr_cpuid_or_stop, nullptr, r), 0);
        const uint32_t i = leaf - 0x80000000;
        EXPECT_EQ(r.eax, 0xe0000000 + i);
        EXPECT_EQ(r.ebx, i);
        EXPECT_EQ(r.ecx, ~i);
        EXPECT_EQ(r.edx, 0x5a00 + i);
    }
}

TEST_F(startup, BlockWithoutSnpInTheStatusStopsWithoutTheProbe) {
    // An SEV-ES guest handed a block: RMPADJUST would fault there (the model
    // throws), so the probe waits for SNP in the status; the stop is the
    // message.
    p->make_guest(kind::sev_es);
    place_blocks();
    blob_in_record();
    EXPECT_EQ(fatal([&] { confidential_guest_init(&page); }),
              "\n\nSEV-SNP supported indicated by CC blob, but not SEV status MSR.\n\n -- System halted");
    EXPECT_TRUE(p->traced("rmpadjust").empty());
}

TEST_F(startup, BlockWhoseTableDeniesSevStops) {
    // Under SEV-ES the second CPUID test answers from the table just taken.
    p->make_guest(kind::snp);
    p->vc_cpuid = vc_cpuid_first_stage;
    auto entries = p->cpuid_entries_from_machine();
    for (auto& e : entries)
        if (e.leaf == 0x8000001f) e.eax &= ~2u;
    p->place_cpuid_page(cpuid_page_at, entries);
    p->place_cc_blob(blob_at, 0, 0, cpuid_page_at, 0x1000);
    blob_in_record();
    EXPECT_EQ(fatal([&] { confidential_guest_init(&page); }),
              "\n\nSEV-SNP support indicated by CC blob, but not CPUID.\n\n -- System halted");
}

TEST_F(startup, CpuidThroughTheFirstStageHandlerBeforeAndAfterTheCopy) {
    // Before the copy the handler asks the hypervisor; after it, the table.
    p->make_guest(kind::snp);
    p->vc_cpuid = vc_cpuid_first_stage;
    place_blocks();
    blob_in_record();
    confidential_guest_init(&page);
    const auto codes = p->hv.request_codes();
    // 0x80000000 and 0x8000001f over the MSR protocol (4 registers each),
    // then nothing more for CPUID: the table answered the second test.
    ASSERT_GE(codes.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(codes[i], 0x004);
    EXPECT_EQ(std::vector<uint16_t>(codes.begin() + 8, codes.end()), (std::vector<uint16_t>{0x002, 0x080}));
    EXPECT_EQ(cc_status, 7u);
}

TEST_F(startup, ProbeCachedFindsSnpAndAnSvsmThroughCpuid) {
    // No SEV: the status MSR is not read (it need not exist).
    std::vector<uint32_t> msr_reads;
    m->msr_read_hook = [&](uint32_t msr, uint64_t*) {
        msr_reads.push_back(msr);
        return false;
    };
    EXPECT_FALSE(snp_guest_probe_cached());
    EXPECT_FALSE(snp_guest_confirmed);
    EXPECT_TRUE(msr_reads.empty());
    m->msr_read_hook = nullptr;

    TearDown();
    SetUp();
    p->make_guest(kind::sev_es);
    EXPECT_FALSE(snp_guest_probe_cached());
    EXPECT_EQ(cc_status, 0u);  // not written

    TearDown();
    SetUp();
    p->svsm.calling_area = calling_area_at;
    p->make_guest(kind::snp, 1);
    EXPECT_TRUE(snp_guest_probe_cached());
    EXPECT_EQ(svsm_vmpl, 0xff);
    EXPECT_EQ(svsm_calling_area, calling_area_at);
    // The second call asks nothing.
    m->cpuid_leaves.clear();
    m->msrs.clear();
    EXPECT_TRUE(snp_guest_probe_cached());
    EXPECT_EQ(cc_status, 0u);

    // A calling area that is not a page of its own, or none, is refused.
    for (uint64_t bad : {calling_area_at + 0x123, calling_area_at + 0x800, uint64_t(0)}) {
        SCOPED_TRACE(bad);
        TearDown();
        SetUp();
        p->svsm.calling_area = bad;
        p->make_guest(kind::snp, 1);
        EXPECT_EQ(stops([] { snp_guest_probe_cached(); }), (term{1, 9}));
        EXPECT_EQ(svsm_calling_area, 0u);
    }

    TearDown();
    SetUp();
    p->svsm.calling_area = calling_area_at;
    p->make_guest(kind::snp, 2);
    svsm_vmpl = 2;  // the start-up already knows the SVSM and its calling area
    svsm_calling_area = 0x5000;
    EXPECT_TRUE(snp_guest_probe_cached());
    EXPECT_EQ(svsm_vmpl, 2);
    EXPECT_EQ(svsm_calling_area, 0x5000u);
}

TEST_F(startup, EnforcementTerminatesThroughTheGhcbPageWithTheBits) {
    alignas(4096) static uint8_t page_bytes[4096];
    std::memset(page_bytes, 0xcc, sizeof page_bytes);
    m->add_identity(page_bytes, sizeof page_bytes);
    ghcb_protocol_version = 2;

    cc_status = 0x807;  // only accepted bits: nothing happens
    snp_enforce_supported_features();
    cc_status = 0x8 | 0x100000000ull;  // no SNP: not looked at
    snp_enforce_supported_features();
    EXPECT_EQ(m->vmgexit_count, 0);

    // The page in use (its protocol fields whatever they were) carries the
    // request with the bits, in the protocol version agreed on.
    cc_status = 0x7 | 0x8 | 0x100000000ull;
    active_ghcb = reinterpret_cast<ghcb*>(page_bytes);
    EXPECT_EQ(stops([] { snp_enforce_supported_features(); }), (term{0, 2}));
    EXPECT_EQ(p->ghcb_termination_info2, std::vector<uint64_t>{0x100000008ull});
    EXPECT_EQ(m->msrs[0xc0010130], reinterpret_cast<uint64_t>(page_bytes));
    EXPECT_EQ(m->vmgexit_count, 1);
    const ghcb* g = active_ghcb;
    EXPECT_EQ(g->valid_field_bits[0], 0u);
    EXPECT_EQ(g->valid_field_bits[1], uint64_t(7) << (0x72 - 64));
    EXPECT_EQ(g->version_field, 2);
    EXPECT_EQ(g->usage_field, 0u);

    // No page in use yet (no #VC has needed one): one is set up
    // (shared and registered) and carries the request with the bits.  When
    // none can be had (no table page left to split its mapping), or below
    // version 2 even with a page at hand: the MSR protocol's termination.
    struct row {
        const char* name;
        uint16_t version;
        bool table_page_left;
        bool page_in_use;
        bool bits_reach_hypervisor;
    };
    const row rows[] = {
        {"page set up", 2, true, false, true},
        {"no page to be had", 2, false, false, false},
        {"version 1", 1, true, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        std::memset(ghcb_page_storage, 0xcc, sizeof ghcb_page_storage);
        // The image's tables map the page encrypted, in a 2 MiB page.
        mem_enc_mask = uint64_t(1) << 51;
        phys_addr_mask &= ~mem_enc_mask;
        paging_test::host_pages pages(4);
        boot_table_pool = {pages.base(), 4 * 4096, 0};
        boot_map_params.alloc_page = pool_take_page;
        boot_map_params.alloc_context = &boot_table_pool;
        boot_map_params.table_flags = mem_enc_mask | pte::table_default;
        boot_map_params.leaf_flags = mem_enc_mask | pte::leaf_default;
        boot_map_root = paging_test::addr(pool_take_page(&boot_table_pool));
        const uint64_t ghcb_at = paging_test::addr(ghcb_page_storage);
        ensure_identity_mapped(ghcb_at, ghcb_at + 4096);
        if (!r.table_page_left) boot_table_pool.pool_size = boot_table_pool.pool_used;
        ghcb_protocol_version = r.version;
        if (r.page_in_use) {
            m->add_identity(page_bytes, sizeof page_bytes);
            active_ghcb = reinterpret_cast<ghcb*>(page_bytes);
        }
        cc_status = 0x7 | 0x8 | (uint64_t(1) << 40);

        EXPECT_EQ(stops([] { snp_enforce_supported_features(); }), (term{0, 2}));
        if (r.bits_reach_hypervisor) {
            EXPECT_EQ(p->ghcb_termination_info2, std::vector<uint64_t>{0x10000000008ull});
            EXPECT_EQ(active_ghcb, reinterpret_cast<ghcb*>(ghcb_page_storage));
            EXPECT_EQ(p->hv.registered_gpas, std::vector<uint64_t>{ghcb_at});
            EXPECT_FALSE(p->rmp_at(ghcb_at).assigned);  // shared with the hypervisor
            EXPECT_EQ(p->hv.request_codes(), (std::vector<uint16_t>{0x014, 0x012, 0x000}));
            const ghcb* g = reinterpret_cast<const ghcb*>(ghcb_page_storage);
            EXPECT_EQ(g->version_field, 2);
            EXPECT_EQ(g->usage_field, 0u);
        } else {
            EXPECT_TRUE(p->ghcb_termination_info2.empty());
            EXPECT_EQ(active_ghcb, r.page_in_use ? reinterpret_cast<ghcb*>(page_bytes) : nullptr);
            EXPECT_TRUE(p->hv.registered_gpas.empty());
            EXPECT_EQ(p->hv.request_codes(), std::vector<uint16_t>{0x100});
        }
        paging_test::reset_globals();
    }
}

TEST_F(startup, HypervisorRefusesAGhcbPageOfAnotherProtocolVersion) {
    // A termination through a page whose version field the hypervisor does
    // not support (a freshly zeroed page says 0) is lost.
    alignas(4096) static uint8_t page_bytes[4096];
    m->add_identity(page_bytes, sizeof page_bytes);
    for (uint16_t version : {0, 3, 1, 2}) {
        SCOPED_TRACE(version);
        std::memset(page_bytes, 0, sizeof page_bytes);
        ghcb* g = reinterpret_cast<ghcb*>(page_bytes);
        g->version_field = version;
        g->exitcode_field = ghcb_exit_terminate;
        g->exitinfo1_field = 0x20;
        ghcb_mark_valid(g, offsetof(ghcb, exitcode_field));
        ghcb_mark_valid(g, offsetof(ghcb, exitinfo1_field));
        ghcb_mark_valid(g, offsetof(ghcb, exitinfo2_field));
        p->hv.terminations.clear();
        m->msrs[0xc0010130] = reinterpret_cast<uint64_t>(page_bytes);
        hw::vmgexit();
        EXPECT_EQ(p->hv.terminations.size(), version == 1 || version == 2 ? 1u : 0u);
        if (version == 0 || version == 3) EXPECT_EQ(g->exitinfo1_field, 2u);
    }
}

}  // namespace
}  // namespace snp_test
