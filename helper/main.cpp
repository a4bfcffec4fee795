// tolmar-helper: installs, removes or repairs the service TolmarHelper, or runs as that service.
#include "helper/service_install.h"
#include "platform/system.h"

int main(int argc, char** argv) {
    tolmar::restrict_library_search();
    return tolmar::helper_main(argc, argv);
}
