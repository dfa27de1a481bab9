# Helpers shared by the module CMakeLists files.

# corvane_add_test(<name> SOURCES ... LIBS ...)
# One GoogleTest executable per module, registered with CTest.
function(corvane_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Log lines of the tests (and of the processes they start) stay in the build
  # folder instead of the user's state folder.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ENVIRONMENT "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endfunction()

# corvane_add_qt_test(<name> SOURCES ... LIBS ...)
# A GoogleTest executable that runs inside a QApplication (WebEngine
# offscreen). WebEngine shares one browser process per executable, so its
# tests run one at a time.
function(corvane_add_qt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  find_package(Qt6 REQUIRED COMPONENTS Core Widgets WebEngineWidgets)
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/qt_test_main.cpp)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${T_LIBS} platform::ui-qt Qt6::Widgets Qt6::WebEngineWidgets
    GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/platform/ui/qt/src)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1;QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox --disable-background-networking --disable-component-update;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state")
endfunction()
