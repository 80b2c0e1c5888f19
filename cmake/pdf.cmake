# PDF conversion: its sources and the libraries they link.
#
# MuPDF is Debian's static build (libmupdf-dev ships only libmupdf.a and libmupdf-third.a), so its
# system dependencies are named here by hand; Tesseract and Leptonica come through pkg-config.
set(TAVRIK_PDF_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/mupdf_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/path_collector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/ocr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/ocr_language.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/image_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/table_finder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/page_ranges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/abort_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/pdf/pdf.cpp)

find_package(PkgConfig REQUIRED)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)

find_library(MUPDF_LIBRARY NAMES libmupdf.a mupdf REQUIRED)
find_library(MUPDF_THIRD_LIBRARY NAMES libmupdf-third.a mupdf-third REQUIRED)
find_path(MUPDF_INCLUDE_DIR mupdf/fitz.h REQUIRED)

add_library(tavrik_pdf_deps INTERFACE)
target_include_directories(tavrik_pdf_deps SYSTEM INTERFACE ${MUPDF_INCLUDE_DIR})
target_link_libraries(tavrik_pdf_deps INTERFACE
  ${MUPDF_LIBRARY} ${MUPDF_THIRD_LIBRARY}
  mujs harfbuzz freetype jbig2dec jpeg openjp2 z gumbo m
  PkgConfig::TESSERACT)

