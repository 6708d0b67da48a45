#include <sys/stat.h>

#include <cerrno>

#include <openssl/crypto.h>

#include "base/log.hpp"
#include "config/file_io.hpp"
#include "feedback/mail_settings.hpp"
#include "platform/data_dir.hpp"

namespace zoduraz::feedback {

MailSettingsResult read_mail_settings(const std::filesystem::path& dir_in) {
    std::filesystem::path dir = dir_in.empty() ? platform::data_dir() : dir_in;
    std::filesystem::path file = dir / kMailSettingsFile;
    std::string text;
    int e = config::read_whole_file(file, text);
    if (e == ENOENT) return {std::nullopt, "feedback mail is not configured (no " + file.string() + ")"};
    if (e != 0) return {std::nullopt, "cannot read " + file.string() + ": " + config::error_text(e)};
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
        log::get(log::kLib)->warn("feedback: {} can be read by every user; it holds the mail password", file.string());
    auto r = parse_mail_settings(text);
    OPENSSL_cleanse(text.data(), text.size());
    return r;
}

}  // namespace zoduraz::feedback
