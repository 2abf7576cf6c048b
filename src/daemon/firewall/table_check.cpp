#include "daemon/firewall/table_check.hpp"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zarn {
namespace {

using Json = nlohmann::json;

struct ChainSeen {
    std::string hook;
    bool filter_drop = true;  // a base chain must be a filter chain that drops by default
    std::vector<std::string> labels;
};

std::string text_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool ours(const Json& object) {
    return text_of(object, "family") == "inet" && text_of(object, "table") == firewall_table;
}

}  // namespace

Result<void> check_table(std::string_view listing, const std::vector<ChainShape>& expected) {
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
            table = table || (text_of(*found, "family") == "inet" && text_of(*found, "name") == firewall_table);
        } else if (const auto chain = entry.find("chain"); chain != entry.end() && chain->is_object()) {
            if (!ours(*chain)) continue;
            ChainSeen seen{.hook = text_of(*chain, "hook"), .filter_drop = true, .labels = {}};
            if (!seen.hook.empty())
                seen.filter_drop = text_of(*chain, "type") == "filter" && text_of(*chain, "policy") == "drop";
            const std::string name = text_of(*chain, "name");
            order.push_back(name);
            chains[name] = std::move(seen);
        } else if (const auto rule = entry.find("rule"); rule != entry.end() && rule->is_object()) {
            if (!ours(*rule)) continue;
            const auto owner = chains.find(text_of(*rule, "chain"));
            if (owner == chains.end()) return fail("a rule of the table sits in no chain of it");
            owner->second.labels.push_back(text_of(*rule, "comment"));
        }
    }
    if (!table) return fail(fmt::format("table inet {} is not there", firewall_table));
    if (order.size() != expected.size())
        return fail(fmt::format("table inet {} has {} chains, not {}", firewall_table, order.size(), expected.size()));
    for (const ChainShape& shape : expected) {
        const auto seen = chains.find(shape.name);
        if (seen == chains.end()) return fail(fmt::format("chain {} is missing", shape.name));
        if (seen->second.hook != shape.hook || !seen->second.filter_drop)
            return fail(fmt::format("chain {} is not hooked as written", shape.name));
        if (seen->second.labels != shape.labels)
            return fail(fmt::format("chain {} holds {} rules that differ from the {} written", shape.name,
                                    seen->second.labels.size(), shape.labels.size()));
    }
    return {};
}

}  // namespace zarn
