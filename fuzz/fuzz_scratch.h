// Scratch files for the fuzz targets: one folder per process, one file per
// run. Every target catches the clean refusals (std::exception): only a
// crash, a hang or a sanitizer report counts as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace mireval::fuzz {

// Inputs above this size only slow the search down.
inline constexpr size_t MAX_FUZZ_INPUT = 64 * 1024;

// The folder is removed when the process ends normally (libFuzzer's own
// exit and the replays' return both run static destructors), so runs leave
// nothing behind in the temporary folder.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() : path(std::filesystem::temp_directory_path() / ("mireval_fuzz_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline const std::filesystem::path& scratch_dir() {
    static const ScratchDir dir;
    return dir.path;
}

// Writes the input to a scratch file with the given name and returns its path.
inline std::string scratch_file(const uint8_t* data, size_t size, const std::string& name) {
    const auto path = scratch_dir() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path.string();
}

}  // namespace mireval::fuzz
