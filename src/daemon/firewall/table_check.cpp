/*
 * Compares the JSON that nft prints for a table with the chains that were written. One pass over
 * the entries collects the table's chains and files each rule's label under its chain; then the
 * number of chains, their names, hooks and labels are held against the expected shapes, and the
 * first difference becomes the error. Rule bodies are not compared, only the labels and their
 * order.
 */
#include "daemon/firewall/table_check.hpp"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zarn {
namespace {

using Json = nlohmann::json;

struct ChainSeen {
    std::string hook;
    std::string type;
    std::string policy;
    std::vector<std::string> labels;
};

// A missing key and a value that is not a string both give an empty string. A regular chain,
// listed without a hook, therefore equals a shape whose hook is empty.
std::string text_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

Result<void> check_table(std::string_view listing, const std::vector<ChainShape>& expected) {
    return check_table(listing, firewall_table, expected);
}

Result<void> check_table(std::string_view listing, std::string_view table_name,
                         const std::vector<ChainShape>& expected) {
    const auto ours = [&](const Json& object) {
        return text_of(object, "family") == "inet" && text_of(object, "table") == table_name;
    };
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value. The key
    // is tested with contains() first because operator[] on a const object must not be given a
    // missing key.
    const Json document = Json::parse(listing, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("nftables") ||
        !document["nftables"].is_array())
        return fail("nft printed no table listing");

    bool table = false;
    std::map<std::string, ChainSeen> chains;
    std::vector<std::string> order;
    for (const Json& entry : document["nftables"]) {
        if (!entry.is_object()) continue;
        if (const auto found = entry.find("table"); found != entry.end() && found->is_object()) {
            table = table || (text_of(*found, "family") == "inet" && text_of(*found, "name") == table_name);
        } else if (const auto chain = entry.find("chain"); chain != entry.end() && chain->is_object()) {
            if (!ours(*chain)) continue;
            ChainSeen seen{.hook = text_of(*chain, "hook"),
                           .type = text_of(*chain, "type"),
                           .policy = text_of(*chain, "policy"),
                           .labels = {}};
            const std::string name = text_of(*chain, "name");
            order.push_back(name);
            chains[name] = std::move(seen);
        } else if (const auto rule = entry.find("rule"); rule != entry.end() && rule->is_object()) {
            if (!ours(*rule)) continue;
            const auto owner = chains.find(text_of(*rule, "chain"));
            // With a single pass, a chain's entry has to come before its rules; a rule met earlier
            // than its chain fails the check here.
            if (owner == chains.end()) return fail("a rule of the table sits in no chain of it");
            owner->second.labels.push_back(text_of(*rule, "comment"));
        }
    }
    if (!table) return fail(fmt::format("table inet {} is not there", table_name));
    // The lookups below find only missing chains; this count catches added ones. If two were
    // written and a third has appeared, 3 differs from 2 and the check fails.
    if (order.size() != expected.size())
        return fail(fmt::format("table inet {} has {} chains, not {}", table_name, order.size(), expected.size()));
    for (const ChainShape& shape : expected) {
        const auto seen = chains.find(shape.name);
        if (seen == chains.end()) return fail(fmt::format("chain {} is missing", shape.name));
        // Type and policy count only for hooked chains. A regular chain's shape may still carry
        // the defaults "filter" and "drop" from NftChain, which its listing does not show.
        const bool hooked_as_written =
            seen->second.hook == shape.hook &&
            (shape.hook.empty() || (seen->second.type == shape.type && seen->second.policy == shape.policy));
        if (!hooked_as_written) return fail(fmt::format("chain {} is not hooked as written", shape.name));
        // Count and order both matter, and a rule without a comment adds an empty label: written
        // [a, b] and found [a, "", b] differ.
        if (seen->second.labels != shape.labels)
            return fail(fmt::format("chain {} holds {} rules that differ from the {} written", shape.name,
                                    seen->second.labels.size(), shape.labels.size()));
    }
    return {};
}

}  // namespace zarn
