// Steps of the setup that answer neutrally until they are built: no disk
// records, and the video mode the loader left.
#include "rm.h"

[[gnu::weak]] void edd_scan() {}
[[gnu::weak]] void video_configure() {}
