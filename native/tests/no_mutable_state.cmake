# no_mutable_state.cmake -- fails when the library's objects define any
# object with static storage that can be written: file-level variables,
# static data members and function-local statics all land in .data or .bss
# (nm types d, D, b, B, and g, G, s, S on targets with small-data sections)
# or are weak/unique objects (V, u).  Constant tables are read-only (r, R)
# and pass.  The only writable object the compiler emits by itself is the
# personality-routine reference of the exception tables, DW.ref.*; vtables
# and type information (std::thread's state object has them) are constant
# but land in .data.rel.ro, which nm reports as d, when the code is
# position-independent.  One object is allowed by name: the pool of
# worker threads (src/team.cpp), which outlives the calls by design and
# holds threads, never data of a call.
#   cmake -DNM=<nm> -DLIB=<static library> -P no_mutable_state.cmake
execute_process(COMMAND ${NM} -C --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ ([bBdDgGsSuV]) (.*)$")
    if(NOT CMAKE_MATCH_2 MATCHES "^(DW\\.ref\\.|vtable for |typeinfo for |typeinfo name for |qorlab::\\(anonymous namespace\\)::the_pool$)")
      string(APPEND bad "  ${line}\n")
    endif()
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "writable static objects in the library:\n${bad}")
endif()
