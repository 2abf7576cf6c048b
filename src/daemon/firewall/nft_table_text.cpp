/*
 * Turns chains and labelled rules into two forms that have to agree: the nft text to load, and the
 * shape expected when the table is read back. Both functions walk the chains in the given order
 * and pick each chain's rules in list order, so a change to one walk needs the same change in the
 * other.
 */
#include "daemon/firewall/nft_table_text.hpp"

#include <fmt/format.h>

namespace zarn {

std::string render_table(std::string_view table, const std::string& comment, std::span<const NftChain> chains,
                         const std::vector<NftRule>& rules) {
    // Deleting an absent table would fail the whole transaction, so it is added first, which does
    // nothing when it already exists. The block after the delete then starts from an empty table.
    std::string out = fmt::format("add table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", table);
    out += fmt::format("  comment \"{}\"\n", comment);
    for (const NftChain& chain : chains) {
        out += fmt::format("  chain {} {{\n", chain.name);
        if (!chain.hook.empty())
            out += fmt::format("    type {} hook {} priority {}; policy {};\n", chain.type, chain.hook, chain.priority,
                               chain.policy);
        for (const NftRule& rule : rules) {
            // A rule naming a chain that is not in `chains` appears neither here nor in
            // table_shape(), so the read-back would not miss it.
            if (rule.chain == chain.name) out += fmt::format("    {} comment \"{}\"\n", rule.body, rule.label);
        }
        out += "  }\n";
    }
    out += "}\n";
    return out;
}

std::vector<ChainShape> table_shape(std::span<const NftChain> chains, const std::vector<NftRule>& rules) {
    std::vector<ChainShape> shapes;
    for (const NftChain& chain : chains) {
        ChainShape shape{.name = std::string(chain.name),
                         .hook = std::string(chain.hook),
                         .labels = {},
                         .type = std::string(chain.type),
                         .policy = std::string(chain.policy)};
        for (const NftRule& rule : rules) {
            if (rule.chain == chain.name) shape.labels.push_back(rule.label);
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

}  // namespace zarn
