# What `cmake --install` lays out under the prefix (DESTDIR honoured):
#   lib/dvrcore/dvrcore                 the daemon, in a directory of its own, with
#   lib/dvrcore/plugins/                the example plugins, and the empty
#   lib/dvrcore/protected-plugins/
#   bin/dvrcore                         a link to the daemon (it finds its plugins beside its
#                                       real path, so the link keeps working)
#   bin/dvrcore-<tool>                  every program in tools/ (underscores become dashes)
#   include/dvrcore/plugin_abi.h        the plugin header
#   <libdir>/pkgconfig/dvrcore-plugin.pc, dvrcore-harness.pc
#   <libdir>/cmake/dvrcore/             find_package(dvrcore), dvrcore_add_plugin()
#   share/doc/dvrcore/                  README.md and examples/
#   share/dvrcore/template/             the plugin template
include(CMakePackageConfigHelpers)

set(DVRCORE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/dvrcore")

# An install directory as an absolute path under the configured prefix.
function(dvr_full_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The daemon, its plugin directories and the link in bin.
install(TARGETS dvrcore RUNTIME DESTINATION ${DVRCORE_INSTALL_PKGDIR})
install(TARGETS ${DVR_EXAMPLE_PLUGINS} LIBRARY DESTINATION ${DVRCORE_INSTALL_PKGDIR}/plugins)
install(DIRECTORY DESTINATION ${DVRCORE_INSTALL_PKGDIR}/protected-plugins)
dvr_full_install_path(full_pkgdir "${DVRCORE_INSTALL_PKGDIR}")
file(RELATIVE_PATH daemon_from_bin "${CMAKE_INSTALL_FULL_BINDIR}" "${full_pkgdir}/dvrcore")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/sdk)
file(CREATE_LINK "${daemon_from_bin}" ${CMAKE_BINARY_DIR}/sdk/dvrcore SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/sdk/dvrcore DESTINATION ${CMAKE_INSTALL_BINDIR})

# Programs for plugin authors and operators, all named after the project.
foreach(tool ${DVR_TOOLS})
  string(REPLACE "_" "-" installed ${tool})
  if(NOT installed MATCHES "^dvrcore-")
    set(installed "dvrcore-${installed}")
  endif()
  install(PROGRAMS $<TARGET_FILE:${tool}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${installed})
endforeach()

# The plugin header, with an imported target for it.
install(FILES ${CMAKE_SOURCE_DIR}/plugin_host/plugin_abi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dvrcore)
install(TARGETS dvrcore_plugin EXPORT dvrcoreTargets)

# Bash completion, under each tool's name as bash-completion looks it up.
set(DVRCORE_INSTALL_COMPLETIONSDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
  "Where the tools' bash completion goes, relative to the prefix")
foreach(tool ${DVR_TOOLS})
  string(REPLACE "_" "-" installed ${tool})
  if(NOT installed MATCHES "^dvrcore-")
    set(installed "dvrcore-${installed}")
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/sdk/dvrcore-completion.bash DESTINATION ${DVRCORE_INSTALL_COMPLETIONSDIR}
    RENAME ${installed})
endforeach()

# The plugin authors' guide and the harness's overview, with the SDK.
install(FILES ${CMAKE_SOURCE_DIR}/sdk/dvrcore-plugin-guide.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dvrcore-dev)
install(FILES ${CMAKE_SOURCE_DIR}/sdk/harness/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dvrcore-dev
  RENAME harness.md)

# Documentation, examples and the template.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB example_headers ${CMAKE_SOURCE_DIR}/examples/*.h)
install(FILES ${example_sources} ${example_headers} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/sdk/template/ DESTINATION ${CMAKE_INSTALL_DATADIR}/dvrcore/template
  PATTERN "build*" EXCLUDE)

# The CMake package, relocatable: its paths are found from where it is installed.
set(DVRCORE_PLUGIN_DIR "${DVRCORE_INSTALL_PKGDIR}/plugins")
set(DVRCORE_DAEMON "${DVRCORE_INSTALL_PKGDIR}/dvrcore")
configure_package_config_file(${CMAKE_SOURCE_DIR}/sdk/cmake/dvrcoreConfig.cmake.in
  ${CMAKE_BINARY_DIR}/sdk/dvrcoreConfig.cmake
  INSTALL_DESTINATION ${DVRCORE_INSTALL_CMAKEDIR}
  PATH_VARS DVRCORE_PLUGIN_DIR DVRCORE_DAEMON)
# A plugin built for 20.03 needs a 20.x core of 20.03 or later.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/dvrcoreConfigVersion.cmake
  VERSION ${DVRCORE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sdk/dvrcoreConfig.cmake ${CMAKE_BINARY_DIR}/sdk/dvrcoreConfigVersion.cmake
  ${CMAKE_SOURCE_DIR}/sdk/cmake/dvrcorePlugin.cmake DESTINATION ${DVRCORE_INSTALL_CMAKEDIR})
# Every target of the SDK (the header's, the test harness's) is in this one export set.
install(EXPORT dvrcoreTargets NAMESPACE dvrcore:: DESTINATION ${DVRCORE_INSTALL_CMAKEDIR})

# The pkg-config file names the prefix given at install time (cmake --install --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(DVRCORE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(DVRCORE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(IS_ABSOLUTE "${DVRCORE_INSTALL_PKGDIR}")
  set(DVRCORE_PC_PKGDIR "${DVRCORE_INSTALL_PKGDIR}")
else()
  set(DVRCORE_PC_PKGDIR "\${prefix}/${DVRCORE_INSTALL_PKGDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DVRCORE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(DVRCORE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(DVRCORE_LOCAL_PLUGIN_DIR)
  set(DVRCORE_PC_PLUGINDIR "${DVRCORE_LOCAL_PLUGIN_DIR}")
else()
  set(DVRCORE_PC_PLUGINDIR "\${pkgdir}/plugins")
endif()
set(DVRCORE_PC_PREFIX "@DVRCORE_INSTALL_PREFIX@")
set(pc_files dvrcore-plugin)
configure_file(${CMAKE_SOURCE_DIR}/sdk/cmake/dvrcore-plugin.pc.in ${CMAKE_BINARY_DIR}/sdk/dvrcore-plugin.pc.in @ONLY)
if(TARGET dvrcore_harness)
  configure_file(${CMAKE_SOURCE_DIR}/sdk/harness/dvrcore-harness.pc.in ${CMAKE_BINARY_DIR}/sdk/dvrcore-harness.pc.in @ONLY)
  list(APPEND pc_files dvrcore-harness)
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
foreach(pc ${pc_files})
  install(CODE "set(DVRCORE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_BINARY_DIR}/sdk/${pc}.pc.in\" \"${CMAKE_BINARY_DIR}/sdk/${pc}.pc\" @ONLY)
    file(INSTALL DESTINATION \"${pc_destination}\" TYPE FILE FILES \"${CMAKE_BINARY_DIR}/sdk/${pc}.pc\")")
endforeach()
