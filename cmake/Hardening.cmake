# The hardening Debian builds its packages with (dpkg-buildflags with hardening=+all):
# fortified libc calls, stack protector, position-independent executables, full RELRO with
# bind-now. The sanitizer and fuzzer builds keep their own instrumentation instead.
if(PALVORN_SANITIZE OR PALVORN_FUZZ)
  return()
endif()
# _FORTIFY_SOURCE needs the optimiser; a Debug build would only warn about it.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(-Wl,-z,relro -Wl,-z,now)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
