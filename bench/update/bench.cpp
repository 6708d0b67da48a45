// Download and verify of a 100 MiB installer over loopback HTTPS: our
// client (http_download hashing the body as it arrives, as the installer
// run does) against curl streaming into openssl dgst -sha256 on the same
// file from the same server, best of three runs each.
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <random>

#include "http/http.hpp"
#include "peers.hpp"
#include "report.hpp"

namespace fs = std::filesystem;
using zoduraz::testing::Peer;
using zoduraz::testing::TempDir;

namespace {

double seconds_of(auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    TempDir dir;
    zoduraz::testing::make_certs(dir.path() / "certs");
    ::setenv("SSL_CERT_FILE", (dir.path() / "certs" / "ca.pem").c_str(), 1);
    const size_t size = size_t{100} << 20;
    std::string bytes(size, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        auto v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    // Served by s_server -HTTP: the file carries its own header with a
    // Content-Length, as a real web server sends it.
    zoduraz::testing::write_file(dir.path() / "www" / "installer.deb",
                                 "HTTP/1.0 200 ok\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(size) + "\r\n\r\n" + bytes);
    const std::string expected = zoduraz::http::sha256_hex(bytes);
    bytes = {};

    Peer server = zoduraz::testing::openssl_www(dir.path() / "www", dir.path() / "certs" / "server.pem",
                                                dir.path() / "certs" / "server.key", {"-HTTP"});
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/installer.deb";

    double ours = 1e9, theirs = 1e9;
    for (int run = 0; run < 3; ++run) {
        bool ok = false;
        ours = std::min(ours, seconds_of([&] {
                            zoduraz::http::Sha256 digest;
                            auto d = zoduraz::http::http_download(url, &digest);
                            ok = d.ok() && d.body.size() == size && digest.hex() == expected;
                        }));
        if (!ok) {
            std::fprintf(stderr, "update_bench: our download failed or did not verify\n");
            return 1;
        }
        fs::path sum = dir.path() / "curl.sum";
        std::string cmd = "set -o pipefail; curl -sS --cacert '" + (dir.path() / "certs" / "ca.pem").string() + "' '" +
                          url + "' | openssl dgst -sha256 -r > '" + sum.string() + "'";
        int status = 0;
        theirs = std::min(theirs, seconds_of([&] { status = std::system(("bash -c \"" + cmd + "\"").c_str()); }));
        if (status != 0 || zoduraz::testing::read_file(sum).substr(0, 64) != expected) {
            std::fprintf(stderr, "update_bench: curl | openssl dgst failed\n");
            return 1;
        }
    }
    double mib = static_cast<double>(size) / (1 << 20);
    std::printf("download+verify 100 MiB over loopback HTTPS (best of 3)\n");
    std::printf("  zoduraz http_download, hashed as it arrives: %.3f s (%.0f MiB/s)\n", ours, mib / ours);
    std::printf("  curl | openssl dgst -sha256:                 %.3f s (%.0f MiB/s)\n", theirs, mib / theirs);
    std::printf("  ratio: %.2f (aim: at most 0.80)\n", ours / theirs);
    zoduraz::bench::report("update download + SHA-256, 100 MiB", "s", ours, "curl into openssl dgst", theirs);
    return 0;
}
