# The page's copy of uPlot (web/page/vendor/) is the version package-lock.json
# pins and, where node_modules/ has been installed from it, the same bytes.
# Run with -DWEB_DIR=<source>/web.
file(READ "${WEB_DIR}/package-lock.json" lock)
string(REGEX MATCH "\"node_modules/uplot\": {[^}]*\"version\": \"([^\"]+)\"" found "${lock}")
if(NOT found)
  message(FATAL_ERROR "package-lock.json pins no uplot")
endif()
set(pinned "${CMAKE_MATCH_1}")

file(STRINGS "${WEB_DIR}/page/vendor/uPlot.iife.min.js" banner LIMIT_COUNT 1)
if(NOT banner MATCHES "\\(v${pinned}\\)")
  message(FATAL_ERROR "page/vendor/uPlot.iife.min.js is not uPlot ${pinned}: ${banner}; "
                      "run npm ci --ignore-scripts && npm run build in web/")
endif()

foreach(pair "uplot/dist/uPlot.iife.min.js;uPlot.iife.min.js" "uplot/dist/uPlot.min.css;uPlot.min.css")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(EXISTS "${WEB_DIR}/node_modules/${from}")
    file(SHA256 "${WEB_DIR}/node_modules/${from}" installed)
    file(SHA256 "${WEB_DIR}/page/vendor/${to}" committed)
    if(NOT installed STREQUAL committed)
      message(FATAL_ERROR "page/vendor/${to} differs from node_modules/${from}; run npm run build in web/")
    endif()
  endif()
endforeach()
message(STATUS "page/vendor/ holds uPlot ${pinned}")
