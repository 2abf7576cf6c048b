/*
 * Issues short-lived certificates through the openssl command line and runs an HTTPS server
 * program as a child process that serves them. A ThrowawayCa makes its own key and self-signed
 * certificate on construction, and issue() then signs server certificates with them. The resulting
 * paths go to an HttpsStandIn, which starts the child and waits for its port file before url() can
 * be used. From then on routes and request lines pass between the two processes as files. pid_ is
 * the one record of the child, and is -1 whenever there is none to signal or reap.
 */
#include "support/https_stand_in.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/harness.hpp"
#include "support/file_text.hpp"

namespace zarn::e2e {
namespace {

using zarn::testing::read_file;

const fs::path https_stand_in = ZARN_E2E_HTTPS_SERVER;

fs::path openssl_path() {
    for (const char* candidate : {"/usr/local/bin/openssl", "/usr/bin/openssl", "/bin/openssl"})
        if (fs::exists(candidate)) return candidate;
    throw std::runtime_error("the openssl command is not installed");
}

// `args` starts with the subcommand. The program's path is put in front of it, so args.at(1) in
// the error text is the subcommand, "req" or "x509". Throwing on any non-zero status keeps later
// steps from working with files that were not made.
void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), openssl_path().string());
    const RunResult result = run(args, clean_env());
    if (result.status != 0) throw std::runtime_error("openssl " + args.at(1) + " failed: " + result.err);
}

}  // namespace

ThrowawayCa::ThrowawayCa(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
    // -x509 makes `req` write a self-signed certificate instead of a request, and -nodes leaves
    // the key unencrypted, so that issue() can sign without a passphrase prompt. CA:TRUE and
    // keyCertSign are what let a client accept certificates signed by this one.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             key().string(), "-out", certificate().string(), "-days", "2", "-subj", "/CN=" + name_, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

ServerCredentials ThrowawayCa::issue(const std::string& name, const std::string& subject_alt_name) {
    // All four files take `name` as their stem, so issuing the same name again in this directory
    // replaces the earlier key and certificate.
    const ServerCredentials made{dir_ / (name + ".pem"), dir_ / (name + ".key")};
    const fs::path request = dir_ / (name + ".csr");
    const fs::path extensions = dir_ / (name + ".ext");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             made.key.string(), "-out", request.string(), "-subj", "/CN=" + name});
    // The extensions go in at signing time from a file of their own, since the request carries
    // none of them. The unnamed stream is destroyed at the end of the statement, which flushes and
    // closes the file before openssl reads it.
    std::ofstream(extensions) << "subjectAltName=" << subject_alt_name
                              << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // The serial is raised before use: the first certificate gets 1, the next 2, so no two from
    // this authority share one.
    openssl({"x509", "-req", "-in", request.string(), "-CA", certificate().string(), "-CAkey", key().string(),
             "-set_serial", std::to_string(++serial_), "-days", "2", "-extfile", extensions.string(), "-out",
             made.certificate.string()});
    return made;
}

HttpsStandIn::HttpsStandIn(const fs::path& dir, const std::string& name, const ServerCredentials& credentials)
    : routes_(dir / (name + "-routes.json")), log_(dir / (name + "-requests.log")), stderr_(dir / (name + ".stderr")) {
    // Written before the child starts, so that it finds valid JSON from its first request on.
    set_routes(nlohmann::json::object());
    const fs::path port_file = dir / (name + ".port");
    const std::vector<std::string> argv{https_stand_in.string(),
                                        "--cert",
                                        credentials.certificate.string(),
                                        "--key",
                                        credentials.key.string(),
                                        "--routes",
                                        routes_.string(),
                                        "--port-file",
                                        port_file.string(),
                                        "--log",
                                        log_.string()};
    const Env env = clean_env();
    // posix_spawn wants null-terminated arrays of char pointers. These point into `argv` and
    // `env`, which must stay alive and unchanged until the spawn returns.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& var : env) vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), vars.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number, and the pid is unspecified after a failure, so it is
    // reset here.
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
    const auto deadline = std::chrono::steady_clock::now() + exchange_deadline;
    // Asking running() as well ends the wait as soon as the child exits, rather than at the
    // deadline.
    while (!fs::exists(port_file) && running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(port_file) || !running()) {
        // The destructor does not run when a constructor throws, so the child must be killed and
        // reaped here.
        stop();
        throw std::runtime_error("the HTTPS stand-in did not come up: " + read_file(stderr_));
    }
    port_ = std::stoi(read_file(port_file));
}

HttpsStandIn::~HttpsStandIn() { stop(); }

std::string HttpsStandIn::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsStandIn::set_routes(const nlohmann::json& routes) { zarn::testing::write_file(routes_, routes.dump()); }

std::vector<std::string> HttpsStandIn::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// With WNOHANG, waitpid returns 0 while the child lives and its pid once it has ended. That same
// call reaps it, after which the kernel may reuse the number, so pid_ is cleared at once.
bool HttpsStandIn::running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
}

// Does nothing when running() has already reaped the child. SIGKILL cannot be caught or ignored,
// so the blocking waitpid has an end to wait for.
void HttpsStandIn::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace zarn::e2e
