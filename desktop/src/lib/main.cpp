/*
 * Program entry point: passes the arguments to start_application, which never returns.
 */
#include "lib/startup.h"

// program_entry
int main(int argc, char** argv) {
    tolmar::start_application(argc, argv);
}
