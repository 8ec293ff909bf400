# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# g++ 12 reports maybe-uninitialized falsely inside nlohmann-json and Boost.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized)
# At -O3 g++ 12 reports -Wrestrict inside libstdc++'s own string code
# (fixed in g++ 13); other build types keep the warning.
add_compile_options($<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-restrict>)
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
