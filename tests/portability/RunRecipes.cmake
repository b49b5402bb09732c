# The install and consumer commands of docs/building.md and the README, run
# as they are written: each is a fenced block right after a line
# "<!-- recipe NAME -->". A block of the README must be the same as the
# block of that name in docs/building.md, which holds them all:
#
#   install-home        build, install into ~/.local, the variables to set
#   install-system      build, install into the system's prefix (sudo)
#   app-cmake           app/CMakeLists.txt of an application
#   consume-cmake       build and run it through the CMake package
#   consume-pkg-config  build and run it through pkg-config
#
# In a fresh clone under a scratch HOME, with none of the variables the
# recipes might lean on (CMAKE_PREFIX_PATH, PKG_CONFIG_PATH,
# LD_LIBRARY_PATH...), the home recipe runs, then both consumers, whose
# programs must start and load the library from ~/.local. Then the system
# recipe installs (sudo left out) into a scratch root through DESTDIR, and
# the consumers of another scratch HOME run against that root as if it were
# /: CMake searches it through CMAKE_FIND_ROOT_PATH, pkg-config through its
# default directories under it, and the programs must load the library from
# it. The application is the README's first program.
#
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DSH=... -DPKG_CONFIG=... -DLDD=... -P RunRecipes.cmake

cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/../support/RunCommand.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../support/FreshClone.cmake)

set(names install-home install-system app-cmake consume-cmake consume-pkg-config)
set(manual ${SOURCE_DIR}/docs/building.md)
set(readme ${SOURCE_DIR}/README.md)

# recipe(<file> <name> <out>): the text of the block marked <name> in
# <file>, with its final newline; empty when there is none.
function(recipe file name out)
    file(READ ${file} text)
    set(${out} "" PARENT_SCOPE)
    string(FIND "${text}" "<!-- recipe ${name} -->\n```" at)
    if(at EQUAL -1)
        return()
    endif()
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "\n" eol)
    math(EXPR eol "${eol} + 1")
    string(SUBSTRING "${text}" ${eol} -1 text)
    string(FIND "${text}" "\n" eol)
    math(EXPR eol "${eol} + 1")
    string(SUBSTRING "${text}" ${eol} -1 text)
    string(FIND "${text}" "```\n" close)
    expect("${file}: the block of recipe ${name} is not closed" close GREATER -1)
    string(SUBSTRING "${text}" 0 ${close} text)
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

foreach(name ${names})
    recipe(${manual} ${name} manual_${name})
    if(manual_${name} STREQUAL "")
        message(FATAL_ERROR "${manual} has no recipe ${name}")
    endif()
    recipe(${readme} ${name} shown)
    if(NOT shown STREQUAL "" AND NOT shown STREQUAL manual_${name})
        message(FATAL_ERROR "the README's recipe ${name} differs from the one in ${manual}:\n${shown}")
    endif()
endforeach()
file(READ ${readme} text)
string(REGEX MATCHALL "<!-- recipe [^ ]* -->" markers "${text}")
foreach(marker ${markers})
    string(REGEX REPLACE "<!-- recipe ([^ ]*) -->" "\\1" name "${marker}")
    expect("the README marks a recipe ${name} that is not among: ${names}" name IN_LIST names)
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
set(home ${WORK_DIR}/home)
set(clone ${home}/KYR_Portability)
fresh_clone(${SOURCE_DIR} ${clone})

# app/ with the README's first program, in a HOME.
function(make_app home)
    file(MAKE_DIRECTORY ${home}/app)
    file(READ ${SOURCE_DIR}/examples/first.cpp program)
    file(WRITE ${home}/app/app.cpp "${program}")
    file(WRITE ${home}/app/CMakeLists.txt "${manual_app-cmake}")
endfunction()

