# Flags shared by every target of ours.

function(vemo_warning_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VEMO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The uninstaller's own code: small, no exceptions, no RTTI.
function(vemo_product_flags target)
  vemo_warning_flags(${target})
  target_compile_options(${target} PRIVATE -Os -fno-exceptions -fno-rtti
    -ffunction-sections -fdata-sections)
  # No exception passes through the stub's code: the unwind tables the
  # compiler writes for each function by default (.eh_frame) only fill it.
  if(VEMO_WIN32)
    target_compile_options(${target} PRIVATE -fno-asynchronous-unwind-tables -fno-unwind-tables)
  endif()
endfunction()

if(NOT VEMO_WIN32 AND VEMO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# GoogleTest from Debian's source package, built into whichever tree this is.
macro(vemo_googletest)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
endmacro()

# A test binary: its sources, our libraries and GoogleTest.
function(vemo_test_binary name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vemo_core vemo_writer gtest gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT VEMO_WIN32)
    target_link_libraries(${name} PRIVATE vemo_fake)
  endif()
  vemo_warning_flags(${name})
  if(VEMO_WIN32)
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()
