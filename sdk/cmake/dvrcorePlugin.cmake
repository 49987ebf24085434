# dvrcore_add_plugin(<name> [DESTINATION <dir>] <source>...)
#
# A plugin the core can load: the module <name>.so (no "lib" prefix), position-independent and
# built with hidden visibility, so that only the entry points marked DVR_PLUGIN_EXPORT are
# exported, and linked with every symbol resolved, so that a missing one fails the build rather
# than the core's load. It is installed into DESTINATION, by default DVRCORE_PLUGIN_INSTALL_DIR
# (lib/dvrcore/plugins under CMAKE_INSTALL_PREFIX: with the default prefix /usr/local, where the
# packaged core looks besides its own directory); with neither it is not installed.
#
# Where the installed core is known (DVRCORE_DAEMON), the build directory becomes a tree the core
# runs from: the plugins land in <build>/plugins/ and a copy of the core in <build>/dvrcore, since
# the core loads the plugins beside its own real path.
function(dvrcore_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "")
  if(NOT arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dvrcore_add_plugin(${name}): no sources given")
  endif()
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE "LINKER:-z,defs")
  target_link_libraries(${name} PRIVATE dvrcore::plugin)

  if(DVRCORE_DAEMON AND EXISTS "${DVRCORE_DAEMON}")
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/plugins")
    if(NOT TARGET dvrcore_run_tree)
      add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/dvrcore"
        COMMAND "${CMAKE_COMMAND}" -E copy "${DVRCORE_DAEMON}" "${CMAKE_BINARY_DIR}/dvrcore"
        DEPENDS "${DVRCORE_DAEMON}"
        COMMENT "Copying the core to run the plugins under it")
      add_custom_target(dvrcore_run_tree ALL DEPENDS "${CMAKE_BINARY_DIR}/dvrcore")
    endif()
  endif()

  set(destination "${DVRCORE_PLUGIN_INSTALL_DIR}")
  if(DEFINED arg_DESTINATION)
    set(destination "${arg_DESTINATION}")
  endif()
  if(destination)
    install(TARGETS ${name} LIBRARY DESTINATION "${destination}")
  endif()
endfunction()
