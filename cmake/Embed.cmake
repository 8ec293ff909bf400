# zorurud_embed_directory(<target> NAMESPACE <ns> DIRECTORY <dir> [DEPENDS <deps>...])
#
# Makes a static library <target> whose function <ns>::tree() returns a
# base::EmbeddedTree of every file below <dir>. The folder may be produced at
# build time: list what produces it (a custom target or stamp file) in DEPENDS.
function(zorurud_embed_directory target)
  cmake_parse_arguments(E "" "NAMESPACE;DIRECTORY" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND embedgen ${E_DIRECTORY} ${out} ${E_NAMESPACE}
    DEPENDS embedgen ${E_DEPENDS}
    COMMENT "Embedding ${E_DIRECTORY}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC zorurud_base)
  # ccache cannot see the contents pulled in by .incbin, so never cache it.
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "")
endfunction()

