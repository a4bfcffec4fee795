# The credential store on Linux: the Secret Service through libsecret.
pkg_check_modules(TOLMAR_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(TOLMAR_CREDENTIAL_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(tolmar_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../credential_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/credential_store.cpp
)
target_link_libraries(tolmar_platform PRIVATE PkgConfig::TOLMAR_LIBSECRET PkgConfig::TOLMAR_CREDENTIAL_SODIUM)
