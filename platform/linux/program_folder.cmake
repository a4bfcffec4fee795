# Whether a service may run from its program's folder: owners and modes of the entries on the way.
target_sources(tolmar_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/program_folder.cpp)
if(TOLMAR_TEST_HOOKS)
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/program_folder.cpp APPEND PROPERTY COMPILE_DEFINITIONS TOLMAR_TEST_HOOKS)
endif()
