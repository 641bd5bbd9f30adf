// setwell's entry point; the work lives in setwell.cpp.
#include "setwell/setwell.h"

int main(int argc, char* argv[]) { return zyr::setwell::Run(argc, argv); }
