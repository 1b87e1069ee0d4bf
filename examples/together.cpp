// The server and a client in one program: the runtime connects them in-process.
#include "Client.h"
#include "Service.h"

int main() {
    Peripherals::Start(std::make_shared<Peripherals>());
    const bool done = RunClient("consumer-together");
    Peripherals::Stop();
    return done ? 0 : 1;
}
