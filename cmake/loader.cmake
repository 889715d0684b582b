# The loader's sources compile twice:
#  - for the target, with the cross compiler, into one relocatable object
#    (build/target/loader-code.o) that scripts/link-boot-image links around a
#    payload;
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
  -Wall -Wextra -Werror)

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

# loader_object(VAR DIR SOURCE): the object that loader_build makes of
# SOURCE (a path from the top of the tree) in DIR.
function(loader_object var dir source)
  string(REPLACE "/" "_" name ${source})
  set(${var} ${dir}/obj/${name}.o PARENT_SCOPE)
endfunction()

# Cross-compiles every loader source with TARGET_FLAGS and the given extra
# flags into DIR/loader-code.o; the custom target is TARGET.
function(loader_build target dir)
  get_property(sources GLOBAL PROPERTY LOADER_TARGET_SOURCES)
  set(includes)
  foreach(inc ${LOADER_INCLUDE_DIRS})
    list(APPEND includes -I${inc})
  endforeach()
  set(objects)
  file(MAKE_DIRECTORY ${dir}/obj)
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    loader_object(obj ${dir} ${rel})
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${TARGET_CXX} ${TARGET_FLAGS} ${ARGN} ${includes} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Cross-compiling ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  # One relocatable object holds all the loader's code and strings.
  add_custom_command(
    OUTPUT ${dir}/loader-code.o
    COMMAND ${TARGET_LD} -EB -r -o ${dir}/loader-code.o ${objects}
    DEPENDS ${objects}
    COMMENT "Linking the loader's code"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${dir}/loader-code.o)
endfunction()

function(loader_finish)
  loader_build(loader_target ${LOADER_TARGET_DIR} -DRAM_SIZE=${RAM_SIZE})
  # A loader for a board with 64 MiB, whose RAM holds the decoder's largest
  # workspace (lc + lp = 12): tests boot such payloads with it.
  loader_build(loader_target_ram64m ${LOADER_TARGET_DIR}/ram64m -DRAM_SIZE=0x4000000)
endfunction()

# loader_image(NAME PAYLOAD [RAM64M] [REFUSED_PROPERTIES] [DEPENDS target...])
# Builds a boot image around PAYLOAD (a file, possibly made by another
# command) into ${CMAKE_BINARY_DIR}/images/NAME/: loader.elf, loader.bin,
# loader-link.elf. RAM64M takes the loader built for 64 MiB of RAM.
# REFUSED_PROPERTIES links it although the decoder's workspace does not fit
# the RAM, for a test of the loader's refusal. The target is image_NAME.
function(loader_image name payload)
  cmake_parse_arguments(ARG "RAM64M;REFUSED_PROPERTIES" "" "DEPENDS" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/images/${name})
  set(code_dir ${LOADER_TARGET_DIR})
  set(code_target loader_target)
  set(ram ${RAM_SIZE})
  if(ARG_RAM64M)
    set(code_dir ${LOADER_TARGET_DIR}/ram64m)
    set(code_target loader_target_ram64m)
    set(ram 0x4000000)
  endif()
  set(allow)
  if(ARG_REFUSED_PROPERTIES)
    set(allow --allow-refused-properties)
  endif()
  add_custom_command(
    OUTPUT ${dir}/loader.elf ${dir}/loader.bin ${dir}/loader-link.elf
    COMMAND ${CMAKE_COMMAND} -E env CROSS_COMPILE=${CROSS_COMPILE}
            ${CMAKE_SOURCE_DIR}/scripts/link-boot-image --ram-size ${ram} --image-fit $<TARGET_FILE:image-fit> ${allow}
            ${code_dir}/loader-code.o ${payload} ${dir}
    DEPENDS ${code_dir}/loader-code.o ${payload} image-fit
            ${CMAKE_SOURCE_DIR}/scripts/link-boot-image
            ${CMAKE_SOURCE_DIR}/boot/loader.ld ${CMAKE_SOURCE_DIR}/boot/image.ld
    COMMENT "Boot image ${name}"
    VERBATIM)
  add_custom_target(image_${name} ALL DEPENDS ${dir}/loader.elf)
  add_dependencies(image_${name} ${code_target} ${ARG_DEPENDS})
endfunction()
