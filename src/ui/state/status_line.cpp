#include "ui/state/status_line.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace zarn::ui {

namespace {

// The daemon's clause that starts with `words`, up to the next "; " or the end of the
// message ("" when the message has none). Its clauses are joined by "; ", and a clause
// may hold commas ("until you disconnect or connect again, or run zarnd --unblock").
std::string_view clause(std::string_view message, std::string_view words) {
    const std::size_t at = message.find(words);
    if (at == std::string_view::npos) return {};
    std::string_view rest = message.substr(at);
    return rest.substr(0, rest.find("; "));
}

std::string capitalised(std::string_view text) {
    std::string out(text);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

}  // namespace

std::optional<StatusLine> status_line(const ConnectionStatus& status) {
    const std::string_view gave_up = clause(status.message, "gave up after ");
    const std::string_view reconnecting = clause(status.message, "reconnecting in ");
    // A connect under way holds the traffic until its tunnel is up: that is the connect
    // itself, not news (the desktop alerts say nothing of it either).
    const bool connecting_afresh = status.state == "connecting" && reconnecting.empty();
    if (status.kill_switch == kill_switch_states::blocking && !connecting_afresh) {
        // "traffic stays blocked until you disconnect or connect again": the daemon knows
        // what lifts its block (a restart's ends when it is back).
        std::string_view until = clause(status.message, "traffic stays blocked until ");
        until.remove_prefix(std::min(until.size(), std::string_view("traffic stays blocked ").size()));
        std::string text;
        if (!gave_up.empty()) text = capitalised(gave_up) + ". ";
        else if (status.message.starts_with("zarnd is restarting")) text = "zarnd is restarting. ";
        if (!until.empty()) text += "Internet blocked by the kill switch " + std::string(until);
        else if (!reconnecting.empty()) text += "Internet blocked by the kill switch; " + std::string(reconnecting);
        else text += "Internet blocked by the kill switch until you disconnect or connect again";
        return StatusLine{std::move(text), StatusTone::warning};
    }
    if (status.traffic == traffic_states::stalled) {
        const std::string_view stalled = clause(status.message, "no traffic through the tunnel");
        return StatusLine{stalled.empty() ? "No traffic through the tunnel" : capitalised(stalled),
                          StatusTone::warning};
    }
    if (!reconnecting.empty()) return StatusLine{capitalised(reconnecting), StatusTone::quiet};
    if (!gave_up.empty()) return StatusLine{capitalised(gave_up), StatusTone::quiet};
    if (status.dns == dns_states::exposed)
        return StatusLine{"DNS exposed: some names resolve outside the tunnel", StatusTone::quiet};
    return std::nullopt;
}

}  // namespace zarn::ui
