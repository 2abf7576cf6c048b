// zarnctl against a real zarnd, and against stand-in servers of this test where the
// exact request line or an odd reply is what matters.

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include "core/unique_fd.hpp"
#include "harness.hpp"
#include "support/link_builder.hpp"

namespace zarn::e2e {
namespace {

// The status must read the same with stdin closed. Descriptor 0 is then free in zarnctl, and the
// next descriptor it opens, possibly the socket itself, gets that number. One daemon serves both
// runs.
TEST(Zarnctl, PrintsTheStatusAsIndentedJson) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    for (const Stdin input : {Stdin::null, Stdin::closed}) {
        SCOPED_TRACE(input == Stdin::null ? "stdin /dev/null" : "stdin closed");
        expect_status_printed(run(zarnctl({"--socket", daemon.socket(), "status"}), clean_env(), input), daemon);
    }
}

// The expected text is taken from the daemon itself: the request that `import x` makes is first
// sent by hand, then through zarnctl, and the two must agree. Rewording the daemon's message
// therefore does not break this test.
TEST(Zarnctl, PrintsAnErrorReplyOnStderrAndExitsWithStatusOne) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    // What the daemon says to this request, asked directly.
    const Exchange direct = raw_exchange(daemon.socket(), "{\"type\":\"import\",\"link\":\"x\"}\n");
    // Cuts the message out by position, without parsing the JSON, so it fits only a message that
    // needs no escapes. With the reply `{"type":"error","message":"bad"}` and its newline, 33
    // bytes less a prefix of 27 and a suffix of 3 leave the 3 of `bad`. A reply of another shape
    // gives an empty string, which the assertion below turns into a failure that shows the reply.
    const auto message = [&]() -> std::string {
        const std::string prefix = R"({"type":"error","message":")";
        const std::string suffix = "\"}\n";
        if (!direct.reply.starts_with(prefix) || !direct.reply.ends_with(suffix)) return {};
        return direct.reply.substr(prefix.size(), direct.reply.size() - prefix.size() - suffix.size());
    }();
    ASSERT_FALSE(message.empty()) << direct.reply;

    const RunResult result = run(zarnctl({"--socket", daemon.socket(), "import", "x"}), clean_env());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: " + message + "\n");
    EXPECT_EQ(result.out, "");
}

// A server's name comes from an access link that anyone can send: its escape sequences
// (the window's title, a cleared screen, the clipboard) and C1 controls never reach the
// terminal, and what is left of it is shown as it is.
TEST(Zarnctl, PrintsAServersNameFromALinkWithoutItsControls) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    // Holds a window title (ESC ] 0 up to BEL), a cleared screen (ESC [ 2J), a clipboard write
    // (ESC ] 52 up to BEL) and U+009B, the one-character form of ESC [, as its two UTF-8 bytes.
    // The literal is split after `\x9b` because a hex escape takes in every hex digit that
    // follows, and `31` would become part of it.
    const std::string name =
        "A\x1b]0;owned\aB\x1b[2JC\x1b]52;c;aGk=\aD\xc2\x9b"
        "31mE";
    const std::string link =
        testing::tt_link(testing::KeyedPayload{{1, name}, {2, "10.9.0.1"}, {5, "alice"}, {6, "s3cret"}});
    // What is expected differs by sequence. ESC [ 2J goes as a whole. ESC ] and the closing BEL
    // go, but the text between them stays, hence `0;owned` and `52;c;aGk=`. U+009B goes alone, so
    // its `31m` is left as harmless letters.
    const std::string shown = "A0;ownedBC52;c;aGk=D31mE";

    const RunResult imported = run(zarnctl({"--socket", daemon.socket(), "import", link}), clean_env());
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "imported " + shown + "\n");
    EXPECT_EQ(imported.err, "");
    EXPECT_EQ(terminal_control_in(imported.out), std::nullopt);

    // Relies on the import above: index 0 is the server just stored. The name comes back in
    // another reply here, and must be cleaned there too.
    const RunResult selected = run(zarnctl({"--socket", daemon.socket(), "select", "0"}), clean_env());
    EXPECT_EQ(selected.status, 0) << selected.err;
    EXPECT_EQ(selected.out, "selected " + shown + "\n");
    EXPECT_EQ(terminal_control_in(selected.out), std::nullopt);
}

