# How the project's libraries are linked.
#
# Each folder asks for a STATIC library, so that the program is one file.
# With ZORURUD_SHARED_LIBS (the scripted builds turn it on) they are shared
# libraries instead: every test program then holds only its own code, where
# a statically linked one carries most of the tree and its debug information
# (tens of MB each, some fifty programs per build), and links faster.
# Libraries of tests/ and fuzz/ stay static: they link the test framework's
# static archives, which must not be copied into several shared objects.
option(ZORURUD_SHARED_LIBS "Link the project's libraries as shared libraries" OFF)

if(ZORURUD_SHARED_LIBS)
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

  function(add_library name)
    set(args ${ARGN})
    set(kind "")
    if(args)
      list(GET args 0 kind)
    endif()
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(name MATCHES "^zorurud_" AND kind STREQUAL "STATIC" AND NOT "IMPORTED" IN_LIST args
       AND NOT folder MATCHES "^(tests|fuzz|bench)(/|$)")
      list(POP_FRONT args)
      _add_library(${name} SHARED ${args})
    else()
      _add_library(${name} ${args})
    endif()
  endfunction()
endif()
