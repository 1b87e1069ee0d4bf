// A client program: talks to the service that a server program published.
#include "Client.h"

int main(int argc, char** argv) {
    return RunClient(argc > 1 ? argv[1] : "consumer-client") ? 0 : 1;
}
