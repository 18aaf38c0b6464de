# The ICD catalogue the app carries: built from its text form at build time
# and compiled into the app as the resource ":/assets/icd_catalog.db".
add_executable(build_icd_catalog ${CMAKE_CURRENT_LIST_DIR}/catalog_builder/build_icd_catalog.cpp)
target_link_libraries(build_icd_catalog PRIVATE orvane_common SQLite::SQLite3)
orvane_target_defaults(build_icd_catalog)
set(ICD_CATALOG_TEXT ${CMAKE_CURRENT_LIST_DIR}/assets/icd_catalog.tsv)
set(ICD_CATALOG_ASSET ${CMAKE_CURRENT_BINARY_DIR}/assets/icd_catalog.db)
add_custom_command(OUTPUT ${ICD_CATALOG_ASSET}
  COMMAND build_icd_catalog ${ICD_CATALOG_TEXT} ${ICD_CATALOG_ASSET}
  DEPENDS build_icd_catalog ${ICD_CATALOG_TEXT}
  COMMENT "Building the bundled ICD catalogue")
set_source_files_properties(${ICD_CATALOG_ASSET} PROPERTIES GENERATED TRUE)
qt_add_resources(app icd_catalog PREFIX "/" BASE ${CMAKE_CURRENT_BINARY_DIR} FILES ${ICD_CATALOG_ASSET})
