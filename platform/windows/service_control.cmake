# The service control manager and the service dispatcher (Advapi32).
target_sources(tolmar_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/service_control.cpp)
target_link_libraries(tolmar_platform PRIVATE advapi32)
