#include <malloc.h>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  // One malloc arena for all threads: the workers allocate little, and an arena each would
  // keep memory of its own for the life of the process.
  mallopt(M_ARENA_MAX, 1);
  return ombrin::app::run(argc, argv);
}
