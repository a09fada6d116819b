# Build rules shared by every target of the project.
#
# A library is one folder: every .cpp in it is a source, except the platform files
# (name_linux.cpp, name_posix.cpp, name_macos.cpp, name_windows.cpp), of which only the
# current platform's are built. Every tests/*.cpp of the folder (platform files by the same rule)
# goes into one GoogleTest program whose cases CTest lists one by one.

if(WIN32)
  set(OSTREL_PLATFORMS windows)
elseif(APPLE)
  set(OSTREL_PLATFORMS macos posix)
else()
  set(OSTREL_PLATFORMS linux posix)
endif()

# Our own code builds warning-free; third-party headers come in as system headers.
function(ostrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 reports -Wrestrict inside libstdc++'s own string concatenation at -O2 and above
    # (a known false positive of that release), which would make optimised builds fail.
    target_compile_options(${target} PRIVATE -Wno-restrict)
    # It also takes Asio's coroutine frames, which are allocated and freed by Asio's own
    # recycling allocator, for mismatched new and delete once inlining starts (-O1 and above).
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    # And at -O3 it sees std::string members of brace-initialised arrays of records (the test
    # tables) as maybe uninitialised inside libstdc++'s own code: another false positive.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

function(ostrel_sources out dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(linux|posix|macos|windows)\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(platform IN LISTS OSTREL_PLATFORMS)
    file(GLOB platform_sources CONFIGURE_DEPENDS ${dir}/*_${platform}.cpp)
    list(APPEND sources ${platform_sources})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# ostrel_library(NAME [ROOT dir] [PLATFORM name...] DEPS ... [TEST_DEPS ...] [TEST_PROPERTIES ...])
#
# Headers are included as "<folder>/<file>.hpp" from ROOT, by default the folder above the
# library's own (node-agent/ for the agent's libraries, the top folder for desktop/).
#
# PLATFORM names the pieces the library implements per platform: for each name, at least one
# name_<platform>.cpp must exist for the platforms being built (OSTREL_PLATFORMS), or the
# configure step fails, rather than the link or, worse, a run on that platform.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "ROOT" "PLATFORM;DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  if(NOT ARG_ROOT)
    get_filename_component(ARG_ROOT "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
  endif()
  foreach(piece IN LISTS ARG_PLATFORM)
    set(found "")
    foreach(platform IN LISTS OSTREL_PLATFORMS)
      if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${piece}_${platform}.cpp")
        list(APPEND found "${piece}_${platform}.cpp")
      endif()
    endforeach()
    if(NOT found)
      list(TRANSFORM OSTREL_PLATFORMS PREPEND "${piece}_" OUTPUT_VARIABLE wanted)
      list(TRANSFORM wanted APPEND ".cpp")
      list(JOIN wanted " or " wanted)
      message(FATAL_ERROR "${name}: no ${piece} for this platform: ${CMAKE_CURRENT_SOURCE_DIR} needs ${wanted}")
    endif()
  endforeach()

  ostrel_sources(sources ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${ARG_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  ostrel_warnings(${name})

  ostrel_sources(tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)  # platform tests by the same rule
  if(tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    ostrel_warnings(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120 ${ARG_TEST_PROPERTIES})
  endif()
endfunction()