// Whatever a reply carries, or a reply that does not read quotes, reaches the terminal
// without its controls: the message of an "ok" or an "error", and the report of a reply
// that is not one.
TEST(Zarnctl, PrintsNoControlsFromAnyReply) {
    TempDir dir;
    // `err_start` is only the beginning of stderr, because the rest of a parse report is not fixed
    // here. An empty one matches any stderr, so for the "ok" reply the check for controls is what
    // applies to it.
    struct Case {
        std::string reply;
        int status;
        std::string out;
        std::string err_start;
    };
    const std::vector<Case> cases = {
        {R"({"type":"ok","message":"imported \u001b]0;owned\u0007A\u001b[2J\u009bB"})", 0, "imported 0;ownedAB\n", ""},
        {R"({"type":"error","message":"no \u001b]52;c;aGk=\u0007way\u0000\r\n"})", 1, "", "error: no 52;c;aGk=way \n"},
        {R"({"type":"status","mode":"\u001b]0;owned\u0007"})", 1, "",
         "Error: unknown variant `0;owned`, expected one of"},
        {"\xc2\x9b"
         "2J\x1b]0;owned\a",
         1, "", "Error: "},
        {R"({"\u001b]0;x\u0007":1,"\u001b]0;x\u0007":2})", 1, "", "Error: duplicate field `0;x`\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        StandInServer server(dir / "stand-in.sock", c.reply + "\n");
        // The command is `status` in every case, even where the reply is an "ok" about an import:
        // the type of the reply decides what is printed, not the command that was asked.
        const RunResult result = run(zarnctl({"--socket", server.path(), "status"}), clean_env());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
        EXPECT_EQ(terminal_control_in(result.out), std::nullopt);
        EXPECT_EQ(terminal_control_in(result.err), std::nullopt) << result.err;
        server.finish();
    }
}

// Binds and listens on `path`, and returns an empty descriptor if any step fails, so callers must
// check it. The path must not exist yet, or bind fails. SOCK_CLOEXEC keeps the listener out of the
// zarnctl processes that the test starts.
UniqueFd listen_unix(const fs::path& path) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::optional<sockaddr_un> address = unix_address(path);
    if (!listener || !address ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listener.get(), 1) != 0)
        return UniqueFd();
    return listener;
}

