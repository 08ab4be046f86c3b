// A scratch folder per test (named after the test and the process, so parallel
// runs never share one), removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace mireval::testpdf {

// The path depends on just the test and the process, so two objects alive in one test would share
// a folder.
class TempDir {
  public:
    TempDir() {
        // Null outside a running test, so create the object in a test body or in SetUp.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("mireval_pdf_") + info->test_suite_name() + "_" + info->name() +
                           "_" + std::to_string(::getpid());
        // Parameterised test names contain slashes, which would otherwise create nested folders.
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace mireval::testpdf
