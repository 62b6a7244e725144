# gSOAP code of velkor, generated at build time and never kept in the tree:
#   wsdl2h    wsdl/wendro_q_series.wsdl (with wsdl/typemap.dat)  -> wendro_q_series.h
#   soapcpp2  velkor.gsoap (that header, onvif/onvif.gsoap, gSOAP's wsse.h and wsa5.h)
#             -> one dispatcher (soapServer.c), the serializers (soapC.c), the client stubs
#                (soapClient.c) and one namespace table (WendroBinding.nsmap)
#   xxd       the same WSDL file -> schemas_wendro_q_series_wsdl (NUL-terminated), the text
#             served on GET ?wsdl, so the served text and the code cannot drift apart.
# Targets:
#   velkor_soap          generated code and the namespace table; carries the include paths and
#                        the defines every file that includes stdsoap2.h must be built with
#                        (gSOAP's WS-Security and WS-Addressing plug-ins included, compiled in
#                        place from the gSOAP share directory with warnings off: they are not
#                        warning-clean)
# New services or operations: add their types and operations to onvif/onvif.gsoap, or their
# elements, messages and operations to the WSDL, and write the handlers; nothing here changes.

find_program(WSDL2H wsdl2h REQUIRED)
find_program(SOAPCPP2 soapcpp2 REQUIRED)
find_program(XXD xxd REQUIRED)
pkg_check_modules(GSOAPSSL REQUIRED IMPORTED_TARGET gsoapssl)

set(GSOAP_SHARE /usr/share/gsoap)
set(VELKOR_GEN ${CMAKE_CURRENT_BINARY_DIR}/gsoap)
file(MAKE_DIRECTORY ${VELKOR_GEN})

set(VELKOR_WSDL ${CMAKE_CURRENT_SOURCE_DIR}/wsdl/wendro_q_series.wsdl)

add_custom_command(
  OUTPUT ${VELKOR_GEN}/wendro_q_series.h
  COMMAND ${WSDL2H} -c -t ${CMAKE_CURRENT_SOURCE_DIR}/wsdl/typemap.dat
          -o ${VELKOR_GEN}/wendro_q_series.h ${VELKOR_WSDL}
  DEPENDS ${VELKOR_WSDL} ${CMAKE_CURRENT_SOURCE_DIR}/wsdl/typemap.dat
  COMMENT "wsdl2h: device-settings service"
  VERBATIM)

set(VELKOR_SOAP_SOURCES ${VELKOR_GEN}/soapC.c ${VELKOR_GEN}/soapServer.c ${VELKOR_GEN}/soapClient.c)
add_custom_command(
  OUTPUT ${VELKOR_SOAP_SOURCES} ${VELKOR_GEN}/soapH.h ${VELKOR_GEN}/soapStub.h
         ${VELKOR_GEN}/WendroBinding.nsmap
  COMMAND ${SOAPCPP2} -c -2 -L -x -w -d ${VELKOR_GEN}
          -I${GSOAP_SHARE}/import:${GSOAP_SHARE}:${CMAKE_CURRENT_SOURCE_DIR}/onvif:${VELKOR_GEN}
          ${CMAKE_CURRENT_SOURCE_DIR}/velkor.gsoap
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/velkor.gsoap ${CMAKE_CURRENT_SOURCE_DIR}/onvif/onvif.gsoap
          ${CMAKE_CURRENT_SOURCE_DIR}/onvif/media.gsoap
          ${VELKOR_GEN}/wendro_q_series.h
  COMMENT "soapcpp2: velkor's services"
  VERBATIM)

add_custom_command(
  OUTPUT ${VELKOR_GEN}/wendro_q_series_wsdl.c
  COMMAND sh -c "(cat \"$1\"; printf '\\000') | \"$2\" -i -n schemas_wendro_q_series_wsdl > \"$3\""
          sh ${VELKOR_WSDL} ${XXD} ${VELKOR_GEN}/wendro_q_series_wsdl.c
  DEPENDS ${VELKOR_WSDL}
  COMMENT "xxd: device-settings WSDL"
  VERBATIM)

# The generated files are made once, before either target that compiles them.
add_custom_target(velkor_soap_generate DEPENDS ${VELKOR_SOAP_SOURCES} ${VELKOR_GEN}/soapH.h
  ${VELKOR_GEN}/WendroBinding.nsmap ${VELKOR_GEN}/wendro_q_series_wsdl.c)

# Every file that includes stdsoap2.h is built with exactly gsoapssl's defines (the layout of
# struct soap depends on them) and WITH_NOEMPTYSTRUCT (a struct without fields would be 0 bytes
# in C and 1 in C++, so the C serializers and the C++ handlers would disagree on its layout).
set(VELKOR_SOAP_DEFINES ${GSOAPSSL_CFLAGS_OTHER} -DWITH_NOEMPTYSTRUCT)

# gSOAP's plug-ins, compiled in place with warnings off; their objects go into velkor_soap
# (the serializers need struct_timeval.c, the plug-ins need the serializers).
add_library(velkor_gsoap_plugins OBJECT
  ${GSOAP_SHARE}/plugin/wsseapi.c ${GSOAP_SHARE}/plugin/smdevp.c ${GSOAP_SHARE}/plugin/mecevp.c
  ${GSOAP_SHARE}/plugin/wsaapi.c ${GSOAP_SHARE}/custom/struct_timeval.c
  ${VELKOR_GEN}/soapH.h)
target_include_directories(velkor_gsoap_plugins PRIVATE ${VELKOR_GEN} ${GSOAP_SHARE}/plugin)
target_compile_options(velkor_gsoap_plugins PRIVATE ${VELKOR_SOAP_DEFINES} -w)
add_dependencies(velkor_gsoap_plugins velkor_soap_generate)

add_library(velkor_soap STATIC ${VELKOR_SOAP_SOURCES} soap_namespaces.c ${VELKOR_GEN}/wendro_q_series_wsdl.c
  $<TARGET_OBJECTS:velkor_gsoap_plugins>)
add_dependencies(velkor_soap velkor_soap_generate)
target_include_directories(velkor_soap PUBLIC ${VELKOR_GEN} ${GSOAP_SHARE}/plugin)
target_compile_options(velkor_soap PUBLIC ${VELKOR_SOAP_DEFINES})
target_link_libraries(velkor_soap PUBLIC PkgConfig::GSOAPSSL ssl crypto z m)
# The engine library refers to the table by name; pull it from the archive in every program.
target_link_options(velkor_soap INTERFACE LINKER:--undefined=namespaces)
