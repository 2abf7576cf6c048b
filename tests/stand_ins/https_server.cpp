// Stands in for the catalog host in tests: an HTTPS server on 127.0.0.1 only, with the
// certificate the test made, answering every request from a routes file that the test
// may rewrite between requests.
//
//   --cert FILE       certificate chain (PEM) to serve
//   --key FILE        its private key (PEM)
//   --routes FILE     JSON object, path -> {"status": 200, "body": "...", "location": "/x",
//                     "delay_ms": 0, "silent": false, "chunked": false, "hold_until": "/path"};
//                     read again for every request, a path missing from it gets 404.
//                     With "hold_until" the answer waits until that file exists, so a test
//                     decides when a slow catalog answers, with no clock involved.
//   --port-file FILE  the port chosen, written (whole, by rename) once the listener is up
//   --log FILE        one line appended per request: "METHOD TARGET body=yes|no", and
//                     " authorization=VALUE" when the request carried that header
//
// Every answer says "Connection: close", so each connection carries one request: all a
// client fetching one document needs, and the log then counts connections too.
// Status 2: wrong command line, unusable certificate or no listener.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t header_limit = 64 * 1024;

struct Options {
    std::string cert;
    std::string key;
    std::string routes;
    std::string port_file;
    std::string log;
};

struct Request {
    std::string method;
    std::string target;
    bool has_body = false;
    std::optional<std::string> authorization;
};

struct Route {
    unsigned status = 200;
    std::string body;
    std::optional<std::string> location;
    unsigned delay_ms = 0;
    bool silent = false;
    bool chunked = false;
    std::optional<std::string> hold_until;
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The request line, and from the headers only whether a body was announced (the tests
// check that a catalog fetch is a plain GET) and the credentials sent.
Request parse_request(std::string_view head) {
    Request request;
    const std::string_view first = head.substr(0, head.find("\r\n"));
    const std::size_t space = first.find(' ');
    request.method = std::string(first.substr(0, space));
    if (space != std::string_view::npos) {
        const std::string_view rest = first.substr(space + 1);
        request.target = std::string(rest.substr(0, rest.find(' ')));
    }
    for (std::size_t start = first.size() + 2; start < head.size();) {
        const std::size_t end = std::min(head.find("\r\n", start), head.size());
        const std::string_view original = head.substr(start, end - start);
        const std::string line = lower(original);
        if (line.starts_with("authorization:")) {
            const std::string_view value = original.substr(original.find(':') + 1);
            request.authorization = std::string(value.substr(std::min(value.find_first_not_of(' '), value.size())));
        }
        if (line.starts_with("transfer-encoding:")) request.has_body = true;
        if (line.starts_with("content-length:") && line.find_first_of("123456789") != std::string::npos)
            request.has_body = true;
        start = end + 2;
    }
    return request;
}

// Read per request, so a test changes the answers without restarting us.
Route route_for(const std::string& routes_path, std::string_view target) {
    const std::string path(target.substr(0, target.find('?')));
    std::ifstream in(routes_path, std::ios::binary);
    const auto routes = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    Route route;
    if (!routes.is_object() || !routes.contains(path)) {
        route.status = routes.is_object() ? 404 : 500;
        route.body = routes.is_object() ? "no route" : "routes file unreadable";
        return route;
    }
    const auto& entry = routes.at(path);
    route.status = entry.value("status", 200u);
    route.body = entry.value("body", std::string{});
    if (entry.contains("location")) route.location = entry.at("location").get<std::string>();
    route.delay_ms = entry.value("delay_ms", 0u);
    route.silent = entry.value("silent", false);
    route.chunked = entry.value("chunked", false);
    if (entry.contains("hold_until")) route.hold_until = entry.at("hold_until").get<std::string>();
    return route;
}

std::string_view reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

std::string response(const Route& route) {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nConnection: close\r\n",
                                   route.status, reason(route.status));
    if (route.location) text += fmt::format("Location: {}\r\n", *route.location);
    if (!route.chunked) return text + fmt::format("Content-Length: {}\r\n\r\n", route.body.size()) + route.body;
    // No length up front: a client can then only find an oversized body as it arrives.
    text += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t piece = 256;
    for (std::size_t at = 0; at < route.body.size(); at += piece) {
        const std::string_view part = std::string_view(route.body).substr(at, piece);
        text += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return text + "0\r\n\r\n";
}

void append_log(const std::string& log_path, const Request& request) {
    std::ofstream log(log_path, std::ios::app);
    log << request.method << ' ' << request.target << (request.has_body ? " body=yes" : " body=no");
    if (request.authorization) log << " authorization=" << *request.authorization;
    log << '\n';
}

asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& tls, const Options& options) {
    TlsStream stream(std::move(socket), tls);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (handshake_error) co_return;  // e.g. a client that does not trust our certificate: nothing to log
    std::string head;
    auto [read_error, length] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(head, header_limit), "\r\n\r\n", use_tuple);
    if (read_error) co_return;
    const Request request = parse_request(std::string_view(head).substr(0, length));
    append_log(options.log, request);

    const Route route = route_for(options.routes, request.target);
    if (route.silent) {
        // Keep the connection open without a word until the client gives up on it.
        char byte = 0;
        for (;;) {
            auto [error, ignored] = co_await stream.async_read_some(asio::buffer(&byte, 1), use_tuple);
            if (error) co_return;
        }
    }
    if (route.delay_ms > 0) {
        asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(route.delay_ms));
        co_await timer.async_wait(use_tuple);
    }
    if (route.hold_until) {
        asio::steady_timer timer(stream.get_executor());
        while (!std::filesystem::exists(*route.hold_until)) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(use_tuple);
        }
    }
    const std::string text = response(route);
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(text), use_tuple);
    if (write_error) co_return;
    // A clean TLS close; the client may simply hang up instead, which is fine too.
    co_await stream.async_shutdown(use_tuple);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context& tls, const Options& options) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        if (error) {
            std::fprintf(stderr, "https_server: accept: %s\n", error.message().c_str());
            co_return;
        }
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), tls, options), asio::detached);
    }
}

// Through a temporary name, so a test polling for the file never reads half a number.
bool write_port_file(const std::string& path, unsigned short port) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << port << '\n';
        if (!out.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"HTTPS stand-in on 127.0.0.1 answering from a routes file."};
    Options options;
    app.add_option("--cert", options.cert, "certificate chain (PEM)")->required();
    app.add_option("--key", options.key, "private key (PEM)")->required();
    app.add_option("--routes", options.routes, "routes file (JSON)")->required();
    app.add_option("--port-file", options.port_file, "where to write the port")->required();
    app.add_option("--log", options.log, "request log to append to")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        asio::io_context io;
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.use_certificate_chain_file(options.cert);
        tls.use_private_key_file(options.key, asio::ssl::context::pem);
        // Loopback only: the tests must never serve, or reach, anything else.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        if (!write_port_file(options.port_file, acceptor.local_endpoint().port())) {
            std::fprintf(stderr, "https_server: cannot write %s\n", options.port_file.c_str());
            return 2;
        }
        asio::co_spawn(io, accept_loop(acceptor, tls, options), asio::detached);
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "https_server: %s\n", e.what());
        return 2;
    }
    return 0;
}
