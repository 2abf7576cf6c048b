/*
 * Puts a status icon with a menu on the desktop by exporting two D-Bus objects, the item and its
 * menu. The constructor exports both, asks for a bus name and looks for the watcher; the item is
 * registered once the name is owned and a watcher is present, whichever comes last. Hosts then
 * read look_ and menu_ through the callbacks in Exported, and clicks go out through handlers_.
 * set_look and set_menu store the new state before they signal it, so a host that asks again finds
 * it. sd-bus holds `this` as user data, so the object must stay at its address.
 */
#include "ui/gateways/tray_icon.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace zarn::ui {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// The arg0 filter lets through only owner changes of the watcher's name, so on_watcher_changed
// need not compare the name it reads.
constexpr const char* watcher_owner_match =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";
// No member is named, so all signals of the watcher's interface arrive; on_watcher_signal picks
// out the two about hosts.
constexpr const char* watcher_signal_match =
    "type='signal',sender='org.kde.StatusNotifierWatcher',interface='org.kde.StatusNotifierWatcher'";

// The order here is the order in which GetLayout lists the items. An id added here also needs a
// case in item_values, and one in click if it is to do something; known_item follows by itself.
constexpr std::array<std::int32_t, 5> children{TrayIcon::connect_item, TrayIcon::show_item, TrayIcon::separator_item,
                                               TrayIcon::kill_switch_item, TrayIcon::quit_item};

bool known_item(std::int32_t id) { return id == TrayIcon::root || std::ranges::find(children, id) != children.end(); }

// The most ids, events or property names one menu call may carry. The menu has six
// items and a host asks for a few properties; a peer that sends millions would have the
// thread that draws read and answer them all, and a reply past the bus's message limit
// costs the connection itself.
constexpr std::size_t most_in_a_call = 64;

// sd_bus_error_setf fills the error and returns a negative errno, so a handler can return this
// result as it is and the caller receives the error.
int too_many(sd_bus_error* error, const char* what) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "more than %zu %s in one call", most_in_a_call, what);
}

// One property of a menu item: a string, a boolean or an integer.
struct Value {
    const char* name;
    // 's' goes with text, 'b' and 'i' with number; append_value writes any other letter as an
    // integer.
    char type;
    std::string text;
    std::int32_t number = 0;
};

// The one source of an item's properties: GetLayout, GetGroupProperties and GetProperty all read
// it, so their answers agree. The values are built anew from the menu at each call, and an unknown
// id gives an empty list.
std::vector<Value> item_values(const TrayMenu& menu, std::int32_t id) {
    switch (id) {
        case TrayIcon::root: return {{"children-display", 's', "submenu"}};
        case TrayIcon::connect_item:
            return {{"label", 's', menu.connect_label}, {"enabled", 'b', "", menu.connect_enabled ? 1 : 0}};
        case TrayIcon::show_item: return {{"label", 's', "Show window"}};
        case TrayIcon::separator_item: return {{"type", 's', "separator"}};
        case TrayIcon::kill_switch_item:
            return {{"label", 's', "Kill switch"},
                    {"toggle-type", 's', "checkmark"},
                    {"toggle-state", 'i', "", menu.kill_switch ? 1 : 0}};
        case TrayIcon::quit_item: return {{"label", 's', "Quit"}};
        default: return {};
    }
}

// Writes the value inside a variant, the form that both the a{sv} entries and the GetProperty
// reply need. sd-bus takes a boolean as an int in its variable arguments, so number serves for 'b'
// and 'i' alike.
int append_value(sd_bus_message* m, const Value& value) {
    switch (value.type) {
        case 's': return sd_bus_message_append(m, "v", "s", value.text.c_str());
        case 'b': return sd_bus_message_append(m, "v", "b", value.number);
        default: return sd_bus_message_append(m, "v", "i", value.number);
    }
}

bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::ranges::find(names, name) != names.end();
}

// a{sv}: the item's properties, those named in `names` only (all when it is empty).
int append_properties(sd_bus_message* m, const TrayMenu& menu, std::int32_t id, const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const Value& value : item_values(menu, id)) {
        // Catches a failed opening of the array in the first pass and a failed closing of the
        // previous entry in later ones; the check after the loop does so for the last entry.
        if (r < 0) return r;
        if (!wanted(names, value.name)) continue;
        if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
        if ((r = sd_bus_message_append(m, "s", value.name)) < 0) return r;
        if ((r = append_value(m, value)) < 0) return r;
        r = sd_bus_message_close_container(m);
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(m);
}

