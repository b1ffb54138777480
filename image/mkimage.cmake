# The image builder (host tool): lays out the boot image file from the
# linked protected-mode part.
pkg_check_modules(LIBELF_MK REQUIRED IMPORTED_TARGET libelf)
add_executable(mkimage ${CMAKE_SOURCE_DIR}/image/mkimage.cpp)
set_target_properties(mkimage PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/image)
target_include_directories(mkimage PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(mkimage PRIVATE -Wall -Wextra)
target_link_libraries(mkimage PRIVATE PkgConfig::LIBELF_MK)
