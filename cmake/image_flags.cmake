# Flags of the code that runs before any operating system: freestanding, no
# SSE (the entries leave the FPU state unset up), no red zone (exceptions
# are taken on the running stack), no stack protector, position independent
# with hidden symbols (the image carries no relocations), no unwind tables.
set(BOOT_IMAGE_C_FLAGS
    -m64 -ffreestanding -nostdlib
    -fno-stack-protector -mno-red-zone -mgeneral-regs-only
    -fpie -fvisibility=hidden -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-common -mcmodel=small -fno-plt -fcf-protection=none
    -O2 "SHELL:-include ${CMAKE_SOURCE_DIR}/include/image_visibility.h")
set(BOOT_IMAGE_FLAGS ${BOOT_IMAGE_C_FLAGS}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -Wall -Wextra -Wno-unused-parameter)

function(boot_image_target target)
  target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${BOOT_IMAGE_FLAGS}>
      $<$<COMPILE_LANGUAGE:C>:${BOOT_IMAGE_C_FLAGS}>
      $<$<COMPILE_LANGUAGE:ASM>:-fpie -Wa,--noexecstack>)
  # Keeps CMake from adding its own PIC/PIE flag next to the explicit -fpie.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()
