cmake_minimum_required(VERSION 3.25)
# Checks the tables of a Windows DLL with objdump: the export table names exactly the names of
# EXPORTS (one a line, '#' lines ignored) and the import table names only system DLLs.
#   cmake -DOBJDUMP=... -DDLL=... -DEXPORTS=... -P dll_tables_check.cmake
foreach(var OBJDUMP DLL EXPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc
                ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc}): ${errors}")
endif()
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

# Exports: the rows "[   n] Name" of the name pointer table, up to the blank line after it.
set(exported "")
set(imported "")
set(in_names FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(in_names AND line MATCHES "^[ \t]*$")
    set(in_names FALSE)
  endif()
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    list(APPEND imported "${CMAKE_MATCH_1}")
  endif()
endforeach()

file(STRINGS ${EXPORTS} expected REGEX "^[A-Za-z]")
list(SORT exported)
list(SORT expected)
set(failures "")
foreach(name IN LISTS exported)
  if(NOT name IN_LIST expected)
    string(APPEND failures "exported but not listed: ${name}\n")
  endif()
endforeach()
foreach(name IN LISTS expected)
  if(NOT name IN_LIST exported)
    string(APPEND failures "listed but not exported: ${name}\n")
  endif()
endforeach()

# The DLLs every Windows system has; the compiler's runtimes (libstdc++-6, libgcc_s_seh-1,
# libwinpthread-1) and the dependencies' DLLs (zlib1, libcrypto-3-x64) must not appear.
set(allowed advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll ntdll.dll ole32.dll
            oleaut32.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll)
if(NOT imported)
  string(APPEND failures "no import table found\n")
endif()
foreach(dll IN LISTS imported)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST allowed AND NOT lower MATCHES "^api-ms-win-.*\\.dll$")
    string(APPEND failures "imports a DLL that is not a system DLL: ${dll}\n")
  endif()
endforeach()

list(LENGTH exported export_count)
if(failures)
  message(FATAL_ERROR "${DLL}:\n${failures}")
endif()
message(STATUS "${DLL}: ${export_count} exports as listed; imports ${imported}")
