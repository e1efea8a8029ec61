/*
 * Hands the arguments to runEntry, which ends the process itself.
 */
#include "helper/entry.h"

int main(int argc, char** argv) { qh::runEntry(argc, argv); }
