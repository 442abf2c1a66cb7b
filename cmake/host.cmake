# Host flavours: the drivers run inside the simulated kernel (ntsim) on the
# simulated machine (hwsim). Every test and tool is built here.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

if(FLAVOUR STREQUAL "host32")
  add_compile_options(-m32)
  # nt/host/types.h gives 64-bit integers Windows' 8-byte alignment with an attribute
  # that templates (std::vector<ULONGLONG>) drop harmlessly.
  add_compile_options(-Wno-ignored-attributes)
  add_link_options(-m32)
  set(HOST_DRIVER orlune)
else()
  # Sanitizers watch the whole 64-bit host build, simulator and driver alike. The main
  # job's tree (build.sh) turns them off so readersim runs at full speed; every test
  # runs in the tree that keeps them.
  option(SANITIZE "address and undefined-behaviour sanitizers over the 64-bit host build" ON)
  if(SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  set(HOST_DRIVER tavrel)
endif()
if(SANITIZE OR FLAVOUR STREQUAL "host32")
  add_compile_options(-g -O1)
else()
  add_compile_options(-g -O2)
endif()
# Windows declares the variable-length tails of its records as one-element arrays
# (CM_PARTIAL_RESOURCE_LIST::PartialDescriptors, IO_RESOURCE_LIST::Descriptors...)
# and code indexes past them, as the Windows compilers allow. GCC bounds loops by
# the declared size when such an array sits inside an element of another one
# (List[0].PartialResourceList.PartialDescriptors[i]), and drops every iteration
# past the first; this keeps those loops whole.
# (Clang has no such optimisation and no such flag.)
add_compile_options($<$<CXX_COMPILER_ID:GNU>:-fno-aggressive-loop-optimizations>)

# GoogleTest from Debian's sources, built for this width and these flags.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

enable_testing()
include(GoogleTest)

set(SIM_WARNINGS -Wall -Wextra -Werror)

# hwsim: the machine. Depends on nothing but the standard library.
file(GLOB_RECURSE HWSIM_SRCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/hwsim/*.cpp)
add_library(hwsim STATIC ${HWSIM_SRCS})
target_include_directories(hwsim PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(hwsim PRIVATE ${SIM_WARNINGS})

# ntsim: the kernel the host build of a driver runs on; implements nt/host.
file(GLOB_RECURSE NTSIM_SRCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ntsim/*.cpp)
add_library(ntsim STATIC ${NTSIM_SRCS})
target_include_directories(ntsim PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(ntsim PUBLIC NT_HOST=1)
target_compile_options(ntsim PRIVATE ${SIM_WARNINGS})
find_package(Threads REQUIRED)
target_link_libraries(ntsim PUBLIC hwsim Threads::Threads)

# The driver of this flavour, as a library the tests and tools link.
driver_sources(DRIVER_SRCS ${HOST_DRIVER})
add_library(${HOST_DRIVER}_host STATIC ${DRIVER_SRCS})
target_include_directories(${HOST_DRIVER}_host PUBLIC ${PROJECT_SOURCE_DIR} PRIVATE ${PROJECT_SOURCE_DIR}/${HOST_DRIVER})
target_compile_options(${HOST_DRIVER}_host PRIVATE ${NT_DRIVER_CXX_FLAGS})
target_link_libraries(${HOST_DRIVER}_host PUBLIC ntsim)

# host_test(<name> <libraries> <folder>...): one GoogleTest binary from the folders'
# sources, linked with the given libraries (a ;-list) on top of the simulation.
function(host_test name libs)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${SIM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${libs} ntsim hwsim GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# The simulation's own tests do not link a driver, so a driver's broken build never hides them.
host_test(test_ntsim "" tests/ntsim tests/support)
host_test(test_hwsim "" tests/hwsim)
host_test(test_${HOST_DRIVER} ${HOST_DRIVER}_host tests/${HOST_DRIVER} tests/e2e/${HOST_DRIVER} tests/support)

if(FLAVOUR STREQUAL "host32")
  # readersim of the 32-bit build: Orlune on a simulated pq reader. The commands, options,
  # messages and exit codes are the shared ones of tools/readersim; the session, the chips,
  # the card's words and the bench rows are Orlune's (tools/readersim/orlune).
  set(READERSIM_SHARED bench_random bench_table bus_text trace_reasons_text card_setup commands disk_io identity main nand_cards options plan
                       power_steps scsi_command sense_text session_common syntax tool)
  set(READERSIM_PQ_SRCS)
  foreach(f ${READERSIM_SHARED})
    list(APPEND READERSIM_PQ_SRCS ${PROJECT_SOURCE_DIR}/tools/readersim/${f}.cpp)
  endforeach()
  file(GLOB READERSIM_PQ_OWN CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/readersim/orlune/*.cpp)
  add_executable(readersim ${READERSIM_PQ_SRCS} ${READERSIM_PQ_OWN}
                           ${PROJECT_SOURCE_DIR}/tests/support/disk_class_stand_in.cpp
                           ${PROJECT_SOURCE_DIR}/tests/support/disk_class_transfer.cpp
                           ${PROJECT_SOURCE_DIR}/tests/support/disk_class_polling.cpp
                           ${PROJECT_SOURCE_DIR}/tests/support/disk_layout_stand_in.cpp)
  target_include_directories(readersim PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(readersim PRIVATE ${SIM_WARNINGS})
  target_link_libraries(readersim PRIVATE orlune_host ntsim hwsim)
  foreach(chip pq10 pq20 pq50)
    add_test(NAME readersim32.info.${chip} COMMAND readersim --chip ${chip} info)
    set_tests_properties(readersim32.info.${chip} PROPERTIES
      PASS_REGULAR_EXPRESSION "reader +${chip} at PCI 01:00.0\nchild +OVPSTOR.Disk&Ven_Generic&Prod_PciE_SD_Reader&Rev_1.00\n.*inquiry +vendor \"Generic\".*card +SDHC, high speed\nbus +4-bit at 50.0 MHz, 3.3 V when transferring \\(the clock is stopped while idle\\)\n.*drive +C: \"SDHC Card\"\n$")
  endforeach()
  # The card kinds in the words both tools use, and the drive letter the mount manager gave
  # with the label Orlune wrote for Explorer under it.
  foreach(t "sdsc-v1;card +SDSC, default speed\n.*drive +C: \"SD Card\"\n$"
            "ms-pro;card +Memory Stick PRO, 4-bit bus at 40.0 MHz\n.*drive +C: \"MS Card\"\n$")
    list(GET t 0 card)
    list(GET t 1 expected)
    add_test(NAME readersim32.card_words.${card} COMMAND readersim --card ${card} info)
    set_tests_properties(readersim32.card_words.${card} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
  endforeach()
  # A system sleep and resume, then idle time into runtime D3 (the settings enable it
  # whatever the firmware's byte says), and info's requests bring the reader back: it tells
  # the state it found and that it woke the reader.
  add_test(NAME readersim32.sleep_idle COMMAND readersim --chip pq50 --param uExtCheckExtRtd3Setting=1
           --param uExtRtd3Enable=1 --param uExtRtd3IdleTime=5 sleep idle 40 info)
  set_tests_properties(readersim32.sleep_idle PROPERTIES
    PASS_REGULAR_EXPRESSION "^system in S3, reader in D3\nsystem in S0, reader in D0\nidle 40 s, reader in D3\n.*\npower +D3 when info began, woken to D0 by its requests\n")
  # Each Memory Stick the pq chips take, alone in the slot: written, read, read again after
  # removal.
  foreach(t "pq10;ms-pro;Memory Stick PRO, 4-bit" "pq20;ms-pro-hg;Memory Stick PRO-HG, 8-bit"
            "pq50;ms-xc;Memory Stick XC, 8-bit" "pq20;ms-legacy;legacy Memory Stick")
    list(GET t 0 chip)
    list(GET t 1 card)
    list(GET t 2 kind)
    add_test(NAME readersim32.ms.${chip}.${card}
             COMMAND ${CMAKE_COMMAND} -DREADERSIM=$<TARGET_FILE:readersim> -DCHIP=${chip} -DCARD=${card}
                     "-DKIND=${kind}" -DWORK=${CMAKE_CURRENT_BINARY_DIR}/readersim32.ms.${chip}.${card}
                     -P ${PROJECT_SOURCE_DIR}/tests/orlune/readersim_ms_check.cmake)
  endforeach()
  # Settings of 0 or of huge values end in a bounded wait and a working reader: a runtime-D3
  # poll period of 0, an LED blink time of 0, a Memory Stick power-off delay of days that a
  # removal's DPC would stall.
  foreach(t "rtd3_poll_0;idle 30 s, reader in D3\n.*\npower +D3 when info began, woken to D0 by its requests\n;--chip;pq50;--param;uExtRtd3Enable=1;--param;uExtRtd3IdleTime=2;--param;uExtRtd3PollingCardDetectTime=0;idle;30;info"
            "led_blink_0;\ncard +SDHC[^\n]*\n.*\npower +D0\n;--chip;pq20;--card;sdhc;--param;uExtLedCardIoBlinkTime=0;info"
            "ms_power_off_days;card ready: Memory Stick PRO.*\npower +D0\n;--chip;pq20;--card;ms-pro;--param;uMsExtPwrOffDelayTime=305419896;remove;insert;info")
    list(GET t 0 name)
    list(GET t 1 expect)
    list(REMOVE_AT t 0 1)
    add_test(NAME readersim32.bounded.${name} COMMAND readersim ${t})
    set_tests_properties(readersim32.bounded.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expect}" TIMEOUT 120)
  endforeach()
  # The cards a pq chip does not take the way the command line asks: one line each, nothing runs.
  foreach(t "xd;--card;xd;the pq20 has no xD slot" "ms_beside_sd;--ms;ms-pro;--ms: this readersim seats one card in the pq20"
            "image_device;--image;/dev/null;the image /dev/null is not a regular file")
    list(GET t 0 name)
    list(GET t 1 option)
    list(GET t 2 value)
    list(GET t 3 message)
    add_test(NAME readersim32.refused.${name} COMMAND readersim ${option} ${value} info)
    set_tests_properties(readersim32.refused.${name} PROPERTIES PASS_REGULAR_EXPRESSION "^readersim: ${message}[^\n]*\n$")
  endforeach()
  add_test(NAME readersim32.bench.pq20
           COMMAND ${CMAKE_COMMAND} -DREADERSIM=$<TARGET_FILE:readersim> -DCHIP=pq20
                   -P ${PROJECT_SOURCE_DIR}/tests/orlune/readersim_bench_check.cmake)
  # The laptop's firmware allows runtime D3: with the driver's defaults an idle pq50
  # powers down after 30 s; the pq10 and pq20 have no runtime D3, the settings can still
  # keep a pq50 up when they override the firmware's byte, and a desktop's firmware does.
  foreach(row "pq50;D3;D3 when info began, woken to D0 by its requests" "pq20;D0;D0" "pq10;D0;D0"
              "pq50_kept_up;D0;D0;--param;uExtCheckExtRtd3Setting=1;--param;uExtRtd3Enable=0"
              "pq50_desktop;D0;D0;--machine;desktop")
    list(GET row 0 name)
    list(GET row 1 state)
    list(GET row 2 power)
    list(REMOVE_AT row 0 1 2)
    string(REGEX REPLACE "_.*" "" chip ${name})
    add_test(NAME readersim32.idle_firmware.${name} COMMAND readersim --chip ${chip} ${row} idle 40 info)
    set_tests_properties(readersim32.idle_firmware.${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "^idle 40 s, reader in ${state}\n.*\npower +${power}\n")
  endforeach()
  # The 32-bit tool's own help: the pq chips, the one card a pq reader seats, no second LUN
  # and no xD slot.
  add_test(NAME readersim32.help COMMAND readersim --help)
  set_tests_properties(readersim32.help PROPERTIES
    PASS_REGULAR_EXPRESSION "\nchips: pq10, pq20 or pq50\n.*Memory Stick kinds \\(--card, alone in its slot\\): [^\n]*ms-legacy\n$"
    FAIL_REGULAR_EXPRESSION "--ms|--lun|xd|kc")
  # --param takes the numbers Orlune reads, in any case, and nothing else with their prefix.
  add_test(NAME readersim32.param.any_case COMMAND readersim --chip pq50 --param uextrtd3idletime=5 --param UEXTRTD3ENABLE=1
           --param uextcheckextrtd3setting=1 idle 10 info)
  set_tests_properties(readersim32.param.any_case PROPERTIES PASS_REGULAR_EXPRESSION "^idle 10 s, reader in D3\n")
  add_test(NAME readersim32.param.unknown COMMAND readersim --param uExtBogus=5 info)
  set_tests_properties(readersim32.param.unknown PROPERTIES
    PASS_REGULAR_EXPRESSION "^readersim: --param: the driver reads no value \"uExtBogus\" for pq20\n$")
  # scsi: a failed command's status and sense in words, as the 64-bit tool prints them; a
  # command after the card left ends with a reason (the child disk may be gone already).
  foreach(t "lba_out_of_range;28000fffffff00000100;in;512;readersim32.scsi.out;sense +ILLEGAL REQUEST: logical block address out of range \\(05/21/00\\)\n.*readersim: scsi: the command ended with CHECK CONDITION: ILLEGAL REQUEST"
            "bad_opcode;ff00000000;;;;^status +CHECK CONDITION\nsense +ILLEGAL REQUEST: invalid command operation code \\(05/20/00\\)\n")
    list(GET t 0 name)
    list(GET t 1 cdb)
    list(GET t 5 expected)
    list(SUBLIST t 2 3 data)
    list(REMOVE_ITEM data "")
    add_test(NAME readersim32.scsi.${name} COMMAND readersim scsi ${cdb} ${data})
    set_tests_properties(readersim32.scsi.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
  endforeach()
  # After a removal the driver has reported its child gone before the next command runs,
  # in every run.
  add_test(NAME readersim32.scsi.after_removal
           COMMAND ${CMAKE_COMMAND} -DREADERSIM=$<TARGET_FILE:readersim> "-DARGS=remove;scsi;000000000000" -DCOUNT=20
                   "-DEXPECT=readersim: scsi: the reader reports no child disk \\(is the card in the slot\\?\\)"
                   -P ${PROJECT_SOURCE_DIR}/tests/orlune/readersim_repeat_check.cmake)
  # Identification failures in words, with the driver's failed step from its trace: a CSD of
  # a structure SD does not define, and an MMC card the settings leave out.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readersim32.bad_csd.txt "base = sdhc\ncsd = 800e00325b5980003fff7f800a400000\n")
  foreach(t "bad_csd;--card-profile;${CMAKE_CURRENT_BINARY_DIR}/readersim32.bad_csd.txt;the card failed identification: the card's CSD register \\(its size and speed\\) is unusable \\(driver trace: sd_decode_csd in sd_init.cpp\\)"
            "mmc_left_out;--param;uSdExtDisableMmc=1;the card failed identification: the reader's settings leave MMC cards out \\(--param uSdExtDisableMmc=0 lets it take them\\)"
            "sduc;--card;sduc;the pq20 does not take SDUC cards")
    list(GET t 0 name)
    list(GET t 1 option)
    list(GET t 2 value)
    list(GET t 3 message)
    set(card)
    if(name STREQUAL "mmc_left_out")
      set(card --card mmc3)
    endif()
    add_test(NAME readersim32.identification.${name} COMMAND readersim ${card} ${option} ${value} info)
    set_tests_properties(readersim32.identification.${name} PROPERTIES PASS_REGULAR_EXPRESSION "readersim: ${message}")
  endforeach()
  # A Memory Stick the settings leave out: the setting to change, for both Memory Stick
  # families.
  foreach(card ms-pro ms-legacy)
    add_test(NAME readersim32.identification.ms_left_out.${card}
             COMMAND readersim --card ${card} --param uMsExtDisableMs=1 info)
    set_tests_properties(readersim32.identification.ms_left_out.${card} PROPERTIES PASS_REGULAR_EXPRESSION
      "^readersim: the Memory Stick failed identification: the reader's settings leave Memory Sticks out \\(--param uMsExtDisableMs=0 lets it take them\\)\n$")
  endforeach()
  # The README's samples of the 32-bit tool.
  add_test(NAME readersim32.readme_samples
           COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DREADERSIM=$<TARGET_FILE:readersim>
                   -DTOOLS=build/host32/readersim -DWORK=${CMAKE_CURRENT_BINARY_DIR}/readersim32.readme
                   -P ${PROJECT_SOURCE_DIR}/tests/readme/readme_samples_check.cmake)
  # A kc chip is the 64-bit build's: one line, and nothing runs.
  add_test(NAME readersim32.kc_chip_refused COMMAND readersim --chip kc31 info)
  set_tests_properties(readersim32.kc_chip_refused PROPERTIES
    PASS_REGULAR_EXPRESSION "^readersim: chip \"kc31\" is a kc reader, which Tavrel drives[^\n]*\n$")
endif()

if(FLAVOUR STREQUAL "host64" OR FLAVOUR STREQUAL "fuzz64")
  # The main job: a driver on the simulated machine, with the stand-in disk class driver
  # above its child disk. Everything but main() is a library the driver's tests link too
  # (they bring the stand-in themselves).
  file(GLOB READERSIM_SRCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/readersim/*.cpp)
  list(REMOVE_ITEM READERSIM_SRCS ${PROJECT_SOURCE_DIR}/tools/readersim/main.cpp)
  add_library(readersim_session STATIC ${READERSIM_SRCS})
  target_include_directories(readersim_session PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(readersim_session PRIVATE ${SIM_WARNINGS})
  target_link_libraries(readersim_session PUBLIC tavrel_host ntsim hwsim)
  add_executable(readersim ${PROJECT_SOURCE_DIR}/tools/readersim/main.cpp
                           ${PROJECT_SOURCE_DIR}/tests/support/disk_class_stand_in.cpp
                           ${PROJECT_SOURCE_DIR}/tests/support/disk_class_transfer.cpp
                           ${PROJECT_SOURCE_DIR}/tests/support/disk_class_polling.cpp
                           ${PROJECT_SOURCE_DIR}/tests/support/disk_layout_stand_in.cpp)
  target_compile_options(readersim PRIVATE ${SIM_WARNINGS})
  target_link_libraries(readersim PRIVATE readersim_session)
  target_link_libraries(test_tavrel PRIVATE readersim_session)
  # The README's samples of the 64-bit tool (the main job's build and this one print the same).
  add_test(NAME readersim.readme_samples
           COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DREADERSIM=$<TARGET_FILE:readersim>
                   -DTOOLS=build/readersim/readersim,build/host64/readersim
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/readersim.readme
                   -P ${PROJECT_SOURCE_DIR}/tests/readme/readme_samples_check.cmake)

  # The README's bench sample of the 64-bit tool: every line it shows but the host's times.
  add_test(NAME readersim.readme_bench_sample
           COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md -DREADERSIM=$<TARGET_FILE:readersim>
                   -DTOOLS=build/readersim/readersim,build/host64/readersim -DBENCH=ON
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/readersim.readme_bench
                   -P ${PROJECT_SOURCE_DIR}/tests/readme/readme_samples_check.cmake)
  set_tests_properties(readersim.readme_bench_sample PROPERTIES TIMEOUT 1200)

  # The machine is a laptop unless --machine says desktop: its board straps allow runtime D3,
  # so every idle kc reader powers down with the driver's defaults; on a desktop it stays up.
  foreach(chip kc31 kc31a kc32 kc53 kc41 kc41a kc42 kc42a kc51 kc61b)
    add_test(NAME readersim.idle_firmware.${chip} COMMAND readersim --chip ${chip} --card sdhc idle 600 info)
    set_tests_properties(readersim.idle_firmware.${chip} PROPERTIES
      PASS_REGULAR_EXPRESSION "^idle 600 s, reader in D3\n.*\npower +D3 when info began, woken to D0 by its requests\n")
  endforeach()
  add_test(NAME readersim.idle_firmware.desktop COMMAND readersim --machine desktop --card sdhc idle 600 info)
  set_tests_properties(readersim.idle_firmware.desktop PROPERTIES
    PASS_REGULAR_EXPRESSION "^idle 600 s, reader in D0\n.*\npower +D0\n")

  # Checks of the Windows images, built in the win64/win32 trees beside this one.
  add_executable(pecheck ${PROJECT_SOURCE_DIR}/tools/pecheck/pecheck.cpp)
  target_compile_options(pecheck PRIVATE ${SIM_WARNINGS})
  set(WIN_TREES ${CMAKE_BINARY_DIR}/.. CACHE PATH "folder holding the win64 and win32 build trees")
  add_test(NAME pe.tavrel COMMAND pecheck ${WIN_TREES}/win64/tavrel.sys pe32+)
  add_test(NAME pe.orlune COMMAND pecheck ${WIN_TREES}/win32/orlune.sys pe32)
endif()

if(FLAVOUR STREQUAL "fuzz64")
  include(${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz.cmake)
endif()
