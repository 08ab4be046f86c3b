#include "atomic_io.h"

#include "utf8_check.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <random>
#include <streambuf>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mireval {

namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// Only ASCII letters are folded, independent of locale: "UTF-8" and "Utf8" match, "utf_8" does
// not.
bool is_utf8_name(std::string_view encoding) {
    std::string lower;
    for (char c : encoding) {
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower == "utf-8" || lower == "utf8";
}

// The "x" mode refuses to open an existing file, so a name clash never overwrites another file,
// and "b" keeps line breaks untranslated on Windows.
std::FILE* open_exclusive(const fs::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"wbx");
#else
    return std::fopen(path.c_str(), "wbx");
#endif
}

// Four draws give four hex digits each, 16 in all, lowest digit first: a draw ending in 0x1a2b
// adds "b2a1".
std::string random_suffix() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        uint32_t r = rd();
        for (int k = 0; k < 4; ++k, r >>= 4) out += HEX[r & 0xF];
    }
    return out;
}

// Removes the temporary file on every path that did not rename it; a failed
// removal is ignored because the write's own failure is what matters.
class TempFileGuard {
  public:
    explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    // An empty path marks the guard as disarmed.
    void release() { path_.clear(); }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;

  private:
    fs::path path_;
};

// A stream buffer onto an open file: bytes go straight to fwrite, which
// buffers them; a short write is remembered and makes the stream fail.
class FileOut : public std::streambuf {
  public:
    explicit FileOut(std::FILE* file) : file_(file) {}
    bool failed() const { return failed_; }
    int error() const { return error_; }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (failed_) return 0;
        errno = 0;
        const size_t done = std::fwrite(s, 1, static_cast<size_t>(n), file_);
        failed_ = done != static_cast<size_t>(n);
        if (failed_) error_ = errno;
        return static_cast<std::streamsize>(done);
    }

  private:
    std::FILE* file_;
    bool failed_ = false;
    int error_ = 0;
};

}  // namespace

// The base message is built before the members take over the strings, so the moves cannot empty
// it.
FileWriteError::FileWriteError(std::string path, std::string reason)
    : Error("cannot write " + path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

// The encoding is only checked, not converted to, and both checks run before any folder or file is
// created.
void atomic_write_text(const fs::path& path, std::string_view data, std::string_view encoding) {
    if (!is_utf8_name(encoding)) throw FileWriteError(path_text(path), "unsupported encoding " + std::string(encoding));
    if (!utf8::is_valid(data)) throw FileWriteError(path_text(path), "the text is not valid UTF-8");
    atomic_write_bytes(path, data);
}

void atomic_write_bytes(const fs::path& path, std::string_view data) {
    atomic_write_stream(path, [&](std::ostream& out) { out.write(data.data(), static_cast<std::streamsize>(data.size())); });
}

void atomic_write_stream(const fs::path& path, const std::function<void(std::ostream&)>& write) {
    const auto fail = [&](const std::string& reason) {
        throw FileWriteError(path_text(path), reason);
    };
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fail(ec.message());

    std::FILE* file = nullptr;
    fs::path temp;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        // The target's name is left out so that a long one still leaves room.
        temp = folder / (".tmp_" + random_suffix());
        errno = 0;
        file = open_exclusive(temp);
        if (!file && errno != EEXIST) break;
    }
    if (!file) fail(std::generic_category().message(errno));
    TempFileGuard guard(temp);

    bool written = false;
    int error = 0;
    try {
        FileOut buffer(file);
        std::ostream out(&buffer);
        write(out);
        written = out.flush() && !buffer.failed();
        error = buffer.error();
    } catch (...) {
        std::fclose(file);
        throw;
    }
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    if (!closed && error == 0) error = errno;
    // The cause (a full disk, most often) is what the user can act on.
    if (!written || !closed)
        fail("the temporary file could not be written" +
             (error ? " (" + std::generic_category().message(error) + ")" : std::string()));

    fs::rename(temp, path, ec);
    if (ec) fail(ec.message());
    guard.release();
}

void atomic_copy_file(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) throw FileWriteError(path_text(to), "cannot read " + path_text(from));
    atomic_write_stream(to, [&](std::ostream& out) {
        char buffer[1 << 16];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
            out.write(buffer, in.gcount());
        if (in.bad()) throw FileWriteError(path_text(to), "cannot read " + path_text(from));
    });
    std::error_code ec;
    fs::last_write_time(to, fs::last_write_time(from, ec), ec);
}

PrivateFolder::PrivateFolder(const fs::path& parent, const std::string& stem) {
    std::string pattern = path_text(parent / (stem + "XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        throw DocumentError("cannot create a work folder in " + path_text(parent) + ": " +
                            std::generic_category().message(errno));
    path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void StagedFiles::sweep(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder / STAGING_FOLDER, ec), end; !ec && it != end;
         it.increment(ec)) {
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A staging folder whose lock can be taken has lost its owner.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code rec;
            fs::remove_all(it->path(), rec);
        }
        ::close(fd);
    }
}

StagedFiles::StagedFiles(const fs::path& folder) : folder_(folder) {
    sweep(folder);
    for (int attempt = 0; attempt < 3 && lock_fd_ < 0; ++attempt) {
        std::error_code ec;
        fs::create_directories(folder / STAGING_FOLDER, ec);
        if (ec) throw FileWriteError(path_text(folder), ec.message());
        std::string pattern = path_text(folder / STAGING_FOLDER / "XXXXXX");
        // mkdtemp makes the folder itself, private to this user, or fails;
        // a sweep in another process may take it (or the staging folder)
        // before it is locked, which the next attempt mends.
        if (!::mkdtemp(pattern.data())) {
            if (errno == ENOENT) continue;
            throw FileWriteError(path_text(folder), std::generic_category().message(errno));
        }
        const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat held {
        }, named{};
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            ::stat(pattern.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            lock_fd_ = fd;
            dir_ = pattern;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    if (lock_fd_ < 0) throw FileWriteError(path_text(folder), "cannot make a staging folder");
}

StagedFiles::~StagedFiles() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::close(lock_fd_);
    // The staging folder goes when this was its last user; a folder another
    // run still uses is not empty and stays.
    fs::remove(folder_ / STAGING_FOLDER, ec);
}

std::string StagedFiles::with_targets(std::string message) const {
    for (const auto& [staged, target] : files_) {
        const std::string from = path_text(staged), to = path_text(target);
        for (size_t at = message.find(from); at != std::string::npos;
             at = message.find(from, at + to.size()))
            message.replace(at, from.size(), to);
    }
    return message;
}

fs::path StagedFiles::add(const fs::path& target) {
    // One subfolder per file, so two targets of one name in different folders
    // keep apart.
    const fs::path sub = dir_ / std::to_string(files_.size());
    std::error_code ec;
    fs::create_directory(sub, ec);
    if (ec) throw FileWriteError(path_text(target), ec.message());
    fs::path staged = sub / target.filename();
    files_.emplace_back(staged, target);
    return staged;
}

void StagedFiles::commit() {
    for (const auto& [staged, target] : files_) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(staged, ec)))
            throw FileWriteError(path_text(target), "it was not written");
    }
    for (const auto& [staged, target] : files_) {
        std::error_code ec;
        fs::rename(staged, target, ec);
        if (ec) {
            undo_commit();
            throw FileWriteError(path_text(target), ec.message());
        }
        placed_.push_back(target);
    }
}

void StagedFiles::undo_commit() {
    for (const fs::path& p : placed_) {
        std::error_code ec;
        fs::remove(p, ec);
    }
    placed_.clear();
}

}  // namespace mireval
