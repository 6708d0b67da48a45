#pragma once
// File primitives of the store: whole-file reads, unique temporary files
// written durably, renames that never replace, folder flushes. Functions
// give 0 or an errno value.

#include <filesystem>
#include <string>
#include <string_view>

namespace zoduraz::config {

// Documents of this program are small; anything larger is refused unread.
inline constexpr size_t kMaxReadBytes = 16u << 20;

// Error values of read_whole_file beyond errno's (negative, never an errno).
inline constexpr int kNotRegularFile = -1;  // a folder, FIFO, device or socket
inline constexpr int kFileTooLarge = -2;    // more than kMaxReadBytes

// Reads a whole regular file of at most kMaxReadBytes. The file is opened
// without blocking (a FIFO never holds the caller) and checked after
// opening, so a file swapped in meanwhile is checked too.
int read_whole_file(const std::filesystem::path& file, std::string& out);

// The text of an error value of this file's functions (errno or the above).
std::string error_text(int error);

// Removes "{prefix}XXXXXX{suffix}" files of TempFile left in `dir` by a
// process that was ended during a write; gives how many were removed.
int remove_orphan_temp_files(const std::filesystem::path& dir, const std::string& prefix, const std::string& suffix);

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
