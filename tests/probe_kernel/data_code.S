/*
 * Code that probe_rw_init.ld places outside the code sections, never run:
 * a few bytes among the data, as a kernel keeps a page of code in its data
 * that it maps elsewhere later, which makes the linker mark that data
 * section writable and executable; and, after the init code, init data
 * (written) and more code.
 */
    .section .code_in_data, "awx", @progbits
    .globl probe_data_code
probe_data_code:
    ret

    .section .init.data, "aw", @progbits
    .globl probe_init_data
probe_init_data:
    .quad   0

    .section .late.text, "ax", @progbits
    .globl probe_late_code
probe_late_code:
    ret

    .section .note.GNU-stack, "", @progbits
