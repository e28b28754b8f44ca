#include <qz/cli/qz_main.h>

int main(int argc, char** argv) { return qzMain(argc, argv); }
