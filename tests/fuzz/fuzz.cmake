# Fuzz targets (FLAVOUR fuzz64: the host64 build made with clang, ASan, UBSan and
# libFuzzer's coverage). Each target starts a reader on the simulated machine and feeds
# one outside input of the driver; tests/fuzz/README.md tells how to add one.
#
# The driver, the machine model and the readersim session carry libFuzzer's coverage;
# the simulated kernel does not (its paths follow the host's thread scheduling, which
# would read as new coverage on every run).
foreach(lib tavrel_host hwsim readersim_session)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()

set(FUZZ_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz)
add_library(fuzz_harness STATIC ${FUZZ_DIR}/reader_host.cpp ${FUZZ_DIR}/user_request.cpp
                                ${FUZZ_DIR}/hostile_card.cpp ${FUZZ_DIR}/card_cycle.cpp
                                ${PROJECT_SOURCE_DIR}/tests/support/disk_class_stand_in.cpp
                                ${PROJECT_SOURCE_DIR}/tests/support/disk_class_transfer.cpp
                                ${PROJECT_SOURCE_DIR}/tests/support/disk_class_polling.cpp
                                ${PROJECT_SOURCE_DIR}/tests/support/disk_layout_stand_in.cpp)
target_include_directories(fuzz_harness PUBLIC ${PROJECT_SOURCE_DIR}/tools ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(fuzz_harness PRIVATE ${SIM_WARNINGS})
target_link_libraries(fuzz_harness PUBLIC readersim_session)

# Inputs each target runs in the test (after its corpus and regression cases) and how
# long it may take at most.
set(FUZZ_TEST_RUNS 2000 CACHE STRING "inputs a fuzz target runs in its test")
set(FUZZ_TEST_SECONDS 30 CACHE STRING "time a fuzz target's test may fuzz")

add_custom_target(fuzz_targets)

# fuzz_target(<name> [<runs>]): fuzz_<name> from target_<name>.cpp, and its tests: every
# regression case once (fuzz.<name>.regressions), then a bounded run from the corpus
# (fuzz.<name>) of <runs> inputs (default FUZZ_TEST_RUNS), for a target whose inputs are slow.
function(fuzz_target name)
  set(runs ${FUZZ_TEST_RUNS})
  if(ARGC GREATER 1)
    set(runs ${ARGV1})
  endif()
  add_executable(fuzz_${name} ${FUZZ_DIR}/target_${name}.cpp)
  target_compile_options(fuzz_${name} PRIVATE ${SIM_WARNINGS} -fsanitize=fuzzer-no-link)
  target_link_libraries(fuzz_${name} PRIVATE fuzz_harness)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets fuzz_${name})
  set(work ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  set(env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  file(GLOB cases CONFIGURE_DEPENDS ${FUZZ_DIR}/regressions/${name}/*)
  set(corpus ${FUZZ_DIR}/corpus/${name})
  if(cases)
    # Each case on a fresh reader, as it was found to fail.
    add_test(NAME fuzz.${name}.regressions COMMAND fuzz_${name} -detect_leaks=0 -create_missing_dirs=1 -artifact_prefix=${work}/ ${cases})
    set_tests_properties(fuzz.${name}.regressions PROPERTIES LABELS fuzz
                         ENVIRONMENT "${env};FUZZ_FRESH_READER=1")
    list(APPEND corpus ${FUZZ_DIR}/regressions/${name})
  endif()
  # New inputs go to the build tree, never into the repository's corpus; each run of the
  # test starts again from the repository's inputs alone.
  add_test(NAME fuzz.${name}.clean COMMAND ${CMAKE_COMMAND} -E rm -rf ${work}/corpus)
  set_tests_properties(fuzz.${name}.clean PROPERTIES LABELS fuzz FIXTURES_SETUP fuzz.${name}.work)
  add_test(NAME fuzz.${name}
           COMMAND fuzz_${name} -runs=${runs} -max_total_time=${FUZZ_TEST_SECONDS} -seed=1
                   -timeout=60 -detect_leaks=0 -create_missing_dirs=1 -artifact_prefix=${work}/
                   ${work}/corpus ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz ENVIRONMENT "${env}" FIXTURES_REQUIRED fuzz.${name}.work)
endfunction()

fuzz_target(ioctl)
fuzz_target(srb)
fuzz_target(passthrough)
fuzz_target(card 60)
fuzz_target(profile 200)
