# Lays the sample scenario into the package folder: cmake -DSOURCE=<scenario> -DPACKAGE=<package> -P <this>.
# Everything is refreshed from the source but localdata/: a file there is put in place only when the package
# has none yet, so an operator's configuration (or the program's defaults, once it wrote them) outlives the
# next build.
file(GLOB entries RELATIVE ${SOURCE} ${SOURCE}/*)
list(REMOVE_ITEM entries localdata)
foreach(entry IN LISTS entries)
  file(COPY ${SOURCE}/${entry} DESTINATION ${PACKAGE})
endforeach()

file(MAKE_DIRECTORY ${PACKAGE}/localdata)
file(GLOB seeds RELATIVE ${SOURCE}/localdata ${SOURCE}/localdata/*)
foreach(seed IN LISTS seeds)
  if(NOT EXISTS ${PACKAGE}/localdata/${seed})
    file(COPY ${SOURCE}/localdata/${seed} DESTINATION ${PACKAGE}/localdata)
  endif()
endforeach()
