// Whole-file replacement that never leaves a half-written file behind.
//
// The new content goes to a uniquely named ".tmp_" file in the target's own
// folder (so the rename stays on one file system) and is then renamed onto the
// target in one step. On any failure the temporary file is removed and the old
// target is untouched; FileWriteError says which file and why.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "errors.h"

namespace mireval {

class FileWriteError : public Error {
  public:
    FileWriteError(std::string path, std::string reason);
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

  private:
    std::string path_;
    std::string reason_;
};

// Replaces the content of `path` with `data`. Line breaks are written as they
// stand (no CR LF translation). Only UTF-8 is supported as `encoding` ("utf-8"
// or "utf8", any case); `data` must be valid UTF-8. Creates the folder when
// missing. Throws FileWriteError.
void atomic_write_text(const std::filesystem::path& path, std::string_view data,
                       std::string_view encoding = "utf-8");

// The same for any bytes (documents, images): no encoding check.
void atomic_write_bytes(const std::filesystem::path& path, std::string_view data);

// The same for content that `write` puts into the stream it is given as it
// makes it, so that a large document is never held whole in memory. A stream
// left failed, or an exception from `write`, leaves the old target as it was.
void atomic_write_stream(const std::filesystem::path& path, const std::function<void(std::ostream&)>& write);

}  // namespace mireval
