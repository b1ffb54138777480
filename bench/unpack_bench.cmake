# The unpack benchmark times the image build of kernel_unpack: the unpack
# routine, the boot heap, the memory routines and zstd, all compiled with
# the image's flags, linked into one object whose other symbols are made
# local so that they cannot clash with the host build or the system libzstd.
set(unpack_image_sources
    ${CMAKE_SOURCE_DIR}/extract/unpack.cpp
    ${BOOT_MEMORY_ROUTINE_FILES}
    ${CMAKE_CURRENT_SOURCE_DIR}/unpack_bench_image_side.cpp)
# Source file properties hold per directory: the memory routines need theirs
# here as well.
set_source_files_properties(${BOOT_MEMORY_ROUTINE_FILES}
    PROPERTIES COMPILE_OPTIONS "-fno-tree-loop-distribute-patterns")
add_library(unpack_bench_image OBJECT ${unpack_image_sources})
boot_image_target(unpack_bench_image)
target_include_directories(unpack_bench_image PRIVATE
    ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR} ${ZSTD_IMAGE_INCLUDE})
add_dependencies(unpack_bench_image zstd_image)

set(unpack_image_object ${CMAKE_CURRENT_BINARY_DIR}/unpack_bench_image_all.o)
add_custom_command(
    OUTPUT ${unpack_image_object}
    COMMAND ${CMAKE_LINKER} -r -o ${unpack_image_object}.tmp
            $<TARGET_OBJECTS:unpack_bench_image>
            --whole-archive $<TARGET_FILE:zstd_image> --no-whole-archive
    COMMAND ${CMAKE_OBJCOPY} -w --keep-global-symbol=bench_image_*
            ${unpack_image_object}.tmp ${unpack_image_object}
    DEPENDS unpack_bench_image zstd_image $<TARGET_OBJECTS:unpack_bench_image>
    COMMAND_EXPAND_LISTS VERBATIM)
set_source_files_properties(${unpack_image_object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
target_sources(${name} PRIVATE ${unpack_image_object})
