# Every outside library comes from Debian (scripts/install-deps.sh installs them).

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The redaction rules need Unicode-aware \b, \s and \S with match limits.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The music engine's release archives.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The owned browser's windows on an X11 desktop.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# The skip hotkey reads the keyboard's key map on an X11 desktop.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# ... and keeps it from raw key events where the display has XInput 2.
pkg_check_modules(XI REQUIRED IMPORTED_TARGET xi)
# The sign-in browser's window frame is read through the accessibility bus.
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
# The throwing sticker's picture decoders and PNG encoder.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
# The custom fonts' tables and glyphs are read as a browser's font reader reads them.
find_package(Freetype REQUIRED)
if(KORVANEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
# Howard Hinnant's date is header-only in Debian's package.
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
