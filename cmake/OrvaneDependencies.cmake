# Every library comes from Debian 12 (scripts/packages.txt installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Concurrent Multimedia Test)
find_package(QCoro6 REQUIRED COMPONENTS Core Network)
# The voice-bot secrets go to the desktop keychain (Secret Service).
find_package(Qt6Keychain REQUIRED)
# Boost 1.81 by version: the unversioned Debian packages are 1.74 and clash.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(date REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
if(ORVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

set(CMAKE_AUTOMOC OFF)
