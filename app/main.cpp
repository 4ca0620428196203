// Entry of the desktop program.

#include "app/entry/entry.h"

int main(int argc, char** argv) { return zolt::entry::Run(argc, argv); }
