# The service manager of our own that stands in for the Windows one, and the stand-ins of the Windows tools
# the two programs call (sc, powershell, wireguard).
target_sources(tolmar_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/service_manager/command_line.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_manager/dispatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_manager/service_manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_manager/service_store.cpp
)

# The stand-ins all land in one folder, which the run script and tests put on PATH. The helper's folder
# holds tolmar-helper and a copy of the wireguard stand-in beside it, where the helper looks for it.
set(TOLMAR_STAND_INS_DIR ${CMAKE_BINARY_DIR}/stand-ins CACHE INTERNAL "Folder of the sc, powershell and wireguard stand-ins")
set(TOLMAR_HELPER_DIR ${CMAKE_BINARY_DIR}/helper-bin CACHE INTERNAL "Folder of tolmar-helper and its wireguard")

foreach(tool sc powershell wireguard)
    add_executable(tolmar_stand_in_${tool} ${CMAKE_CURRENT_LIST_DIR}/tools/${tool}.cpp)
    set_target_properties(tolmar_stand_in_${tool} PROPERTIES
        OUTPUT_NAME ${tool}
        RUNTIME_OUTPUT_DIRECTORY ${TOLMAR_STAND_INS_DIR})
    target_link_libraries(tolmar_stand_in_${tool} PRIVATE tolmar::platform)
endforeach()
add_custom_command(TARGET tolmar_stand_in_wireguard POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOLMAR_HELPER_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tolmar_stand_in_wireguard> ${TOLMAR_HELPER_DIR}/wireguard)
add_custom_target(tolmar_stand_ins DEPENDS tolmar_stand_in_sc tolmar_stand_in_powershell tolmar_stand_in_wireguard)

if(TOLMAR_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/service_manager/tests/CMakeLists.txt)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/service_manager/tests ${CMAKE_CURRENT_BINARY_DIR}/service_manager_tests)
endif()
