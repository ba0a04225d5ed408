/*
 * Passes the process arguments to entry::runEncoder, whose result becomes the exit status.
 */
#include "entry/entry.h"

int main(int argc, char** argv) { return entry::runEncoder(argc, argv); }