// (ia{sv}av): the item and, `depth` levels down (-1: all), its children.
int append_layout(sd_bus_message* m, const TrayMenu& menu, std::int32_t id, std::int32_t depth,
                  const std::vector<std::string>& names) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(m, "i", id)) < 0) return r;
    if ((r = append_properties(m, menu, id, names)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
    // Only the root has children, so the recursion goes one level down at most. Depth 0 leaves the
    // array empty; depth 1 and -1 both list the children, which are then called with 0 and -2 and
    // go no further.
    if (id == TrayIcon::root && depth != 0) {
        for (std::int32_t child : children) {
            // The array holds variants, so each child's struct is wrapped in one that states its
            // full signature before append_layout writes the struct itself.
            if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
            if ((r = append_layout(m, menu, child, depth - 1, names)) < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
        }
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
}

// The property names of a call (as), no more than most_in_a_call: read one by one, so
// that a longer list is refused unread. A negative errno when it is refused or malformed.
int read_names(sd_bus_message* m, std::vector<std::string>& names, sd_bus_error* error) {
    int r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return r;
    const char* name = nullptr;
    // The read gives 0 at the end of the array and a negative errno on failure; both end the loop,
    // and the check after it tells them apart.
    while ((r = sd_bus_message_read(m, "s", &name)) > 0) {
        // Tested before storing: 64 names pass, and the 65th is refused with the rest left unread.
        if (names.size() == most_in_a_call) return too_many(error, "property names");
        // The pointer refers to memory of the message, so the name is copied.
        names.emplace_back(name);
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Replies to `call` with what `fill` appends; the error back to sd-bus otherwise.
template <typename Fill>
int reply_with(sd_bus_message* call, Fill fill) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0) return r;
    // A reply that `fill` could not finish is not sent. The bus argument is null because the reply
    // took its bus from the call.
    if ((r = fill(reply)) >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    // Released whether or not it was sent; sd-bus holds a reference of its own to a message it
    // still has to write.
    sd_bus_message_unref(reply);
    return r;
}

}  // namespace

// Holds the C-style callbacks that sd-bus calls; as a nested type it may use what TrayIcon keeps
// private. The callbacks run while the bus is being dispatched, on the thread that does so, and a
// negative return becomes an error reply to a method call.
struct TrayIcon::Exported {
    // The void pointer is the `this` that the constructor gave to sd-bus. The property entries in
    // the tables have offset 0, so the getters receive it unshifted.
    static TrayIcon& of(void* self) { return *static_cast<TrayIcon*>(self); }

    // org.kde.StatusNotifierItem
    static int string_property(sd_bus* bus, const char* path, const char* interface, const char* property,
                               sd_bus_message* reply, void* self, sd_bus_error* error);
    // The struct is an icon name (empty), an array of pixmaps (the 0 is its length, so no elements
    // follow), a title and a text.
    static int tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                       sd_bus_error*) {
        const TrayLook& look = of(self).look_;
        return sd_bus_message_append(reply, "(sa(iiay)ss)", "", 0, look.title.c_str(), look.detail.c_str());
    }
    // The 0 is the array's length: no pixel data is offered, and the icon is found through
    // IconName.
    static int no_pixmaps(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "a(iiay)", 0);
    }
    // Ties the two objects together: the host learns here where the menu is exported.
    static int menu_object(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
        return sd_bus_message_append(reply, "o", menu_path);
    }
    // False says that the item is more than a menu, so a host can send Activate for a plain click.
    static int false_value(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
        return sd_bus_message_append(reply, "b", 0);
    }
    static int window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "i", 0);
    }
    // The handler runs before the reply is sent, so a slow one keeps the host waiting as well as
    // the bus. Without a handler the call is still answered.
    static int activate(sd_bus_message* call, void* self, sd_bus_error*) {
        if (of(self).handlers_.activate) of(self).handlers_.activate();
        return sd_bus_reply_method_return(call, "");
    }
    // Answers calls that need no action here, so that a host does not get an unknown-method error
    // for them.
    static int nothing(sd_bus_message* call, void*, sd_bus_error*) { return sd_bus_reply_method_return(call, ""); }

    // com.canonical.dbusmenu
    static int get_layout(sd_bus_message* call, void* self, sd_bus_error* error);
    static int get_group_properties(sd_bus_message* call, void* self, sd_bus_error* error);
    static int get_property(sd_bus_message* call, void* self, sd_bus_error* error);
    static int event(sd_bus_message* call, void* self, sd_bus_error* error);
    static int event_group(sd_bus_message* call, void* self, sd_bus_error* error);
    // False means that the menu need not be fetched again before it opens; set_menu announces
    // changes as they happen.
    static int about_to_show(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "b", 0);
    }
    // Two empty arrays: no item needs an update and no id is reported as unknown, whatever was
    // asked.
    static int about_to_show_group(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, "aiai", 0, 0);
    }
    static int menu_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
        return sd_bus_message_append(reply, "u", 3u);
    }
    // Serves two entries of menu_table: TextDirection gives "ltr", and Status falls to the other
    // branch. A further property routed here would get "normal" too.
    static int menu_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                           sd_bus_error*) {
        return sd_bus_message_append(reply, "s", std::string_view(property) == "TextDirection" ? "ltr" : "normal");
    }
    static int no_theme_paths(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
        return sd_bus_message_append(reply, "as", 0);
    }

    // Replies from the bus and the watcher.
    static int on_name(sd_bus_message* reply, void* self, sd_bus_error*);
    static int on_watcher_owner(sd_bus_message* reply, void* self, sd_bus_error*);
    static int on_watcher_changed(sd_bus_message* signal, void* self, sd_bus_error*);
    static int on_watcher_signal(sd_bus_message* signal, void* self, sd_bus_error*);
    static int on_registered(sd_bus_message* reply, void* self, sd_bus_error*);
    static int on_host(sd_bus_message* reply, void* self, sd_bus_error*);

    // Runs a click on menu item `id`; the root and the separator take none.
    static void click(TrayIcon& tray, std::int32_t id);

    // sd-bus keeps a pointer to a table and does not copy its entries, so the tables must outlive
    // the exported objects; static storage sees to that.
    static const sd_bus_vtable item_table[];
    static const sd_bus_vtable menu_table[];
};

