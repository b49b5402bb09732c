# Reports the test NAME as skipped for REASON, in the words GoogleTest uses,
# so that CTest counts it as skipped (its SKIP_REGULAR_EXPRESSION) and the
# test command prints the reason. cmake -DNAME=... -DREASON=... -P ReportSkipped.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "[ RUN      ] ${NAME}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "platform skip list: Skipped")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${REASON}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "[  SKIPPED ] ${NAME}")
