#pragma once
// Real HTTPS on 127.0.0.1 for the tests: a certificate authority made for the test, and
// our HTTPS stand-in (tests/stand_ins/https_server.cpp) serving certificates it issued.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace zarn::e2e {

struct ServerCredentials {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// A certificate authority that lives as long as the test's directory, made with the
// openssl command line. EC P-256 keys, because they are made in milliseconds.
class ThrowawayCa {
public:
    ThrowawayCa(std::filesystem::path dir, std::string name);

    // What a client names as its trust store (SSL_CERT_FILE) to trust this authority.
    std::filesystem::path certificate() const { return dir_ / (name_ + "-ca.pem"); }

    // A server key and a certificate signed by this authority for `subject_alt_name`
    // ("IP:127.0.0.1", "DNS:...").
    ServerCredentials issue(const std::string& name, const std::string& subject_alt_name);

private:
    std::filesystem::path key() const { return dir_ / (name_ + "-ca.key"); }

    std::filesystem::path dir_;
    std::string name_;
    int serial_ = 0;
};

// Our HTTPS stand-in as a child process, killed at the end. Its routes and request log
// are files in the test's directory.
class HttpsStandIn {
public:
    HttpsStandIn(const std::filesystem::path& dir, const std::string& name, const ServerCredentials& credentials);
    ~HttpsStandIn();
    HttpsStandIn(const HttpsStandIn&) = delete;
    HttpsStandIn& operator=(const HttpsStandIn&) = delete;

    std::string url(std::string_view path) const;

    // Path -> {"status", "body", "location", "delay_ms", "silent", "chunked", "hold_until"},
    // read again by the stand-in for every request.
    void set_routes(const nlohmann::json& routes);

    // One "METHOD TARGET body=yes|no" line per request received so far.
    std::vector<std::string> requests() const;

private:
    bool running();
    void stop();

    std::filesystem::path routes_;
    std::filesystem::path log_;
    std::filesystem::path stderr_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace zarn::e2e