// The JSON that zarnctl prints holds text from outside (a server's name from a link). DEL,
// the C1 controls (CSI, OSC, ST), and the characters that reorder or hide text reach the
// terminal as \u escapes, and the document still reads back as the same text.
TEST(Zarnctl, PrintsJsonWithTheTerminalsControlsEscaped) {
    TempDir dir;
    // DEL, CSI "31m", OSC "0;x" ST, right-to-left override, zero-width space
    const std::string nasty =
        "A\x7f"
        "B\xc2\x9b"
        "31mC\xc2\x9d"
        "0;x\xc2\x9c"
        "D\xe2\x80\xae"
        "E\xe2\x80\x8b"
        "F";
    const std::string nasty_json = R"(A\u007fB\u009b31mC\u009d0;x\u009cD\u202eE\u200bF)";
    // Left without its closing brace on purpose: each case below ends it, either with `}` alone or
    // with the two further members that a watch reply carries.
    const std::string status = R"({"type":"status","state":"disconnected","active_server":")" + nasty_json +
                               R"(","mode":null,"trusted":false,"protection_score":0,"message":"Protection stopped",)"
                               R"("updated_at":1,"kill_switch":"off")";
    struct Case {
        std::vector<std::string> command;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {{"status"}, status + "}"},
        {{"watch"}, status + R"(,"seq":1,"servers_revision":0})"},
        {{"watch", "--json-lines"}, status + R"(,"seq":1,"servers_revision":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.back());
        // One line to whatever is asked, then the end: a watch sees one change and its end.
        const fs::path path = dir / "one-line.sock";
        // Listening starts before the thread and zarnctl do, so a connection made before the
        // thread reaches accept4 waits in the queue and is not refused.
        const UniqueFd listener = listen_unix(path);
        ASSERT_TRUE(listener) << path;
        // The thread uses `listener` and `c` by reference, so it must be joined before this round
        // of the loop ends. accept4 blocks until zarnctl connects, and the join therefore waits
        // for that as well. When the lambda returns, `client` closes, which is the end that a
        // watch sees.
        std::thread serve([&] {
            const UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) return;
            // The request is read but not looked at. It has to be taken off the socket, since on
            // Linux closing a Unix socket with unread data gives the peer a connection reset in
            // place of a plain end.
            char request[256];
            (void)!::recv(client.get(), request, sizeof(request), 0);
            // MSG_NOSIGNAL below matters if zarnctl has already gone: the send then fails with an
            // error, where SIGPIPE would end the whole test program.
            const std::string line = c.reply + "\n";
            (void)!::send(client.get(), line.data(), line.size(), MSG_NOSIGNAL);
        });
        std::vector<std::string> args{"--socket", path.string()};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const RunResult result = run(zarnctl(args), clean_env());
        serve.join();
        // Closing a listener does not remove its socket file, and the next round's bind to the
        // same path would fail with "address in use".
        fs::remove(path);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(terminal_control_in(result.out), std::nullopt) << result.out;
        // E2 80 are the first two bytes of both U+202E (E2 80 AE) and U+200B (E2 80 8B), so this
        // one search shows that neither was printed raw.
        EXPECT_EQ(result.out.find("\xe2\x80"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(nasty_json), std::string::npos) << result.out;
        // Escaping must lose nothing: parsed again, the output gives the original bytes. The parse
        // also requires the output to be a single JSON document, for the watch commands too.
        EXPECT_EQ(nlohmann::json::parse(result.out)["active_server"], nasty);
    }

    // The server list from the real daemon, with the name as the link gave it.
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    // The same name now travels through a link and the daemon's store, so the escaping is also
    // checked on a reply that this test did not write.
    const std::string link =
        testing::tt_link(testing::KeyedPayload{{1, nasty}, {2, "10.9.0.1"}, {5, "alice"}, {6, "s3cret"}});
    ASSERT_EQ(run(zarnctl({"--socket", daemon.socket(), "import", link}), clean_env()).status, 0);
    const RunResult listed = run(zarnctl({"--socket", daemon.socket(), "servers"}), clean_env());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(terminal_control_in(listed.out), std::nullopt) << listed.out;
    EXPECT_EQ(listed.out.find("\xe2\x80"), std::string::npos) << listed.out;
    EXPECT_EQ(nlohmann::json::parse(listed.out)["servers"][0]["name"], nasty) << listed.out;
}

TEST(Zarnctl, ReportsAnUnreachableDaemon) {
    TempDir dir;
    // Nothing creates this path, so connecting fails with ENOENT, whose system text is the cause
    // expected below.
    const fs::path missing = dir / "none.sock";
    const RunResult result = run(zarnctl({"--socket", missing, "status"}), clean_env());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: zarnd is not reachable at " + missing.string() +
                              "\n\nCaused by:\n    No such file or directory\n");
    EXPECT_EQ(result.out, "");

    // Something that is not a socket at all, and a path no socket address can hold.
    std::ofstream(dir / "plain") << "x";
    // Pads the name so that the whole path has 200 characters, beyond the 108 bytes that a Linux
    // socket address has for it. With a directory of 20 characters, 200 - 20 - 1 for the slash
    // gives 179 letters. The directory must be shorter than 199 characters, because the
    // subtraction is unsigned.
    const fs::path too_long = dir / std::string(200 - dir.path().string().size() - 1, 's');
    ASSERT_EQ(too_long.string().size(), 200u);
    // These two fail for different reasons, so only the text up to the cause is compared; which
    // cause follows is left open.
    for (const fs::path& socket : {dir / "plain", too_long}) {
        SCOPED_TRACE(socket.string());
        const RunResult other = run(zarnctl({"--socket", socket, "status"}), clean_env());
        EXPECT_EQ(other.status, 1);
        EXPECT_TRUE(
            other.err.starts_with("Error: zarnd is not reachable at " + socket.string() + "\n\nCaused by:\n    "))
            << other.err;
        EXPECT_EQ(other.out, "");
    }
}

