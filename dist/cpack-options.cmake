# Read by cpack while it builds a package.

if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL "i386")
    # The Depends line comes from dpkg-shlibdeps, which on an amd64 host
    # would find the biarch C library (libc6-i386, an amd64 package) and
    # depend on that. Telling it the package's architecture makes it look in
    # the i386 multiarch directories first, which only libc6:i386 fills.
    set(ENV{DEB_HOST_ARCH} i386)
    execute_process(COMMAND dpkg-query -W -f=\${db:Status-Status} libc6:i386
                    OUTPUT_VARIABLE korvane_libc_status ERROR_QUIET)
    if(NOT korvane_libc_status STREQUAL "installed")
        message(FATAL_ERROR "korvane: the package's Depends are read from the i386 C library; "
                "install it with: dpkg --add-architecture i386 && apt-get update && "
                "apt-get install libc6:i386")
    endif()
endif()
