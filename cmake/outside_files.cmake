# Programs and files from the system that the build, the run command and the
# tests use beyond what find_package and pkg_check_modules already record.
# Each is required here, so a missing one stops the configure step with its
# name, and each lands in the cache, where scripts/check-packages.sh checks
# that a package list in scripts/packages/ brings it.

set(TOLVA_OUTSIDE_PROGRAMS
  # network namespaces and link shaping
  ip tc
  # the test peers and their tools
  python3 ffmpeg ffprobe xdotool Xvfb xsetroot openssl curl nextcloudcmd
  kamailio kamcmd apache2 htpasswd turnserver xmllint dbus-daemon
  # the run command's own display and its cookie
  xauth mcookie setsid
  # fetching and building the changed dependencies
  patch dpkg-source meson ninja objcopy clang clang++)
foreach(prog ${TOLVA_OUTSIDE_PROGRAMS})
  string(MAKE_C_IDENTIFIER "TOLVA_PROGRAM_${prog}" var)
  string(TOUPPER "${var}" var)
  # Only the system's own folders: what a fresh machine has is what counts.
  find_program(${var} ${prog} PATHS /usr/bin /usr/sbin /bin /sbin NO_DEFAULT_PATH REQUIRED)
endforeach()

# Qt's translation compiler and the tool that reads texts from the sources.
find_program(TOLVA_PROGRAM_LRELEASE lrelease PATHS /usr/lib/qt5/bin NO_DEFAULT_PATH REQUIRED)
find_program(TOLVA_PROGRAM_LUPDATE lupdate PATHS /usr/lib/qt5/bin NO_DEFAULT_PATH REQUIRED)

# The libobs plug-ins the test host loads by path.
foreach(plugin image-source obs-ffmpeg linux-capture linux-pulseaudio)
  string(MAKE_C_IDENTIFIER "TOLVA_OBS_PLUGIN_${plugin}" var)
  string(TOUPPER "${var}" var)
  find_file(${var} ${plugin}.so PATHS /usr/lib/x86_64-linux-gnu/obs-plugins
    NO_DEFAULT_PATH REQUIRED)
endforeach()

# The libFuzzer runtime the fuzz targets link.
execute_process(COMMAND ${TOLVA_PROGRAM_CLANG} -print-resource-dir
  OUTPUT_VARIABLE clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(TOLVA_FUZZER_RUNTIME libclang_rt.fuzzer-x86_64.a
  PATHS ${clang_resources}/lib/linux NO_DEFAULT_PATH REQUIRED)

# The only fonts the tests' programs see (tests/fonts/fonts.conf.in).
foreach(face DejaVuSans DejaVuSans-Bold DejaVuSansMono DejaVuSansMono-Bold DejaVuSerif
    DejaVuSerif-Bold)
  string(MAKE_C_IDENTIFIER "TOLVA_FONT_${face}" var)
  string(TOUPPER "${var}" var)
  find_file(${var} ${face}.ttf PATHS /usr/share/fonts/truetype/dejavu NO_DEFAULT_PATH REQUIRED)
endforeach()
