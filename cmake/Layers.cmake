# One static library per layer folder, sources globbed so that a new file needs
# no build edit. A layer without .cpp files yet is an INTERFACE library.
set(BEXLON_SRC ${PROJECT_SOURCE_DIR}/src)

# bexlon_layer(NAME RECURSE dir... TOP dir... DEPS layer...)
function(bexlon_layer name)
  cmake_parse_arguments(L "" "" "RECURSE;TOP;DEPS;LIBS" ${ARGN})
  set(srcs "")
  foreach(d IN LISTS L_RECURSE)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${BEXLON_SRC}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  foreach(d IN LISTS L_TOP)
    file(GLOB s CONFIGURE_DEPENDS ${BEXLON_SRC}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  set(target bexlon_${name})
  set(deps "")
  foreach(dep IN LISTS L_DEPS)
    list(APPEND deps bexlon_${dep})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${BEXLON_SRC})
    target_compile_options(${target} PRIVATE ${BEXLON_WARNINGS})
    target_link_libraries(${target} PUBLIC ${deps} ${L_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${BEXLON_SRC})
    target_link_libraries(${target} INTERFACE ${deps} ${L_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY BEXLON_LAYERS ${name})
endfunction()

bexlon_layer(platform  RECURSE platform
             LIBS Threads::Threads)
bexlon_layer(utilities RECURSE Utilities DEPS platform
             LIBS Threads::Threads ZLIB::ZLIB nlohmann_json::nlohmann_json)
bexlon_layer(packets   TOP protocol
             RECURSE protocol/quor_link protocol/configuration protocol/camera
                     protocol/file_transfer protocol/firmware_load protocol/firmware_version
             DEPS utilities)
bexlon_layer(network   RECURSE network DEPS utilities)
bexlon_layer(facades   RECURSE protocol/channel protocol/connection DEPS network packets)
bexlon_layer(command   RECURSE device/command device/configuration device/camera
                     device/file/commands device/audio/commands
             DEPS facades packets)
# Mock device documents (default statuses, dynamic values): shared by the mock
# facades and by our mock device server.
bexlon_layer(mockdoc   TOP mock RECURSE mock/detail DEPS utilities)
# Mock channel facades, mock connections and their monitors, and simulated
# USB devices that answer through the mock logic (mock/sim).
bexlon_layer(mock      RECURSE mock/channel mock/connection mock/sim DEPS mockdoc command)
# Device core: Device and DeviceManager (the top of src/device).
bexlon_layer(devicecore TOP device DEPS mock command)
# File transfer agent and device file access (the top of src/device/file).
bexlon_layer(file      TOP device/file DEPS devicecore)
bexlon_layer(firmware  RECURSE device/firmware DEPS file devicecore LIBS ZLIB::ZLIB)
# Audio agent, test tone and calibration (the top of src/device/audio).
bexlon_layer(audio     TOP device/audio DEPS devicecore LIBS ${CMAKE_DL_LIBS} m Threads::Threads)
bexlon_layer(mockbench RECURSE mockbench DEPS utilities)
# Our mock device server's request handling; server/main.cpp makes it `kelmock`.
bexlon_layer(mockserver RECURSE mockserver DEPS mockdoc utilities)

# Everything of the device-control core in one link item.
add_library(bexlon_core INTERFACE)
get_property(_layers GLOBAL PROPERTY BEXLON_LAYERS)
foreach(l IN LISTS _layers)
  if(NOT l STREQUAL "mockbench" AND NOT l STREQUAL "mockserver")
    target_link_libraries(bexlon_core INTERFACE bexlon_${l})
  endif()
endforeach()
