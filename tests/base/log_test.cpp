/*
 * Checks the text of a log record on its own first, through record_text, then the whole path from
 * init to the files on disk. The pure tests fix two rules: control characters are written as
 * escapes, and text past kMaxRecordBytes is cut and its byte count noted. The file test then logs
 * through a named logger and reads back content, permissions, sizes and file count, so it depends
 * on the environment variable being set before init runs.
 */
#include "base/log.hpp"
#include "dhd/dhd.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zoduraz::log {
namespace {
namespace fs = std::filesystem;

TEST(LogRecords, ControlCharactersAreEscapedSoOneRecordIsOneLine) {
    EXPECT_EQ(record_text("core\n2026-01-01 00:00:00.000 error [x] forged"),
              "core\\n2026-01-01 00:00:00.000 error [x] forged");
    // The length 11 is given because the text holds a NUL, at which a plain C string would end
    // before the z.
    EXPECT_EQ(record_text(std::string("a\r\t\x1b[31m\x7f\0z", 11)), "a\\r\\t\\x1b[31m\\x7f\\x00z");
    EXPECT_EQ(record_text("Studio \xC3\xA4 \xF0\x9F\x98\x80"), "Studio \xC3\xA4 \xF0\x9F\x98\x80");
}

TEST(LogRecords, LongRecordsAreCutAtACharacterBoundary) {
    // With a limit of max, a character that starts at byte max - 1 is still written, so a record
    // can run slightly over. The note counts input bytes left out, not escaped ones: after x(max -
    // 1) a tab is written as two bytes, and the two bytes of the next character are reported as
    // cut.
    const size_t max = kMaxRecordBytes;
    auto x = [](size_t n) { return std::string(n, 'x'); };
    const std::string tail(1 << 20, 'y');
    const std::string ae = "\xC3\xA4", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
    struct Row {
        const char* what;
        std::string text;
        std::string want;
    } rows[] = {
        {"at the limit: whole", x(max), x(max)},
        {"one byte over", x(max + 1), x(max) + " [1 more bytes cut]"},
        {"a character the limit falls in is kept whole", x(max - 1) + ae + tail,
         x(max - 1) + ae + " [1048576 more bytes cut]"},
        {"four bytes, the limit after the first", x(max - 1) + face + "z", x(max - 1) + face + " [1 more bytes cut]"},
        {"four bytes, the limit after the third", x(max - 3) + face + "z", x(max - 3) + face + " [1 more bytes cut]"},
        {"a character that begins at the limit is cut", x(max) + euro, x(max) + " [3 more bytes cut]"},
        // The limit counts the bytes written: escapes take more than one.
        {"an escape over the limit is written whole", x(max - 1) + "\x1b" + "z",
         x(max - 1) + "\\x1b [1 more bytes cut]"},
        {"after an escape over the limit the next character is cut", x(max - 1) + "\t" + ae,
         x(max - 1) + "\\t [2 more bytes cut]"},
        {"a character after escapes that the limit falls in", x(max - 5) + "\x01" + euro + "z",
         x(max - 5) + "\\x01" + euro + " [1 more bytes cut]"},
        // Ill-formed text: a run of continuation bytes at the limit is not
        // one character, and the record keeps at most the 3 bytes one can
        // have.
        {"continuation bytes past the limit", x(max) + std::string(1 << 20, '\x80'),
         x(max) + "\x80\x80\x80 [1048573 more bytes cut]"},
    };
    for (const Row& r : rows) EXPECT_EQ(record_text(r.text), r.want) << r.what;
}

TEST(LogRecords, TheFileGetsEscapedRecordsIsRotatedAndStaysTheOwnersOnly) {
    std::string tmpl = (fs::temp_directory_path() / "zoduraz-log-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
    fs::path state = ::mkdtemp(tmpl.data());
    // What an older version left: a folder and files anyone may read.
    fs::path dir = state / "ch.ostraval.korvane.zoduraz";
    fs::path file = dir / "korvane-surface.log";
    ::umask(022);
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    std::ofstream(file) << "old\n";
    std::ofstream(dir / "korvane-surface.2.log") << "older\n";
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    // The state folder is looked up here, so the variable can be unset straight after.
    init();
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(file_path(), file.string());
    auto logger = get(zoduraz::dhd::kLogTarget);
    logger->warn("coreId {} refused", "a\nb");
    // Without the flush the record could still sit in a buffer when the file is read.
    logger->flush();
    {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        EXPECT_NE(text.find("warning [korvane_zoduraz_lib::dhd] coreId a\\nb refused\n"), std::string::npos) << text;
    }
    const std::string line(kMaxRecordBytes, 'r');
    // Counts message bytes alone, without the prefixes, so at least one file more than kLogFiles
    // is filled and the oldest has to go.
    for (size_t written = 0; written < kLogFileBytes * (kLogFiles + 1); written += line.size())
        logger->info("{}", line);
    logger->flush();
    auto mode = [](const fs::path& p) {
        // 01000 lies outside the 0777 mask, so a failed stat cannot pass for a real mode.
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
    };
    EXPECT_EQ(mode(dir), 0700u);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++files;
        EXPECT_LE(fs::file_size(e.path()), kLogFileBytes + 2 * kMaxRecordBytes) << e.path();
        EXPECT_EQ(mode(e.path()), 0600u) << e.path();
    }
    EXPECT_EQ(files, kLogFiles);
    fs::remove_all(state);
}

}  // namespace
}  // namespace zoduraz::log
