# Boots the probe kernel alone under QEMU through the multiboot harness and
# checks its report.  Variables: QEMU, STUB, RAW, LOG, LOAD_ADDR.
file(REMOVE ${LOG})
execute_process(
    COMMAND timeout 120 ${QEMU} -display none -monitor none -no-reboot -net none -m 512
            -kernel ${STUB}
            -device loader,file=${RAW},addr=${LOAD_ADDR},force-raw=on
            -device isa-debug-exit,iobase=0xf4,iosize=0x04
            -serial file:${LOG}
    RESULT_VARIABLE rc)
file(READ ${LOG} log)
message("${log}")
if(NOT rc EQUAL 33)
  message(FATAL_ERROR "QEMU exit status ${rc}, want 33 (probe: PASS)")
endif()
foreach(line
    "probe: start"
    "entry=${LOAD_ADDR}"
    "paging_levels=4"
    "loader_tag="
    "cmdline=console=ttyS0 probe \\\\ test"
    "e820=0x0,0x9fc00,0x1"
    "e820=0x100000,0x1fee0000,0x1"
    "initrd_addr=0x91800"
    "initrd_size=0x5"
    "initrd_crc32=0x3610a686"
    "acpi_rsdp=0x0"
    "boot_data_record=0x7,0x8"
    "reloc=ok"
    "reloc_delta=0x0"
    "probe: PASS")
  string(FIND "${log}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "report lacks the line: ${line}")
  endif()
endforeach()
