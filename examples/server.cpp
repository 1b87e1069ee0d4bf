// A server program: publishes the peripherals service and serves until its standard input ends.
#include <iostream>
#include <string>

#include "Service.h"

int main() {
    Peripherals::Start(std::make_shared<Peripherals>());
    std::cout << "server: serving until the input ends" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    Peripherals::Stop();
}
