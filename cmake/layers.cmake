# The layers, lowest first, with what belongs in each. Read by Kivo.cmake
# (the link check), check_layers.cmake (the include check) and
# package_map.cmake (the README's Layers table), so the three never differ.
# A package may use its own layer and the ones below it, never one above.
set(KIVO_LAYERS ground components engine service programs)

set(KIVO_LAYER_SUMMARY_ground
  "small libraries with no product knowledge: errors, text, files, encodings, crypto, JSON, SQLite, paths, logs")
set(KIVO_LAYER_SUMMARY_components
  "the parts the engine and the programs are built from: store, audit, wire, overlay, plug-ins, Lua, local API, configuration, the desktop's element layer")
set(KIVO_LAYER_SUMMARY_engine
  "the engine and its components")
set(KIVO_LAYER_SUMMARY_service
  "the service's host, routes and helpers, the clipboard loop and boards, the imports of earlier versions")
set(KIVO_LAYER_SUMMARY_programs
  "kivod, kivo, kivo-desktop, kit-gallery and the files installed beside the programs")
