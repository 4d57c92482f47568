# The daemon's own library (velmorant_daemon); the executable links it.
add_library(velmorant_daemon STATIC
  ${CMAKE_CURRENT_LIST_DIR}/DaemonConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DaemonLock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RollingFileLoggerProvider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/DaemonHeartbeatLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Services/NameInUse.cpp)
target_link_libraries(velmorant_daemon PUBLIC velmorant_core velmorant_platform)
target_sources(velmorant_daemon PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Services/ServerConnection.cpp)
