# zstd's decompressor for the image, compiled from the source of the
# installed library (Debian's source package, fetched into the build tree by
# tools/fetch-zstd-source) with the image flags.  The hosted libzstd.a is
# never linked into the image: it uses SSE, the C library and the GOT.
set(ZSTD_SRC_ROOT ${CMAKE_BINARY_DIR}/zstd-source)
if(NOT EXISTS ${ZSTD_SRC_ROOT}/src/lib/zstd.h)
  message(STATUS "Fetching the zstd source package")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-zstd-source ${ZSTD_SRC_ROOT}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not fetch zstd's source (see the message above)")
  endif()
endif()

# A private copy of the files the decompressor needs, with our zstd_deps.h.
set(ZSTD_IMAGE_DIR ${CMAKE_BINARY_DIR}/zstd-image/lib)
set(ZSTD_IMAGE_INCLUDE ${ZSTD_IMAGE_DIR})
set(zstd_common_files
    bits.h bitstream.h compiler.h cpu.h debug.h entropy_common.c error_private.c
    error_private.h fse.h fse_decompress.c huf.h mem.h portability_macros.h
    xxhash.c xxhash.h zstd_common.c zstd_internal.h zstd_trace.h)
set(zstd_decompress_files
    huf_decompress.c huf_decompress_amd64.S zstd_ddict.c zstd_ddict.h zstd_decompress.c
    zstd_decompress_block.c zstd_decompress_block.h zstd_decompress_internal.h)
foreach(f IN LISTS zstd_common_files)
  configure_file(${ZSTD_SRC_ROOT}/src/lib/common/${f} ${ZSTD_IMAGE_DIR}/common/${f} COPYONLY)
endforeach()
foreach(f IN LISTS zstd_decompress_files)
  configure_file(${ZSTD_SRC_ROOT}/src/lib/decompress/${f} ${ZSTD_IMAGE_DIR}/decompress/${f} COPYONLY)
endforeach()
foreach(f zstd.h zstd_errors.h)
  configure_file(${ZSTD_SRC_ROOT}/src/lib/${f} ${ZSTD_IMAGE_DIR}/${f} COPYONLY)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/image/zstd/zstd_deps.h ${ZSTD_IMAGE_DIR}/common/zstd_deps.h COPYONLY)

add_library(zstd_image STATIC
    ${ZSTD_IMAGE_DIR}/common/entropy_common.c
    ${ZSTD_IMAGE_DIR}/common/error_private.c
    ${ZSTD_IMAGE_DIR}/common/fse_decompress.c
    ${ZSTD_IMAGE_DIR}/common/zstd_common.c
    ${ZSTD_IMAGE_DIR}/common/xxhash.c
    ${ZSTD_IMAGE_DIR}/decompress/huf_decompress.c
    ${ZSTD_IMAGE_DIR}/decompress/zstd_ddict.c
    ${ZSTD_IMAGE_DIR}/decompress/zstd_decompress.c
    ${ZSTD_IMAGE_DIR}/decompress/zstd_decompress_block.c
    ${ZSTD_IMAGE_DIR}/decompress/huf_decompress_amd64.S)
boot_image_target(zstd_image)
target_compile_definitions(zstd_image PRIVATE
    ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DEBUGLEVEL=0 ZSTD_HAVE_WEAK_SYMBOLS=0
    ZSTD_STRIP_ERROR_STRINGS=1 ZSTD_NO_INTRINSICS=0 DYNAMIC_BMI2=1
    ZSTD_NOBENCH XXH_NO_STDLIB=1)
target_include_directories(zstd_image PRIVATE ${ZSTD_IMAGE_DIR} ${ZSTD_IMAGE_DIR}/common)
target_compile_options(zstd_image PRIVATE "SHELL:$<$<COMPILE_LANGUAGE:C>:-include ${CMAKE_SOURCE_DIR}/image/zstd/zstd_image_prelude.h>")
