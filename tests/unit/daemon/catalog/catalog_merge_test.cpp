/*
 * Checks how a fetched catalog is merged into the stored server list. A table of cases spells out
 * the rules: host and address form a key that ignores case and surrounding white space, an entry
 * with a known key refreshes the first server that has it, and an entry with a new key is
 * appended. A second test compares the merge with a plain linear search written here, on random
 * lists full of repeated keys, and wants equal counts and equal files.
 */
#include "daemon/catalog/catalog_merge.hpp"

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {

// Failures show the stored document and the summary rather than bytes.
static void PrintTo(const ServersFile& file, std::ostream* out) { *out << encode_servers_file(file); }
// GoogleTest finds these overloads by argument-dependent lookup, which searches the namespace of
// the printed type. Inside the unnamed namespace below they would not be found.
static void PrintTo(const MergeCounts& counts, std::ostream* out) { *out << merge_summary(counts); }

namespace {

// Sets just the three given fields and leaves the rest at their defaults, which is also what a
// server appended from an entry without credentials or flags must look like.
Server stored(std::string name, std::string host, std::string address) {
    Server server;
    server.name = std::move(name);
    server.host = std::move(host);
    server.address = std::move(address);
    return server;
}

// A server imported from a link: credentials, link and subscription fields all set.
Server linked(std::string name, std::string host, std::string address) {
    Server server = stored(std::move(name), std::move(host), std::move(address));
    server.username = "link-user";
    server.password = "link-secret";
    server.smart_routing = true;
    server.anti_dpi = false;
    server.tt_link = "tt://link";
    server.expires_at = "2031-01-01";
    server.subscription_id = "sub-1";
    server.user_id = "user-1";
    return server;
}

// Passing nullopt for either part builds an entry that the merge has to skip. The name stays
// unset, so a server made from this entry takes its host as name.
RemoteServer entry(std::optional<std::string> host, std::optional<std::string> address) {
    RemoteServer remote;
    remote.host = std::move(host);
    remote.address = std::move(address);
    return remote;
}

RemoteServer named(std::string name, std::string host, std::string address) {
    RemoteServer remote = entry(std::move(host), std::move(address));
    remote.name = std::move(name);
    return remote;
}

// Takes and returns the entry by value, so it can wrap entry() or named() right inside the table.
RemoteServer with_credentials(RemoteServer remote, std::string username, std::string password) {
    remote.username = std::move(username);
    remote.password = std::move(password);
    return remote;
}

// Each case compares the whole file as well as the counts, so a field that the merge should have
// left alone fails the case just like one it should have changed.
TEST(CatalogMerge, RefreshesAppendsAndPicksTheActiveServer) {
    struct Case {
        const char* name;
        ServersFile before;
        std::vector<RemoteServer> catalog;
        ServersFile after;
        MergeCounts counts;
    };

    // The catalog's view of "a": new name, host spelled differently, quic, one flag
    // given and one left out, no credentials.
    RemoteServer a_from_catalog = named("A (catalog)", "A.Example", "10.0.0.1:443");
    a_from_catalog.protocol = "quic";
    a_from_catalog.smart_routing = false;
    Server a_refreshed = linked("A (catalog)", "A.Example", "10.0.0.1:443");
    a_refreshed.protocol = "quic";
    a_refreshed.smart_routing = false;
    // The stored server had false here. A flag the catalog leaves out is cleared rather than kept,
    // unlike a missing username or password, which leaves the stored one in place.
    a_refreshed.anti_dpi = std::nullopt;

    Server a_new_secret = linked("a", "a.example", "10.0.0.1:443");
    a_new_secret.name = "a.example";  // no name in the catalog: the host stands in
    a_new_secret.username = "cat-user";
    a_new_secret.password = " ";
    a_new_secret.smart_routing = std::nullopt;
    a_new_secret.anti_dpi = std::nullopt;

    Server a_new_user = a_new_secret;
    // Differs from the blank-password result in this field alone: an empty password in the catalog
    // leaves the stored one standing, while the username is still replaced.
    a_new_user.password = "link-secret";

    // The first entry is appended with its credentials. The second has the same key, so it changes
    // the name and the spelling of the host, but it brings no credentials and the first ones stay.
    Server twice = stored("second", "TWICE.example", "10.0.0.9");
    twice.username = "first-user";
    twice.password = "first-secret";

    // The no-break space, the tab and the plain spaces must not hinder the match. The refreshed
    // server then holds the catalog's text with its own surrounding white space removed, so "
    // mixed.example.org " is stored as "mixed.example.org".
    Server spaced = linked("spaced", "\u00a0 Mixed.Example.ORG\t", " 10.0.0.2:8443 ");
    Server spaced_refreshed = linked("mixed", "mixed.example.org", "10.0.0.2:8443");
    spaced_refreshed.smart_routing = std::nullopt;
    spaced_refreshed.anti_dpi = std::nullopt;

    // The entry has no name, so its host also replaces the stored name "x".
    Server unicode_refreshed = linked("école.example", "école.example", "fe80::1");
    unicode_refreshed.smart_routing = std::nullopt;
    unicode_refreshed.anti_dpi = std::nullopt;

    const Case cases[] = {
        {"a refresh follows the catalog and keeps link, credentials and subscription",
         {.active = 0, .servers = {linked("a", "a.example", "10.0.0.1:443")}},
         {a_from_catalog},
         {.active = 0, .servers = {a_refreshed}},
         {.added = 0, .updated = 1}},
        {"an empty password keeps the stored one; the username still changes",
         {.active = 0, .servers = {linked("a", "a.example", "10.0.0.1:443")}},
         {with_credentials(entry("a.example", "10.0.0.1:443"), "cat-user", "")},
         {.active = 0, .servers = {a_new_user}},
         {.added = 0, .updated = 1}},
        {"a blank password is not empty and replaces the stored one",
         {.active = 0, .servers = {linked("a", "a.example", "10.0.0.1:443")}},
         {with_credentials(entry("a.example", "10.0.0.1:443"), "cat-user", " ")},
         {.active = 0, .servers = {a_new_secret}},
         {.added = 0, .updated = 1}},
        {"the same key twice in one catalog: appended, then refreshed",
         {},
         {with_credentials(named("first", "twice.example", "10.0.0.9"), "first-user", "first-secret"),
          named("second", "TWICE.example", "10.0.0.9")},
         {.active = 0, .servers = {twice}},
         {.added = 1, .updated = 1}},
        {"keys differing only in case and surrounding white space match",
         {.active = 0, .servers = {spaced}},
         {named("mixed", " mixed.example.org ", "10.0.0.2:8443\u2003")},
         {.active = 0, .servers = {spaced_refreshed}},
         {.added = 0, .updated = 1}},
        {"case folding is not only ASCII",
         {.active = 0, .servers = {linked("x", "ÉCOLE.example", "FE80::1")}},
         {entry("école.example", "fe80::1")},
         {.active = 0, .servers = {unicode_refreshed}},
         {.added = 0, .updated = 1}},
        {"two stored servers with one key: only the first is refreshed",
         {.active = 2,
          .servers = {stored("one", "dup.example", "10.0.0.3"), stored("other", "b.example", "10.0.0.4"),
                      stored("two", "DUP.example", "10.0.0.3")}},
         {named("fresh", "dup.example", "10.0.0.3")},
         {.active = 2,
          .servers = {stored("fresh", "dup.example", "10.0.0.3"), stored("other", "b.example", "10.0.0.4"),
                      stored("two", "DUP.example", "10.0.0.3")}},
         {.added = 0, .updated = 1}},
        {"empty catalog into an empty list: nothing, and still no active server", {}, {}, {}, {}},
        {"empty catalog, stored list without an active server: the first",
         {.active = std::nullopt, .servers = {stored("a", "a.example", "10.0.0.1")}},
         {},
         {.active = 0, .servers = {stored("a", "a.example", "10.0.0.1")}},
         {}},
        {"first sync of three makes the first active",
         {},
         {named("a", "a.example", "10.0.0.1"), named("b", "b.example", "10.0.0.2"),
          named("c", "c.example", "10.0.0.3")},
         {.active = 0,
          .servers = {stored("a", "a.example", "10.0.0.1"), stored("b", "b.example", "10.0.0.2"),
                      stored("c", "c.example", "10.0.0.3")}},
         {.added = 3, .updated = 0}},
        {"an active index out of range after the merge falls back to the first",
         {.active = 7, .servers = {stored("a", "a.example", "10.0.0.1")}},
         {named("b", "b.example", "10.0.0.2"), named("c", "c.example", "10.0.0.3")},
         {.active = 0,
          .servers = {stored("a", "a.example", "10.0.0.1"), stored("b", "b.example", "10.0.0.2"),
                      stored("c", "c.example", "10.0.0.3")}},
         {.added = 2, .updated = 0}},
        {"an active index equal to the length is out of range too",
         {.active = 2, .servers = {stored("a", "a.example", "10.0.0.1")}},
         {named("b", "b.example", "10.0.0.2")},
         {.active = 0, .servers = {stored("a", "a.example", "10.0.0.1"), stored("b", "b.example", "10.0.0.2")}},
         {.added = 1, .updated = 0}},
        {"an active index in range stays",
         {.active = 1, .servers = {stored("a", "a.example", "10.0.0.1"), stored("b", "b.example", "10.0.0.2")}},
         {named("a2", "a.example", "10.0.0.1")},
         {.active = 1, .servers = {stored("a2", "a.example", "10.0.0.1"), stored("b", "b.example", "10.0.0.2")}},
         {.added = 0, .updated = 1}},
        {"entries without a usable host or address are skipped and not counted",
         {},
         {entry("h.example", std::nullopt), entry(std::nullopt, "10.0.0.5"), entry(" \u00a0", "10.0.0.5"),
          entry("h.example", "\t"), named("ok", "h.example", "10.0.0.5")},
         {.active = 0, .servers = {stored("ok", "h.example", "10.0.0.5")}},
         {.added = 1, .updated = 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The merge edits the file in place, so it works on a copy of the constant case.
        ServersFile file = c.before;
        EXPECT_EQ(merge_catalog(file, RemoteServersFile{c.catalog}), c.counts);
        EXPECT_EQ(file, c.after);
    }
}

TEST(CatalogMerge, SummaryNamesBothCounts) {
    EXPECT_EQ(merge_summary({}), "added:0;updated:0");
    EXPECT_EQ(merge_summary({.added = 12, .updated = 3400}), "added:12;updated:3400");
}

// The rules spelled out the slow way: a linear search for the first stored server with
// the entry's key.
MergeCounts linear_merge(ServersFile& file, RemoteServersFile catalog) {
    // The catalog comes in by value because into_server() is called on moved entries. The caller's
    // catalog stays as it was.
    MergeCounts counts;
    for (RemoteServer& remote : catalog.servers) {
        // No server comes back for an entry without a usable host or address; it is passed over
        // before either count changes.
        std::optional<Server> fresh = std::move(remote).into_server();
        if (!fresh) continue;
        const std::string key = server_key(*fresh);
        Server* match = nullptr;
        // The search covers servers appended earlier in this same merge, so an entry repeated
        // within one catalog is first added and then counted as an update.
        for (Server& server : file.servers)
            if (server_key(server) == key) {
                match = &server;
                // Stopping at the first hit leaves later servers with the same key untouched.
                break;
            }
        if (!match) {
            file.servers.push_back(*fresh);
            ++counts.added;
            continue;
        }
        // Link, expiry, subscription and user id are not assigned, so they survive a refresh. The
        // new host and address give the same key as the old ones, so later entries still match
        // this server.
        match->name = fresh->name, match->host = fresh->host, match->address = fresh->address;
        match->protocol = fresh->protocol;
        // Copied even when unset, which is how a flag missing from the catalog gets cleared.
        match->smart_routing = fresh->smart_routing, match->anti_dpi = fresh->anti_dpi;
        // Only an empty string keeps the stored value. A single space is not empty and replaces
        // it.
        if (!fresh->username.empty()) match->username = fresh->username;
        if (!fresh->password.empty()) match->password = fresh->password;
        ++counts.updated;
    }
    // Checked against the length after appending: with one stored server and index 2, one new
    // entry gives length 2 and the index falls back to 0, while two new entries give length 3 and
    // it stays. An empty list keeps whatever it had.
    if (!file.servers.empty() && (!file.active || *file.active >= file.servers.size())) file.active = 0;
    return counts;
}

TEST(CatalogMerge, MatchesALinearSearchOnRandomListsWithManyDuplicateKeys) {
    // The fixed seed makes a failing round come up again on the next run.
    std::mt19937 random(20240611);
    // Gives a number from 0 to below - 1, so below must be greater than zero.
    const auto pick = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
    // Few hosts and addresses, spelled in several ways, so that keys repeat often.
    const auto host = [&] {
        const char* spellings[] = {"h{}.example", "H{}.EXAMPLE", " h{}.Example", "h{}.example\u00a0"};
        std::string text = spellings[pick(4)];
        // The number is 0 to 5, which makes six hosts once case and white space are ignored. With
        // the three addresses below there are 18 different keys, few enough for lists of up to 19
        // servers and 29 entries to repeat them.
        return text.replace(text.find("{}"), 2, std::to_string(pick(6)));
    };
    const auto address = [&] { return pick(2) ? "10.0.0." + std::to_string(pick(3)) : " 10.0.0.0 "; };
    // Drops the value one time in four, so some entries lack a host or address and must be
    // skipped.
    const auto maybe = [&](std::string text) { return pick(4) ? std::optional(std::move(text)) : std::nullopt; };
    const auto flag = [&] { return pick(3) == 0 ? std::nullopt : std::optional(pick(2) == 0); };
    const auto secret = [&] {
        // Holds both the empty and the blank string, since the merge treats them differently.
        const char* values[] = {"", " ", "s1", "s2"};
        return std::string(values[pick(4)]);
    };

    MergeCounts total;
    for (int round = 0; round < 200; ++round) {
        ServersFile file;
        const int stored_count = pick(20);
        for (int i = 0; i < stored_count; ++i) {
            Server server = linked("stored-" + std::to_string(i), host(), address());
            // Replaces the fixed credentials from linked(), so that stored servers too may have
            // empty or blank ones.
            server.username = secret(), server.password = secret();
            file.servers.push_back(std::move(server));
        }
        // Half the lists have no active server. The others get an index from 0 to 39, which may
        // lie inside the stored list, come into range through appended servers, or stay out of
        // range.
        if (pick(2)) file.active = static_cast<std::uint64_t>(pick(40));
        RemoteServersFile catalog;
        const int entry_count = pick(30);
        for (int i = 0; i < entry_count; ++i)
            catalog.servers.push_back(RemoteServer{
                .name = maybe("entry-" + std::to_string(i)),
                .host = maybe(host()),
                .address = maybe(address()),
                .username = maybe(secret()),
                .password = maybe(secret()),
                .protocol = maybe(pick(2) ? "quic" : "http2"),
                .smart_routing = flag(),
                .anti_dpi = flag(),
            });

        // Both merges start from equal copies and the same catalog, so a difference can come only
        // from the merging itself.
        ServersFile indexed = file;
        ServersFile linear = file;
        SCOPED_TRACE(round);
        const MergeCounts counts = merge_catalog(indexed, catalog);
        EXPECT_EQ(counts, linear_merge(linear, catalog));
        EXPECT_EQ(indexed, linear);
        total.added += counts.added, total.updated += counts.updated;
    }
    // The lists really did collide often.
    EXPECT_GT(total.updated, total.added);
}

}  // namespace
}  // namespace zarn
