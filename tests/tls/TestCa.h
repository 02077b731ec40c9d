// A certificate authority made for one test run, with OpenSSL's API: its root
// and the certificates it issues live only in memory, as PEM text.
#pragma once

#include <string>
#include <vector>

using EVP_PKEY = struct evp_pkey_st;
using X509 = struct x509_st;

namespace tls_test {

struct Issued {
    std::string certificate;  // PEM, the leaf alone
    std::string key;          // PEM, PKCS#8, not encrypted
};

struct LeafOptions {
    std::vector<std::string> dnsNames{"localhost"};
    std::vector<std::string> ipAddresses{"127.0.0.1"};
    // Validity, in days from now.
    long notBeforeDays = -1;
    long notAfterDays = 30;
};

class TestCa {
public:
    explicit TestCa(const std::string& commonName = "Tavrel test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& certificate() const { return certificatePem_; }
    Issued Issue(const std::string& commonName, const LeafOptions& options = {}) const;

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    std::string certificatePem_;
};

// A key of its own, unrelated to any certificate.
std::string FreshKeyPem();

}  // namespace tls_test
