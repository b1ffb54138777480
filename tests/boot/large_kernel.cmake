# Boot tests of the large probe kernel (large_kernel_boot.py), label
# "boot": one test builds the kernel and its image, the cases boot it.
# Included from CMakeLists.txt.
set(large_kernel_script ${CMAKE_CURRENT_LIST_DIR}/large_kernel_boot.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${large_kernel_script})
add_test(NAME boot.make_large_kernel_image
         COMMAND ${Python3_EXECUTABLE} ${large_kernel_script} --build ${CMAKE_BINARY_DIR} --image)
set_tests_properties(boot.make_large_kernel_image PROPERTIES
    LABELS boot FIXTURES_SETUP large_kernel_image TIMEOUT 400)
foreach(c large_kernel_grub_bios large_kernel_ovmf64_pe)
  add_test(NAME boot.${c} COMMAND ${Python3_EXECUTABLE} ${large_kernel_script} --build ${CMAKE_BINARY_DIR} ${c})
  set_tests_properties(boot.${c} PROPERTIES LABELS boot FIXTURES_REQUIRED large_kernel_image TIMEOUT 900)
endforeach()
