# velkor's second gSOAP runtime: WS-Discovery 2005/04 with WS-Addressing 2004/08 on UDP 3702.
# The main runtime (gsoap.cmake) speaks WS-Addressing 2005/08, and gSOAP's engine refers to its
# generated callbacks by fixed names, so discovery gets a generated set and an engine of its own:
#   soapcpp2 -c -2 -L -x -w -n -pws  wsdd.gsoap (gSOAP's wsdd10.h)  -> ws* files
#   compile those, gSOAP's wsddapi.c and wsaapi.c (2004/08: no SOAP_WSA_2005) and wsdd_udp.c
#   with -DSOAP_H_FILE=wsH.h and gsoapssl's flags;
#   ld -r with the whole of libgsoapssl.a -> one object;
#   rename every global it defines, except the entry point wsdd_thread, to ws_<name>
#   (nm, objcopy --redefine-syms) -> velkor_ws.o, linked next to the main runtime.
# Its one reference into the rest of velkor's gSOAP code is the main table `namespaces` (the
# default of a new context); wsdd_udp.c sets its own table on its context. The other references
# out of it are the C hooks of wsdd_udp.h, libc, OpenSSL and zlib.

find_program(NM nm REQUIRED)
find_program(OBJCOPY objcopy REQUIRED)
find_library(GSOAPSSL_STATIC NAMES libgsoapssl.a REQUIRED)

set(WS_GEN ${CMAKE_CURRENT_BINARY_DIR}/ws)
file(MAKE_DIRECTORY ${WS_GEN})
set(WS_SOURCES ${WS_GEN}/wsC.c ${WS_GEN}/wsServer.c ${WS_GEN}/wsClient.c)
add_custom_command(
  OUTPUT ${WS_SOURCES} ${WS_GEN}/wsH.h ${WS_GEN}/wsStub.h
  COMMAND ${SOAPCPP2} -c -2 -L -x -w -n -pws -d ${WS_GEN} -I${GSOAP_SHARE}/import:${GSOAP_SHARE}
          ${CMAKE_CURRENT_SOURCE_DIR}/wsdd.gsoap
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/wsdd.gsoap
  COMMENT "soapcpp2: velkor's discovery runtime"
  VERBATIM)

add_library(velkor_ws_objects OBJECT ${WS_SOURCES} ${GSOAP_SHARE}/plugin/wsddapi.c ${GSOAP_SHARE}/plugin/wsaapi.c
  wsdd_udp.c wsdd_events.c)
target_include_directories(velkor_ws_objects PRIVATE ${WS_GEN} ${GSOAP_SHARE}/plugin ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(velkor_ws_objects PRIVATE ${GSOAPSSL_CFLAGS_OTHER} -DSOAP_H_FILE=wsH.h)
# gSOAP's generated code and plug-ins are not warning-clean; velkor's own file is.
set_source_files_properties(${WS_SOURCES} ${GSOAP_SHARE}/plugin/wsddapi.c ${GSOAP_SHARE}/plugin/wsaapi.c
  TARGET_DIRECTORY velkor_ws_objects PROPERTIES COMPILE_OPTIONS -w)

set(WS_OBJECT ${WS_GEN}/velkor_ws.o)
add_custom_command(
  OUTPUT ${WS_OBJECT}
  COMMAND ld -r -o ${WS_GEN}/ws_all.o "$<TARGET_OBJECTS:velkor_ws_objects>"
          --whole-archive ${GSOAPSSL_STATIC} --no-whole-archive
  COMMAND sh -c "\"$1\" -g --defined-only \"$2\" | awk '$3 != \"wsdd_thread\" { print $3, \"ws_\" $3 }' > \"$3\""
          sh ${NM} ${WS_GEN}/ws_all.o ${WS_GEN}/ws.map
  COMMAND ${OBJCOPY} --redefine-syms=${WS_GEN}/ws.map ${WS_GEN}/ws_all.o ${WS_OBJECT}
  # The check: nothing but wsdd_thread and ws_* names is defined, and the engine is in it.
  COMMAND sh -c "! \"$1\" -g --defined-only \"$2\" | awk '{ print $3 }' | grep -v -e '^ws_' -e '^wsdd_thread$' \
&& \"$1\" -g --defined-only \"$2\" | grep -q ' ws_soap_wsdd_listen$' && \"$1\" -g --defined-only \"$2\" | grep -q ' ws_soap_bind$'"
          sh ${NM} ${WS_OBJECT}
  DEPENDS velkor_ws_objects "$<TARGET_OBJECTS:velkor_ws_objects>" ${GSOAPSSL_STATIC}
  COMMAND_EXPAND_LISTS
  COMMENT "ld -r, objcopy: velkor's discovery runtime renamed to ws_*"
  VERBATIM)
add_custom_target(velkor_ws DEPENDS ${WS_OBJECT})
set_source_files_properties(${WS_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