TEST(Zarnctl, FailsOnAMissingOrUnreadableReply) {
    TempDir dir;
    // The replies get further into the reading one by one: no bytes, an empty line, text that is
    // not JSON, an unknown type, a known type without its members, and a well-formed object whose
    // string holds a byte that is not valid UTF-8.
    const std::vector<std::optional<std::string>> replies = {
        std::nullopt,  // closed without a byte, as the daemon does with a request it rejects
        "\n",
        "not json\n",
        "{\"type\":\"bogus\"}\n",
        "{\"type\":\"status\"}\n",  // a status without its members
        "{\"type\":\"ok\",\"message\":\"\xff\"}\n",
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.value_or("(no reply)"));
        StandInServer server(dir / "stand-in.sock", reply);
        const RunResult result = run(zarnctl({"--socket", server.path(), "status"}), clean_env());
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
        EXPECT_EQ(result.out, "");
        // Exactly one request: zarnctl does not ask again after a reply it cannot use.
        EXPECT_EQ(server.finish(), std::vector<std::string>{"{\"type\":\"status\"}\n"});
    }
}

TEST(Zarnctl, SendsOneRequestLineForEachCommand) {
    TempDir dir;
    // A plain `connect` still sends every option, with null for a protocol that was not given.
    // Smart routing is already true here, which is why the case with `--smart-routing` expects
    // this same line. Lines are compared as text, so the order of the members counts.
    const std::string default_connect =
        R"({"type":"connect","mode":"fastest","options":{"anti_dpi":false,"smart_routing":true,"protocol":null,)"
        R"("kill_switch":false,"reconnect":false}})"
        "\n";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"connect"}, default_connect},
        {{"connect", "--smart-routing"}, default_connect},
        {{"connect", "--mode", "secure", "--anti-dpi", "--protocol", "QUIC"},
         R"({"type":"connect","mode":"secure","options":{"anti_dpi":true,"smart_routing":true,"protocol":"QUIC",)"
         R"("kill_switch":false,"reconnect":false}})"
         "\n"},
        {{"connect", "--mode", "manual"},
         R"({"type":"connect","mode":"manual","options":{"anti_dpi":false,"smart_routing":true,"protocol":null,)"
         R"("kill_switch":false,"reconnect":false}})"
         "\n"},
        {{"connect", "--kill-switch", "--reconnect"},
         R"({"type":"connect","mode":"fastest","options":{"anti_dpi":false,"smart_routing":true,"protocol":null,)"
         R"("kill_switch":true,"reconnect":true}})"
         "\n"},
        {{"connect", "--reconnect"},
         R"({"type":"connect","mode":"fastest","options":{"anti_dpi":false,"smart_routing":true,"protocol":null,)"
         R"("kill_switch":false,"reconnect":true}})"
         "\n"},
        {{"sync"}, "{\"type\":\"sync_catalog\"}\n"},
        {{"import", "tt://abc"}, "{\"type\":\"import\",\"link\":\"tt://abc\"}\n"},
        {{"import", "tt://a\"b\\c"}, "{\"type\":\"import\",\"link\":\"tt://a\\\"b\\\\c\"}\n"},
        {{"servers"}, "{\"type\":\"servers\"}\n"},
        {{"select", "2"}, "{\"type\":\"select_server\",\"index\":2}\n"},
        {{"select", "18446744073709551615"}, "{\"type\":\"select_server\",\"index\":18446744073709551615}\n"},
        {{"disconnect"}, "{\"type\":\"disconnect\"}\n"},
        {{"status"}, "{\"type\":\"status\"}\n"},
        {{"diagnostics"}, "{\"type\":\"diagnostics\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each command gets the same "ok" reply, so stdout is `fine` for all of them and only the
        // request line tells the cases apart.
        StandInServer server(dir / "stand-in.sock", "{\"type\":\"ok\",\"message\":\"fine\"}\n");
        std::vector<std::string> args{"--socket", server.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult result = run(zarnctl(args), clean_env());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "fine\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(server.finish(), std::vector<std::string>{c.line});
    }
}

