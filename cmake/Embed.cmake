# keln_embed_tree(TARGET NAME ROOT) turns every file below ROOT into a C++ source that
# defines keln::embedded::NAME(), an EmbeddedTree of the files' bytes.
function(keln_embed_tree target name root)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} CONFIGURE_DEPENDS ${root}/*)
  list(SORT files)
  set(absolute "")
  foreach(f IN LISTS files)
    list(APPEND absolute ${root}/${f})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND keln-embed ${out} ${name} ${root} ${files}
    DEPENDS keln-embed ${absolute}
    COMMENT "Embedding ${name} (${root})"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
