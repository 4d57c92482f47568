# The daemon's own library (velmorant_daemon); the executable links it.
add_library(velmorant_daemon STATIC
  ${CMAKE_CURRENT_LIST_DIR}/DaemonConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DaemonLock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RollingFileLoggerProvider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pty/NoopPtyProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pty/Unix/UnixPtyInterop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pty/Unix/UnixPtyProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pty/Unix/UnixPtyProcessFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/AgentInstance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/DaemonHeartbeatLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/ExtractTerminalText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/NameInUse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/GitRunner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/LocalPermissionBridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/SpecialKeyMap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/TerminalOutputBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/WorktreeJournal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/WorktreeManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/WorktreeManagerCopy.cpp)
target_link_libraries(velmorant_daemon PUBLIC velmorant_core velmorant_platform util)
target_sources(velmorant_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Services/AgentRunEventSender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/ServerConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/ServerConnectionCalls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/ServerConnectionHandlers.cpp)
target_sources(velmorant_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/DaemonRunner.cpp)
# The evaluation requests: the runner, its context cache and its observer.
target_sources(velmorant_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Services/EvalContextCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/DaemonEvalObserver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/EvalRunner.cpp)

# The version text (release number and source revision), regenerated on every build.
set(_version_header ${CMAKE_CURRENT_BINARY_DIR}/generated/velmorant-daemon/VersionText.hpp)
add_custom_target(velmorant_version_text
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DRELEASE=${PROJECT_VERSION}
          -DVERSION_HEADER=${_version_header} -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${_version_header})
add_dependencies(velmorant_daemon velmorant_version_text)
target_include_directories(velmorant_daemon PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

add_executable(velmorant-daemon ${CMAKE_CURRENT_LIST_DIR}/Program.cpp)
target_link_libraries(velmorant-daemon PRIVATE velmorant_daemon)

# The agent launchers: the shared file layer for the agents' files, the resolver and the overlay.
find_package(tomlplusplus 3 REQUIRED)
target_sources(velmorant_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Services/CliResolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/FileSystemOverlay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/AgentConfigFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/AgentJsonFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/ClaudeLauncher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/CodexConfigWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/CodexLauncher.cpp)
target_link_libraries(velmorant_daemon PUBLIC tomlplusplus::tomlplusplus)

# The repository lookups and the launch attachments.
target_sources(velmorant_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Services/RepoMatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/AttachmentFileName.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/AttachmentDownloader.cpp)
