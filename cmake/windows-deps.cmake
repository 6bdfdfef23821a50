# What the Windows cross build takes from the build machine: nlohmann-json's headers as Debian
# ships them, and GoogleTest built from Debian's source package. Only the json headers are put
# on the include path, never the rest of /usr/include, which belongs to the Linux C library.
set(VELM_JSON_INCLUDE "${CMAKE_BINARY_DIR}/json-include")
if(NOT EXISTS "${VELM_JSON_INCLUDE}/nlohmann/json.hpp")
    if(NOT EXISTS /usr/include/nlohmann/json.hpp)
        message(FATAL_ERROR "nlohmann-json3-dev is needed for the Windows build")
    endif()
    file(MAKE_DIRECTORY "${VELM_JSON_INCLUDE}")
    file(CREATE_LINK /usr/include/nlohmann "${VELM_JSON_INCLUDE}/nlohmann" SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${VELM_JSON_INCLUDE}"
    INTERFACE_INCLUDE_DIRECTORIES "${VELM_JSON_INCLUDE}")

find_package(Threads REQUIRED)

if(VELM_BUILD_TESTS)
    set(VELM_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # Defines GTest::gtest and GTest::gtest_main itself.
    add_subdirectory(${VELM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
