// mountd, the gimbal and payload controller.
#include "mountd/startup.h"

int main(int argc, char** argv) { return mountd::mountd_main(argc, argv); }
