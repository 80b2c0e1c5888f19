# PDF conversion dependencies (filled in with the pdf module).
set(TAVRIK_PDF_SOURCES)
add_library(tavrik_pdf_deps INTERFACE)
