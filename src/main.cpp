#include "app/entry.h"

int main(int argc, char** argv) { return app::runEncoder(argc, argv); }
