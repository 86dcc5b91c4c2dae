# Movie fixtures: short H.264 clips encoded at build time by the ffmpeg
# command line with libx264 from its own generated pictures, never
# downloaded. Each clip is a raw Annex B elementary stream with an
# access-unit delimiter in front of every access unit, the form the movie
# player's demultiplexer cuts at. Nothing here ships in the program.
#
# kelvra2_movie_clip(<name>
#     SOURCE <lavfi graph>    the pictures, e.g. "color=c=red:s=480x272"
#     FRAMES <count>
#     [FILTER <filter graph>] applied to the pictures, e.g. a drawn box
#     [BFRAMES <count>]       B-frames between references; default 0
#     [FULL_RANGE])           full-range (JPEG) levels; default limited
#
# The custom target <name> builds <binary dir>/<name>.h264; its property
# KELVRA2_MOVIE_CLIP holds that path.

find_program(KELVRA2_FFMPEG ffmpeg)

function(kelvra2_movie_clip name)
  cmake_parse_arguments(ARG "FULL_RANGE" "SOURCE;FRAMES;FILTER;BFRAMES" "" ${ARGN})
  if(NOT KELVRA2_FFMPEG)
    message(FATAL_ERROR "Movie clips need the ffmpeg command line (installed by scripts/setup)")
  endif()
  if(NOT ARG_BFRAMES)
    set(ARG_BFRAMES 0)
  endif()
  set(pixel_format yuv420p)
  if(ARG_FULL_RANGE)
    set(pixel_format yuvj420p)
  endif()
  set(filter)
  if(ARG_FILTER)
    set(filter -vf ${ARG_FILTER})
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.h264)
  # A fixed B-frame pattern (no adaptive placement) so that every clip with
  # B-frames really holds pictures back; one encoder thread for the same
  # bytes on every build.
  add_custom_command(OUTPUT ${output}
    COMMAND ${KELVRA2_FFMPEG} -nostdin -hide_banner -loglevel error -y
      -f lavfi -i ${ARG_SOURCE} -frames:v ${ARG_FRAMES} ${filter}
      -c:v libx264 -threads 1 -profile:v main -pix_fmt ${pixel_format}
      -x264-params aud=1:bframes=${ARG_BFRAMES}:b-adapt=0
      -f h264 ${output}
    COMMENT "Encoding the movie clip ${name}"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${output})
  set_target_properties(${name} PROPERTIES KELVRA2_MOVIE_CLIP ${output})
endfunction()
