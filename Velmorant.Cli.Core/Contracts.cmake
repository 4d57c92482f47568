# The contract table and every wire and storage record (velmorant_core_contracts).
add_library(velmorant_core_contracts STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AgentCommands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AgentRunEvents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Auth/AuthContracts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DaemonMessages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VelmorantJsonContext.cpp)
target_link_libraries(velmorant_core_contracts PUBLIC velmorant_platform_json)
