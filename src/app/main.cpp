#include "app/Main.h"

int main(int argc, char** argv) { return tvx::programMain(argc, argv); }
