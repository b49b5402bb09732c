# The checked build's own tests: each caller error it names at its call, and
# the nearest correct uses it lets through. Only a checked build has them.
if(KYR_PORTABILITY_CHECKED)
    kyr_add_test(NAME test_checked SOURCES test_checked.cpp LABELS core checked)
    # The records' building blocks are not exported: the test has its own copy.
    target_sources(test_checked PRIVATE ${PROJECT_SOURCE_DIR}/src/Port_ThrChecked.cpp)
endif()
