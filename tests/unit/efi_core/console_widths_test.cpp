// Levelled messages reach the firmware console on both firmware widths
// (on 32-bit firmware through the mixed-mode call).
#include "fixture.h"

namespace {

class console_on_firmware : public on_firmware {};

TEST_P(console_on_firmware, LevelledMessageReachesConOut) {
    EXPECT_GT(stub_log_message(STUB_ERROR "ERROR: Failed to parse options\n"), 0);
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to parse options\r\n");
    fw->console_output.clear();
    EXPECT_EQ(stub_log_message(STUB_INFO "hidden at the default level\n"), 0);
    EXPECT_TRUE(fw->console_output.empty());
}

TEST_P(console_on_firmware, NoConOutNothingWritten) {
    fw->remove_con_out();
    EXPECT_EQ(con_write_utf16(u"x"), EFI_NOT_READY);
    EXPECT_TRUE(fw->console_output.empty());
}

ON_BOTH_WIDTHS(console_on_firmware);

}  // namespace
