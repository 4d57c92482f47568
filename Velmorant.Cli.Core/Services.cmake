# Core services (velmorant_core_services): paths, daemon names, embedded texts, remote matching,
# codex hooks check, typed JSON lookups and the server URL guard.
find_package(ICU REQUIRED COMPONENTS uc)

include(${CMAKE_CURRENT_LIST_DIR}/EmbeddedResources.cmake)

add_library(velmorant_core_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/UnicodeText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PathHelpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClaudePaths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DaemonLockPaths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DaemonNameResolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EmbeddedResources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CodexHooksParser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JsonElementExtensions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpClientExtensions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Config/RemoteMatcher.cpp
  ${VELMORANT_EMBEDDED_RESOURCES_CPP})
target_link_libraries(velmorant_core_services PUBLIC velmorant_platform_base velmorant_platform_json velmorant_platform_fs PRIVATE ICU::uc Boost::url)

# Configuration file, profile resolution and the known-repositories store.
target_sources(velmorant_core_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Config/TextFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Config/ConfigJsonContext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Config/ConfigMigration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Config/ProfileResolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Config/AppConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Config/RepoPathStore.cpp)
target_link_libraries(velmorant_core_services PUBLIC velmorant_core_contracts velmorant_platform_async)

# Stored credentials, their refresh, and the authenticated HTTP client with its bounded retry.
target_sources(velmorant_core_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Auth/TokenStore.cpp)
target_link_libraries(velmorant_core_services PUBLIC velmorant_platform_http velmorant_platform_log)
target_link_libraries(velmorant_core_services PUBLIC velmorant_platform_process)

# The headless claude runner and the evaluation engine.
target_sources(velmorant_core_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ClaudeCliRunner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Eval/EvalService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Eval/EvalServiceQuestion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Eval/EvalServiceFinalize.cpp)
# The review launch builder: the review prompt and the review tool-server file.
target_sources(velmorant_core_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Commands/ReviewLaunchBuilder.cpp)
