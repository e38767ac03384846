#include "core/log_buffer.h"

int main() {
  qb::Log("quillbox-acap starting");
  return 0;
}