// One getter for the string properties of item_table. Only IconName reads state that changes,
// which is why it alone among them lacks the constant flag there. A name without a branch gives an
// empty string.
int TrayIcon::Exported::string_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                                        void* self, sd_bus_error*) {
    const std::string_view name = property;
    const TrayIcon& tray = of(self);
    const char* value = "";
    if (name == "Category") value = "ApplicationStatus";
    else if (name == "Id") value = "zarn-ui";
    else if (name == "Title") value = "ZARN VPN";
    else if (name == "Status") value = "Active";
    else if (name == "IconName") value = tray.look_.icon_name.c_str();
    return sd_bus_message_append(reply, "s", value);
}

// A message is read front to back, so the arguments are taken in signature order: parent, depth,
// then the names. The parent is checked only after that, and an unknown one is an error rather
// than an empty layout.
int TrayIcon::Exported::get_layout(sd_bus_message* call, void* self, sd_bus_error* error) {
    std::int32_t parent = 0;
    std::int32_t depth = -1;
    int r = sd_bus_message_read(call, "ii", &parent, &depth);
    if (r < 0) return r;
    std::vector<std::string> names;
    if ((r = read_names(call, names, error)) < 0) return r;
    if (!known_item(parent)) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
    const TrayIcon& tray = of(self);
    return reply_with(call, [&](sd_bus_message* reply) {
        // The revision goes first and belongs to the same state as the layout after it, so a host
        // can match this answer to a LayoutUpdated signal from set_menu.
        const int written = sd_bus_message_append(reply, "u", tray.revision_);
        return written < 0 ? written : append_layout(reply, tray.menu_, parent, depth, names);
    });
}

