# Packs the test game's disc image and writes the header with its
# executable's digest. Run by the build (cmake -P) with:
#   PRX        the test game module, which becomes PSP_GAME/SYSDIR/BOOT.BIN
#   FILES      the folder of the disc's fixed data files
#   GENERATED  the folder of the data files the build made
#   IDENTITY   the text of UMD_DATA.BIN
#   ROOT       the folder the disc's files are gathered in
#   IMAGE      the disc image to write
#   HEADER     the header to write
#   XORRISO    the ISO tool
#   MOVIE      the movie file, which becomes MOVIE/INTRO.PMF
# The dates in the image come from SOURCE_DATE_EPOCH, so every build packs
# the same bytes.

file(REMOVE_RECURSE "${ROOT}")
file(COPY "${FILES}/" DESTINATION "${ROOT}")
file(COPY "${GENERATED}/" DESTINATION "${ROOT}")
file(WRITE "${ROOT}/UMD_DATA.BIN" "${IDENTITY}")
file(MAKE_DIRECTORY "${ROOT}/PSP_GAME/SYSDIR")
file(COPY_FILE "${PRX}" "${ROOT}/PSP_GAME/SYSDIR/BOOT.BIN")
# A data file larger than one read chunk of the game: 80,000 bytes.
string(REPEAT "0123456789abcdef" 5000 data)
file(WRITE "${ROOT}/PSP_GAME/USRDIR/DATA.BIN" "${data}")
file(MAKE_DIRECTORY "${ROOT}/MOVIE")
file(COPY_FILE "${MOVIE}" "${ROOT}/MOVIE/INTRO.PMF")

set(ENV{SOURCE_DATE_EPOCH} 1700000000)
file(REMOVE "${IMAGE}")
execute_process(COMMAND "${XORRISO}" -as mkisofs -quiet -o "${IMAGE}" "${ROOT}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "xorriso could not pack the test game's disc (${packed})")
endif()

file(SHA256 "${PRX}" digest)
file(WRITE "${HEADER}.new"
  "// Written by the build (tests/testgame/pack_disc.cmake).\n"
  "#pragma once\n"
  "#include <string_view>\n"
  "inline constexpr std::string_view kTestGameDigest = \"${digest}\";\n"
  "inline constexpr std::string_view kTestGameIdentity = \"${IDENTITY}\";\n")
file(COPY_FILE "${HEADER}.new" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.new")