# run_recipes(<HOME> <script> <variable assignments...>): runs the script
# with sh -e in a clean environment but for HOME and the assignments, and
# fails unless both consumers' programs printed the first program's answer.
function(run_recipes home script)
    file(WRITE ${home}.sh "${script}")
    run(${CMAKE_COMMAND} -E env
        --unset=CMAKE_PREFIX_PATH --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_LIBDIR
        --unset=PKG_CONFIG_SYSROOT_DIR --unset=LD_LIBRARY_PATH --unset=CMAKE_GENERATOR
        --unset=CMAKE_TOOLCHAIN_FILE --unset=CMAKE_BUILD_TYPE --unset=DESTDIR
        HOME=${home} CXX=${CXX} CMAKE_BUILD_PARALLEL_LEVEL=4 ${ARGN}
        ${SH} -ex ${home}.sh)
    string(REGEX MATCHALL "answer 42\n" answers "${run_output}")
    list(LENGTH answers count)
    expect("the consumers' programs of ${home}.sh did not both run:\n${run_output}" count EQUAL 2)
endfunction()

# loaded_from(<program> <directory>): the program loads the library from the
# directory, not from anywhere else.
function(loaded_from program directory)
    run(${LDD} ${program})
    string(REGEX MATCH "libKYR_Portability\\.so\\.[0-9]+ => ([^ \n]+)" found "${run_output}")
    expect("${program} does not find the library:\n${run_output}" found)
    get_filename_component(library ${CMAKE_MATCH_1} REALPATH)
    get_filename_component(directory ${directory} REALPATH)
    string(FIND "${library}" "${directory}/" at)
    expect("${program} loads ${library}, not the one under ${directory}" at EQUAL 0)
endfunction()

function(found_package_in home directory)
    file(STRINGS ${home}/app/build/CMakeCache.txt package_dir REGEX "^KYR_Portability_DIR:")
    string(FIND "${package_dir}" "${directory}/" at)
    expect("the CMake consumer found the package elsewhere: ${package_dir}" at GREATER -1)
endfunction()

# ---- into the home --------------------------------------------------------
make_app(${home})
run_recipes(${home} "cd '${clone}'\n${manual_install-home}cd \"$HOME\"\n${manual_consume-cmake}${manual_consume-pkg-config}")
found_package_in(${home} ${home}/.local)
loaded_from(${home}/app/build/app ${home}/.local)
loaded_from(${home}/app/app ${home}/.local)
message(STATUS "home prefix: installed, found by CMake and pkg-config, both programs ran")

# ---- into the system's prefix, under a scratch root -----------------------
set(root ${WORK_DIR}/root)
set(system_home ${WORK_DIR}/system-home)
make_app(${system_home})
string(REGEX REPLACE "(^|\n)sudo " "\\1" install_system "${manual_install-system}")
run(${PKG_CONFIG} --variable pc_path pkg-config)
string(STRIP "${run_output}" pc_path)
string(REPLACE ":" ";" pc_path "${pc_path}")
set(rooted_pc_path "")
foreach(dir ${pc_path})
    list(APPEND rooted_pc_path ${root}${dir})
endforeach()
string(REPLACE ";" ":" rooted_pc_path "${rooted_pc_path}")
file(WRITE ${WORK_DIR}/root.cmake "set(CMAKE_FIND_ROOT_PATH \"${root}\")\n")
# The consumers' commands find the root where the system's directories are.
set(rerooted "unset DESTDIR\nexport CMAKE_TOOLCHAIN_FILE='${WORK_DIR}/root.cmake' PKG_CONFIG_LIBDIR='${rooted_pc_path}'\n")
run_recipes(${system_home}
    "cd '${clone}'\n${install_system}${rerooted}cd \"$HOME\"\n${manual_consume-cmake}${manual_consume-pkg-config}"
    DESTDIR=${root})
found_package_in(${system_home} ${root})
loaded_from(${system_home}/app/build/app ${root})
loaded_from(${system_home}/app/app ${root})
message(STATUS "system prefix: installed under ${root}, found there by CMake and pkg-config, both programs ran")
