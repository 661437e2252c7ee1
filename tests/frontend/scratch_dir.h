// A fresh current directory for one test: the program writes its logs and
// files there.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Makes a unique directory and enters it, then on destruction returns to the previous one and
// deletes everything inside. The static helpers take names relative to the current directory, so
// they need a live instance. Declare it first in a test, so that it is destroyed last.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/zemlan-test-XXXXXX";
        path_ = mkdtemp(pattern);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchDir() {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    static void write(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static bool exists(const std::string& name) {
        // symlink_status does not follow links, so a dangling link counts as existing.
        return std::filesystem::exists(std::filesystem::symlink_status(name));
    }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};
