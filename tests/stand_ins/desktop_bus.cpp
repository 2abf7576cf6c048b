// Stand-in for the desktop's side of the session bus, on the bus that
// DBUS_SESSION_BUS_ADDRESS names (a private one the test started):
//   --notifications FILE  own org.freedesktop.Notifications; each Notify is one JSON line
//                         in FILE, answered with ids 1, 2, 3...
//   --watcher FILE        own org.kde.StatusNotifierWatcher, with a host registered; each
//                         RegisterStatusNotifierItem and each read of
//                         IsStatusNotifierHostRegistered is one JSON line in FILE
// Prints "ready" once its names are owned; runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <systemd/sd-bus.h>

namespace {

using nlohmann::json;

// The signal handlers do nothing but set this flag; the loop in main reads it between bus calls.
volatile std::sig_atomic_t stop_requested = 0;

std::string notifications_record;
std::string watcher_record;
// Starts at 1 because a replaces_id of 0 means that nothing is replaced. Calls with replaces_id 0,
// 1 and 0 get ids 1, 1 and 2: only new notifications advance the counter.
std::uint32_t next_id = 1;

// The file is opened and closed for each record, so a line is readable as soon as this returns.
// dump() without an indent escapes newlines inside strings, which keeps one record on one line.
void record(const std::string& file, const json& line) {
    std::ofstream out(file, std::ios::app);
    out << line.dump() << '\n';
}

// One hint's value, whatever its simple type.
int read_variant(sd_bus_message* m, json& value) {
    // For a variant, the peek gives 'v' as the type and the signature of the value inside as
    // contents, which entering the container requires.
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return r;
    if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
    switch (contents[0]) {
        case 'y': {
            std::uint8_t byte = 0;
            r = sd_bus_message_read(m, "y", &byte);
            value = byte;
            break;
        }
        case 'b': {
            // sd-bus stores a D-Bus boolean through an int pointer; a bool here would be overrun.
            int flag = 0;
            r = sd_bus_message_read(m, "b", &flag);
            value = flag != 0;
            break;
        }
        case 'i': {
            std::int32_t number = 0;
            r = sd_bus_message_read(m, "i", &number);
            value = number;
            break;
        }
        case 's': {
            const char* text = nullptr;
            r = sd_bus_message_read(m, "s", &text);
            value = text;
            break;
        }
        // Structs, arrays and the other types are stepped over and recorded by signature, so a
        // value of type (ii) becomes "<(ii)>". The skip is needed because a container can't be
        // exited while part of it is unread.
        default: r = sd_bus_message_skip(m, contents); value = std::string("<") + contents + ">";
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Reads the arguments strictly in the order of the signature susssasa{sv}i, since the message is a
// cursor that only moves forward. The strings point into the message and are not freed here. A
// negative return makes sd-bus answer the caller with an error, and nothing is recorded.
int notify(sd_bus_message* m, void*, sd_bus_error*) {
    const char* app_name = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    int r = sd_bus_message_read(m, "susss", &app_name, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    json actions = json::array();
    char** strv = nullptr;
    if ((r = sd_bus_message_read_strv(m, &strv)) < 0) return r;
    // The array and each string in it belong to the caller of sd_bus_message_read_strv, so each is
    // freed once the JSON has its copy. The null test covers a result without an array.
    for (char** action = strv; strv && *action; ++action) {
        actions.push_back(*action);
        std::free(*action);
    }
    std::free(strv);
    json hints = json::object();
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    // Entering returns a positive number for each dictionary entry, 0 at the end of the array and
    // a negative number on failure. The check after the loop tells the last two apart.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        // The value is written straight into the object under its key, so a repeated key keeps the
        // last value.
        if ((r = read_variant(m, hints[key])) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    std::int32_t expire = 0;
    if ((r = sd_bus_message_read(m, "i", &expire)) < 0) return r;
    // A replaced notification keeps its id, as a real server does.
    const std::uint32_t id = replaces != 0 ? replaces : next_id++;
    // Recorded ahead of the reply, so a client that has its id can already find the line in the
    // file.
    record(notifications_record, json{{"app_name", app_name},
                                      {"replaces_id", replaces},
                                      {"app_icon", icon},
                                      {"summary", summary},
                                      {"body", body},
                                      {"actions", actions},
                                      {"hints", hints},
                                      {"expire_timeout", expire},
                                      {"id", id}});
    return sd_bus_reply_method_return(m, "u", id);
}

int server_information(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "ssss", "zarn-stand-in", "ZARN tests", "1", "1.2");
}

int capabilities(sd_bus_message* m, void*, sd_bus_error*) {
    // For an array, the count comes first and must equal the number of strings that follow.
    return sd_bus_reply_method_return(m, "as", 2, "body", "persistence");
}

// Acknowledges the call without recording it or emitting a signal.
int close_notification(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int register_item(sd_bus_message* m, void*, sd_bus_error*) {
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    record(watcher_record, json{{"register", service}, {"sender", sd_bus_message_get_sender(m)}});
    // The signal goes out before the method reply. Its result is ignored, so a failed emit does
    // not turn the registration into an error.
    sd_bus_emit_signal(sd_bus_message_get_bus(m), "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                       "StatusNotifierItemRegistered", "s", service);
    return sd_bus_reply_method_return(m, "");
}

int register_host(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int host_registered(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // Recorded, so a test knows when the item has heard of the host.
    sd_bus_message* asking = sd_bus_get_current_message(bus);
    // The getter is handed only the reply, so the asker's name comes from the message being
    // handled. Without a current message the sender is recorded as an empty string.
    record(watcher_record, json{{"host_asked", asking ? sd_bus_message_get_sender(asking) : ""}});
    return sd_bus_message_append(reply, "b", 1);
}

int protocol_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

int no_items(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // A count of 0 appends an empty array. Registered items are not kept, so this stays empty even
    // after a registration.
    return sd_bus_message_append(reply, "as", 0);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// sd-bus keeps a pointer to the table, so it must outlive the bus connection. The signature
// strings must match what each handler reads and replies with.
const sd_bus_vtable notifications_table[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", server_information, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", close_notification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable watcher_table[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", register_item, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", register_host, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", host_registered, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ProtocolVersion", "i", protocol_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", no_items, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END,
};
#pragma GCC diagnostic pop

// Takes a negative errno, as sd-bus returns it, and flips the sign for strerror. Returns 1 so that
// main can report and exit in one statement.
int fail(const char* what, int error) {
    std::fprintf(stderr, "desktop_bus stand-in: %s: %s\n", what, std::strerror(-error));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Options come in pairs of name and value. With --watcher and a file, argc is 3 and the loop
    // runs once; a last word without a partner is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--notifications") notifications_record = argv[i + 1];
        else if (option == "--watcher") watcher_record = argv[i + 1];
        else return fail("unknown option", -EINVAL);
    }
    std::signal(SIGTERM, [](int) { stop_requested = 1; });
    std::signal(SIGINT, [](int) { stop_requested = 1; });

    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) return fail("open the session bus", r);
    // An empty file name leaves the service out altogether. The object is exported before the name
    // is requested, so a client that reacts to the name appearing finds the methods in place. With
    // flags 0 the request fails if another process owns the name, rather than queueing for it.
    if (!notifications_record.empty()) {
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     notifications_table, nullptr);
        if (r < 0) return fail("export the notification server", r);
        if ((r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0)) < 0)
            return fail("own org.freedesktop.Notifications", r);
    }
    if (!watcher_record.empty()) {
        r = sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                     watcher_table, nullptr);
        if (r < 0) return fail("export the watcher", r);
        if ((r = sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0)) < 0)
            return fail("own org.kde.StatusNotifierWatcher", r);
    }
    std::printf("ready\n");
    // Stdout to a pipe is block-buffered, so without the flush a waiting test would not see the
    // line.
    std::fflush(stdout);
    while (!stop_requested) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) return fail("process the bus", r);
        // A positive result means that something was processed and more may be queued, so waiting
        // is put off until a call returns 0.
        if (r > 0) continue;
        // A short wait, so a stop request is seen soon.
        r = sd_bus_wait(bus, 200'000);
        // The wait is in microseconds, so 200'000 is a fifth of a second. An interrupting signal
        // is no failure: the loop goes back to test the flag.
        if (r < 0 && r != -EINTR) return fail("wait on the bus", r);
    }
    // Sends what is still queued before closing, so a last reply is not lost.
    sd_bus_flush_close_unref(bus);
    return 0;
}
