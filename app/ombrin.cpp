#include "app/startup.hpp"

int main(int argc, char** argv) { return ombrin::app::run(argc, argv); }
