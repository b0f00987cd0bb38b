# The layers of the kit, from the bottom. Each names its source folders under
# src/ (RECURSE: the folder and everything below it; TOP: the folder's own
# files only) and the layers it stands on (DEPS). A layer may stand only on
# layers listed before it. The build (cmake/Layers.cmake) makes one library per
# layer whose include path holds only its own headers and those of the layers
# it stands on; the include check (cmake/CheckLayers.cmake) reads the same table.

# Plain shared records, header-only, below everything.
bexlon_layer(records   RECURSE records)
bexlon_layer(platform  RECURSE platform DEPS records
             LIBS Threads::Threads PkgConfig::LIBUDEV PkgConfig::LIBUSB)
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
# The mock bench's logic (no Node-API): the manager-role client, process
# control, payloads and the manager and device operations. Its Node-API
# binding is the program folder src/mockbench/node.
bexlon_layer(mockbench TOP mockbench DEPS utilities)
# Our mock device server's request handling; server/main.cpp makes it `kelmock`.
bexlon_layer(mockserver RECURSE mockserver DEPS mockdoc utilities)

# Folders whose code the build compiles elsewhere (the kelmock executable,
# the Node-API add-on), held by the include check to the layers they stand on.
# src/nodeapi holds the Node-API pieces both add-ons share (header-only); it
# comes before the add-ons that stand on it.
set(BEXLON_PROGRAM_DIRS server src/nodeapi src/addon src/mockbench/node)
set(BEXLON_PROGRAM_server_DEPS mockserver)
set(BEXLON_PROGRAM_src/nodeapi_DEPS "")
set(BEXLON_PROGRAM_src/addon_DEPS audio firmware src/nodeapi)
set(BEXLON_PROGRAM_src/mockbench/node_DEPS mockbench src/nodeapi)
