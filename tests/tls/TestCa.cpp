/*
 * Builds X.509 certificates on P-256 keys through OpenSSL and hands them out as PEM text. The
 * constructor makes a self-signed root and keeps its key; Issue makes a fresh key and leaf per
 * call and signs the leaf with the root's key. Both take the same path: NewCertificate fills the
 * basic fields, issuer name and extensions follow, and signing comes last because the signature
 * covers all of them. A step wrapped in Check throws std::runtime_error when it fails.
 */
#include "TestCa.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tls_test {
namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "key generation");
    return key;
}

std::string PemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    Check(bio && PEM_write_bio_X509(bio, cert) == 1, "certificate PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The BIO owns the bytes behind data, so they are copied out before BIO_free.
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string PemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    Check(bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Giving both certificates lets "hash" and "keyid" values be worked out from their keys and
    // extensions.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* NewCertificate(const std::string& commonName, EVP_PKEY* key, long notBeforeDays, long notAfterDays) {
    X509* cert = X509_new();
    Check(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the DER integer needs no leading zero byte: 0xff becomes 0x7f and
    // the serial fits in 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfterDays * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return cert;
}

}  // namespace

TestCa::TestCa(const std::string& commonName) {
    key_ = NewKey();
    // The root's window, from two days ago to 365 days ahead, encloses the default leaf window of
    // -1 to 30 days.
    cert_ = NewCertificate(commonName, key_, -2, 365);
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    AddExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key set in NewCertificate; the leaf's authority key identifier in Issue is
    // taken from this one.
    AddExtension(cert_, cert_, NID_subject_key_identifier, "hash");
    Check(X509_sign(cert_, key_, EVP_sha256()) > 0, "CA signature");
    certificatePem_ = PemOf(cert_);
}

TestCa::~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

Issued TestCa::Issue(const std::string& commonName, const LeafOptions& options) const {
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(commonName, key, options.notBeforeDays, options.notAfterDays);
    X509_set_issuer_name(cert, X509_get_subject_name(cert_));
    AddExtension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, cert_, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert, cert_, NID_ext_key_usage, "serverAuth,clientAuth");
    AddExtension(cert, cert_, NID_authority_key_identifier, "keyid:always");
    std::string names;
    for (const std::string& dns : options.dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : options.ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty()) AddExtension(cert, cert_, NID_subject_alt_name, names);
    Check(X509_sign(cert, key_, EVP_sha256()) > 0, "leaf signature");
    Issued issued{PemOf(cert), PemOf(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return issued;
}

std::string FreshKeyPem() {
    EVP_PKEY* key = NewKey();
    std::string pem = PemOf(key);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace tls_test
