# The 32-bit readersim with a Memory Stick alone in a pq chip's slot (cmake -P, with
# READERSIM, CHIP, CARD, KIND and WORK): what is written reads back, also after the card was
# out of the slot and the driver took it in again; info names the card.
file(MAKE_DIRECTORY ${WORK})
string(REPEAT "MemoryStick-${CARD}-" 400 text)
string(SUBSTRING "${text}" 0 4096 text)
file(WRITE ${WORK}/in.bin "${text}")
execute_process(COMMAND ${READERSIM} --chip ${CHIP} --card ${CARD} info write 1000 ${WORK}/in.bin
                        read 1000 8 ${WORK}/out1.bin remove insert read 1000 8 ${WORK}/out2.bin
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "readersim ended with ${code}: ${err}")
endif()
if(NOT out MATCHES "\ncard +${KIND}[^\n]*\n.*\ncard ready: ${KIND}")
  message(FATAL_ERROR "the card is not named \"${KIND}\":\n${out}")
endif()
foreach(f out1 out2)
  file(READ ${WORK}/${f}.bin got)
  if(NOT got STREQUAL text)
    message(FATAL_ERROR "${f}.bin differs from what was written")
  endif()
endforeach()
