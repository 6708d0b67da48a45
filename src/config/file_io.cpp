/*
 * Wraps POSIX calls that read, replace, append to and flush files, and hands failures back as
 * returned numbers. A safe replacement runs in a fixed order: TempFile::create, write_and_sync, a
 * rename of path(), release, then sync_dir on the folder. Until release the TempFile owns the name
 * on disk, so a caller that returns early on an error leaves the cleanup to its destructor.
 */
#include "config/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zoduraz::config {

int read_whole_file(const std::filesystem::path& file, std::string& out) {
    out.clear();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is copied first because close may overwrite it.
        int e = errno;
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNotRegularFile;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxReadBytes) {
        ::close(fd);
        return kFileTooLarge;
    }
    // The reported size only sets the allocation; the loop reads on to the end of the file, so a
    // file that shrinks or grows meanwhile is still taken as it is.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (out.size() + static_cast<size_t>(n) > kMaxReadBytes) {  // grew while being read
                ::close(fd);
                out.clear();
                return kFileTooLarge;
            }
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return e;
    }
    ::close(fd);
    return 0;
}

std::string error_text(int error) {
    // The two negative values must be caught before strerror, which knows only errno numbers.
    if (error == kNotRegularFile) return "not a regular file";
    if (error == kFileTooLarge) return "larger than " + std::to_string(kMaxReadBytes >> 20) + " MiB";
    return std::strerror(error);
}

int remove_orphan_temp_files(const std::filesystem::path& dir, const std::string& prefix, const std::string& suffix) {
    std::error_code ec;
    int removed = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The 6 stands for the XXXXXX part: "settings.json." and ".tmp" match only names of 14 + 6
        // + 4 = 24 characters. Testing the length first also keeps the suffix offset from going
        // below zero.
        if (name.size() != prefix.size() + 6 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link with a matching name is left alone.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: link then unlink never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

int sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

namespace {
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write may take only part of the text; the next round continues with what is left.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}
}  // namespace

int append_and_sync(const std::filesystem::path& file, std::string_view text) {
    // Without O_CREAT a missing file gives ENOENT instead of a new one.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = write_all(fd, text);
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    // The file is closed even after a failure, and the first error is the one reported.
    if (::close(fd) != 0 && rc == 0) rc = errno;
    return rc;
}

TempFile::~TempFile() { remove(); }

int TempFile::create(const std::filesystem::path& dir, const std::string& prefix, const std::string& suffix,
                     unsigned mode) {
    std::string tmpl = (dir / (prefix + "XXXXXX" + suffix)).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkostemps fills in the X characters in place, hence the writable, null-terminated copy; it
    // needs the suffix length to find them.
    int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return errno;
    fd_ = fd;
    path_ = buf.data();
    // fchmod sets the exact mode regardless of the umask. If it fails, fd_ and path_ are already
    // set, so remove still cleans up.
    if (::fchmod(fd_, mode) != 0) return errno;
    return 0;
}

int TempFile::write_and_sync(std::string_view text) {
    int rc = write_all(fd_, text);
    if (rc == 0 && ::fsync(fd_) != 0) rc = errno;
    if (::close(fd_) != 0 && rc == 0) rc = errno;
    // Marks the descriptor as closed, so that remove does not close it again; path_ stays for the
    // rename.
    fd_ = -1;
    return rc;
}

void TempFile::remove() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

void TempFile::release() {
    path_.clear();
    fd_ = -1;
}

}  // namespace zoduraz::config
