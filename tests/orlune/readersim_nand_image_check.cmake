# The 32-bit readersim keeps a legacy Memory Stick in its image across runs (cmake -P, with
# READERSIM, CHIP, SIZE, BYTES (the image's length), SECTORS (Orlune's capacity) and WORK):
# the first run makes the image at --size and writes the card's first and last sectors; the
# second, given only the image, reports the capacity and reads them back.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(REPEAT "LegacyStick-${SIZE}-" 2000 text)
string(SUBSTRING "${text}" 0 20480 text)
file(WRITE ${WORK}/in.bin "${text}")
math(EXPR lba "${SECTORS} - 40")
execute_process(COMMAND ${READERSIM} --chip ${CHIP} --card ms-legacy --size ${SIZE} --image ${WORK}/card.img
                        write ${lba} ${WORK}/in.bin write 0 ${WORK}/in.bin
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the first run ended with ${code}: ${err}")
endif()
file(SIZE ${WORK}/card.img length)
if(NOT length EQUAL BYTES)
  message(FATAL_ERROR "the image holds ${length} bytes, not ${BYTES} (every page with its spare bytes)")
endif()
execute_process(COMMAND ${READERSIM} --chip ${CHIP} --card ms-legacy --image ${WORK}/card.img info
                        read ${lba} 40 ${WORK}/tail.bin read 0 40 ${WORK}/head.bin
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the second run ended with ${code}: ${err}")
endif()
if(NOT out MATCHES "\ncapacity +${SECTORS} sectors")
  message(FATAL_ERROR "the card is not the image's:\n${out}")
endif()
foreach(f tail head)
  file(READ ${WORK}/${f}.bin got)
  if(NOT got STREQUAL text)
    message(FATAL_ERROR "${f}.bin differs from what the first run wrote")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
