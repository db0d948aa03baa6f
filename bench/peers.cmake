# The system's time-based UUID generator, beside uuid__gen.
find_path(CORVANE_UUID_PEER_INCLUDE uuid/uuid.h)
find_library(CORVANE_UUID_PEER_LIB uuid)
if(TARGET uuid_gen_bench AND CORVANE_UUID_PEER_INCLUDE AND CORVANE_UUID_PEER_LIB)
  target_sources(uuid_gen_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/uuid_peer.c)
  target_include_directories(uuid_gen_bench PRIVATE ${CORVANE_UUID_PEER_INCLUDE})
  target_link_libraries(uuid_gen_bench PRIVATE ${CORVANE_UUID_PEER_LIB})
  target_compile_definitions(uuid_gen_bench PRIVATE CORVANE_HAVE_UUID_PEER=1)
endif()

# OpenSSL's MD4 (through its legacy provider) as the peer of md4_bench.
find_package(OpenSSL)
if(TARGET md4_bench)
  if(OpenSSL_FOUND)
    target_link_libraries(md4_bench PRIVATE OpenSSL::Crypto)
    target_compile_definitions(md4_bench PRIVATE CORVANE_BENCH_OPENSSL=1)
  else()
    message(STATUS "OpenSSL not found: md4_bench runs without its peer")
  endif()
endif()

# The transfer benchmarks run the transfer engine.
foreach(t transfer_bench listener_bench)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE corvane_transfer)
  endif()
endforeach()

# UDT's file mover for bench/link_bench.sh, built only where libudt is found.
find_path(CORVANE_UDT_INCLUDE udt/udt.h)
find_library(CORVANE_UDT_LIB udt)
if(CORVANE_UDT_INCLUDE AND CORVANE_UDT_LIB)
  add_executable(udt_peer ${CMAKE_CURRENT_SOURCE_DIR}/udt_peer.cc)
  target_include_directories(udt_peer PRIVATE ${CORVANE_UDT_INCLUDE})
  target_link_libraries(udt_peer PRIVATE ${CORVANE_UDT_LIB})
else()
  message(STATUS "libudt not found: no udt_peer for the link benchmark")
endif()
