# systemd-analyze's threshold is ten times the exposure it prints.
execute_process(COMMAND systemd-analyze security --offline=yes --threshold=32 --no-pager ${UNIT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exposure above 3.2 or systemd-analyze failed (${rc}):\n${out}${err}")
endif()
string(REGEX MATCH "Overall exposure level for kestovane.service: [0-9.]+" level "${out}")
if(level STREQUAL "")
  message(FATAL_ERROR "systemd-analyze printed no exposure level:\n${out}${err}")
endif()
message(STATUS "${level}")
