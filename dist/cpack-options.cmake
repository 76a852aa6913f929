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

if(CPACK_GENERATOR STREQUAL "DEB" AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    # Every time stamp in the package (the files' and the archives' own) is
    # the date of the latest entry of the Debian changelog, so that two builds
    # of one source give the same bytes. A date the caller sets is kept, as
    # reproducible builds expect.
    execute_process(COMMAND dpkg-parsechangelog -l ${CMAKE_CURRENT_LIST_DIR}/changelog -STimestamp
                    OUTPUT_VARIABLE korvane_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE korvane_epoch_status)
    if(NOT korvane_epoch_status EQUAL 0 OR NOT korvane_epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "korvane: no date from dpkg-parsechangelog for dist/changelog "
                "(dpkg-dev installs it)")
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${korvane_epoch})
endif()
