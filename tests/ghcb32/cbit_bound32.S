/*
 * The encryption-bit bound that cbit_position asks, assembled here as
 * 32-bit code from the very text that the image carries (as 64-bit code,
 * to the same bytes) in confidential/sev_detect.cpp.
 */
#include "../../confidential/cbit_bound.inc"

    .section .note.GNU-stack, "", @progbits