TEST(Zarnctl, UsageErrorsExitWithStatusTwoAndSendNothing) {
    TempDir dir;
    const fs::path socket = dir / "stand-in.sock";
    // Were a bad command line taken anyway, its request would land here.
    const Env env = clean_env({"ZARN_SOCKET_PATH=" + socket.string()});
    // The socket is given through the environment, so that `args` is the complete command line,
    // including the case with no arguments at all.
    struct Case {
        std::vector<std::string> args;
        std::string said;  // a part of what stderr must say
    };
    // Some cases fix rules that are easy to loosen by accident: `--socket` is accepted only before
    // the command, mode names are case-sensitive (`Manual` is refused), an index must be a number,
    // and a timeout must not be negative.
    const std::vector<Case> cases = {
        {{}, "ZARN Linux control CLI"},
        {{"status", "--socket", socket}, "--socket"},
        {{"connect", "--mode", "Manual"}, "{fastest,stable,secure,manual}"},
        {{"connect", "--protocol"}, "--protocol"},
        {{"import"}, "link"},
        {{"select"}, "index is required"},
        {{"select", "first"}, "'first' is not a server index"},
        {{"select", "1", "2"}, "2"},
        {{"status", "surplus"}, "surplus"},
        {{"wait"}, "state is required"},
        {{"wait", "up"}, "{connected,disconnected,connecting}"},
        {{"wait", "connected", "--timeout", "-1"}, "--timeout"},
        {{"wait", "connected", "--timeout", "soon"}, "--timeout"},
        {{"watch", "--json"}, "--json"},
        {{"bogus"}, "unrecognized subcommand 'bogus'"},
        {{"--nope", "status"}, "--nope"},
    };
    for (const auto& [args, said] : cases) {
        std::string name;
        for (const auto& arg : args) name += arg + " ";
        SCOPED_TRACE("zarnctl " + name);
        StandInServer server(socket, "{\"type\":\"ok\",\"message\":\"fine\"}\n");
        const RunResult result = run(zarnctl(args), env);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
        // An empty list means that no request arrived, so the command line was refused before
        // anything was sent.
        EXPECT_EQ(server.finish(), std::vector<std::string>{});
    }
}

// Help that was asked for is a success on stdout. The same title appears on stderr with status 2
// when zarnctl is run without arguments, as the usage test checks.
TEST(Zarnctl, HelpGoesToStdout) {
    TempDir dir;
    const fs::path socket = dir / "stand-in.sock";
    const Env env = clean_env({"ZARN_SOCKET_PATH=" + socket.string()});
    for (const std::string arg : {"--help", "help"}) {
        SCOPED_TRACE(arg);
        StandInServer server(socket, "{\"type\":\"ok\",\"message\":\"fine\"}\n");
        const RunResult result = run(zarnctl({arg}), env);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("ZARN Linux control CLI"), std::string::npos) << result.out;
        // The overview, not the help of the "help" subcommand.
        EXPECT_NE(result.out.find("connect"), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(server.finish(), std::vector<std::string>{});
    }
}

// The indented lines of a help text: the first word of each, and the rest after the blanks.
std::map<std::string, std::string> described_in(const std::string& help) {
    // For `  sync    Fetch and merge`, the name starts at 2 and ends at 6, which gives the key
    // `sync` and the text from `Fetch` on. An option that takes a value keeps the value's name at
    // the start of its text, as in `MODE    How...`. If a first word occurs twice, the later line
    // wins.
    std::map<std::string, std::string> described;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("  ")) continue;
        const std::size_t name_start = line.find_first_not_of(' ');
        const std::size_t name_end = line.find(' ', name_start);
        // Skips a word that stands alone on its line, and also a line of blanks only: its name
        // start is npos, and the search from there finds nothing.
        if (name_end == std::string::npos) continue;
        const std::size_t text_start = line.find_first_not_of(' ', name_end);
        if (text_start == std::string::npos) continue;
        described[line.substr(name_start, name_end - name_start)] = line.substr(text_start);
    }
    return described;
}