int TrayIcon::Exported::get_group_properties(sd_bus_message* call, void* self, sd_bus_error* error) {
    const void* data = nullptr;
    std::size_t size = 0;
    // The array is not copied to be looked at: its length is known before anything is read.
    int r = sd_bus_message_read_array(call, 'i', &data, &size);
    if (r < 0) return r;
    // The size is in bytes: 256 bytes are 64 ids and pass, 260 bytes are 65 and are refused.
    const std::size_t count = size / sizeof(std::int32_t);
    if (count > most_in_a_call) return too_many(error, "menu item ids");
    std::vector<std::string> names;
    if ((r = read_names(call, names, error)) < 0) return r;
    // Each known item once, in the order asked; none asked is all of them.
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t id = static_cast<const std::int32_t*>(data)[i];
        // Asking for quit, quit and an unknown id leaves quit once. Unknown ids are passed over
        // without an error, unlike the parent in GetLayout.
        if (known_item(id) && std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    }
    // Tests the number asked and not the number kept: a call that names only unknown ids gets an
    // empty list, not the whole menu.
    if (count == 0) {
        ids.push_back(root);
        ids.insert(ids.end(), children.begin(), children.end());
    }
    const TrayIcon& tray = of(self);
    return reply_with(call, [&](sd_bus_message* reply) {
        int written = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
        for (std::int32_t id : ids) {
            // As in append_properties, a failed opening or closing is caught at the top of the
            // next pass, or after the loop for the last one.
            if (written < 0) return written;
            if ((written = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) return written;
            if ((written = sd_bus_message_append(reply, "i", id)) < 0) return written;
            if ((written = append_properties(reply, tray.menu_, id, names)) < 0) return written;
            written = sd_bus_message_close_container(reply);
        }
        return written < 0 ? written : sd_bus_message_close_container(reply);
    });
}

// An unknown id has no values, so it ends in the same error as an unknown property. So does a
// property that item_values leaves out, such as "enabled" on the quit item. A match is written by
// append_value as a variant, which is the whole reply.
int TrayIcon::Exported::get_property(sd_bus_message* call, void* self, sd_bus_error* error) {
    std::int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(call, "is", &id, &name);
    if (r < 0) return r;
    for (const Value& value : item_values(of(self).menu_, id)) {
        if (std::string_view(value.name) != name) continue;
        return reply_with(call, [&](sd_bus_message* reply) { return append_value(reply, value); });
    }
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
}

void TrayIcon::Exported::click(TrayIcon& tray, std::int32_t id) {
    // Only a starting value: each case that gets past the switch sets its own.
    TrayAction action = TrayAction::Quit;
    switch (id) {
        case connect_item:
            // Disabled while a command runs: the item takes no click then, like the button.
            if (!tray.menu_.connect_enabled) return;
            action = TrayAction::ConnectOrDisconnect;
            break;
        case show_item: action = TrayAction::ShowWindow; break;
        case kill_switch_item: action = TrayAction::KillSwitch; break;
        case quit_item: action = TrayAction::Quit; break;
        default: return;
    }
    if (tray.handlers_.menu) tray.handlers_.menu(action);
}

int TrayIcon::Exported::event(sd_bus_message* call, void* self, sd_bus_error* error) {
    std::int32_t id = 0;
    const char* kind = nullptr;
    // Only the first two of the four arguments are read; the event's data and timestamp have no
    // use here.
    int r = sd_bus_message_read(call, "is", &id, &kind);
    if (r < 0) return r;
    if (!known_item(id)) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    // Hovers, openings and closings change nothing here.
    if (std::string_view(kind) == "clicked") click(of(self), id);
    return sd_bus_reply_method_return(call, "");
}

int TrayIcon::Exported::event_group(sd_bus_message* call, void* self, sd_bus_error* error) {
    // The whole list is read before the first click runs, so a call that is malformed or too long
    // is refused without having done part of its work.
    std::vector<std::pair<std::int32_t, std::string>> events;
    int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(call, 'r', "isvu")) > 0) {
        // Reached with a struct already entered, so 64 events pass and the 65th is refused.
        if (events.size() == most_in_a_call) return too_many(error, "events");
        std::int32_t id = 0;
        const char* kind = nullptr;
        if ((r = sd_bus_message_read(call, "is", &id, &kind)) < 0) return r;
        events.emplace_back(id, kind);
        // The unused data and timestamp must be passed over, since a struct can be left only once
        // it has been read to its end.
        if ((r = sd_bus_message_skip(call, "vu")) < 0) return r;
        if ((r = sd_bus_message_exit_container(call)) < 0) return r;
    }
    if (r < 0) return r;
    // Unknown ids do not fail the call: they go back in the reply, while the known ones still act.
    // Duplicates are kept, so an item clicked twice in one list acts twice.
    std::vector<std::int32_t> unknown;
    for (const auto& [id, kind] : events) {
        if (!known_item(id)) unknown.push_back(id);
        else if (kind == "clicked") click(of(self), id);
    }
    return reply_with(call, [&](sd_bus_message* reply) {
        // The length is in bytes, not elements; with no unknown ids it is 0 and the reply holds an
        // empty array.
        return sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
    });
}

