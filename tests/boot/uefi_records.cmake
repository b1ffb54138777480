# Boot tests of the seed table, the Secure Boot state and the screen under
# OVMF (uefi_records.py), label "boot".  Included from CMakeLists.txt inside
# its check for the probe kernel and the image tools.
#
# The Secure Boot cases sign the probe image with the test key whose
# certificate the snakeoil variable store enrols.  The key, its
# certificate and the key's password are settings of the build, handed to
# the runner through its environment only.
set(SECURE_BOOT_TEST_KEY /usr/share/ovmf/PkKek-1-snakeoil.key CACHE FILEPATH
    "Private key (PEM, encrypted) that the Secure Boot boot tests sign with")
set(SECURE_BOOT_TEST_CERT /usr/share/ovmf/PkKek-1-snakeoil.pem CACHE FILEPATH
    "Certificate of SECURE_BOOT_TEST_KEY, enrolled in OVMF_VARS_4M.snakeoil.fd")
set(SECURE_BOOT_TEST_KEY_PASSWORD "snakeoil" CACHE STRING
    "Password of SECURE_BOOT_TEST_KEY (the published password of the distribution's test key)")

add_boot_runner(${CMAKE_CURRENT_LIST_DIR}/uefi_records.py 300 ENVIRONMENT
    "SECURE_BOOT_TEST_KEY=${SECURE_BOOT_TEST_KEY}" "SECURE_BOOT_TEST_CERT=${SECURE_BOOT_TEST_CERT}"
    "SECURE_BOOT_TEST_KEY_PASSWORD=${SECURE_BOOT_TEST_KEY_PASSWORD}")
