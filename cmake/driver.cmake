# Flags shared by every flavour for driver code (tavrel/, orlune/): kernel C++,
# no exceptions, no RTTI, no static constructors, warnings are errors.
# Windows records end in one-element arrays that hold more (resource lists, for one):
# GCC must not treat loops over them as ending after the first element.
set(NT_DRIVER_CXX_FLAGS
  -std=c++17 -Wall -Wextra -Werror -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  $<$<CXX_COMPILER_ID:GNU>:-fno-aggressive-loop-optimizations>)

# driver_sources(<out-var> <dir>...): every .cpp below the given folders.
function(driver_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  list(SORT all)
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# nt_driver(<name> <folder>): links <name>.sys for Windows from the folder's sources and
# the Windows side of our kernel-interface additions (nt/win), against ntoskrnl and HAL
# only, subsystem native, entry DriverEntry.
function(nt_driver name folder)
  driver_sources(srcs ${folder} nt/win)
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES SUFFIX ".sys" PREFIX "")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${folder})
  target_include_directories(${name} SYSTEM PRIVATE /usr/share/mingw-w64/include/ddk)
  target_compile_definitions(${name} PRIVATE NT_WINDOWS=1)
  target_compile_options(${name} PRIVATE ${NT_DRIVER_CXX_FLAGS} -ffreestanding -O2
    -fno-stack-protector -mno-stack-arg-probe)
  target_link_options(${name} PRIVATE -nostdlib -shared
    -Wl,--subsystem,native -Wl,--entry,${NT_DRIVER_ENTRY}
    -Wl,--image-base,0x10000 -Wl,--dynamicbase -Wl,--nxcompat -Wl,--exclude-all-symbols)
  target_link_libraries(${name} PRIVATE ntoskrnl hal gcc)
endfunction()
