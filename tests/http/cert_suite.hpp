#pragma once
// A test suite whose TLS peers use the test certificates (make_certs): made
// once for the suite and trusted through SSL_CERT_FILE while it runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "peers.hpp"

namespace zoduraz::testing {

class CertSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new TempDir;
        make_certs(certs_->path());
        ::setenv("SSL_CERT_FILE", (certs_->path() / "ca.pem").c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static fs::path cert(const std::string& name) { return certs_->path() / name; }
    static inline TempDir* certs_ = nullptr;
};

}  // namespace zoduraz::testing
