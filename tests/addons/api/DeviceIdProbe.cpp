// Prints this machine's device identifier: the end-to-end device test runs it inside a mount
// namespace where /etc/machine-id is a file of the test's choosing.
#include <exception>
#include <iostream>

#include "addons/api/Device.h"

int main() {
  try {
    std::cout << tvx::Device::generateId() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
