// tolmar-helper: installs, removes or repairs the service TolmarHelper, or runs as that service.
#include "helper/service_install.h"

int main(int argc, char** argv) {
    return tolmar::helper_main(argc, argv);
}
