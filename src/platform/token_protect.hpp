#pragma once
// Protection of secrets at rest, bound to this machine: AES-256-GCM with a
// key derived (HKDF-SHA256) from the machine id (/etc/machine-id, else
// /var/lib/dbus/machine-id), a fresh 96-bit nonce per secret.
//
// Protected form: "kvz-protected:v1:" followed by base64 (standard alphabet,
// padded) of nonce (12 bytes) | ciphertext | tag (16 bytes).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoduraz::platform {

inline constexpr std::string_view kProtectedPrefix = "kvz-protected:v1:";

// True when `text` has the protected form's prefix.
bool is_protected(std::string_view text);

// The protected form of `clear`; nullopt when no machine id can be read
// (the caller must then not store the secret at all).
std::optional<std::string> protect_secret(std::string_view clear);

// The clear text of a protected form; nullopt when it is damaged, was made
// on another machine, or no machine id can be read.
std::optional<std::string> unprotect_secret(std::string_view protected_text);

// The files tried for the machine id, in order. The environment variable
// ZODURAZ_MACHINE_ID_FILE, when set, replaces the list by that one file
// (for tests); set_machine_id_files_for_testing() overrides both.
std::vector<std::filesystem::path> machine_id_files();
void set_machine_id_files_for_testing(std::optional<std::vector<std::filesystem::path>> files);

}  // namespace zoduraz::platform
