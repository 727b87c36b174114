# The package's copyright file in the machine-readable form: every licence that a Files paragraph
# names has a paragraph of its own, and the engine's paragraph names each licence whose text its
# ThirdPartyNotices.txt carries (found by a phrase of that licence).
file(READ ${COPYRIGHT} copyright)
file(READ ${NOTICES} notices)

string(REGEX MATCHALL "\nFiles: [^\n]+\n(Copyright: [^\n]+\n( [^\n]+\n)*)?License: [^\n]+" files "${copyright}")
string(REGEX MATCHALL "\n\nLicense: [^\n]+" standalone "${copyright}")
string(REGEX REPLACE "\n\nLicense: " "" standalone "${standalone}")
set(engine "")
foreach(paragraph IN LISTS files)
  string(REGEX MATCH "License: ([^\n]+)$" _ "${paragraph}")
  string(REPLACE " and " ";" names "${CMAKE_MATCH_1}")
  foreach(name IN LISTS names)
    list(FIND standalone "${name}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the licence ${name} has no paragraph of its own in ${COPYRIGHT}")
    endif()
  endforeach()
  if(paragraph MATCHES "\nFiles: usr/lib/kestovane/onnxruntime/\\*\n")
    set(engine "${names}")
  endif()
endforeach()
if(engine STREQUAL "")
  message(FATAL_ERROR "${COPYRIGHT} has no paragraph for the engine")
endif()

# licence=phrase of its text
set(phrases
  "Apache-2.0=Apache License, Version 2.0"
  "BSD-2-clause=2. Redistributions in binary form must reproduce"
  "BSD-3-clause=Neither the name"
  "BSL-1.0=Boost Software License - Version 1.0"
  "curl=COPYRIGHT AND PERMISSION NOTICE"
  "HPND=the open source HPND License"
  "Intel-Simplified-Software-License=Intel Simplified Software License"
  "ISC=ISC License"
  "JSON=The Software shall be used for Good, not Evil."
  "MIT=Permission is hereby granted, free of charge"
  "MPL-2.0=Mozilla Public License Version 2.0"
  "NCSA=University of Illinois/NCSA"
  "public-domain=All MurmurHash versions are public domain"
  "Unlicense=unlicense.org"
  "Zlib=Altered source versions must be plainly marked")
foreach(entry IN LISTS phrases)
  string(FIND "${entry}" "=" split)
  string(SUBSTRING "${entry}" 0 ${split} name)
  math(EXPR split "${split} + 1")
  string(SUBSTRING "${entry}" ${split} -1 phrase)
  string(FIND "${notices}" "${phrase}" found)
  list(FIND engine "${name}" named)
  if(NOT found EQUAL -1 AND named EQUAL -1)
    message(FATAL_ERROR "ThirdPartyNotices.txt carries ${name} ('${phrase}'); the engine's License field lacks it")
  endif()
endforeach()
