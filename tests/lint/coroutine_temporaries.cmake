# g++ 12 destroys a lambda temporary twice when it stands inside a co_await expression (the
# captures are freed twice), and resumes a freed frame when a co_await stands in an if or while
# condition. Such values must be named first; this finds the ones that are not.
file(GLOB_RECURSE sources ${ROOT}/core/src/*.cpp ${ROOT}/core/src/*.h ${ROOT}/src/*.cpp ${ROOT}/src/*.h
     ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.h)
set(found "")
foreach(file ${sources})
  file(STRINGS ${file} lines REGEX "co_await")
  foreach(line IN LISTS lines)
    # A lambda with captures other than a lone [&]; captureless ones own nothing.
    if(line MATCHES "co_await.*\\[[^]]+\\][ ]*(\\(|{|mutable)" AND NOT line MATCHES "co_await.*\\[&\\][ ]*(\\(|{|mutable)")
      string(APPEND found "${file}: ${line}\n")
    elseif(line MATCHES "(if|while) \\(([^()]|\\([^()]*\\))*co_await")
      string(APPEND found "${file}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "lambda temporaries inside co_await expressions, or co_await in a condition (name them first):\n${found}")
endif()
