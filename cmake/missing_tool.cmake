# A test whose tool is missing on this machine is not left out: a test of
# the same name stands in its place and fails, naming what is missing
# (tools/install-deps installs it).
function(add_missing_tool_test name what)
  add_test(NAME ${name} COMMAND sh -c "echo '${what} is missing: run tools/install-deps'; exit 1")
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()
