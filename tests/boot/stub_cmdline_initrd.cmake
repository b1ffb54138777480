# Boot tests of the EFI stub's command line and initial RAM disk under OVMF
# (stub_cmdline_initrd.py), label "boot".  Included from CMakeLists.txt
# inside its check for the probe kernel and the image tools.
set(stub_cmdline_script ${CMAKE_CURRENT_LIST_DIR}/stub_cmdline_initrd.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${stub_cmdline_script})
execute_process(COMMAND ${Python3_EXECUTABLE} ${stub_cmdline_script} --list OUTPUT_VARIABLE stub_cmdline_cases)
string(REPLACE "\n" ";" stub_cmdline_cases "${stub_cmdline_cases}")
foreach(c IN LISTS stub_cmdline_cases)
  if(c)
    add_test(NAME boot.${c}
             COMMAND ${Python3_EXECUTABLE} ${stub_cmdline_script} --build ${CMAKE_BINARY_DIR} ${c})
    set_tests_properties(boot.${c} PROPERTIES LABELS boot FIXTURES_REQUIRED probe_image TIMEOUT 400)
  endif()
endforeach()
