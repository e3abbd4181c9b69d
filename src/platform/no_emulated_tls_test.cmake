# A test: no object of the platform library LIBRARY refers to mingw's
# emulated thread-local storage, which allocates on a thread's first use of
# a variable, and so would inside the exception handlers (NM: the
# toolchain's nm).
execute_process(COMMAND "${NM}" -A "${LIBRARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]*emutls[^\n]*" uses "${symbols}")
if(uses)
  string(REPLACE ";" "\n" uses "${uses}")
  message(FATAL_ERROR "emulated thread-local storage in the platform layer:\n${uses}")
endif()
