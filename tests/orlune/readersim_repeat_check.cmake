# One readersim command line, run COUNT times (cmake -P, with READERSIM, ARGS as a
# ;-list, COUNT and EXPECT): each run prints the same last line EXPECT, however the host
# ordered the simulation's threads.
foreach(i RANGE 1 ${COUNT})
  execute_process(COMMAND ${READERSIM} ${ARGS} OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT "${out}${err}" MATCHES "${EXPECT}\n$")
    message(FATAL_ERROR "run ${i} of ${COUNT} ended otherwise:\n${out}${err}")
  endif()
endforeach()