// The tables name every field, as the house rules ask of designated initializers; the
// macros of sd-bus-vtable.h do not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const sd_bus_vtable TrayIcon::Exported::item_table[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", string_property, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", no_pixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", tooltip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", false_value, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", menu_object, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", nothing, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_VTABLE_END,
};

// Each signature must agree with what its callback reads and writes: get_layout reads "ii" and
// then "as", and appends "u" and one "(ia{sv}av)". Without the unprivileged flag sd-bus would
// check the caller's privileges before running a method.
const sd_bus_vtable TrayIcon::Exported::menu_table[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", no_theme_paths, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};
#pragma GCC diagnostic pop

// Nothing here waits for the bus, and no failure is reported: a step that cannot be started leaves
// its member unset and the others go on. In process 4242 the name asked for is
// org.kde.StatusNotifierItem-4242-1.
TrayIcon::TrayIcon(sd_bus* bus, TrayLook look, TrayMenu menu, Handlers handlers)
    : bus_(bus),
      name_("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"),
      look_(std::move(look)),
      menu_(std::move(menu)),
      handlers_(std::move(handlers)) {
    sd_bus_slot* slot = nullptr;
    // Both objects are exported before the name is asked for, so a host that learns of the item
    // can read it at once.
    if (sd_bus_add_object_vtable(bus_, &slot, item_path, item_interface, Exported::item_table, this) >= 0)
        item_object_.reset(slot);
    slot = nullptr;
    if (sd_bus_add_object_vtable(bus_, &slot, menu_path, menu_interface, Exported::menu_table, this) >= 0)
        menu_object_.reset(slot);
    slot = nullptr;
    // The answer comes to on_name. With flags 0 the request neither queues for a taken name nor
    // replaces its owner.
    if (sd_bus_request_name_async(bus_, &slot, name_.c_str(), 0, &Exported::on_name, this) >= 0) name_call_.reset(slot);
    // The matches before the question: a watcher that comes or goes after it is heard.
    slot = nullptr;
    // The null is the install callback: sd-bus then uses its default one, which ends the
    // connection if the match is refused.
    if (sd_bus_add_match_async(bus_, &slot, watcher_owner_match, &Exported::on_watcher_changed, nullptr, this) >= 0)
        watcher_match_.reset(slot);
    slot = nullptr;
    if (sd_bus_add_match_async(bus_, &slot, watcher_signal_match, &Exported::on_watcher_signal, nullptr, this) >= 0)
        host_match_.reset(slot);
    slot = nullptr;
    // NameOwnerChanged tells of changes only, so a watcher that was running before the match has
    // to be asked for.
    if (sd_bus_call_method_async(bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", &Exported::on_watcher_owner, this, "s", watcher_name) >= 0)
        owner_call_.reset(slot);
}

TrayIcon::~TrayIcon() = default;

int TrayIcon::Exported::on_name(sd_bus_message* reply, void* self, sd_bus_error*) {
    TrayIcon& tray = of(self);
    tray.name_call_.reset();
    std::uint32_t result = 0;
    // After an error name_owned_ stays as it was and no registration is tried.
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &result) < 0) return 0;
    // 1: the primary owner; 4: already it.
    tray.name_owned_ = result == 1 || result == 4;
    // The watcher may have been seen before the name was granted, and register_item held back
    // then; this call makes up for it. If the name was refused, it does nothing.
    tray.register_item();
    return 0;
}

int TrayIcon::Exported::on_watcher_owner(sd_bus_message* reply, void* self, sd_bus_error*) {
    TrayIcon& tray = of(self);
    tray.owner_call_.reset();
    // An int and not a bool, because sd-bus stores a D-Bus boolean through a pointer to int.
    int owned = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "b", &owned) < 0) return 0;
    // A "no" changes nothing, as a later start is told by on_watcher_changed. A watcher that
    // starts between the match and the question can be reported by both, and the item is then
    // registered twice.
    if (owned) tray.watcher_appeared();
    return 0;
}

