// A program instance as a resident office leaves it when the instance is killed: its work
// folder full of the office's temporary files (many folders, so that its sweep takes a while
// and shows as the folder's link count falls) and the office's pipe socket, named as the
// office names it, in the folder given as the argument. Prints "<instance id> <work folder>"
// and waits until standard input closes, for the test to kill it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "config/work_folder.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::filesystem::path pipes = argv[1];
    const int folders = std::stoi(argv[2]);
    const auto& work = config::work_folder();
    for (int index = 0; index < folders; ++index) {
        const auto folder = work / "office-tmp" / ("lu" + std::to_string(index) + ".tmp");
        std::filesystem::create_directories(folder);
        for (int file = 0; file < 10; ++file)
            std::ofstream(folder / std::to_string(file)) << "temporal";
    }
    const std::string path = (pipes / ("OSL_PIPE_" + std::to_string(::getuid()) +
                                       "_selloria-office-" + config::instance_id() + "-0"))
                                 .string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return 1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0)
        return 1;
    std::cout << config::instance_id() << ' ' << work.string() << std::endl;
    char ignored;
    while (std::cin.get(ignored)) {
    }
    config::remove_work_folder();
}
