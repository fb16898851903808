// Makes this instance's work folder, leaves a file in it, prints "<instance id> <folder>" and
// waits until standard input closes: a program instance for the work folder tests to end as
// they please.
#include <fstream>
#include <iostream>

#include "config/work_folder.h"

int main() {
    const auto& folder = config::work_folder();
    std::ofstream(folder / "copia-privada.docx") << "contenido";
    std::cout << config::instance_id() << ' ' << folder.string() << std::endl;
    char ignored;
    while (std::cin.get(ignored)) {
    }
    config::remove_work_folder();
}