int TrayIcon::Exported::on_watcher_changed(sd_bus_message* signal, void* self, sd_bus_error*) {
    TrayIcon& tray = of(self);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &before, &after) < 0 || !after) return 0;
    // A new owner, even one that takes over directly from another, has not been told of the item,
    // so it is treated as a fresh arrival.
    if (*after) {
        tray.watcher_appeared();
    } else {
        // The host was known only through this watcher, so both flags fall together. The calls
        // still pending to it are dropped, as their replies no longer say anything of use.
        tray.watcher_present_ = false;
        tray.host_registered_ = false;
        tray.register_call_.reset();
        tray.host_call_.reset();
    }
    return 0;
}

int TrayIcon::Exported::on_watcher_signal(sd_bus_message* signal, void* self, sd_bus_error*) {
    TrayIcon& tray = of(self);
    // One host registering is enough for true. When one leaves, others may remain, so the watcher
    // is asked again instead of assuming there is none. Its other signals are ignored.
    if (sd_bus_message_is_signal(signal, nullptr, "StatusNotifierHostRegistered") > 0) tray.host_registered_ = true;
    else if (sd_bus_message_is_signal(signal, nullptr, "StatusNotifierHostUnregistered") > 0) tray.ask_host();
    return 0;
}

int TrayIcon::Exported::on_registered(sd_bus_message*, void* self, sd_bus_error*) {
    // A watcher that refuses leaves the item unseen; nothing else changes.
    of(self).register_call_.reset();
    return 0;
}

int TrayIcon::Exported::on_host(sd_bus_message* reply, void* self, sd_bus_error*) {
    TrayIcon& tray = of(self);
    tray.host_call_.reset();
    int registered = 0;
    // Properties.Get wraps the value in a variant, hence "v" before "b". An error reply or another
    // type counts as no host.
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "v", "b", &registered) < 0)
        registered = 0;
    tray.host_registered_ = tray.watcher_present_ && registered != 0;
    return 0;
}

// Each watcher has to be told of the item anew. The question about hosts does not depend on the
// registration, so it goes out even while the name is not yet owned.
void TrayIcon::watcher_appeared() {
    watcher_present_ = true;
    register_item();
    ask_host();
}

void TrayIcon::register_item() {
    // Registering hands the watcher our bus name, so it makes sense only with the name owned and a
    // watcher there to hear it. on_name and watcher_appeared both call this, and the one that
    // completes the pair sends the call.
    if (!name_owned_ || !watcher_present_) return;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(bus_, &slot, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                                 &Exported::on_registered, this, "s", name_.c_str()) >= 0)
        register_call_.reset(slot);
}

// Only asks: host_registered_ keeps its old value until on_host runs. A newer question takes the
// place of one still pending in host_call_.
void TrayIcon::ask_host() {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(bus_, &slot, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
                                 &Exported::on_host, this, "ss", watcher_name, "IsStatusNotifierHostRegistered") >= 0)
        host_call_.reset(slot);
}

void TrayIcon::set_look(TrayLook look) {
    if (look == look_) return;
    // Both comparisons come before look_ is overwritten. If only the detail changed, NewToolTip
    // goes out and NewIcon does not.
    const bool icon = look.icon_name != look_.icon_name;
    const bool tooltip = look.title != look_.title || look.detail != look_.detail;
    // Stored before the signals, which carry no values: a host reads the properties again on
    // hearing them and has to find the new ones.
    look_ = std::move(look);
    if (icon) sd_bus_emit_signal(bus_, item_path, item_interface, "NewIcon", "");
    if (tooltip) sd_bus_emit_signal(bus_, item_path, item_interface, "NewToolTip", "");
}

void TrayIcon::set_menu(TrayMenu menu) {
    // An equal menu keeps its revision, so hosts are not made to fetch the same layout again.
    if (menu == menu_) return;
    menu_ = std::move(menu);
    // Raised before the signal, so that the number in it is the one GetLayout returns from now on.
    // The root is named as the changed parent, which covers the whole menu, even when just one
    // label or check mark differs.
    ++revision_;
    sd_bus_emit_signal(bus_, menu_path, menu_interface, "LayoutUpdated", "ui", revision_, std::int32_t{root});
}

}  // namespace zarn::ui
