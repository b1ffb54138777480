# Boot test of a processor without long mode on the boot-protocol road
# (no_long_mode.py), label "boot".  Included from CMakeLists.txt.
set(no_long_mode_script ${CMAKE_CURRENT_LIST_DIR}/no_long_mode.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${no_long_mode_script})
add_test(NAME boot.no_long_mode_halts_for_good
         COMMAND ${Python3_EXECUTABLE} ${no_long_mode_script} --build ${CMAKE_BINARY_DIR} no_long_mode_halts_for_good)
set_tests_properties(boot.no_long_mode_halts_for_good PROPERTIES LABELS boot TIMEOUT 200)
