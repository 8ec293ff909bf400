# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Build speed, for the scripted builds (the test script turns all three on):
# several sources per compiler run, line tables in place of full debug
# information, and test code at -O1 (the code under test keeps the build
# type's optimisation).
option(ZORURUD_UNITY "Compile sources in batches (unity build)" OFF)
set(ZORURUD_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")
option(ZORURUD_LINE_TABLES "Line tables only as debug information (-g1)" OFF)
option(ZORURUD_QUICK_TESTS "Compile test code at -O1" OFF)
if(ZORURUD_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZORURUD_UNITY_BATCH})
  # A source's file-local types used in its own classes are reported once
  # the source is included into a batch; they are still file-local.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
if(ZORURUD_LINE_TABLES)
  foreach(lang C CXX)
    foreach(cfg DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${cfg} "${CMAKE_${lang}_FLAGS_${cfg}}")
    endforeach()
  endforeach()
endif()
# mold links the many test programs in a fraction of ld's time.
find_program(ZORURUD_MOLD mold)
if(ZORURUD_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# g++ 12 reports maybe-uninitialized falsely inside nlohmann-json and Boost.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized)
# At -O3 g++ 12 reports -Wrestrict inside libstdc++'s own string code
# (fixed in g++ 13); other build types keep the warning.
add_compile_options($<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-restrict>)
# clang checks the lock annotations of base/thread_annotations.h; a field
# touched without its lock is always an error, also where other warnings
# are not.
add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wthread-safety>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Werror=thread-safety>)
# Warnings stop the build only where asked (the test script does): a newer
# compiler's new warning must not break a user's build.
if(ZORURUD_WERROR)
  add_compile_options(-Werror)
endif()
# Boost 1.74 headers trip a few warnings of g++ 12 that are not ours.
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ASIO_NO_DEPRECATED)

if(ZORURUD_SANITIZE AND ZORURUD_SANITIZE_THREAD)
  message(FATAL_ERROR "ZORURUD_SANITIZE and ZORURUD_SANITIZE_THREAD cannot be combined")
endif()
if(ZORURUD_SANITIZE_THREAD)
  # -Wno-tsan: Asio's fences (std_fenced_block) are not modelled by the
  # sanitizer, and the warning would stop the -Werror build in its headers.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
if(ZORURUD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent programs: the sanitizers' metadata would otherwise
  # need millions of relocations at every start of every test process.
  # Shared libraries stay position-independent (clang's last -f*pic/pie wins).
  add_compile_options($<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>>:-fno-pie>)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# The fuzz build (clang only): libFuzzer's coverage in every library, the
# sanitizers it reports through. clang 16 needs the concepts macro raised to
# accept libstdc++ 12's <expected>; its extra warnings are not made errors.
option(ZORURUD_FUZZ "Build the libFuzzer targets of fuzz/ (clang only)" OFF)
if(ZORURUD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined
    -Wno-unknown-warning-option -Wno-error)
  add_link_options(-fsanitize=address,undefined)
endif()

# Reproducible paths let ccache share objects between clones in other folders.
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=. -fmacro-prefix-map=${CMAKE_SOURCE_DIR}=.)
