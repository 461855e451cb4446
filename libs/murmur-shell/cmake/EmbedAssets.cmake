# murmur_embed_assets(TARGET <lib> DIR <folder> FUNCTION <c identifier> [FALLBACK <folder>])
# Adds to <lib> a generated source that defines `murmur::shell::EmbeddedTable <function>()`
# with every file of <folder> (or of FALLBACK when <folder> has no index.html) compressed
# with Brotli. The table is regenerated on every build when the files changed.
function(murmur_embed_assets)
  cmake_parse_arguments(E "" "TARGET;DIR;FUNCTION;FALLBACK" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}.cpp)
  add_custom_target(${E_TARGET}_embed
    COMMAND murmur_embed_assets ${E_DIR} ${out} ${E_FUNCTION} ${E_FALLBACK}
    BYPRODUCTS ${out}
    COMMENT "Embedding page assets for ${E_TARGET}"
    VERBATIM)
  add_dependencies(${E_TARGET}_embed murmur_embed_assets)
  target_sources(${E_TARGET} PRIVATE ${out})
  add_dependencies(${E_TARGET} ${E_TARGET}_embed)
endfunction()
