# Read by ctest after the sound-server cases are discovered (tests/CMakeLists.txt,
# tunvane_realtime_tests, says why they are marked so).
if(musiclib_soundserver_test_TESTS)
    set_tests_properties(${musiclib_soundserver_test_TESTS}
                         PROPERTIES LABELS "musiclib;realtime" RESOURCE_GROUPS realtime:1)
endif()
