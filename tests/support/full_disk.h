// A real full disk for tests: a small file system of its own (tmpfs, 64 KiB) mounted on a new
// folder, that fill() fills up, so that writes there fail with ENOSPC as on a full disk.
// Mounting needs the right to (root in the test machines); without it mounted() is false and
// the test skips with skip_reason().
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

class FullDisk {
  public:
    FullDisk();
    // Unmounts it and removes the folder.
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool mounted() const { return mounted_; }
    std::string skip_reason() const { return "no se puede montar un disco pequeno: " + why_; }
    const std::filesystem::path& path() const { return path_; }
    // Takes every free block with one file: the next write of any size fails with ENOSPC.
    void fill() const;

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace test_support
