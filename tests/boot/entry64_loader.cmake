# The 64-bit entry's boot tests (entry64_boot.py), label "boot": the test
# loader of entry64_loader.S and .c, a multiboot image that QEMU's -kernel
# starts under SeaBIOS, enters the image's 64-bit entry in long mode.
# Included from CMakeLists.txt.
set(entry64_loader ${CMAKE_CURRENT_BINARY_DIR}/entry64_loader)
set(entry64_loader_flags
    -m64 -ffreestanding -nostdlib -fno-builtin -fno-pic -fno-pie -mno-red-zone -mgeneral-regs-only
    -fno-stack-protector -fcf-protection=none -fno-asynchronous-unwind-tables -O2 -Wall -Wextra -Werror)
add_custom_command(
    OUTPUT ${entry64_loader}.bin
    COMMAND ${CMAKE_C_COMPILER} ${entry64_loader_flags} -c ${CMAKE_CURRENT_LIST_DIR}/entry64_loader.S
            -o ${entry64_loader}_start.o
    COMMAND ${CMAKE_C_COMPILER} ${entry64_loader_flags} -c ${CMAKE_CURRENT_LIST_DIR}/entry64_loader.c
            -o ${entry64_loader}_main.o
    COMMAND ld -m elf_x86_64 -nostdlib -static -T ${CMAKE_CURRENT_LIST_DIR}/entry64_loader.ld
            ${entry64_loader}_start.o ${entry64_loader}_main.o -o ${entry64_loader}.elf
    COMMAND objcopy -O binary ${entry64_loader}.elf ${entry64_loader}.bin
    DEPENDS entry64_loader.S entry64_loader.c entry64_loader.ld
    VERBATIM)
add_custom_target(entry64_loader ALL DEPENDS ${entry64_loader}.bin)
add_boot_runner(${CMAKE_CURRENT_LIST_DIR}/entry64_boot.py 300)
