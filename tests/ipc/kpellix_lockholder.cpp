// Helper process of the lock tests: takes a request lock and holds it until told
// otherwise. Prints "locked" or "busy" after the attempt; then reads commands from stdin:
// "lock" (try again), "unlock", "quit". End of input quits; SIGKILL leaves the lock file.
#include "ipc/kpellixsemaphoare.h"

#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kpellix_lockholder KEY\n");
        return 2;
    }
    KPellixSemaphoare lock{QByteArray(argv[1])};
    auto attempt = [&lock]() {
        std::printf("%s\n", lock.tryLock() ? "locked" : "busy");
        std::fflush(stdout);
    };
    attempt();
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "lock") {
            attempt();
        } else if (command == "unlock") {
            lock.unlock();
            std::printf("unlocked\n");
            std::fflush(stdout);
        } else if (command == "quit") {
            break;
        }
    }
    return 0;
}
