# The packer benchmark times the host tool's library on files the unit
# tests' fixture writes.
target_link_libraries(${name} PRIVATE kernel_packer)
