// Where the host tools write their outputs.  A regular file is written
// through a temporary file renamed into place, so that a failure leaves
// none half written; a path that names something else, a device such as
// /dev/null or a pipe, is written in place: a rename would replace it with
// a file (run as root, /dev/null itself).
#pragma once

#include <sys/stat.h>

#include <string>

inline bool written_in_place(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}
