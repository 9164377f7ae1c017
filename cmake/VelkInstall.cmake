# Install rules and the CMake package velk_agents:
#   include/velk_agents/...           the system's headers
#   include/velk_agents/platform/...  the headers of the platform layers (velk/, http/, a2a/, ...),
#                                     kept out of include/ itself, where names such as http/
#                                     and logging/ would meet other packages' headers
#   lib/libvelk_*.a                   the layers, Asio and Beast compiled once, the system
#   lib/cmake/velk_agents/            velk_agentsConfig.cmake, its version file, the targets
#   bin/scripted_model_server, share/velk_agents/scripts/   (with VELK_BUILD_FIXTURES)
# A user's project: find_package(velk_agents REQUIRED), then links velk::agents.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/velk_agents"
    CACHE STRING "Where the CMake package velk_agents is installed, below the prefix")
set(velk_platform_includedir "${CMAKE_INSTALL_INCLUDEDIR}/velk_agents/platform")

# Headers by folder, so that a header added to a public folder is installed with the others.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        FILES_MATCHING PATTERN "*.hpp")
foreach(target ${VELK_LAYER_TARGETS})
  get_target_property(layer_dir ${target} SOURCE_DIR)
  install(DIRECTORY "${layer_dir}/include/" DESTINATION "${velk_platform_includedir}" FILES_MATCHING PATTERN "*.hpp")
endforeach()

install(TARGETS velk_boost_compiled ${VELK_LAYER_TARGETS} velk_agents
        EXPORT velk_agentsTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" "${velk_platform_includedir}")

# The scripted model server and its scripts, for offline runs and tests of users' agents
# (velk::scripted_model_server, as in a build that adds this tree).
if(TARGET scripted_model_server)
  install(TARGETS scripted_model_server EXPORT velk_agentsTargets RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/tests/fixtures/scripts/"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/velk_agents/scripts" FILES_MATCHING PATTERN "*.json")
endif()

install(EXPORT velk_agentsTargets NAMESPACE velk:: DESTINATION "${VELK_INSTALL_CMAKEDIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/velk_agentsConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/velk_agentsConfig.cmake"
                              INSTALL_DESTINATION "${VELK_INSTALL_CMAKEDIR}")
# 0.x: a minor version may change the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/velk_agentsConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/velk_agentsConfig.cmake" "${PROJECT_BINARY_DIR}/velk_agentsConfigVersion.cmake"
        DESTINATION "${VELK_INSTALL_CMAKEDIR}")
