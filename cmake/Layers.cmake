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
bexlon_layer(command   RECURSE device/command device/configuration DEPS facades packets)
bexlon_layer(mock      RECURSE mock DEPS utilities)
bexlon_layer(mockbench RECURSE mockbench DEPS utilities)
# Our mock device server's request handling; server/main.cpp makes it `kelmock`.
bexlon_layer(mockserver RECURSE mockserver DEPS mock utilities)

# Everything of the device-control core in one link item.
add_library(bexlon_core INTERFACE)
get_property(_layers GLOBAL PROPERTY BEXLON_LAYERS)
foreach(l IN LISTS _layers)
  if(NOT l STREQUAL "mockbench" AND NOT l STREQUAL "mockserver")
    target_link_libraries(bexlon_core INTERFACE bexlon_${l})
  endif()
endforeach()
