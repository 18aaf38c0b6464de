# Warnings for the project's own targets; third-party headers come in as SYSTEM.
add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wno-missing-field-initializers)
if(ORVANE_WERROR)
  target_compile_options(orvane_warnings INTERFACE -Werror)
endif()
# GCC 12 reports false positives from inlined standard-library code at -O2/-O3.
target_compile_options(orvane_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict -Wno-dangling-reference>)

if(ORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer: its own build.
if(ORVANE_SANITIZE_THREAD)
  if(ORVANE_SANITIZE)
    message(FATAL_ERROR "ORVANE_SANITIZE_THREAD and ORVANE_SANITIZE exclude each other")
  endif()
  # GCC warns at every standalone fence (Boost.Asio has them) that the
  # sanitizer does not model; that can only add a false report, never hide one.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Apply to one of our targets: orvane_target_defaults(<target>)
function(orvane_target_defaults target)
  target_link_libraries(${target} PRIVATE orvane_warnings)
endfunction()

# Sources of one module folder (not its tests/): new files join the build
# without editing a list.
function(orvane_module_sources out dir)
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  set(${out} ${_src} PARENT_SCOPE)
endfunction()

function(orvane_add_module_tests dir)
  if(EXISTS ${dir}/tests/CMakeLists.txt)
    add_subdirectory(${dir}/tests)
  endif()
endfunction()

# With Ninja, AUTOMOC does not notice a header that a glob newly adds to a
# target (its stamp depends only on the files moc read last time), so a new
# Q_OBJECT class would link without its meta-object code. When the source list
# changes, the stamp is removed at configure time and moc runs again.
function(orvane_automoc_follow_sources target)
  get_target_property(_srcs ${target} SOURCES)
  set(_list ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
  string(REPLACE ";" "\n" _text "${_srcs}")
  set(_old "")
  if(EXISTS ${_list})
    file(READ ${_list} _old)
  endif()
  if(NOT _old STREQUAL "${_text}\n")
    file(WRITE ${_list} "${_text}\n")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
  endif()
endfunction()
