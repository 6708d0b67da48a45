#pragma once
// File primitives of the store: whole-file reads, unique temporary files
// written durably, renames that never replace, folder flushes. Functions
// give 0 or an errno value.

#include <filesystem>
#include <string>
#include <string_view>

namespace zoduraz::config {

int read_whole_file(const std::filesystem::path& file, std::string& out);

// Renames `from` to `to` only when `to` does not exist (EEXIST otherwise).
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// fsync of a folder, so that a rename in it survives a power loss.
int sync_dir(const std::filesystem::path& dir);

// Appends `text` to an existing file and flushes it to disk.
int append_and_sync(const std::filesystem::path& file, std::string_view text);

// A temporary file with an unpredictable name "{prefix}XXXXXX{suffix}" in a
// folder, created exclusively; removed by the destructor unless released.
class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int create(const std::filesystem::path& dir, const std::string& prefix, const std::string& suffix, unsigned mode);
    int write_and_sync(std::string_view text);  // also closes the file
    void remove();
    void release();  // the file has been renamed away: keep nothing to remove

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace zoduraz::config
