#include "main/app.hpp"

int main(int argc, char** argv) { return quirn::run_main(argc, argv); }
