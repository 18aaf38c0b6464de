// The backend's installer: Debian runtime packages, then the default TTS model.
#include "installer/installer.h"

int main() { return orvane::bootstrap::installer::run_installer(); }