// Every command on a line of its own: its name, then its description.
TEST(Zarnctl, HelpDescribesEachCommandInOneLine) {
    const std::pair<std::string, std::string> commands[] = {
        {"import", "Import a tt:// access link"},
        {"sync", "Fetch and merge the server catalog"},
        {"servers", "List the stored servers"},
        {"select", "Make server INDEX the active one"},
        {"connect", "Bring the tunnel up"},
        {"disconnect", "Bring the tunnel down"},
        {"status", "The live connection status"},
        {"diagnostics", "Paths, presence checks and process state"},
        {"help", "This list"},
    };
    const RunResult result = run(zarnctl({"--help"}), clean_env());
    ASSERT_EQ(result.status, 0) << result.err;
    // Not const, because `described[name]` adds an empty entry for a name that the help lacks. A
    // missing command then shows up as a failed comparison with the help text printed.
    std::map<std::string, std::string> described = described_in(result.out);
    for (const auto& [name, description] : commands) EXPECT_EQ(described[name], description) << result.out;
    // The global options, in zarnd's words (the value's name sits between).
    EXPECT_TRUE(described["--state-dir"].ends_with(" State directory override")) << result.out;
    // The blank at the start of the expected ending makes sure that something, the value's name,
    // stands before the description.
    EXPECT_TRUE(described["--socket"].ends_with(" Socket path override")) << result.out;
    EXPECT_EQ(described["--version"], "Print the version and exit") << result.out;
}

// connect's options each on a line of its own, the value's name between.
TEST(Zarnctl, ConnectHelpDescribesEachOption) {
    const std::pair<std::string, std::string> options[] = {
        {"--mode", "MODE How the server is chosen"},
        {"--anti-dpi", "Ask for anti-DPI"},
        {"--smart-routing", "Ask for smart routing (always on)"},
        {"--protocol", "PROTOCOL Transport instead of the server's own"},
        {"--kill-switch", "Block traffic outside the tunnel until disconnect"},
        {"--reconnect", "Start the tunnel client again when it ends by itself"},
    };
    const RunResult result = run(zarnctl({"connect", "--help"}), clean_env());
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::string> described = described_in(result.out);
    for (const auto& [name, description] : options) {
        // "MODE                 How...": the value's name, then blanks up to the column.
        std::string text = described[name];
        // Only the first run of two or more blanks is shortened to one: `MODE`, blanks, `How the
        // server is chosen` becomes `MODE How the server is chosen`. An option without a value has
        // no such run and is compared unchanged.
        if (const std::size_t gap = text.find("  "); gap != std::string::npos)
            text = text.substr(0, gap) + " " + text.substr(text.find_first_not_of(' ', gap));
        EXPECT_EQ(text, description) << result.out;
    }
}

TEST(Zarnctl, FindsTheSocketThroughItsOptionOrTheEnvironment) {
    TempDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start_in(dir));
    const std::string live = daemon.socket().string();
    // Nobody listens on `dead`, and `nowhere` is a directory that is not created. If the wrong
    // source of the path won, zarnctl would not reach the daemon and the status check would fail.
    const std::string dead = (dir / "none.sock").string();
    const std::string nowhere = (dir / "nowhere").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
    };
    // Apart from the first, each case names two sources, with the live socket in the one that must
    // win: the option before the environment, and an explicit socket path before one derived from
    // a state directory.
    const std::vector<Case> cases = {
        {"ZARN_SOCKET_PATH", {"status"}, clean_env({"ZARN_SOCKET_PATH=" + live})},
        {"--socket over ZARN_SOCKET_PATH", {"--socket", live, "status"}, clean_env({"ZARN_SOCKET_PATH=" + dead})},
        {"ZARN_SOCKET_PATH over ZARN_STATE_DIR",
         {"status"},
         clean_env({"ZARN_SOCKET_PATH=" + live, "ZARN_STATE_DIR=" + nowhere})},
        {"--socket over --state-dir", {"--state-dir", nowhere, "--socket", live, "status"}, clean_env()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(zarnctl(c.args), c.env);
        EXPECT_EQ(result.status, 0) << result.err;
        // The time of the last update is not known beforehand, so it is read from the output and
        // put into the expected text; everything else must match exactly. The assertion has to
        // come before the value is used.
        const auto updated_at = updated_at_of(result.out);
        ASSERT_TRUE(updated_at.has_value()) << result.out;
        EXPECT_EQ(result.out, indented_status(*updated_at));
    }
}

}  // namespace
}  // namespace zarn::e2e
