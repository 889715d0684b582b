# The loader's sources compile twice:
#  - for the target, with the cross compiler, into one relocatable object
#    (build/target/loader-code.o) that scripts/mkimage links around a payload;
#  - for the host, into the static library `loader_host`, against the host
#    platform layer, so that unit tests run the very same logic.

set(TARGET_CXX ${CROSS_COMPILE}g++)
set(TARGET_LD ${CROSS_COMPILE}ld)
find_program(TARGET_CXX_PATH ${TARGET_CXX})
if(NOT TARGET_CXX_PATH)
  message(FATAL_ERROR "${TARGET_CXX} not found: run scripts/install-deps.sh or set CROSS_COMPILE")
endif()

# Freestanding, absolute addressing only (no PIC, no abicalls, nothing
# gp-relative), no exceptions or RTTI, no library.
set(TARGET_FLAGS
  -march=mips32r2 -EB -mabi=32 -G0 -mno-abicalls -fno-pic -mno-shared
  -ffreestanding -fno-builtin -nostdlib -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics
  -fno-stack-protector -fno-jump-tables -mno-check-zero-division
  -fno-common -ffunction-sections -Os -std=gnu++20
  -Wall -Wextra -Werror
  -DRAM_SIZE=${RAM_SIZE})

set(LOADER_INCLUDE_DIRS ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/target)
set(LOADER_TARGET_DIR ${CMAKE_BINARY_DIR}/target)

add_library(loader_host STATIC)
target_include_directories(loader_host PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/platform/host)
target_compile_definitions(loader_host PUBLIC RAM_SIZE=${RAM_SIZE})
target_compile_options(loader_host PRIVATE -Wall -Wextra -Werror)

# loader_sources(file... [TARGET_ONLY file...] [HOST_ONLY file...])
function(loader_sources)
  cmake_parse_arguments(ARG "" "" "TARGET_ONLY;HOST_ONLY" ${ARGN})
  foreach(src ${ARG_UNPARSED_ARGUMENTS} ${ARG_TARGET_ONLY})
    set_property(GLOBAL APPEND PROPERTY LOADER_TARGET_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
  foreach(src ${ARG_UNPARSED_ARGUMENTS} ${ARG_HOST_ONLY})
    target_sources(loader_host PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
endfunction()

function(loader_finish)
  get_property(sources GLOBAL PROPERTY LOADER_TARGET_SOURCES)
  set(includes)
  foreach(dir ${LOADER_INCLUDE_DIRS})
    list(APPEND includes -I${dir})
  endforeach()
  set(objects)
  file(MAKE_DIRECTORY ${LOADER_TARGET_DIR}/obj)
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" name ${rel})
    set(obj ${LOADER_TARGET_DIR}/obj/${name}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${TARGET_CXX} ${TARGET_FLAGS} ${includes} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Cross-compiling ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  # One relocatable object holds all the loader's code and strings.
  add_custom_command(
    OUTPUT ${LOADER_TARGET_DIR}/loader-code.o
    COMMAND ${TARGET_LD} -EB -r -o ${LOADER_TARGET_DIR}/loader-code.o ${objects}
    DEPENDS ${objects}
    COMMENT "Linking the loader's code"
    VERBATIM)
  add_custom_target(loader_target ALL DEPENDS ${LOADER_TARGET_DIR}/loader-code.o)
endfunction()

# loader_image(NAME PAYLOAD [DEPENDS target...])
# Builds a boot image around PAYLOAD (a file, possibly made by another
# command) into ${CMAKE_BINARY_DIR}/images/NAME/: loader.elf, loader.bin,
# loader-link.elf. The target is image_NAME.
function(loader_image name payload)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/images/${name})
  add_custom_command(
    OUTPUT ${dir}/loader.elf ${dir}/loader.bin ${dir}/loader-link.elf
    COMMAND ${CMAKE_COMMAND} -E env CROSS_COMPILE=${CROSS_COMPILE}
            ${CMAKE_SOURCE_DIR}/scripts/mkimage ${LOADER_TARGET_DIR}/loader-code.o ${payload} ${dir}
    DEPENDS ${LOADER_TARGET_DIR}/loader-code.o ${payload}
            ${CMAKE_SOURCE_DIR}/scripts/mkimage
            ${CMAKE_SOURCE_DIR}/boot/loader.ld ${CMAKE_SOURCE_DIR}/boot/image.ld
    COMMENT "Boot image ${name}"
    VERBATIM)
  add_custom_target(image_${name} ALL DEPENDS ${dir}/loader.elf)
  add_dependencies(image_${name} loader_target ${ARG_DEPENDS})
endfunction()
