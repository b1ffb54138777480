# Boot tests of the EFI stub's command line and initial RAM disk under OVMF
# (stub_cmdline_initrd.py), label "boot".  Included from CMakeLists.txt
# inside its check for the probe kernel and the image tools.
add_boot_runner(${CMAKE_CURRENT_LIST_DIR}/stub_cmdline_initrd.py 400)
