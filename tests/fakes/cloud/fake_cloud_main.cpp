// fake-cloud: the fake cloud as a program, for runs of the real vellora-tray.
// Usage: fake-cloud PEM_DIR BASIC_VALUE USER PASSWORD. Prints the base URL,
// the CA file and the notification WebSocket's address, then serves until its
// standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "tests/fakes/cloud/fake_cloud.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: fake-cloud PEM_DIR BASIC_VALUE USER PASSWORD\n");
        return 2;
    }
    vellora::fakes::FakeCloud cloud(argv[1], argv[2]);
    if (!cloud.ok()) return 1;
    cloud.add_user({argv[3], argv[4], 42, "555-0100", argv[3]});
    std::cout << cloud.base() << "\n" << cloud.ca_file().string() << "\n" << cloud.ws_base() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
