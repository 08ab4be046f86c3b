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
#include <utility>
#include <vector>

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

// A copy of the file `from` put at `to` the same way (a link standing at `to`
// is replaced, never written through), with `from`'s modification time, as a
// file manager's copy would keep it. Throws FileWriteError, also when `from`
// cannot be read.
void atomic_copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A folder made anew for this process alone (mkdtemp: private to the user,
// under a name no one could have planted a link at beforehand), removed with
// everything in it when the object goes. Files inside it may be written
// plainly; a work file holding a document's clear text (in a shared place
// such as the temporary folder above all) belongs in one. Throws
// DocumentError when the folder cannot be made.
class PrivateFolder {
  public:
    PrivateFolder(const std::filesystem::path& parent, const std::string& stem);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline constexpr const char* STAGING_FOLDER = ".staging";

// Files that appear together or not at all (a document's outputs). Each is
// written into a private folder made anew under STAGING_FOLDER beside the
// targets (so no link planted there can be written through, and the renames
// stay on one file system); commit() checks that every file was written and
// renames them all onto their targets, which replaces a link standing at a
// target instead of following it. A failed commit puts back nothing it
// placed and throws FileWriteError; whatever was not committed goes with the
// private folder when the set is destroyed. The private folder is locked
// while the set lives, so the private folders of a killed run are known
// and swept away by the next set made in the same folder.
class StagedFiles {
  public:
    // Sweeps the leftovers of killed runs, then makes the private folder in
    // `folder` (created when missing).
    explicit StagedFiles(const std::filesystem::path& folder);
    ~StagedFiles();
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;

    // Where to write the content of `target`: a path of the private folder
    // with the target's own file name.
    std::filesystem::path add(const std::filesystem::path& target);
    void commit();
    // Removes again the files commit() placed (a later step of the same
    // document failed).
    void undo_commit();
    // `message` with every staged path in it replaced by its target, so that
    // a failure names the file the user knows.
    std::string with_targets(std::string message) const;

    // Removes the private folders under `folder` whose set no longer lives.
    static void sweep(const std::filesystem::path& folder);

  private:
    std::filesystem::path folder_;
    std::filesystem::path dir_;
    int lock_fd_ = -1;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files_;  // staged, target
    std::vector<std::filesystem::path> placed_;
};

}  // namespace mireval
